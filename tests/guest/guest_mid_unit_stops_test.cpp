// A run that stops in the middle of a unit (a trap, an overflow, a handler
// that stops, the end of the dispatch budget) leaves the context with every
// value the guest wrote, although translated code keeps registers in host
// locals between the points where the context can be seen.

#include <gtest/gtest.h>

#include <optional>

#include "guest_mid_unit_stops_translated/program.hpp"
#include "tests/guest/guest_runner.hpp"
#include "translated/fpu.hpp"
#include "translated/unit_form.hpp"

namespace kelvra2::guest_test {
namespace {

const GuestProgram kStops{"mid_unit_stops", GUEST_MID_UNIT_STOPS_PRX,
                          quennivar::guest_mid_unit_stops::register_translated_program};

enum Scenario : std::uint32_t { kTrap = 1, kOverflow = 2, kHandler = 3, kBudget = 4 };

// What every scenario writes (mid_unit_stops.S).
quennivar::AllegrexContext written() {
    quennivar::AllegrexContext ctx{};
    for (std::uint32_t n = 1; n < 32; ++n) ctx.gpr[n] = n * 0x01010101;
    ctx.hi = 0xCAFEF00D;
    ctx.lo = 0x0BADBEEF;
    ctx.fpr[0] = quennivar::allegrex::bits_float(0x7F810000);
    for (std::uint32_t n = 1; n < 32; ++n) ctx.fpr[n] = quennivar::allegrex::bits_float((0x3F80 + n) << 16);
    ctx.fcr31 = 0x00800003;
    return ctx;
}

void expect_state(const quennivar::AllegrexContext& expected, const quennivar::AllegrexContext& actual) {
    for (int n = 0; n < 32; ++n) {
        EXPECT_EQ(actual.gpr[n], expected.gpr[n]) << quennivar::kGprNames[n];
        EXPECT_EQ(quennivar::allegrex::float_bits(actual.fpr[n]), quennivar::allegrex::float_bits(expected.fpr[n]))
            << "f" << n;
    }
    EXPECT_EQ(actual.hi, expected.hi);
    EXPECT_EQ(actual.lo, expected.lo);
    EXPECT_EQ(actual.fcr31, expected.fcr31);
}

class MidUnitStops : public testing::TestWithParam<bool> {
protected:
    GuestRun run{kStops, GetParam()};
};

TEST_P(MidUnitStops, ATrapLeavesEveryWrittenValue) {
    const std::string message = run.run(kTrap);
    EXPECT_EQ(message.rfind("Unsupported Allegrex instruction 0x0000000D at ", 0), 0u) << message;
    expect_state(written(), run.runtime().ctx);
}

TEST_P(MidUnitStops, AnOverflowLeavesEveryWrittenValue) {
    const std::string message = run.run(kOverflow);
    EXPECT_EQ(message.rfind("Allegrex arithmetic overflow for ", 0), 0u) << message;
    quennivar::AllegrexContext expected = written();
    expected.gpr[1] = 0x7FFFFFFF;  // at, set right before the ADD into it
    expect_state(expected, run.runtime().ctx);
}

TEST_P(MidUnitStops, AHandlerSeesEveryWrittenValueAndStopping) {
    std::optional<quennivar::AllegrexContext> seen;
    run.runtime().register_hle("TestStop", 0x00000001,
                               [&](quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx) {
                                   seen = ctx;
                                   runtime.request_stop("handler stopped");
                               });
    EXPECT_EQ(run.run(kHandler), "handler stopped");
    ASSERT_TRUE(seen.has_value());
    quennivar::AllegrexContext expected = written();
    // The call linked to its return site, just past the stub's caller.
    expected.gpr[quennivar::kRegRa] = seen->gpr[quennivar::kRegRa];
    EXPECT_NE(seen->gpr[quennivar::kRegRa], 31 * 0x01010101u);
    expect_state(expected, *seen);
    expect_state(expected, run.runtime().ctx);
}

TEST_P(MidUnitStops, TheBudgetEndingAtTheLastRegisterJumpLeavesEveryWrittenValue) {
    const std::string message = run.run(kBudget, 1);
    const quennivar::AllegrexContext& ctx = run.runtime().ctx;
    EXPECT_EQ(message, "Dispatch limit reached at " + quennivar::format_hex32(ctx.pc));
    quennivar::AllegrexContext expected = written();
    expected.gpr[16] += quennivar::kMaxInternalDispatches;  // s0: one call per register jump
    // The last register jump returned to the loop's return site and left.
    expected.gpr[quennivar::kRegRa] = ctx.pc;
    expect_state(expected, ctx);
}

INSTANTIATE_TEST_SUITE_P(ChainedOrThroughDispatch, MidUnitStops, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "chained" : "through_dispatch";
                         });

}  // namespace
}  // namespace kelvra2::guest_test
