/*
 * Checks the vector compares and what consumes their results. A compare writes one bit per lane
 * plus an any and an all bit into the condition register VCC, and the conditional moves then
 * select between source and old destination by those bits. The set-on-compare operations instead
 * write their answer as a float into a destination register. Operand prefixes are armed just
 * before an operation, which must use them up, so each armed case covers a single operation.
 */
#include <gtest/gtest.h>

#include "tests/translated/vfpu/vfpu_test_support.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;

const float kNaN = from_bits(kPositiveNaN);
const float kInf = from_bits(kPositiveInf);

// VCC bits 0 to 3 hold the lanes, bit 4 any and bit 5 all, so the rest starts at bit 6.
constexpr std::uint32_t kVccOther = 0xFFFFFFC0;  // bits no compare touches

// Runs each condition on a single lane, with VCC all clear and then all set beforehand.
TEST(VfpuCompare, EveryConditionOnOneLane) {
    struct Case {
        unsigned condition;
        float a;
        float b;
        bool result;
    };
    using namespace quennivar;
    // With a NaN operand the ordered conditions are false and NE is true. The conditions from EZ
    // on test only a: EN of 1.0 against NaN is false. 1e-40 is denormal and must not count as
    // zero, and 3e38 is large but still finite, so EI and ES reject it.
    const Case cases[] = {
        {kVfpuCondFL, 1.0f, 1.0f, false},   {kVfpuCondTR, kNaN, kNaN, true},   {kVfpuCondEQ, 1.0f, 1.0f, true},
        {kVfpuCondEQ, 0.0f, -0.0f, true},   {kVfpuCondEQ, kNaN, kNaN, false},  {kVfpuCondNE, 1.0f, 2.0f, true},
        {kVfpuCondNE, kNaN, kNaN, true},    {kVfpuCondNE, -0.0f, 0.0f, false}, {kVfpuCondLT, 1.0f, 2.0f, true},
        {kVfpuCondLT, 2.0f, 2.0f, false},   {kVfpuCondLT, 1.0f, kNaN, false},  {kVfpuCondLE, 2.0f, 2.0f, true},
        {kVfpuCondLE, kNaN, 1.0f, false},   {kVfpuCondLE, -0.0f, 0.0f, true},  {kVfpuCondGT, 3.0f, 2.0f, true},
        {kVfpuCondGT, 2.0f, 2.0f, false},   {kVfpuCondGT, kNaN, 1.0f, false},  {kVfpuCondGE, 2.0f, 2.0f, true},
        {kVfpuCondGE, 1.0f, 2.0f, false},   {kVfpuCondGE, 1.0f, kNaN, false},  {kVfpuCondEZ, -0.0f, 5.0f, true},
        {kVfpuCondEZ, 1e-40f, 0.0f, false}, {kVfpuCondEZ, kNaN, 0.0f, false},  {kVfpuCondNZ, 0.0f, 1.0f, false},
        {kVfpuCondNZ, kNaN, 0.0f, true},    {kVfpuCondNZ, 1e-40f, 0.0f, true}, {kVfpuCondEN, kNaN, 0.0f, true},
        {kVfpuCondEN, kInf, 0.0f, false},   {kVfpuCondEN, 1.0f, kNaN, false},  {kVfpuCondNN, kNaN, 0.0f, false},
        {kVfpuCondNN, kInf, 0.0f, true},    {kVfpuCondEI, -kInf, 0.0f, true},  {kVfpuCondEI, kNaN, 0.0f, false},
        {kVfpuCondEI, 3e38f, kInf, false},  {kVfpuCondNI, kInf, 0.0f, false},  {kVfpuCondNI, kNaN, 0.0f, true},
        {kVfpuCondES, kNaN, 0.0f, true},    {kVfpuCondES, -kInf, 0.0f, true},  {kVfpuCondES, 3e38f, 0.0f, false},
        {kVfpuCondNS, kNaN, 0.0f, false},   {kVfpuCondNS, -kInf, 0.0f, false}, {kVfpuCondNS, 3e38f, 0.0f, true},
    };
    for (const Case& c : cases) {
        // Starting from all ones shows that a false result clears its bits and that the others
        // survive: 0xFFFFFFFF becomes 0xFFFFFFCE. Starting from zero shows that a true result sets
        // them, giving 0x31.
        for (std::uint32_t before : {0x00000000u, 0xFFFFFFFFu}) {
            AllegrexContext ctx;
            set_lanes(ctx, kC100, 1, {c.a});
            set_lanes(ctx, kC200, 1, {c.b});
            ctx.vfpu_control[kVfpuCc] = before;
            vfpu_vcmp(ctx, 1, c.condition, kC100, kC200);
            // A single compare sets lane 0, any and all alike.
            const std::uint32_t bits_set = c.result ? 0x31 : 0;
            EXPECT_EQ(ctx.vfpu_control[kVfpuCc], (before & ~0x31u) | bits_set)
                << "condition " << c.condition << " a " << c.a << " b " << c.b;
            // A compare has no destination register, yet it must still use up the prefixes, or
            // they would leak into the next operation.
            EXPECT_TRUE(prefixes_consumed(ctx));
        }
    }
}

