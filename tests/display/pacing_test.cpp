// Pacing arithmetic on unsigned clocks never wraps.

#include "display/pacing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvra2::test {
namespace {

// Two table-driven tests check how a guest time in microseconds becomes a host target in
// nanoseconds, and how a host clock reading then compares with such a target. Results that would
// pass either end of the range stop at zero, the anchor's host time or kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Pacing, TargetFromTheAnchor) {
    struct Case {
        const char* name;
        display::PacingAnchor anchor;
        std::uint64_t guest_us;
        std::uint64_t target_ns;
    };
    // The target is the anchor's host time plus 1000 ns per guest microsecond since the anchor.
    // From kMax - 999 one microsecond would reach kMax + 1, so it stops at kMax; from kMax - 1000
    // it lands there exactly.
    const Case cases[] = {
        {"at the anchor", {1000, 5000000}, 1000, 5000000},
        {"one frame on", {1000, 5000000}, 1000 + 16683, 5000000 + 16683000},
        {"before the anchor", {1000, 5000000}, 999, 5000000},  // no wrap to the far future
        {"from zero", {0, 0}, 16683, 16683000},
        {"beyond the clock", {0, kMax - 999}, 1, kMax},
        {"just within the clock", {0, kMax - 1000}, 1, kMax},
        {"huge guest times", {0, 1}, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.anchor.target_ns(c.guest_us), c.target_ns);
    }
}

TEST(Pacing, LatenessAndRemainingTime) {
    struct Case {
        std::uint64_t now_ns;
        std::uint64_t target_ns;
        std::uint64_t late_us;
        std::uint64_t remaining_ns;
        bool later_than_250ms;
    };
    const Case cases[] = {
        {1000, 1000, 0, 0, false},          {1999, 1000, 0, 0, false},     // truncated
        {2000, 1000, 1, 0, false},          {1000, 5000, 0, 4000, false},  // early: never a huge lateness
        {0, kMax, 0, kMax, false},          {kMax, 0, kMax / 1000, 0, true},    {250001000, 1000, 250000, 0, false},
        {250001001, 1000, 250000, 0, true}, {5, kMax - 5, 0, kMax - 10, false},  // the limit added to the target would
                                                                                 // wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.now_ns) + " against " + std::to_string(c.target_ns));
        EXPECT_EQ(display::lateness_us(c.now_ns, c.target_ns), c.late_us);
        EXPECT_EQ(display::remaining_ns(c.now_ns, c.target_ns), c.remaining_ns);
        // The limit is strict and in nanoseconds: 250001000 - 1000 equals it and is not later, one
        // nanosecond more is, though both truncate to 250000 us.
        EXPECT_EQ(display::later_than(c.now_ns, c.target_ns, 250000000), c.later_than_250ms);
    }
}

}  // namespace
}  // namespace kelvra2::test
