/*
 * Checks how the VFPU conversions turn floats into rounded integers and pack 32-bit lanes into
 * bytes, halfwords and 16-bit colours. The register tests follow one path: source lanes go into
 * C100, prefixes are armed where they matter, the operation writes at C000, and the resulting
 * words are compared bit for bit. Operations consume the prefixes, so each table case starts from
 * a fresh context and arms its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/translated/vfpu/vfpu_test_support.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;

using Convert = void (*)(AllegrexContext&, unsigned, unsigned, unsigned, unsigned);

TEST(VfpuConversions, RoundHalfEven) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0},   {-0.5, 0.0}, {-1.5, -2.0},   {-2.5, -2.0},
        {2.4, 2.0}, {2.6, 3.0}, {-2.6, -3.0}, {7.0, 7.0},  {1e300, 1e300}, {inf, inf},
    };
    // Equality treats -0.0 and 0.0 alike, so the {-0.5, 0.0} case accepts either sign of zero.
    for (const auto& [x, expected] : cases) EXPECT_EQ(quennivar::round_half_even(x), expected) << x;
    // NaN compares unequal to itself, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(quennivar::round_half_even(nan)));
}

// The input is scaled by 2^e, then rounded, then clamped to the int32 range: 2.5f / 256 with e 8
// becomes 2.5, which gives 2 in both modes, while -2.5 gives -2 to nearest and -3 downwards. NaN
// of either sign ends at INT32_MAX.
TEST(VfpuConversions, FloatToIntegerRoundingAndSaturation) {
    const float nan = from_bits(kPositiveNaN);
    const float inf = from_bits(kPositiveInf);
    struct Case {
        float x;
        unsigned e;
        std::int32_t nearest, down;
    };
    // 0.49999997f catches rounding done by adding 0.5 in single precision, which would reach 1.
    // 2147483520 is the largest float below 2^31, so it is the last value that converts without
    // clamping.
    const Case cases[] = {
        {2.5f, 0, 2, 2},
        {-2.5f, 0, -2, -3},
        {1.5f, 0, 2, 1},
        {-0.5f, 0, 0, -1},
        {0.49999997f, 0, 0, 0},
        {0.5f / 256, 8, 0, 0},
        {1.5f / 256, 8, 2, 1},
        {2.5f / 256, 8, 2, 2},
        {-2.5f / 256, 8, -2, -3},
        {0.5f, 31, 0x40000000, 0x40000000},
        {-1.0f, 31, INT32_MIN, INT32_MIN},
        {1.0f, 31, INT32_MAX, INT32_MAX},
        {2147483520.0f, 0, 0x7FFFFF80, 0x7FFFFF80},
        {2147483648.0f, 0, INT32_MAX, INT32_MAX},
        {-2147483648.0f, 0, INT32_MIN, INT32_MIN},
        {-3.0e9f, 0, INT32_MIN, INT32_MIN},
        {inf, 0, INT32_MAX, INT32_MAX},
        {-inf, 0, INT32_MIN, INT32_MIN},
        {nan, 0, INT32_MAX, INT32_MAX},
        {from_bits(kNegativeNaN), 5, INT32_MAX, INT32_MAX},
    };
    const std::pair<const char*, Convert> forms[] = {
        {"vf2in", quennivar::vfpu_vf2in},
        {"vf2id", quennivar::vfpu_vf2id},
    };
    for (const Case& c : cases) {
        const std::int32_t expected[2] = {c.nearest, c.down};
        for (unsigned f = 0; f < 2; ++f) {
            AllegrexContext ctx;
            set_lanes(ctx, kC100, 1, {c.x});
            forms[f].second(ctx, 1, kC000, kC100, c.e);
            EXPECT_EQ(ctx.vfpu[0], static_cast<std::uint32_t>(expected[f]))
                << forms[f].first << " of " << c.x << " e " << c.e;
        }
    }
}

TEST(VfpuConversions, FloatToIntegerHonoursTheMaskButNotSaturation) {
    AllegrexContext ctx;
    set_lanes(ctx, kC100, 4, {-5.0f, 7.0f, -2.0f, 100.0f});
    set_lanes(ctx, kC000, 4, {9.0f, 9.0f, 9.0f, 9.0f});
    arm(ctx, 0x10000 | 0xE4, 0xE4, 0x100 | 0xFF);  // S negates lane 0; D masks lane 0, clamps all
    quennivar::vfpu_vf2id(ctx, 4, kC000, kC100, 0);
    // Clamping to [-1:1] would have left 1, -1 and 1 in lanes 1 to 3; 7, -2 and 100 show that only
    // the mask bits of D count here. Lane 0 keeps the old float 9.
    EXPECT_EQ(lane_bits(ctx, kC000, 4), (std::array<std::uint32_t, 4>{bits(9.0f), 7, 0xFFFFFFFE, 100}));
    EXPECT_TRUE(prefixes_consumed(ctx));
}

TEST(VfpuConversions, IntegerPacking) {
    struct Case {
        const char* what;
        // In the table, bit 1 picks halfwords over bytes and bit 0 picks signed over unsigned
        // packing.
        unsigned flags;
        unsigned n;
        std::array<std::uint32_t, 4> lanes;
        std::uint32_t s_prefix;
        std::uint32_t d_prefix;
        std::array<std::uint32_t, 2> expected;  // words at d (second one only for .q halfwords)
    };
    const std::uint32_t kOld = 0xAAAAAAAA;
    // Unsigned forms turn negative lanes into 0 and drop the sign bit of the others: 0x40000000 >>
    // 23 is byte 0x80, and 0x00010000 >> 15 is halfword 2. Signed forms keep the top bits as they
    // are, so 0x12345678 gives 0x12 or 0x1234. Lane 0 lands in the lowest bits.
    const Case cases[] = {
        {"vi2uc.q", 0, 4, {0x7FFFFFFF, 0x40000000, 0xFFFFFFFB, 0}, 0xE4, 0, {0x000080FF, kOld}},
        {"vi2uc.q reversed by S", 0, 4, {0x7FFFFFFF, 0x40000000, 0xFFFFFFFB, 0}, 0x1B, 0, {0xFF800000, kOld}},
        {"vi2uc.q ignores abs, constant, negate",
         0,
         4,
         {0x7FFFFFFF, 0x40000000, 0xFFFFFFFB, 0},
         0xFFF1B,
         0,
         {0xFF800000, kOld}},
        {"vi2c.q", 1, 4, {0x12345678, 0xFF000000, 0x80FFFFFF, 0x7F000000}, 0xE4, 0, {0x7F80FF12, kOld}},
        {"vi2us.q", 2, 4, {0x7FFFFFFF, 0x00010000, 0xFFFFFFFF, 0x40000000}, 0xE4, 0, {0x0002FFFF, 0x80000000}},
        {"vi2s.q", 3, 4, {0x12345678, 0x9ABCDEF0, 0, 0xFFFFFFFF}, 0xE4, 0, {0x9ABC1234, 0xFFFF0000}},
        {"vi2us.p", 2, 2, {0x7FFFFFFF, 0x00008000}, 0xE4, 0, {0x0001FFFF, kOld}},
        {"vi2s.p", 3, 2, {0x80000000, 0x7FFF0000}, 0xE4, 0, {0x7FFF8000, kOld}},
        {"vi2s.p swizzle beyond the pair reads 0", 3, 2, {0x80000000, 0x7FFF0000}, 0xE6, 0, {0x7FFF0000, kOld}},
        {"mask honoured, saturation cleared",
         2,
         4,
         {0x7FFFFFFF, 0, 0, 0x40000000},
         0xE4,
         0x200 | 0x55,
         {0x0000FFFF, kOld}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        for (unsigned i = 0; i < c.n; ++i) ctx.vfpu[quennivar::vfpu_register_index(kC100, c.n, i)] = c.lanes[i];
        set_words(ctx, kC000, 4, {kOld, kOld, kOld, kOld});
        arm(ctx, c.s_prefix, 0x00, c.d_prefix);
        quennivar::vfpu_pack_integers(&ctx, kC000, kC100, c.n, c.flags);
        EXPECT_EQ(ctx.vfpu[0], c.expected[0]) << c.what;
        EXPECT_EQ(ctx.vfpu[1], c.expected[1]) << c.what;
        // The largest result is four halfwords, two words, so word 2 must survive.
        EXPECT_EQ(ctx.vfpu[2], kOld) << c.what;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

TEST(VfpuConversions, ColourPacking) {
    struct Case {
        const char* what;
        unsigned kind;
        std::array<std::uint32_t, 4> lanes;
        std::uint32_t s_prefix;
        std::array<std::uint32_t, 2> expected;
    };
    // Each lane is cut to the top bits of its four bytes, lowest byte first: 0x80402010 has the
    // top nibbles 1, 2, 4 and 8, which make 0x8421. In 5551 the fields are 2, 4, 8 and 1, giving 2
    // + (4 << 5) + (8 << 10) + (1 << 15) = 0xA082.
    const Case cases[] = {
        {"4444 all ones", 0, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0xE4, {0xFFFFFFFF, 0xFFFFFFFF}},
        {"5650 drops alpha", 2, {0x00FFFFFF, 0xFFFFFFFF, 0, 0x00FFFFFF}, 0xE4, {0xFFFFFFFF, 0xFFFF0000}},
        {"5551 alpha only", 1, {0x80000000, 0x7FFFFFFF, 0, 0}, 0xE4, {0x7FFF8000, 0}},
        {"channels", 0, {0x80402010, 0, 0, 0}, 0xE4, {0x00008421, 0}},
        {"channels 5551", 1, {0x80402010, 0, 0, 0}, 0xE4, {0x0000A082, 0}},
        {"channels 5650", 2, {0x80402010, 0, 0, 0}, 0xE4, {0x00004102, 0}},
        {"lanes swizzled by S", 0, {0x80402010, 0, 0, 0}, 0x00, {0x84218421, 0x84218421}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_words(ctx, kC100, 4, {c.lanes[0], c.lanes[1], c.lanes[2], c.lanes[3]});
        // D saturates and masks every lane: neither applies to the packed words.
        arm(ctx, c.s_prefix, 0x00, 0xF55);
        quennivar::vfpu_pack_colours(&ctx, kC000, kC100, c.kind);
        EXPECT_EQ(ctx.vfpu[0], c.expected[0]) << c.what;
        EXPECT_EQ(ctx.vfpu[1], c.expected[1]) << c.what;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

}  // namespace