// Lanes beyond the vector's size keep their old VCC bits and don't count towards any or all.
TEST(VfpuCompare, VectorCompareSetsLaneAnyAndAllBits) {
    struct Case {
        const char* what;
        unsigned n;
        std::array<float, 4> a;
        std::array<float, 4> b;
        std::uint32_t vcc_before;
        std::uint32_t vcc_after;
    };
    // In the first row lanes 0 and 1 match and the NaN lane doesn't: 0x03 for the lanes plus 0x10
    // for any gives 0x13, all stays clear, and the old bit 3 remains, 0x1B in total. In the pair
    // row only lane 0 matches, so 0x11 joins the kept 0x0C.
    const Case cases[] = {
        {"triple with a NaN lane", 3, {1.0f, 2.0f, kNaN}, {1.0f, 2.0f, kNaN}, 0x08, 0x08 | 0x13},
        {"triple all equal", 3, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, 0x00, 0x37},
        {"triple keeps bit 3", 3, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, 0x08, 0x3F},
        {"none true clears any and all", 4, {1, 2, 3, 4}, {0, 0, 0, 0}, 0x3F | kVccOther, kVccOther},
        {"pair leaves lanes 2 and 3", 2, {5, 6}, {5, 0}, 0x0C, 0x0C | 0x11},
        {"quad all true", 4, {1, 2, 3, 4}, {1, 2, 3, 4}, 0x00, 0x3F},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        // Only the first n lanes are loaded; the array elements a row doesn't list are 0 and stay
        // unused.
        for (unsigned i = 0; i < c.n; ++i) {
            ctx.vfpu[quennivar::vfpu_register_index(kC100, c.n, i)] = bits(c.a[i]);
            ctx.vfpu[quennivar::vfpu_register_index(kC200, c.n, i)] = bits(c.b[i]);
        }
        ctx.vfpu_control[quennivar::kVfpuCc] = c.vcc_before;
        quennivar::vfpu_vcmp(ctx, c.n, quennivar::kVfpuCondEQ, kC100, kC200);
        EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuCc], c.vcc_after) << c.what;
    }
}

TEST(VfpuCompare, CompareReadsItsOperandsThroughThePrefixes) {
    AllegrexContext ctx;
    set_lanes(ctx, kC100, 2, {-3.0f, 4.0f});
    set_lanes(ctx, kC200, 2, {3.0f, 9.0f});
    // S: |lane 0|; T: lane 1 is the constant 1/2 negated.
    arm(ctx, 0x100 | 0xE4, 0x22000 | 0xCC, 0x155);
    // Lane 0 compares |-3| with 3 and is true, lane 1 compares 4 with -1/2 and is false, which
    // leaves the lane 0 and any bits, 0x11. Without the S prefix lane 0 would be -3 against 3 and
    // no bit would be set.
    quennivar::vfpu_vcmp(ctx, 2, quennivar::kVfpuCondEQ, kC100, kC200);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuCc] & 0x33, 0x11u);
    EXPECT_TRUE(prefixes_consumed(ctx));
    EXPECT_EQ(lane_bits(ctx, kC100, 2), float_bits({-3.0f, 4.0f}));  // D never writes
}

