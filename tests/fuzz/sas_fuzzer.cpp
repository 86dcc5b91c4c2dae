// Drives the SAS mixer through its library's handlers as the game drives it:
// voices on arbitrary VAG data and the noise generator, with any pitch,
// volumes, envelope and reverb the calls set, mixed grain by grain into
// guest memory. Every call must answer 0, a value or an error code; a crash,
// an out-of-range access found by the sanitizers or a mix that writes
// outside its grain is a finding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/sas/sas_core.hpp"
#include "media/sas/sas_library.hpp"
#include "runtime/error.hpp"
#include "runtime/hle_call.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"

namespace {

using namespace kelvra2::fuzz;

constexpr const char* kLibrary = "sceSasCore";
constexpr std::uint32_t kCanary = 0xA5A5A5A5;
constexpr std::uint32_t kMaxGrainBytes = kelvra2::sas::kMaxGrain * 4;

// The NID of each call, in the order of SasCall.
constexpr std::array<std::uint32_t, kSasCallCount> kNids = {
    0x42778A9F, 0xA3589D81, 0x50A14DFC, 0x99944089, 0xB7660A23, 0xAD84D37F, 0x440CA7D8, 0x76F01ACA,
    0xA0CF2FA4, 0x787D04D5, 0xCBCD4F79, 0x019B25EB, 0x9EC3676A, 0x5F9529F6, 0x74AE582A, 0xD1E0A01E,
    0xE855BF76, 0x33D4AB37, 0x267A6DD2, 0xD5A229C9, 0xF983B186, 0x68A46B95, 0x2C8E6AB3,
};

// Arguments a0 to a5 are a0 to t1: consecutive registers.
void set_arg(quennivar::AllegrexContext& ctx, int index, std::uint32_t value) {
    ctx.gpr[static_cast<std::size_t>(quennivar::kRegA0 + index)] = value;
}

bool takes_voice(SasCall call) {
    switch (call) {
        case kSasSetVag:
        case kSasSetNoise:
        case kSasSetPitch:
        case kSasSetVolumes:
        case kSasKeyOn:
        case kSasKeyOff:
        case kSasEnvelopeWords:
        case kSasEnvelopeRates:
        case kSasEnvelopeModes:
        case kSasSustainLevel:
        case kSasEnvelopeHeight: return true;
        default: return false;
    }
}

quennivar::AllegrexContext context_of(const SasCallInput& call, std::uint32_t vag_size) {
    quennivar::AllegrexContext ctx{};
    set_arg(ctx, 0, kSasCoreAddress);
    if (call.call == kSasMix || call.call == kSasMixAdding) {
        set_arg(ctx, 1, (call.voice & 0x80) != 0 ? call.args[0] : kSasOutputAddress);
        set_arg(ctx, 2, call.args[1]);
        set_arg(ctx, 3, call.args[2]);
    } else if (takes_voice(call.call)) {
        set_arg(ctx, 1, call.voice);
        for (int i = 0; i < 4; ++i) set_arg(ctx, 2 + i, call.args[i]);
        if (call.call == kSasSetVag && call.args[0] < 0x10000 && vag_size != 0) {
            set_arg(ctx, 2, kSasVagAddress + call.args[0]);
        }
    } else {
        for (int i = 0; i < 4; ++i) set_arg(ctx, 1 + i, call.args[i]);
    }
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One guest memory for every input (fresh memory costs more than most
    // inputs); what a run wrote is cleared after it.
    static quennivar::Runtime runtime(0x2000000);
    kelvra2::sas::SasCore core;
    kelvra2::sas::register_sas(core, runtime);

    InputReader in({data, size});
    const std::span<const std::uint8_t> vag = in.take(in.u16());
    runtime.memory.copy_in(kSasVagAddress, vag);
    std::vector<std::uint32_t> outputs = {kSasOutputAddress};
    std::size_t mixes = 0;
    for (std::size_t calls = 0; calls < kSasMaxCalls && !in.done(); ++calls) {
        const SasCallInput call = read_sas_call(in);
        const bool mixing = call.call == kSasMix || call.call == kSasMixAdding;
        const bool into_output = mixing && (call.voice & 0x80) == 0;
        if (mixing && ++mixes > kSasMaxMixes) break;
        // A mix writes its grain and nothing past it.
        const std::uint32_t grain_end = kSasOutputAddress + core.grain * 4;
        runtime.memory.write32_checked(grain_end, kCanary);
        quennivar::AllegrexContext ctx = context_of(call, static_cast<std::uint32_t>(vag.size()));
        if (mixing) outputs.push_back(quennivar::arg(ctx, 1));
        try {
            runtime.call_import(call.call, kLibrary, kNids[call.call], ctx);
        } catch (const quennivar::Error&) {
        }
        if (into_output && core.grain * 4 <= kMaxGrainBytes && runtime.memory.read32_checked(grain_end) != kCanary) {
            std::abort();
        }
    }
    runtime.memory.zero(kSasVagAddress, vag.size());
    for (const std::uint32_t output : outputs) {
        if (runtime.memory.valid_range(output, kMaxGrainBytes + 4)) runtime.memory.zero(output, kMaxGrainBytes + 4);
    }
    return 0;
}
