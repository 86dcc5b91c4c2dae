// The miniature program of mini_units.hpp run through the dispatch loop:
// entry, entry trap, register jumps, calls and jumps between units through
// each route, the register-jump limit, the fall-through and the traps.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/thread_identity.hpp"
#include "tests/translated/mini_units.hpp"

namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr std::uint32_t kHalt = 0x08800000;
constexpr std::uint32_t kStack = 0x08900000;
constexpr std::uint32_t kLoop = 0x08804058;

void halt(Runtime& runtime, AllegrexContext&) { runtime.request_stop("halt"); }

// Behaves like an import thunk: a result in v0, back to the caller.
void foreign_return_1000(Runtime&, AllegrexContext& ctx) {
    ctx.gpr[2] = 1000;
    ctx.pc = ctx.gpr[31];
}

enum Reg { v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t1 = 9, t2 = 10, s1 = 17, t9 = 25, sp = 29, ra = 31 };

// Registers as a caller leaves them: returns, t1 and t9 lead to the host
// function that stops the run; t2 makes entry 7 a loop.
void reset_registers(AllegrexContext& ctx) {
    ctx = AllegrexContext{};
    ctx.gpr[ra] = kHalt;
    ctx.gpr[t1] = kHalt;
    ctx.gpr[t9] = kHalt;
    ctx.gpr[t2] = kLoop;
    ctx.gpr[sp] = kStack;
}

// The two units and the halt function, registered as start-up does it.
void load_program(Runtime& runtime) {
    quennivar::unit_0000::unit_registration(runtime);
    quennivar::unit_0001::unit_registration(runtime);
    runtime.register_function(kHalt, halt, "test_halt");
    // As in the real system: every call between units returns through the
    // dispatch loop. Tests that chain raise it.
    runtime.max_chain_depth = 0;
}

// Runs from fresh registers with growing budgets: the dispatches a run from
// pc needs to reach the halt function (0 when ten do not).
int dispatches_to_halt(Runtime& runtime, std::uint32_t pc) {
    for (int budget = 1; budget <= 10; ++budget) {
        reset_registers(runtime.ctx);
        runtime.run(pc, static_cast<std::uint64_t>(budget));
        if (runtime.stop_message() == "halt") return budget;
    }
    return 0;
}

class MiniProgram : public testing::Test {
protected:
    MiniProgram() {
        load_program(runtime);
        reset_registers(runtime.ctx);
    }

    std::string run(std::uint32_t pc, std::uint64_t budget) {
        runtime.run(pc, budget);
        return runtime.stop_message();
    }
    void reset() { reset_registers(runtime.ctx); }
    AllegrexContext& ctx() { return runtime.ctx; }
    std::uint32_t& reg(Reg r) { return runtime.ctx.gpr[r]; }

    Runtime runtime{quennivar::kRamSize32};
};

TEST_F(MiniProgram, EnteringAnywhereButAnEntryPointTraps) {
    const std::uint32_t not_entries[] = {
        0x08804004,  // inside the entry table, no entry point
        0x08804002,  // two bytes past an entry point
        0x08804088,  // past the last entry point of unit 0000
        0x08804FFC,  // the unit's last word
        0x08805030,  // past the last entry point of unit 0001
    };
    for (std::uint32_t pc : not_entries) {
        SCOPED_TRACE(quennivar::format_hex32(pc));
        reset();
        reg(v0) = 0x1234;
        const AllegrexContext before = ctx();
        EXPECT_EQ(run(pc, 10), "Unsupported Allegrex instruction 0x00000000 at " + quennivar::format_hex32(pc) +
                                   ": invalid internal function entry");
        EXPECT_EQ(ctx().pc, pc);
        EXPECT_EQ(ctx().gpr, before.gpr);
    }
}

TEST_F(MiniProgram, AnEntryIndexBeyondTheEntryPointsTraps) {
    ctx().pc = 0x08804000;
    quennivar::GuestMemoryView view = quennivar::GuestMemoryView::of(runtime);
    quennivar::unit_0000::unit_body(runtime, ctx(), 9, &view);
    EXPECT_EQ(runtime.stop_message(),
              "Unsupported Allegrex instruction 0x00000000 at 0x08804000: invalid internal function entry");
    EXPECT_EQ(reg(a0), 0u);
}

