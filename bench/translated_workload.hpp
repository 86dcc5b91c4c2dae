#pragma once
// The benchmark workload (bench/guest/workload.c) translated and run on a
// runtime of its own, as the game runs: loaded at the game's base, calls
// between units returning through the dispatch loop. The benchmark that
// includes this defines BENCH_WORKLOAD_PRX and links bench_workload_translated.

#include <cstdint>
#include <utility>
#include <vector>

#include "bench_workload_translated/program.hpp"
#include "platform/system/files.hpp"
#include "runtime/elf_image.hpp"
#include "runtime/runtime.hpp"

namespace bench {

class TranslatedWorkload {
public:
    TranslatedWorkload() {
        std::vector<std::uint8_t> bytes;
        if (kelvra2::platform::read_file(BENCH_WORKLOAD_PRX, bytes)) throw quennivar::Error("Cannot read the workload");
        const quennivar::ElfImage image(std::move(bytes), BENCH_WORKLOAD_PRX);
        image.load(runtime_.memory, kLoadBase);
        entry_ = image.entry(kLoadBase);
        quennivar::bench_workload::register_translated_program(runtime_);
        runtime_.register_function(kReturnSentinel, stop_on_return, "bench_return");
        runtime_.max_chain_depth = 0;  // as the game runs
    }

    // The kernel's checksum, or 0 when the run did not return.
    std::uint32_t run(int kernel) {
        quennivar::AllegrexContext& ctx = runtime_.ctx;
        ctx = quennivar::AllegrexContext{};
        ctx.gpr[quennivar::kRegA0] = static_cast<std::uint32_t>(kernel);
        ctx.gpr[quennivar::kRegSp] = kStackTop;
        ctx.gpr[quennivar::kRegRa] = kReturnSentinel;
        runtime_.run(entry_, quennivar::kUnlimitedDispatches);
        if (runtime_.stop_message() != "returned") return 0;
        return runtime_.memory.read32(runtime_.ctx.gpr[quennivar::kRegV0] + 4);
    }

    // The dispatches of the last run.
    std::uint64_t dispatches() const { return runtime_.last_run_dispatches(); }

private:
    static constexpr std::uint32_t kLoadBase = 0x08804000;
    static constexpr std::uint32_t kReturnSentinel = 0x08800000;
    static constexpr std::uint32_t kStackTop = 0x09F00000;

    static void stop_on_return(quennivar::Runtime& runtime, quennivar::AllegrexContext&) {
        runtime.request_stop("returned");
    }

    quennivar::Runtime runtime_{quennivar::kRamSize32};
    std::uint32_t entry_ = 0;
};

}  // namespace bench
