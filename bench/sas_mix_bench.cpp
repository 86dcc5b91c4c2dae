// The SAS mixer at full load: 32 looping VAG voices at assorted pitches with
// envelopes and effect sends, through the largest reverb, with both paths
// on. "x_realtime" is seconds of sound mixed per second of host time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/sas/sas_core.hpp"

namespace {

using namespace kelvra2::sas;

constexpr std::uint32_t kCore = 0x08800000;
constexpr std::uint32_t kOut = 0x08900000;
constexpr std::uint32_t kVag = 0x08A00000;
constexpr std::uint32_t kVagBlocks = 64;

// A looping sample of noisy nibbles with every filter in turn.
void write_looping_vag(quennivar::GuestMemory& memory) {
    std::uint32_t seed = 12345;
    for (std::uint32_t block = 0; block < kVagBlocks; ++block) {
        const std::uint32_t address = kVag + block * kVagBlockBytes;
        memory.write8_checked(address, static_cast<std::uint8_t>(4 | (block % 5) << 4));
        std::uint8_t flags = 0;
        if (block == 1) flags = vag_flags::kLoopStart;
        if (block == kVagBlocks - 1) flags = vag_flags::kLoopEnd | vag_flags::kRepeat;
        memory.write8_checked(address + 1, flags);
        for (std::uint32_t i = 2; i < kVagBlockBytes; ++i) {
            seed = seed * 1103515245 + 12345;
            memory.write8_checked(address + i, static_cast<std::uint8_t>(seed >> 16));
        }
    }
}

void BM_SasMix32VoicesWithReverb(benchmark::State& state) {
    const auto grain = static_cast<std::uint32_t>(state.range(0));
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    write_looping_vag(memory);
    SasCore core;
    core.init(kCore, grain, kVoiceCount, kStereoOutput, kSampleRate);
    for (std::uint32_t i = 0; i < kVoiceCount; ++i) {
        SasVoice& voice = core.voices[i];
        voice.configured = true;
        voice.vag_address = kVag;
        voice.vag_size = kVagBlocks * kVagBlockBytes;
        voice.vag_loop = true;
        voice.pitch = 0x400 + i * 0x180;  // a quarter to about three times
        voice.volume_left = voice.volume_right = 0x400;
        voice.effect_left = voice.effect_right = 0x200;
        const EnvelopeSettings envelope = decode_envelope_words(0x8A2F, 0xC0FF);
        voice.attack = envelope.attack;
        voice.decay = envelope.decay;
        voice.sustain = envelope.sustain;
        voice.release = envelope.release;
        voice.sustain_level = envelope.sustain_level;
        core.key_on(i);
    }
    core.effect.select_type(5);
    core.effect_volume_left = core.effect_volume_right = 0x1000;
    core.wet_enabled = 1;

    for (auto _ : state) benchmark::DoNotOptimize(core.mix(memory, kOut, false, 0, 0));
    const double seconds_per_grain = static_cast<double>(grain) / kSampleRate;
    state.counters["x_realtime"] =
        benchmark::Counter(seconds_per_grain * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * grain);
}
BENCHMARK(BM_SasMix32VoicesWithReverb)->Arg(256)->Arg(1024)->Arg(2048);

}  // namespace