TEST(MiniProgramRoutes, TransfersBetweenUnitsByEveryRoute) {
    struct Case {
        const char* what;
        std::uint32_t entry;
        std::function<void(Runtime&)> setup;
        int dispatches;
        std::uint32_t v0;
    };
    const auto no_chain = [](Runtime&) {};
    const auto chain = [](Runtime& r) { r.max_chain_depth = 48; };
    const Case cases[] = {
        // JAL into unit 0001: callee, return site and halt take a dispatch
        // each, or the callee's body runs nested and returns in place.
        {"call, no chaining", 0x08804000, no_chain, 4, 17},
        {"call, direct body call", 0x08804000, chain, 2, 17},
        {"call with PC counting: call_unit", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             quennivar::count_pc_active = true;
         },
         2, 17},
        // call_unit consults the unit table, the direct call does not: with
        // the callee's slot emptied, only the first goes back to the loop.
        {"call with PC counting into an empty slot", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             r.unit_entries[1] = nullptr;
             quennivar::count_pc_active = true;
         },
         4, 17},
        {"direct body call whatever the slot holds", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             r.unit_entries[1] = nullptr;
         },
         2, 17},
        {"call with the unit table off: call_unit refuses", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             r.units_enabled = false;
         },
         4, 17},
        {"call into an overridden unit: call_chained", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             r.register_function(0x08805800, halt, "foreign");
         },
         2, 17},
        // A foreign function at the target itself, as an import thunk over a
        // stub: never chained, so it runs from the loop, not the unit's body.
        {"call of a foreign function inside a unit", 0x08804000,
         [](Runtime& r) {
             r.max_chain_depth = 48;
             r.register_function(0x08805000, foreign_return_1000, "Module::0x00000001");
         },
         4, 1007},
        // JALR t9, t9: the target is read before t9 takes the link.
        {"register call, no chaining", 0x0880403C, no_chain, 4, 21},
        {"register call, chained", 0x0880403C, chain, 2, 21},
        // J from unit 0001 into unit 0000.
        {"jump, no chaining", 0x0880501C, no_chain, 3, 110},
        {"jump, direct body call", 0x0880501C, chain, 2, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime runtime{quennivar::kRamSize32};
        load_program(runtime);
        c.setup(runtime);
        EXPECT_EQ(dispatches_to_halt(runtime, c.entry), c.dispatches);
        quennivar::count_pc_active = false;

        const auto& gpr = runtime.ctx.gpr;
        EXPECT_EQ(gpr[v0], c.v0);
        EXPECT_EQ(runtime.chain_depth, 0u);
        if (c.v0 == 17) {
            // The callee saw the caller's delay slot and stored through its view.
            EXPECT_EQ(gpr[v1], 3u);
            EXPECT_EQ(runtime.memory.read32_checked(kStack), 10u);
            EXPECT_EQ(gpr[ra], 0x08804010u);
        }
        if (c.entry == 0x0880403C) {
            EXPECT_EQ(gpr[t9], 0x0880404Cu);
        }
    }
}

TEST_F(MiniProgram, RegisterJumpsStayInTheUnitOnlyForItsEntryPoints) {
    reg(t1) = 0x08805010;  // entry 2 of unit 0001
    EXPECT_EQ(run(0x0880401C, 1), "Dispatch limit reached at 0x08805010");
    // The jump to entry 4 ran in the same dispatch, after its delay slot.
    EXPECT_EQ(reg(v0), 11u);

    // A target that no unit or function holds is the dispatch loop's to report.
    reset();
    reg(t1) = 0x08900000;
    EXPECT_EQ(run(0x0880401C, 5), "No recompiled function registered at 0x08900000");
}

TEST_F(MiniProgram, BranchesDecideBeforeTheirDelaySlots) {
    struct Case {
        std::uint32_t a3_in;
        std::uint32_t v1, a3_out;
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0, 0xFFFFFFFF},  // BLTZAL taken: nothing after it runs
        {1, 1, 1},                    // BNEL taken: its delay slot runs
        {0, 10, 5},                   // BNEL skips its delay slot; BNE runs it, not taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quennivar::format_hex32(c.a3_in));
        reset();
        reg(a3) = c.a3_in;
        EXPECT_EQ(run(0x08804064, 10), "halt");
        EXPECT_EQ(reg(v1), c.v1);
        EXPECT_EQ(reg(a3), c.a3_out);
        // The link is written, taken or not, before the delay slot runs.
        EXPECT_EQ(reg(ra), 0x0880406Cu);
        EXPECT_EQ(reg(v0), 0x0880406Cu);
    }
}

