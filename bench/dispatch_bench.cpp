// What a dispatch costs. The fast loop through registered host functions (the
// function registry) and through the unit table, each dispatch doing next to
// nothing; a call from one unit body into another and its return, each
// leaving through the dispatch loop, as every transfer between units does
// when calls do not chain (as the game runs); and the same in translated
// code, the workload's recursion across two units.
//
// Every benchmark reports ns_per_dispatch; the transfers also report
// ns_per_transfer (a call and its return are two). Both are the thread's CPU
// time divided by the dispatches the runs made, as items_per_second is, so
// that other work on the machine does not count.

#include <benchmark/benchmark.h>

#include <time.h>
#include <cstdint>

#include "bench/guest/workload.h"
#include "bench/translated_workload.hpp"
#include "runtime/runtime.hpp"
#include "translated/unit_form.hpp"

namespace {

constexpr std::uint32_t kFirst = 0x08804000;
constexpr std::uint32_t kSteps = 256;
constexpr std::uint64_t kBudget = 1 << 20;

std::int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Runs `run` once per iteration, timing it, and reports the time per
// dispatch and per transfer; `run` gives the dispatches it made.
template <typename Run>
void time_dispatches(benchmark::State& state, Run&& run, std::uint64_t dispatches_per_transfer) {
    std::uint64_t dispatches = 0;
    std::int64_t elapsed = 0;
    for (auto _ : state) {
        const std::int64_t start = thread_cpu_ns();
        dispatches += run();
        elapsed += thread_cpu_ns() - start;
    }
    if (dispatches == 0) return;
    const double ns_per_dispatch = static_cast<double>(elapsed) / static_cast<double>(dispatches);
    state.counters["ns_per_dispatch"] = ns_per_dispatch;
    if (dispatches_per_transfer != 0)
        state.counters["ns_per_transfer"] = ns_per_dispatch * static_cast<double>(dispatches_per_transfer);
    state.SetItemsProcessed(static_cast<std::int64_t>(dispatches));
}

// ---- dispatches that do nothing ----

// Walks kSteps words forward, then wraps to the first.
void step(quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
    ctx.pc = ctx.pc + 4 == kFirst + 4 * kSteps ? kFirst : ctx.pc + 4;
}

void step_body(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, std::uint16_t,
               quennivar::GuestMemoryView*) {
    step(runtime, ctx);
}

void step_entry(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) { step_body(runtime, ctx, 0, nullptr); }

// Each step's entry point, entered as translated units' entry points are.
void step_at(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, quennivar::GuestMemoryView*) {
    step(runtime, ctx);
}

std::uint64_t run_budget(quennivar::Runtime& runtime, std::uint32_t entry) {
    runtime.run(entry, kBudget);
    return runtime.last_run_dispatches();
}

void BM_DispatchRegisteredFunctions(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    for (std::uint32_t i = 0; i < kSteps; ++i) runtime.register_function(kFirst + 4 * i, step, "host_step");
    time_dispatches(
        state, [&] { return run_budget(runtime, kFirst); }, 0);
}
BENCHMARK(BM_DispatchRegisteredFunctions);

void BM_DispatchUnitTable(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    runtime.register_unit(0, kFirst, 0x1000, step_entry, step_body);
    for (std::uint32_t i = 0; i < kSteps; ++i) runtime.register_unit_entry(kFirst + 4 * i, step_at);
    time_dispatches(
        state, [&] { return run_budget(runtime, kFirst); }, 0);
}
BENCHMARK(BM_DispatchUnitTable);

// ---- a call into another unit and its return, in the unit form ----
//
// Unit 0 calls unit 1 in a loop (jal, with a0 counted up in its delay slot);
// unit 1 returns at once (jr ra). Each keeps a0, sp and ra in locals, loads
// them at its entry and writes them back before it leaves, as translated
// bodies do.

namespace caller {
constexpr std::uint32_t kCall = quennivar::unit_address(0);
constexpr std::uint32_t kReturnSite = kCall + 8;
constexpr std::uint16_t entry_index_table[] = {1, 0, 2};
constexpr quennivar::EntryTable entries{kCall, entry_index_table, 2};
}  // namespace caller

namespace callee {
constexpr std::uint32_t kEntry = quennivar::unit_address(1);
constexpr std::uint16_t entry_index_table[] = {1};
constexpr quennivar::EntryTable entries{kEntry, entry_index_table, 1};

void unit_body(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, std::uint16_t entry,
               quennivar::GuestMemoryView*) {
    std::uint32_t ra = 0;
    switch (entries.enter(entry, ctx.pc)) {
        case 1: ra = ctx.gpr[quennivar::kRegRa]; break;
        default: return quennivar::entry_trap(runtime, ctx);
    }
    // jr ra: its return site lies in another unit.
    ctx.pc = ra;
}

void unit_entry_thunk(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    quennivar::enter_unit_body(runtime, ctx, unit_body);
}
}  // namespace callee

namespace caller {
void unit_body(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx, std::uint16_t entry,
               quennivar::GuestMemoryView* view) {
    quennivar::UnitActivation act{runtime, ctx, view};
    std::uint32_t a0 = 0;
    std::uint32_t sp = 0;
    std::uint32_t ra = 0;
    switch (entries.enter(entry, ctx.pc)) {
        case 1:
        case 2:
            a0 = ctx.gpr[quennivar::kRegA0];
            sp = ctx.gpr[quennivar::kRegSp];
            break;
        default: return quennivar::entry_trap(runtime, ctx);
    }
    for (;;) {
        ra = kReturnSite;
        a0 = a0 + 1;
        ctx.gpr[quennivar::kRegA0] = a0;
        ctx.gpr[quennivar::kRegSp] = sp;
        ctx.gpr[quennivar::kRegRa] = ra;
        if (!quennivar::route_call(act, 1, callee::unit_body, 1, callee::kEntry, kReturnSite)) return;
        a0 = ctx.gpr[quennivar::kRegA0];
        sp = ctx.gpr[quennivar::kRegSp];
    }
}

void unit_entry_thunk(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
    quennivar::enter_unit_body(runtime, ctx, unit_body);
}
}  // namespace caller

void BM_CrossUnitCall(benchmark::State& state) {
    quennivar::Runtime runtime(quennivar::kRamSize32);
    quennivar::register_translated_unit(runtime, 0, caller::unit_entry_thunk, caller::unit_body, caller::entries,
                                        quennivar::entry_functions<caller::unit_body, 2>);
    quennivar::register_translated_unit(runtime, 1, callee::unit_entry_thunk, callee::unit_body, callee::entries,
                                        quennivar::entry_functions<callee::unit_body, 1>);
    runtime.max_chain_depth = 0;  // as the game runs
    time_dispatches(
        state, [&] { return run_budget(runtime, caller::kCall); }, 1);
}
BENCHMARK(BM_CrossUnitCall);

// ---- the same in translated code ----

// Every call and return of the workload's recursion across two units is a
// dispatch, and little guest code runs between two: the time per dispatch is
// a transfer with the work of the translated bodies around it.
void BM_TranslatedAcrossUnits(benchmark::State& state) {
    bench::TranslatedWorkload guest;
    time_dispatches(
        state,
        [&] {
            if (guest.run(kKernelAcrossUnits) == 0) state.SkipWithError("the translated workload did not return");
            return guest.dispatches();
        },
        1);
}
BENCHMARK(BM_TranslatedAcrossUnits)->Unit(benchmark::kMillisecond);

}  // namespace