// A lane that isn't moved is not simply left alone: the old destination is read through the T
// prefix and written back through the D prefix.
TEST(VfpuCompare, ConditionalMoves) {
    struct Case {
        const char* what;
        bool move_if_set;
        // 0 to 5 pick one VCC bit that decides for the whole vector; 6 lets each lane follow its
        // own bit.
        unsigned selector;
        std::uint32_t vcc;
        // 0xE4 selects every lane in its own place, so it changes nothing. 0x1B reverses the lanes
        // and 0xF00 takes absolute values, which turns the old (-10, 20, -30, 0.5) into (0.5, 30,
        // 20, 10).
        std::uint32_t t_prefix;
        // 0x55 clamps each lane to 0..1, so the old d becomes (0, 1, 0, 0.5). 0x500 masks writes
        // to lanes 0 and 2, which then keep -10 and -30 even though the move happens.
        std::uint32_t d_prefix;
        std::array<std::uint32_t, 4> expected;
    };
    // s = (1, 2, 3, 4); d holds (-10, 20, -30, 0.5) before.
    const Case cases[] = {
        {"vcmovt bit set copies s", true, 0, 0x01, 0xE4, 0, float_bits({1, 2, 3, 4})},
        {"vcmovt bit clear keeps d", true, 0, 0x3E, 0xE4, 0, float_bits({-10, 20, -30, 0.5f})},
        {"vcmovt on the all bit", true, 5, 0x20, 0xE4, 0, float_bits({1, 2, 3, 4})},
        {"vcmovf bit clear copies s", false, 2, 0x3B, 0xE4, 0, float_bits({1, 2, 3, 4})},
        {"vcmovf bit set keeps d", false, 2, 0x04, 0xE4, 0, float_bits({-10, 20, -30, 0.5f})},
        {"kept lanes go through T", true, 1, 0x00, 0xF00 | 0x1B, 0, float_bits({0.5f, 30, 20, 10})},
        {"kept lanes go through D", true, 1, 0x00, 0xE4, 0x55, float_bits({0, 1, 0, 0.5f})},
        {"moved lanes go through D mask", true, 1, 0x02, 0xE4, 0x500, float_bits({-10, 2, -30, 4})},
        {"vcmovt per lane", true, 6, 0x05, 0xE4, 0, float_bits({1, 20, 3, 0.5f})},
        {"vcmovf per lane", false, 6, 0x05, 0xE4, 0, float_bits({-10, 2, -30, 4})},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC100, 4, {1, 2, 3, 4});
        set_lanes(ctx, kC000, 4, {-10, 20, -30, 0.5f});
        ctx.vfpu_control[quennivar::kVfpuCc] = c.vcc;
        arm(ctx, 0xE4, c.t_prefix, c.d_prefix);
        if (c.move_if_set)
            quennivar::vfpu_vcmovt(ctx, 4, kC000, kC100, c.selector);
        else
            quennivar::vfpu_vcmovf(ctx, 4, kC000, kC100, c.selector);
        EXPECT_EQ(lane_bits(ctx, kC000, 4), c.expected) << c.what;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
        // The moves only read VCC, so several of them can follow one compare, as the sequence
        // below relies on.
        EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuCc], c.vcc) << c.what;
    }

    // Three single moves under the three lane results of a triple compare.
    AllegrexContext ctx;
    // Lanes 0 and 2 are equal and lane 1 is not (5 against 2), so the moves for k = 0 and k = 2
    // happen and word 1 keeps its initial 0.
    set_lanes(ctx, kC100, 3, {1, 5, 3});
    set_lanes(ctx, kC200, 3, {1, 2, 3});
    quennivar::vfpu_vcmp(ctx, 3, quennivar::kVfpuCondEQ, kC100, kC200);
    set_lanes(ctx, kC300, 3, {7, 8, 9});
    // S00k <- S30k (words k <- 48 + k) under VCC bit k.
    for (unsigned k = 0; k < 3; ++k) quennivar::vfpu_vcmovt(ctx, 1, 0x20 * k, 0x0C + 0x20 * k, k);
    EXPECT_EQ(ctx.vfpu[0], bits(7.0f));
    EXPECT_EQ(ctx.vfpu[1], 0u);
    EXPECT_EQ(ctx.vfpu[2], bits(9.0f));
}

// Operands are given as bit patterns because the sign of a NaN matters here.
TEST(VfpuCompare, SetOnCompare) {
    struct Case {
        unsigned kind;
        std::uint32_t a;
        std::uint32_t b;
        float expected;
    };
    using quennivar::kVfpuCompareScmp;
    using quennivar::kVfpuCompareSge;
    using quennivar::kVfpuCompareSlt;
    // Sge and slt give 0 when an operand is NaN. Scmp gives -1, 0 or 1 and still orders NaNs: a
    // positive one ranks above numbers, a negative one below, and identical patterns are equal.
    // Equal infinities must give 0, which the sign of a difference could not deliver, since
    // infinity minus infinity is NaN.
    const Case cases[] = {
        {kVfpuCompareSge, kPositiveNaN, bits(1.0f), 0.0f},    {kVfpuCompareSge, bits(2.0f), bits(2.0f), 1.0f},
        {kVfpuCompareSge, bits(1.0f), bits(2.0f), 0.0f},      {kVfpuCompareSge, kNegativeZero, bits(0.0f), 1.0f},
        {kVfpuCompareSlt, bits(1.0f), bits(2.0f), 1.0f},      {kVfpuCompareSlt, bits(2.0f), bits(2.0f), 0.0f},
        {kVfpuCompareSlt, bits(1.0f), kPositiveNaN, 0.0f},    {kVfpuCompareScmp, bits(3.0f), bits(3.0f), 0.0f},
        {kVfpuCompareScmp, bits(-3.0f), bits(3.0f), -1.0f},   {kVfpuCompareScmp, kPositiveInf, bits(1.0f), 1.0f},
        {kVfpuCompareScmp, kPositiveInf, kPositiveInf, 0.0f}, {kVfpuCompareScmp, kNegativeInf, kPositiveInf, -1.0f},
        {kVfpuCompareScmp, kNegativeInf, kNegativeInf, 0.0f}, {kVfpuCompareScmp, kPositiveNaN, kNegativeNaN, 1.0f},
        {kVfpuCompareScmp, kNegativeNaN, bits(1.0f), -1.0f},  {kVfpuCompareScmp, kPositiveNaN, kPositiveNaN, 0.0f},
        {kVfpuCompareScmp, bits(1.0f), 0x7FC00001, -1.0f},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_words(ctx, kC100, 1, {c.a});
        set_words(ctx, kC200, 1, {c.b});
        quennivar::vfpu_compare_lanes(&ctx, kC000, kC100, kC200, 1, c.kind);
        // Comparing bits rather than floats also rejects a -0.0 where 0.0 is expected.
        EXPECT_EQ(ctx.vfpu[0], bits(c.expected)) << "kind " << c.kind << std::hex << " " << c.a << " " << c.b;
    }
}

}  // namespace
