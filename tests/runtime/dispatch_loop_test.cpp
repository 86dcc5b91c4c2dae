/*
 * Runs the dispatch loop on small C++ functions registered at guest addresses in place of real
 * guest code. A function moves ctx.pc, and the loop looks up the next one there until the budget
 * is spent, a stop or interrupt is pending, no function is found or an error is thrown.
 * Environment variables set around a run choose between the fast, profile-window and diagnostic
 * loops and switch reports on. The tests judge a run by its stop message, the final PC, the shared
 * call counter and the exact text on stderr. Two further tests cover what a new Runtime starts
 * with.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;
using quennivar::AllegrexContext;
using quennivar::Runtime;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The two bases are 0x1000 apart, room for 1024 functions four bytes apart. The longest chain from
// kA has 200, so it never runs into kB.
constexpr std::uint32_t kA = 0x08804000;
constexpr std::uint32_t kB = 0x08805000;

// Shared by the registered functions, which have no state of their own. SetUp clears it, and a
// test that needs a new count for a second run clears it by hand.
int calls = 0;

// Going on by 4 makes functions at kA, kA + 4 and so on into a chain: n registrations carry a run
// through n dispatches before it finds no function.
void count_and_advance(Runtime&, AllegrexContext& ctx) {
    ++calls;
    ctx.pc += 4;
}
void stay(Runtime&, AllegrexContext&) { ++calls; }
// The third call still moves the PC after asking for the stop, so a run from kA ends at kA + 12.
void stop_on_third(Runtime& rt, AllegrexContext& ctx) {
    if (++calls == 3) rt.request_stop("third");
    ctx.pc += 4;
}
void stop_twice(Runtime& rt, AllegrexContext& ctx) {
    rt.request_stop("A");
    rt.request_stop("B");
    ctx.pc += 4;
}
// An interrupt that arrives while the third function runs (as a signal
// handler would deliver it), and one followed by a stop of the function's own.
void interrupted_on_third(Runtime& rt, AllegrexContext& ctx) {
    if (++calls == 3) rt.interrupt();
    ctx.pc += 4;
}
void interrupted_then_stopped(Runtime& rt, AllegrexContext& ctx) {
    rt.interrupt();
    rt.request_stop("own");
    ctx.pc += 4;
}
// Moves the PC before throwing, so that an error text can be checked for both addresses: where the
// dispatch began and where the guest had got to.
void boom(Runtime&, AllegrexContext& ctx) {
    ctx.pc = 0x0880ABCD;
    throw quennivar::Error("boom");
}

class DispatchLoop : public testing::Test {
protected:
    void SetUp() override { calls = 0; }
    Runtime runtime{quennivar::kRamSize32};
};

TEST_F(DispatchLoop, ZeroBudgetCallsNothingAndDoesNotStop) {
    runtime.register_function(kA, count_and_advance, "f");
    // No budget message either: a run that was given nothing to do does not count as stopped.
    runtime.run(kA, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(runtime.stop_requested());
    EXPECT_EQ(runtime.stop_message(), "");
}

TEST_F(DispatchLoop, BudgetEndNamesTheNextPc) {
    runtime.register_function(kA, count_and_advance, "f");
    runtime.run(kA, 1);
    EXPECT_EQ(calls, 1);
    // Nothing is registered at 0x08804004, yet the message is the budget's, so the budget is
    // checked before the next function is looked up.
    EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804004");
}

TEST_F(DispatchLoop, MissingFunctionStops) {
    runtime.run(kB, 10);
    EXPECT_EQ(runtime.stop_message(), "No recompiled function registered at 0x08805000");
}

TEST_F(DispatchLoop, StopRequestsFromHandlers) {
    // Eight functions for three expected calls: the chain must go on past the stop, or a missing
    // function could end the run instead.
    for (std::uint32_t i = 0; i < 8; ++i) runtime.register_function(kA + 4 * i, stop_on_third, "f");
    runtime.run(kA, 100);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(runtime.stop_message(), "third") << "a function's stop is never replaced by the budget's";

    runtime.register_function(kB, stop_twice, "g");
    // The stop of the run before does not carry over into this one. The budget of 1 is used up in
    // the same dispatch, and the function's own request still wins.
    runtime.run(kB, 1);
    EXPECT_EQ(runtime.stop_message(), "B") << "the last request wins";
}

// The interrupted function finishes its dispatch; the loop stops before the
// next one, in every kind of loop.
TEST_F(DispatchLoop, AnInterruptStopsAtTheNextDispatchBoundary) {
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::optional<std::string> profile_start;
    };
    // Neither variable gives the fast loop, both give the profile window, and the profile switch
    // without a start gives the diagnostic loop. A start of 2 makes the third dispatch, the
    // interrupted one, the first that is sampled.
    const Case loops[] = {
        {"fast", std::nullopt, std::nullopt}, {"profile window", "", "2"}, {"diagnostic", "", std::nullopt}};
    for (const Case& loop : loops) {
        SCOPED_TRACE(loop.name);
        ScopedEnv profile("QUENNIVAR_PROFILE_DISPATCH", loop.profile);
        ScopedEnv start("QUENNIVAR_PROFILE_DISPATCH_START", loop.profile_start);
        // interrupted() is still true after the run, so each loop kind gets a Runtime of its own.
        Runtime interrupted(quennivar::kRamSize32);
        for (std::uint32_t i = 0; i < 8; ++i) interrupted.register_function(kA + 4 * i, interrupted_on_third, "f");
        calls = 0;
        CaptureStderr();
        interrupted.run(kA, 100);
        GetCapturedStderr();
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(interrupted.stop_message(), "Interrupted");
        // Three finished dispatches of 4 bytes each: the interrupted function's own step is not
        // lost.
        EXPECT_EQ(interrupted.ctx.pc, kA + 12);
        EXPECT_TRUE(interrupted.interrupted());
    }
    runtime.register_function(kB, interrupted_then_stopped, "g");
    runtime.run(kB, 10);
    EXPECT_EQ(runtime.stop_message(), "own") << "a stop requested before the boundary is the run's";
}

TEST_F(DispatchLoop, DispatchCountReport) {
    ScopedEnv report("QUENNIVAR_REPORT_DISPATCH_COUNT", "1");
    // Built while the variable is set, unlike the fixture's runtime, which exists before the test
    // body begins.
    Runtime counting(quennivar::kRamSize32);
    for (std::uint32_t i = 0; i < 8; ++i) counting.register_function(kA + 4 * i, stop_on_third, "f");
    CaptureStderr();
    counting.run(kA, 100);
    EXPECT_EQ(GetCapturedStderr(), "[dispatch-count] executed=3 chained=0 total=3 pc=0x0880400C\n");
    CaptureStderr();
    // The counts begin at zero for this run, and a lookup that finds no function is not counted as
    // a dispatch.
    counting.run(kB, 100);
    EXPECT_EQ(GetCapturedStderr(), "[dispatch-count] executed=0 chained=0 total=0 pc=0x08805000\n");
}

TEST_F(DispatchLoop, StrictProgress) {
    runtime.register_function(kA, stay, "stuck_function");
    runtime.run(kA, 5);
    EXPECT_EQ(calls, 5) << "without the switch the same function runs until the budget ends";

    ScopedEnv strict("QUENNIVAR_STRICT_PC_PROGRESS", "");
    calls = 0;
    // The PC is still kA, but calls was cleared, so the 1 below comes from this run alone. The
    // message gives the name from the registration along with the address.
    runtime.run(kA, 5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(runtime.stop_message(), "Recompiled function returned without changing PC: stuck_function at 0x08804000");
}

TEST_F(DispatchLoop, ProgressLines) {
    for (std::uint32_t i = 0; i < 4; ++i) runtime.register_function(kA + 4 * i, count_and_advance, "f");
    {
        ScopedEnv every("QUENNIVAR_PROGRESS_EVERY", "2");
        CaptureStderr();
        runtime.run(kA, 4);
        // The PC printed is the one after the dispatch that completes the step: two dispatches of
        // 4 bytes give 0x08804008, four give 0x08804010.
        EXPECT_EQ(GetCapturedStderr(), "[progress] dispatch=2 pc=0x08804008\n[progress] dispatch=4 pc=0x08804010\n");
    }
    // A value that is no number, the empty one included, turns the lines off and does not disturb
    // the run.
    for (const char* bad : {"abc", ""}) {
        ScopedEnv every("QUENNIVAR_PROGRESS_EVERY", bad);
        CaptureStderr();
        runtime.run(kA, 4);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
}

TEST_F(DispatchLoop, ErrorsAreEnrichedWithTheDispatchContext) {
    runtime.register_function(kB, boom, "recomp_unit_0001");
    // Registers 4, 29 and 31 appear as a0, sp and ra in the first line of the error, and again in
    // the full register list below it.
    runtime.ctx.gpr[4] = 0xA0;
    runtime.ctx.gpr[29] = 0x09FFE000;
    runtime.ctx.gpr[31] = 0x08804444;
    try {
        runtime.run(kB, 10);
        FAIL() << "no error";
    } catch (const quennivar::Error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  "boom while executing recomp_unit_0001 dispatch=0x08805000 guest_pc=0x0880ABCD (a0=0x000000A0, "
                  "a1=0x00000000, a2=0x00000000, a3=0x00000000, sp=0x09FFE000, ra=0x08804444)");
        EXPECT_NE(text.find("\n  gpr:\n    zero=0x00000000 at=0x00000000"), std::string::npos);
        EXPECT_NE(text.find("\n    t8=0x00000000 t9=0x00000000 k0=0x00000000 k1=0x00000000 gp=0x00000000 "
                            "sp=0x09FFE000 fp=0x00000000 ra=0x08804444\n"),
                  std::string::npos);
        EXPECT_TRUE(text.ends_with("(r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)"));
    }
    // An error leaves run() as an exception and is not recorded as a stop as well.
    EXPECT_FALSE(runtime.stop_requested());
}

TEST(RuntimeConstruction, ChainDepthSetting) {
    struct Case {
        std::optional<std::string> depth;
        bool no_chain;
        std::uint32_t expected;
    };
    // 4096 is the largest depth taken; 4097, an empty text and trailing letters fall back to 48. A
    // prefix selects the base, so 0x20 is 32 and 010 is octal 8. Zero is a valid depth, not a
    // missing one, and the no-chain switch beats any depth given.
    const Case cases[] = {
        {std::nullopt, false, 48}, {"4096", false, 4096},   {"4097", false, 48}, {"0x20", false, 32},
        {"010", false, 8},         {"", false, 48},         {"12a", false, 48},  {"0", false, 0},
        {"32", true, 0},           {std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv depth("QUENNIVAR_CHAIN_DEPTH", c.depth);
        ScopedEnv no_chain("QUENNIVAR_NO_CHAIN", c.no_chain ? std::optional<std::string>("") : std::nullopt);
        // Has to come after both variables are set, since the depth is checked without a run.
        Runtime runtime(quennivar::kRamSize32);
        EXPECT_EQ(runtime.max_chain_depth, c.expected) << c.depth.value_or("(absent)") << " " << c.no_chain;
    }
}

TEST(RuntimeConstruction, FreshContextHasIdentityPrefixes) {
    Runtime runtime(quennivar::kRamSize32);
    EXPECT_EQ(runtime.ctx.vfpu_control[quennivar::kVfpuPrefixS], quennivar::kVfpuIdentityPrefix);
    EXPECT_EQ(runtime.ctx.vfpu_control[quennivar::kVfpuPrefixT], quennivar::kVfpuIdentityPrefix);
    // The D prefix starts at zero, unlike S and T, so the three cannot be filled with one value.
    EXPECT_EQ(runtime.ctx.vfpu_control[quennivar::kVfpuPrefixD], 0u);
    EXPECT_EQ(runtime.ctx.gpr[31], 0u);
    EXPECT_EQ(quennivar::AllegrexContext{}.vfpu_control[0], quennivar::kVfpuIdentityPrefix);
}

TEST_F(DispatchLoop, TracePcThatDoesNotParseKeepsTheFastLoop) {
    ScopedEnv trace_pc("QUENNIVAR_TRACE_PC", "zz");
    runtime.register_function(kA, count_and_advance, "f");
    CaptureStderr();
    runtime.run(kA, 1);
    // Empty output and the ordinary budget message: the bad address is ignored as if the variable
    // were not set.
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804004");
}

TEST_F(DispatchLoop, ProfileWindow) {
    for (std::uint32_t i = 0; i < 4; ++i) runtime.register_function(kA + 4 * i, count_and_advance, "f");
    // Closes the four functions into a ring of five, which gives unique=5 and a run that does not
    // end by itself.
    runtime.register_function(
        kA + 16, [](Runtime&, AllegrexContext& ctx) { ctx.pc = kA; }, "back");
    ScopedEnv profile("QUENNIVAR_PROFILE_DISPATCH", "");
    ScopedEnv start("QUENNIVAR_PROFILE_DISPATCH_START", "100");
    ScopedEnv count("QUENNIVAR_PROFILE_DISPATCH_COUNT", "50");
    // The window covers dispatches 101 to 150. With a budget of 1000 the window ends the run at
    // 150 with 50 sampled; with 120 the budget ends it after 20. The stop message is the window's
    // in both cases.
    for (auto [budget, executed, sampled] : {std::tuple{1000, 150, 50}, std::tuple{120, 120, 20}}) {
        CaptureStderr();
        runtime.run(kA, static_cast<std::uint64_t>(budget));
        const std::string out = GetCapturedStderr();
        EXPECT_EQ(out.substr(0, out.find('\n')), "[profile-window] start=100 executed=" + std::to_string(executed) +
                                                     " sampled=" + std::to_string(sampled) +
                                                     " pc=" + quennivar::format_hex32(runtime.ctx.pc) + " unique=5");
        EXPECT_EQ(runtime.stop_message(),
                  "Dispatch profile window complete at " + quennivar::format_hex32(runtime.ctx.pc));
    }
}

TEST_F(DispatchLoop, DiagnosticLoopProfileAndRecentRing) {
    for (std::uint32_t i = 0; i < 200; ++i) runtime.register_function(kA + 4 * i, count_and_advance, "f");
    // Takes the place of the 100th function in the chain. The profile run before it makes 10
    // dispatches and does not get that far.
    runtime.register_function(kA + 4 * 99, boom, "fails");
    {
        ScopedEnv profile("QUENNIVAR_PROFILE_DISPATCH", "");
        CaptureStderr();
        runtime.run(kA, 10);
        const std::string out = GetCapturedStderr();
        EXPECT_TRUE(out.starts_with("[profile] dispatch limit pc=0x08804028 unique=10\n")) << out;
        EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804028");
    }
    ScopedEnv trace_on_error("QUENNIVAR_TRACE_ON_ERROR", "");
    CaptureStderr();
    // The ring is written to stderr even though the run ends with an exception. Its 64 entries are
    // dispatches 37 to 100, and the 37th is at kA + 36 * 4 = 0x08804090.
    EXPECT_THROW(runtime.run(kA, 1000), quennivar::Error);
    const std::string out = GetCapturedStderr();
    EXPECT_TRUE(out.starts_with("[recent-dispatches] oldest-to-newest count=64\n[recent] uid=")) << out;
    // The 37th dispatch is the oldest kept; the failing 100th is the newest.
    EXPECT_NE(out.find("pc=0x08804090"), std::string::npos);
    EXPECT_EQ(out.find("pc=0x0880408C"), std::string::npos);
    // The search starts before the final newline, so it finds the one that begins the last line.
    const std::string newest = out.substr(out.rfind('\n', out.size() - 2) + 1);
    // The failing function had already set the PC to 0x0880ABCD, but the entry shows 0x0880418C,
    // the address that was dispatched.
    EXPECT_NE(newest.find(" pc=0x0880418C "), std::string::npos) << newest;
}

}  // namespace
