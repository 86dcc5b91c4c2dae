// Cost of a translated load or store: the inline RAM path against
// GuestMemory's slow path (the scratchpad never takes the inline path).

#include <benchmark/benchmark.h>

#include "runtime/runtime.hpp"
#include "translated/guest_memory_view.hpp"

namespace {

constexpr std::uint32_t kRamBlock = 0x08800000;
constexpr std::uint32_t kScratchpad = 0x00010000;
// The last offset is 4 * 2047 = 8188, so a pass from kScratchpad touches 0x00010000 to 0x00011FFF.
constexpr std::uint32_t kWords = 2048;  // 8 KiB, inside the 16 KiB scratchpad

void word_loads(benchmark::State& state, std::uint32_t base) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    const quennivar::RamWindow ram = quennivar::RamWindow::of(runtime, nullptr);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        // Summing makes each loaded value count; without the sum and DoNotOptimize the compiler
        // could drop the loads.
        for (std::uint32_t i = 0; i < kWords; ++i) sum += quennivar::allegrex::lw(ram, base, 4 * i);
        benchmark::DoNotOptimize(sum);
    }
    // Items are words, so the report gives words per second; the cast keeps the product in 64
    // bits.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWords);
}

void word_stores(benchmark::State& state, std::uint32_t base) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    const quennivar::RamWindow ram = quennivar::RamWindow::of(runtime, nullptr);
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kWords; ++i) quennivar::allegrex::sw(ram, base, 4 * i, i);
        // Makes the stores count as observed, so that they cannot be removed as overwritten by the
        // next pass.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWords);
}

// Both captures run the same loop and differ only in base address.
BENCHMARK_CAPTURE(word_loads, inline_ram, kRamBlock);
BENCHMARK_CAPTURE(word_loads, slow_path, kScratchpad);
BENCHMARK_CAPTURE(word_stores, inline_ram, kRamBlock);
BENCHMARK_CAPTURE(word_stores, slow_path, kScratchpad);

}  // namespace