TEST_F(MiniProgram, TheTwoThousandFortyEighthRegisterJumpLeavesTheBody) {
    EXPECT_EQ(run(kLoop, 1), "Dispatch limit reached at 0x08804058");
    // 2047 jumps continued in the body; the 2048th returned to the loop.
    EXPECT_EQ(reg(s1), 2048u);
    // The next dispatch enters with a fresh count.
    EXPECT_EQ(run(kLoop, 1), "Dispatch limit reached at 0x08804058");
    EXPECT_EQ(reg(s1), 4096u);
}

TEST_F(MiniProgram, RunningPastTheUnitsEndContinuesInTheNextUnit) {
    EXPECT_EQ(run(0x0880502C, 1), "Dispatch limit reached at 0x08806000");
    EXPECT_EQ(reg(v0), 42u);
}

TEST_F(MiniProgram, OverflowAndUntranslatedInstructionsStopTheRun) {
    reg(v0) = 0xAAAA;
    reg(a0) = 0x7FFFFFFF;
    reg(a1) = 1;
    EXPECT_EQ(run(0x08805024, 10), "Allegrex arithmetic overflow for 0x00851020 at 0x08805024");
    EXPECT_EQ(reg(v0), 0xAAAAu);
    EXPECT_EQ(ctx().pc, 0x08805024u);

    reset();
    reg(a0) = 1;
    reg(a1) = 2;
    EXPECT_EQ(run(0x08805024, 10),
              "Unsupported Allegrex instruction 0x000001CD at 0x08805028: special? not lowered yet");
    EXPECT_EQ(reg(v0), 3u);
    // The trap leaves pc where the dispatch began.
    EXPECT_EQ(ctx().pc, 0x08805024u);
}

TEST_F(MiniProgram, ABodyCalledWithoutAViewBuildsOneForTheBodyItCalls) {
    runtime.max_chain_depth = 48;
    ctx().pc = 0x08804000;
    quennivar::unit_0000::unit_body(runtime, ctx(), 1, nullptr);
    EXPECT_EQ(runtime.memory.read32_checked(kStack), 10u);
    EXPECT_EQ(reg(v0), 17u);
    EXPECT_EQ(ctx().pc, kHalt);
}

// The time-slice settings are process-wide; put them back after a test.
struct TimeSlice {
    TimeSlice(std::uint64_t interval, quennivar::RecompiledFunction hook) {
        quennivar::time_slice_interval = interval;
        quennivar::time_slice_hook = hook;
    }
    ~TimeSlice() {
        quennivar::time_slice_interval = 0;
        quennivar::time_slice_hook = nullptr;
    }
};

bool hook_switches = false;
int hook_calls = 0;
void time_slice_hook(Runtime&, AllegrexContext&) {
    ++hook_calls;
    if (hook_switches) quennivar::set_current_thread(quennivar::current_thread_uid() + 1, "other");
}

TEST_F(MiniProgram, ADirectBodyCallEndsTheTimeSliceWhenItIsSpent) {
    runtime.max_chain_depth = 48;
    TimeSlice slice(1, time_slice_hook);
    quennivar::set_current_thread(300, "main");

    hook_switches = false;
    EXPECT_EQ(run(0x08804000, 1), "Dispatch limit reached at 0x08800000");
    EXPECT_EQ(reg(v0), 17u);

    // Another thread runs after the slice: the caller leaves at once, with
    // pc where the callee left it.
    reset();
    hook_switches = true;
    EXPECT_EQ(run(0x08804000, 1), "Dispatch limit reached at 0x08804010");
    EXPECT_EQ(reg(v0), 10u);
    EXPECT_EQ(runtime.chain_depth, 0u);
    hook_switches = false;
}

TEST_F(MiniProgram, AThreadSwitchDeeperDownEndsEveryCallerAtOnce) {
    runtime.max_chain_depth = 48;
    TimeSlice slice(1, time_slice_hook);
    quennivar::set_current_thread(300, "main");
    hook_switches = true;
    hook_calls = 0;

    // Unit 0001 jumps into unit 0000 (nested), which jumps on to its entry 1
    // and calls unit 0001 (nested again); the slice ends there on another
    // thread. The outer caller only counts its tick: no second slice end.
    reg(t1) = 0x08804000;
    EXPECT_EQ(run(0x0880501C, 1), "Dispatch limit reached at 0x08804010");
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(runtime.tick_count, 1u);
    EXPECT_EQ(runtime.chain_depth, 0u);
    hook_switches = false;
}

}  // namespace
