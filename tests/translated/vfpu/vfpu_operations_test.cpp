/*
 * Checks the lane-wise VFPU operations: arithmetic, roots, saturation, sines, scaling by a scalar,
 * minimum and maximum, and one's complement. Operands are loaded into C100 and C200, prefixes are
 * armed when a case needs them, and results are read back as register words. Most comparisons are
 * on bit patterns rather than floats, so the sign of a zero or a NaN is part of the expected
 * result. An operation consumes the armed prefixes, so they must be armed again before the next
 * one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/translated/vfpu/vfpu_test_support.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;

using Unary = void (*)(AllegrexContext&, unsigned, unsigned, unsigned);
using Binary = void (*)(AllegrexContext&, unsigned, unsigned, unsigned, unsigned);

const float kNaN = from_bits(kPositiveNaN);
const float kInf = from_bits(kPositiveInf);

TEST(VfpuOperations, ElementWiseWithoutPrefixes) {
    struct Case {
        const char* what;
        // Exactly one of unary and binary is set in a case; the loop picks the call by testing
        // unary.
        Unary unary;
        Binary binary;
        float s;
        float t;
        std::uint32_t expected;
    };
    // Some results differ from plain IEEE arithmetic: the root of -0 is +0, and the root of a
    // negative number is a NaN with a clear sign. vrsq rounds the root to float before dividing,
    // hence the two roundings in its expected value.
    const Case cases[] = {
        {"vadd", nullptr, quennivar::vfpu_vadd, 0.1f, 0.2f, bits(0.1f + 0.2f)},
        {"vadd inf - inf", nullptr, quennivar::vfpu_vadd, kInf, -kInf, bits(kInf + -kInf)},
        {"vsub", nullptr, quennivar::vfpu_vsub, 1.0f, 3.5f, bits(-2.5f)},
        {"vmul", nullptr, quennivar::vfpu_vmul, 1.0e20f, 1.0e20f, kPositiveInf},
        {"vneg of +0", quennivar::vfpu_vneg, nullptr, 0.0f, 0, kNegativeZero},
        {"vneg of NaN", quennivar::vfpu_vneg, nullptr, kNaN, 0, kNegativeNaN},
        {"vsqrt", quennivar::vfpu_vsqrt, nullptr, 2.0f, 0, bits(std::sqrt(2.0f))},
        {"vsqrt of -0", quennivar::vfpu_vsqrt, nullptr, -0.0f, 0, bits(0.0f)},
        {"vsqrt of -4 is a positive NaN", quennivar::vfpu_vsqrt, nullptr, -4.0f, 0, kPositiveNaN},
        {"vrcp of -0", quennivar::vfpu_vrcp, nullptr, -0.0f, 0, kNegativeInf},
        {"vrcp", quennivar::vfpu_vrcp, nullptr, 4.0f, 0, bits(0.25f)},
        {"vrsq of +0", quennivar::vfpu_vrsq, nullptr, 0.0f, 0, kPositiveInf},
        {"vrsq of 2 rounds the root first", quennivar::vfpu_vrsq, nullptr, 2.0f, 0, bits(1.0f / std::sqrt(2.0f))},
        {"vsat0 of -0", quennivar::vfpu_vsat0, nullptr, -0.0f, 0, bits(0.0f)},
        {"vsat0 of -3", quennivar::vfpu_vsat0, nullptr, -3.0f, 0, bits(0.0f)},
        {"vsat0 of 2.5", quennivar::vfpu_vsat0, nullptr, 2.5f, 0, bits(1.0f)},
        {"vsat0 of 0.75", quennivar::vfpu_vsat0, nullptr, 0.75f, 0, bits(0.75f)},
        {"vsat0 of NaN", quennivar::vfpu_vsat0, nullptr, kNaN, 0, kPositiveNaN},
        {"vocp of 0.25", quennivar::vfpu_vocp, nullptr, 0.25f, 0, bits(0.75f)},
        {"vocp of 3", quennivar::vfpu_vocp, nullptr, 3.0f, 0, bits(-2.0f)},
        {"vocp of -NaN clears the sign", quennivar::vfpu_vocp, nullptr, from_bits(kNegativeNaN), 0, kPositiveNaN},
    };
    for (const Case& c : cases) {
        // The same operand fills n lanes, so one case covers four sizes; lanes from n up must keep
        // their 7, which catches a write past the vector's size.
        for (unsigned n = 1; n <= 4; ++n) {
            AllegrexContext ctx;
            set_lanes(ctx, kC000, 4, {7.0f, 7.0f, 7.0f, 7.0f});
            set_lanes(ctx, kC100, n, {c.s, c.s, c.s, c.s});
            set_lanes(ctx, kC200, n, {c.t, c.t, c.t, c.t});
            if (c.unary)
                c.unary(ctx, n, kC000, kC100);
            else
                c.binary(ctx, n, kC000, kC100, kC200);
            const auto lanes = lane_bits(ctx, kC000, 4);
            for (unsigned i = 0; i < 4; ++i) {
                EXPECT_EQ(lanes[i], i < n ? c.expected : bits(7.0f)) << c.what << " n " << n << " lane " << i;
            }
        }
    }
}

TEST(VfpuOperations, AddWithIdentityPrefixesIsFourIndependentAdds) {
    AllegrexContext ctx;
    // -0 + -0 stays -0 while 1 + -1 is +0, so the bitwise comparison also checks the sign of zero.
    set_lanes(ctx, kC100, 4, {1.0f, -0.0f, 1.0e30f, 0.1f});
    set_lanes(ctx, kC200, 4, {-1.0f, -0.0f, 1.0e30f, 0.7f});
    quennivar::vfpu_vadd(ctx, 4, kC000, kC100, kC200);
    EXPECT_EQ(lane_bits(ctx, kC000, 4), float_bits({0.0f, -0.0f, 2.0e30f, 0.1f + 0.7f}));
    EXPECT_TRUE(prefixes_consumed(ctx));
}

TEST(VfpuOperations, QuarterTurnFunctions) {
    struct Case {
        Unary op;
        float x;
        float expected;
    };
    // Angles are counted in quarter turns: x = 1 is 90 degrees, so vsin of 0.5 is sin 45 =
    // sqrt(0.5) and vcos of 2 is cos 180 = -1. vasin returns the same unit: asin(-0.5) is -30
    // degrees, a third of a quarter turn.
    const Case cases[] = {
        {quennivar::vfpu_vsin, 1.0f, 1.0f},   {quennivar::vfpu_vsin, 0.0f, 0.0f},
        {quennivar::vfpu_vsin, -1.0f, -1.0f}, {quennivar::vfpu_vsin, 0.5f, std::sqrt(0.5f)},
        {quennivar::vfpu_vcos, 2.0f, -1.0f},  {quennivar::vfpu_vcos, 0.0f, 1.0f},
        {quennivar::vfpu_vasin, 1.0f, 1.0f},  {quennivar::vfpu_vasin, -0.5f, -1.0f / 3.0f},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC100, 1, {c.x});
        c.op(ctx, 1, kC000, kC100);
        EXPECT_NEAR(from_bits(ctx.vfpu[0]), c.expected, 1e-6f) << c.x;
    }
    // The product with the quarter turn is rounded before the library call.
    AllegrexContext ctx;
    set_lanes(ctx, kC100, 1, {0.3f});
    quennivar::vfpu_vsin(ctx, 1, kC000, kC100);
    // Storing the product in a float forces the rounding; a product kept in double could give a
    // sine that differs in the last bit.
    const float angle = 0.3f * quennivar::kVfpuQuarterTurn;
    EXPECT_EQ(ctx.vfpu[0], bits(std::sin(angle)));
}

TEST(VfpuOperations, SaturationAppliesAfterTheOperation) {
    AllegrexContext ctx;
    set_lanes(ctx, kC100, 2, {kNaN, -0.5f});
    arm(ctx, 0xE4, 0xE4, 0x0D);  // lane 0 [0:1], lane 1 [-1:1]
    // vsat0 passes the NaN on, and the [0:1] clamp of lane 0 then turns it into 0.
    quennivar::vfpu_vsat0(ctx, 2, kC000, kC100);
    EXPECT_EQ(lane_bits(ctx, kC000, 2), float_bits({0.0f, 0.0f}));

    set_lanes(ctx, kC100, 2, {-4.0f, -4.0f});
    // The first operation reset the prefixes, so D has to be armed again. Negation gives 4 in both
    // lanes and the clamp then gives 1; clamping first would have left -0 in lane 0.
    arm(ctx, 0xE4, 0xE4, 0x0D);
    quennivar::vfpu_vneg(ctx, 2, kC000, kC100);
    EXPECT_EQ(lane_bits(ctx, kC000, 2), float_bits({1.0f, 1.0f}));
}

// The scalar behaves like a T vector whose swizzles are forced to 0. With the constant bit on lane
// 1 that selects constant 0, so 2 x 0 = 0, where the encoded swizzle 1 would have selected 1.
// Adding the abs bit selects 3, so 2 x 3 = 6.
TEST(VfpuOperations, ScaleByScalarReadsTheScalarThroughT) {
    struct Case {
        const char* what;
        std::uint32_t t_prefix;
        std::array<std::uint32_t, 4> expected;
    };
    // s = (1, 2, 3, 4), scalar = -2.
    const Case cases[] = {
        {"identity", 0xE4, float_bits({-2.0f, -4.0f, -6.0f, -8.0f})},
        {"swizzles are forced to lane 0", 0x1B, float_bits({-2.0f, -4.0f, -6.0f, -8.0f})},
        {"lane 1 constant, abs clear: 0.0", 0x2000 | 0xE4, float_bits({-2.0f, 0.0f, -6.0f, -8.0f})},
        {"lane 1 constant with abs: 3.0", 0x2200 | 0xE4, float_bits({-2.0f, 6.0f, -6.0f, -8.0f})},
        {"lane 2 abs", 0x400 | 0xE4, float_bits({-2.0f, -4.0f, 6.0f, -8.0f})},
        {"lane 3 negated", 0x80000 | 0xE4, float_bits({-2.0f, -4.0f, -6.0f, 8.0f})},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC100, 4, {1.0f, 2.0f, 3.0f, 4.0f});
        set_lanes(ctx, 0x48, 1, {-2.0f});  // S202: word 34, not lane 0 of its column
        arm(ctx, 0xE4, c.t_prefix, 0);
        quennivar::vfpu_vscl(ctx, 4, kC000, kC100, 0x48);
        EXPECT_EQ(lane_bits(ctx, kC000, 4), c.expected) << c.what;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

// Values are ordered with NaN at the outer ends: -NaN, -inf, finite numbers, +inf, +NaN. So the
// minimum of 1 and +NaN is 1 in either operand order. When the operands compare equal, as +0 and
// -0 do, both operations return the second one.
TEST(VfpuOperations, MinMaxOrdering) {
    struct Case {
        std::uint32_t a;
        std::uint32_t b;
        std::uint32_t min;
        std::uint32_t max;
    };
    const Case cases[] = {
        {bits(1.0f), kPositiveNaN, bits(1.0f), kPositiveNaN},
        {kPositiveNaN, bits(1.0f), bits(1.0f), kPositiveNaN},
        {kNegativeNaN, kNegativeInf, kNegativeNaN, kNegativeInf},
        {kNegativeInf, bits(-1.0e30f), kNegativeInf, bits(-1.0e30f)},
        {kPositiveInf, kPositiveNaN, kPositiveInf, kPositiveNaN},
        {kNegativeNaN, kPositiveNaN, kNegativeNaN, kPositiveNaN},
        {bits(0.0f), kNegativeZero, kNegativeZero, kNegativeZero},  // b on equality
        {kNegativeZero, bits(0.0f), bits(0.0f), bits(0.0f)},
        {bits(-2.0f), bits(3.0f), bits(-2.0f), bits(3.0f)},
        {bits(-2.0f), bits(-3.0f), bits(-3.0f), bits(-2.0f)},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_words(ctx, kC100, 1, {c.a});
        set_words(ctx, kC200, 1, {c.b});
        quennivar::vfpu_vmin(ctx, 1, kC000, kC100, kC200);
        // The maximum goes to C010, whose first word is 4, so it does not overwrite the minimum in
        // word 0.
        quennivar::vfpu_vmax(ctx, 1, kC010, kC100, kC200);
        EXPECT_EQ(ctx.vfpu[0], c.min) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(ctx.vfpu[4], c.max) << std::hex << c.a << " " << c.b;
    }
}

TEST(VfpuOperations, SwizzleBeyondTheSizeZeroesTheLane) {
    // vmin.t with S's lane 2 reading lane 3: +0.0 whatever t holds; a
    // constant there counts as in range.
    struct Case {
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::array<std::uint32_t, 4> expected;
    };
    // 0xF4 sets lane 2's swizzle to 3, which a triple lacks. Merely reading 0 for the operand
    // would give min(0, -7) = -7, so the expected +0 shows that the result lane itself is zeroed.
    // With constant bit 0x4000 the swizzle 3 selects 1/2 and the minimum is -7 as usual.
    const Case cases[] = {
        {0xF4, 0xE4, float_bits({-5.0f, -6.0f, 0.0f})},
        {0xE4, 0xF4, float_bits({-5.0f, -6.0f, 0.0f})},
        {0x40F4, 0xE4, float_bits({-5.0f, -6.0f, -7.0f})},  // lane 2 constant 1/2, then min with -7
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC100, 3, {1.0f, 2.0f, 3.0f});
        set_lanes(ctx, kC200, 3, {-5.0f, -6.0f, -7.0f});
        arm(ctx, c.s_prefix, c.t_prefix, 0);
        quennivar::vfpu_vmin(ctx, 3, kC000, kC100, kC200);
        EXPECT_EQ(lane_bits(ctx, kC000, 3), c.expected) << std::hex << c.s_prefix << " " << c.t_prefix;
    }
}

// vocp acts as an addition with preset prefixes: S is negated and T is the constant 1. Abs on S
// lane 1 thus gives 1 - |-2| = -1, and abs on T lane 2 turns the constant 1 into 1/3, giving 1/3 -
// 0.5. Swizzle 3 on a triple zeroes the result lane, where 1 - 0 would be 1.
TEST(VfpuOperations, OneComplementUnderPrefixes) {
    struct Case {
        const char* what;
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::array<std::uint32_t, 4> expected;
    };
    // s = (0.25, -2, 0.5)
    const Case cases[] = {
        {"identity", 0xE4, 0xE4, float_bits({0.75f, 3.0f, 0.5f})},
        {"S abs on lane 1", 0x200 | 0xE4, 0xE4, float_bits({0.75f, -1.0f, 0.5f})},
        {"S negate on lane 0 stays forced on", 0x10000 | 0xE4, 0xE4, float_bits({0.75f, 3.0f, 0.5f})},
        {"T abs on lane 2 gives 1/3", 0xE4, 0x400 | 0xE4, float_bits({0.75f, 3.0f, 1.0f / 3.0f - 0.5f})},
        {"T negate on lane 0 gives -1", 0xE4, 0x10000 | 0xE4, float_bits({-1.25f, 3.0f, 0.5f})},
        {"S swizzle 3 on a triple", 0xE7, 0xE4, float_bits({0.0f, 3.0f, 0.5f})},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC100, 3, {0.25f, -2.0f, 0.5f});
        arm(ctx, c.s_prefix, c.t_prefix, 0);
        quennivar::vfpu_vocp(ctx, 3, kC000, kC100);
        EXPECT_EQ(lane_bits(ctx, kC000, 3), c.expected) << c.what;
    }
}

}  // namespace
