// Dispatch rate of the fast loop: through registered host functions (the
// function registry) and through the unit table.

#include <benchmark/benchmark.h>

#include "runtime/runtime.hpp"

namespace {

constexpr std::uint32_t kFirst = 0x08804000;
constexpr std::uint32_t kSteps = 256;

// Walks kSteps words forward, then wraps to the first.
void step(quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
    ctx.pc = ctx.pc + 4 == kFirst + 4 * kSteps ? kFirst : ctx.pc + 4;
}

void unit_body(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, std::uint16_t,
               quennivar::GuestMemoryView*) {
    step(runtime, ctx);
}

void unit_entry(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) { unit_body(runtime, ctx, 0, nullptr); }

void BM_DispatchRegisteredFunctions(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    for (std::uint32_t i = 0; i < kSteps; ++i) runtime.register_function(kFirst + 4 * i, step, "host_step");
    const auto budget = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) runtime.run(kFirst, budget);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DispatchRegisteredFunctions)->Arg(1 << 20);

void BM_DispatchUnitTable(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    runtime.register_unit(0, kFirst, 0x1000, unit_entry, unit_body);
    const auto budget = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) runtime.run(kFirst, budget);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DispatchUnitTable)->Arg(1 << 20);

}  // namespace
