/*
 * Checks the VFPU operations that combine several lanes or whole matrices: dot, cross and
 * quaternion products, vector transforms, matrix products, initialisers and scaling. The tables
 * load operands into other matrices, arm the prefixes, run the operation on matrix 0 and also look
 * at lanes that must survive. A recurring rule is that prefixes govern only part of a result,
 * often its last lane or last vector, and that they are reset even where they have no effect.
 * Matrices travel as arrays of 16 floats with element (i, j) at i * 4 + j.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/translated/vfpu/vfpu_test_support.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;

const float kInf = from_bits(kPositiveInf);

// Fills matrix `reg` (order n) so that element (i, j) = values[i * 4 + j].
void set_matrix(AllegrexContext& ctx, unsigned reg, unsigned n, const std::array<float, 16>& values) {
    quennivar::vfpu_write_matrix(ctx, values.data(), reg, n);
}

// Zero-filled first because the read touches only the n x n elements; the whole-array comparisons
// below rely on the others being 0.
std::array<float, 16> get_matrix(const AllegrexContext& ctx, unsigned reg, unsigned n) {
    std::array<float, 16> out{};
    quennivar::vfpu_read_matrix(ctx, out.data(), reg, n);
    return out;
}

// The sum runs over four lanes whatever n is: those past n start as +0 but still pass through the
// prefixes. In the vdot.p case S makes lane 2 the constant 2 and T points it at t0 = 3, so the sum
// is 3 + 8 + 6 = 17. Likewise, 0 times the infinity swizzled into lane 3 makes the result NaN.
TEST(VfpuProducts, DotProducts) {
    struct Case {
        const char* what;
        bool homogeneous;
        unsigned n;
        std::array<float, 4> s;
        std::array<float, 4> t;
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::uint32_t d_prefix;
        std::uint32_t expected;
    };
    // vhdp puts the constant 1 in s's last lane, so vhdp.q gives 4 + 10 + 18 + 7 = 39 and the 99
    // has no effect. Prefix bits still act on that lane: negate gives 4 + 10 - 6 = 8, and abs
    // changes the constant 1 into 1/3.
    const Case cases[] = {
        {"vdot.t", false, 3, {1, 2, 3}, {4, 5, 6}, 0xE4, 0xE4, 0, bits(32.0f)},
        {"vdot.t, lane 3 swizzled onto an infinity",
         false,
         3,
         {1, 2, 3},
         {kInf, 5, 6},
         0xE4,
         0x24,
         0,
         bits(kInf * 0.0f)},
        {"vdot.p, prefixes act on lanes beyond the pair",
         false,
         2,
         {1, 2},
         {3, 4},
         0x4000 | 0xE4,
         0xC4,
         0,
         bits(17.0f)},
        {"vdot.q saturates through D lane 0", false, 4, {1, 1, 1, 1}, {1, 1, 1, 1}, 0xE4, 0xE4, 0x03, bits(1.0f)},
        {"vdot.q masked", false, 4, {1, 1, 1, 1}, {1, 1, 1, 1}, 0xE4, 0xE4, 0x100, bits(-9.0f)},
        {"vdot.s of -0 and 1 adds +0 lanes", false, 1, {-0.0f}, {1}, 0xE4, 0xE4, 0, bits(0.0f)},
        {"vhdp.q replaces s's last lane by 1", true, 4, {1, 2, 3, 99}, {4, 5, 6, 7}, 0xE4, 0xE4, 0, bits(39.0f)},
        {"vhdp.s is t0", true, 1, {99}, {-2.5f}, 0xE4, 0xE4, 0, bits(-2.5f)},
        {"vhdp.t, negate on the last lane", true, 3, {1, 2, 99}, {4, 5, 6}, 0x40000 | 0xE4, 0xE4, 0, bits(8.0f)},
        {"vhdp.t, abs on the last lane gives 1/3",
         true,
         3,
         {0, 0, 99},
         {0, 0, 6},
         0x400 | 0xE4,
         0xE4,
         0,
         bits(6.0f * (1.0f / 3.0f))},
        {"vhdp NaN comes out positive", true, 2, {-kInf, 1}, {0, 0}, 0xE4, 0x10000 | 0xE4, 0, kPositiveNaN},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        // No unmasked case expects -9, so finding it afterwards shows that the mask kept word 0.
        ctx.vfpu[0] = bits(-9.0f);
        for (unsigned i = 0; i < c.n; ++i) {
            // Lanes are placed with the n-lane decode, the same one the operation uses for its
            // operands.
            ctx.vfpu[quennivar::vfpu_register_index(kC100, c.n, i)] = bits(c.s[i]);
            ctx.vfpu[quennivar::vfpu_register_index(kC200, c.n, i)] = bits(c.t[i]);
        }
        arm(ctx, c.s_prefix, c.t_prefix, c.d_prefix);
        if (c.homogeneous)
            quennivar::vfpu_vhdp(ctx, c.n, kC000, kC100, kC200);
        else
            quennivar::vfpu_vdot(ctx, c.n, kC000, kC100, kC200);
        EXPECT_EQ(ctx.vfpu[0], c.expected) << c.what;
        EXPECT_EQ(ctx.vfpu[1], 0u) << c.what;  // a single result
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

// D's lane 0 bits govern the last result lane, and the lanes before it take no prefix. For (1, 2,
// 3) x (4, 5, 6) = (-3, 6, -3), the [0:1] clamp gives (-3, 6, 0): the first two lanes are out of
// range and still unchanged. Negating S lanes 0 and 1 affects only the last lane, 1 x 5 - 2 x 4,
// which turns from -3 into 3.
TEST(VfpuProducts, CrossAndQuaternionProducts) {
    struct Case {
        const char* what;
        unsigned n;
        std::array<float, 4> s;
        std::array<float, 4> t;
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::uint32_t d_prefix;
        std::array<float, 4> expected;  // lanes not written keep 9
    };
    // Quaternions keep the real part in lane 3, as i times i giving (0, 0, 0, -1) shows. That is
    // the lane D governs: -1 passes the [-1:1] clamp and becomes 0 under [0:1]. For a pair the
    // last lane is lane 1, where the constants give 2 x 7 = 14 and the [0:1] clamp gives 1. A
    // single writes 0 in spite of its mask.
    const Case cases[] = {
        {"vcrsp x by y", 3, {1, 0, 0}, {0, 1, 0}, 0xE4, 0xE4, 0, {0, 0, 1, 9}},
        {"vcrsp general", 3, {1, 2, 3}, {4, 5, 6}, 0xE4, 0xE4, 0, {-3, 6, -3, 9}},
        {"vcrsp clamp of lane 0 acts on lane 2", 3, {-2, 0, 0}, {0, 2, 0}, 0xE4, 0xE4, 0x01, {0, 0, 0, 9}},
        {"vcrsp clamp, lanes 0 and 1 untouched", 3, {1, 2, 3}, {4, 5, 6}, 0xE4, 0xE4, 0x01, {-3, 6, 0, 9}},
        {"vcrsp mask of lane 0 keeps lane 2", 3, {1, 0, 0}, {0, 1, 0}, 0xE4, 0xE4, 0x100, {0, 0, 9, 9}},
        {"vcrsp S acts on the last lane only", 3, {1, 2, 3}, {4, 5, 6}, 0x30000 | 0xE4, 0xE4, 0, {-3, 6, 3, 9}},
        {"vqmul identity on the left", 4, {0, 0, 0, 1}, {0.5f, -2, 3, 4}, 0xE4, 0xE4, 0, {0.5f, -2, 3, 4}},
        {"vqmul i times i", 4, {1, 0, 0, 0}, {1, 0, 0, 0}, 0xE4, 0xE4, 0, {0, 0, 0, -1}},
        {"vqmul i times j", 4, {1, 0, 0, 0}, {0, 1, 0, 0}, 0xE4, 0xE4, 0, {0, 0, 1, 0}},
        {"vqmul clamp on lane 3", 4, {1, 0, 0, 0}, {1, 0, 0, 0}, 0xE4, 0xE4, 0x03, {0, 0, 0, -1}},
        {"vqmul clamp [0:1] on lane 3", 4, {1, 0, 0, 0}, {1, 0, 0, 0}, 0xE4, 0xE4, 0x01, {0, 0, 0, 0}},
        {"degenerate pair", 2, {5, 6}, {-7, 8}, 0xE4, 0xE4, 0, {0, 0, 9, 9}},
        {"degenerate pair with constants", 2, {5, 6}, {-7, 8}, 0x4000 | 0xE4, 0x400 | 0xE4, 0, {0, 14, 9, 9}},
        {"degenerate pair, D lane 0 governs lane 1",
         2,
         {5, 6},
         {-7, 8},
         0x4000 | 0xE4,
         0x400 | 0xE4,
         0x01,
         {0, 1, 9, 9}},
        {"degenerate single ignores D", 1, {5}, {-7}, 0xE4, 0xE4, 0x103, {0, 9, 9, 9}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC000, 4, {9, 9, 9, 9});
        for (unsigned i = 0; i < c.n; ++i) {
            ctx.vfpu[quennivar::vfpu_register_index(kC100, c.n, i)] = bits(c.s[i]);
            ctx.vfpu[quennivar::vfpu_register_index(kC200, c.n, i)] = bits(c.t[i]);
        }
        arm(ctx, c.s_prefix, c.t_prefix, c.d_prefix);
        if (c.n == 4)
            quennivar::vfpu_vqmul(ctx, 4, kC000, kC100, kC200);
        else
            quennivar::vfpu_vcrsp(ctx, c.n, kC000, kC100, kC200);
        const auto lanes = lane_bits(ctx, kC000, 4);
        for (unsigned i = 0; i < 4; ++i) {
            // Compared as floats, so a product that ends in -0 matches an expected 0.
            EXPECT_EQ(from_bits(lanes[i]), c.expected[i]) << c.what << " lane " << i;
        }
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

TEST(VfpuProducts, Transforms) {
    const std::array<float, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Vector i of the matrix is (i+1, 2(i+1), 3(i+1), 4(i+1)).
    std::array<float, 16> ramp{};
    for (unsigned i = 0; i < 4; ++i) {
        for (unsigned j = 0; j < 4; ++j) ramp[i * 4 + j] = static_cast<float>((i + 1) * (j + 1));
    }
    // Prefixes reach only the dot product of the last vector. In the T armed case, swizzles of 0
    // turn v = (1, 0) into (1, 1) for vector 1, giving 2 + 4 = 6 instead of 2, while lane 0 stays
    // 1. D's lane 0 bits again apply to the last result lane, where 40 is clamped to 1.
    struct Case {
        const char* what;
        bool homogeneous;
        unsigned n;
        std::array<float, 16> matrix;
        std::array<float, 4> v;
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::uint32_t d_prefix;
        std::array<float, 4> expected;
    };
    // Result lane i is matrix vector i dotted with v, so the ramp with a vector of ones gives 1 +
    // 2 + 3 + 4 = 10 and its multiples. vhtfm takes one lane less and supplies 1 for the missing
    // one: with v = (3), vector 0 gives 3 + 2 = 5 and vector 1 gives 6 + 4 = 10.
    const Case cases[] = {
        {"vtfm.q identity", false, 4, identity, {1, 2, 3, 4}, 0xE4, 0xE4, 0, {1, 2, 3, 4}},
        {"vhtfm.q identity", true, 4, identity, {1, 2, 3}, 0xE4, 0xE4, 0, {1, 2, 3, 1}},
        {"vtfm.q ramp", false, 4, ramp, {1, 1, 1, 1}, 0xE4, 0xE4, 0, {10, 20, 30, 40}},
        {"vtfm.t ramp", false, 3, ramp, {1, 0, 1}, 0xE4, 0xE4, 0, {4, 8, 12, 9}},
        {"vhtfm.t ramp", true, 3, ramp, {1, 1}, 0xE4, 0xE4, 0, {6, 12, 18, 9}},
        {"vtfm.p with S armed changes lane 1 only", false, 2, ramp, {1, 1}, 0x30000 | 0xE4, 0xE4, 0, {3, -6, 9, 9}},
        {"vtfm.p with T armed changes lane 1 only", false, 2, ramp, {1, 0}, 0xE4, 0x00, 0, {1, 6, 9, 9}},
        {"vtfm.q D lane 0 governs lane 3", false, 4, ramp, {1, 1, 1, 1}, 0xE4, 0xE4, 0x03, {10, 20, 30, 1}},
        {"vtfm.q D mask of lane 0 keeps lane 3", false, 4, ramp, {1, 1, 1, 1}, 0xE4, 0xE4, 0x100, {10, 20, 30, 9}},
        {"vhtfm.p", true, 2, ramp, {3}, 0xE4, 0xE4, 0, {5, 10, 9, 9}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_matrix(ctx, kM100, c.n, c.matrix);
        set_lanes(ctx, kC000, 4, {9, 9, 9, 9});
        // The homogeneous vector has n - 1 lanes, and the meaning of a register number depends on
        // the size, so v must be placed with this size and not with n.
        const unsigned t_size = c.homogeneous ? c.n - 1 : c.n;
        for (unsigned i = 0; i < t_size; ++i) ctx.vfpu[quennivar::vfpu_register_index(kC200, t_size, i)] = bits(c.v[i]);
        arm(ctx, c.s_prefix, c.t_prefix, c.d_prefix);
        if (c.homogeneous)
            quennivar::vfpu_vhtfm(ctx, c.n, kC000, kM100, kC200);
        else
            quennivar::vfpu_vtfm(ctx, c.n, kC000, kM100, kC200);
        const auto lanes = lane_bits(ctx, kC000, 4);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(from_bits(lanes[i]), c.expected[i]) << c.what << " lane " << i;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

TEST(VfpuProducts, MatrixProductIgnoresPrefixesButResetsThem) {
    for (unsigned n = 2; n <= 4; ++n) {
        AllegrexContext ctx;
        std::array<float, 16> a{};
        std::array<float, 16> b{};
        for (unsigned k = 0; k < 16; ++k) {
            a[k] = static_cast<float>(k + 1);
            b[k] = static_cast<float>(k % 3) - 1.0f;
        }
        set_matrix(ctx, kM100, n, a);
        set_matrix(ctx, kM200, n, b);
        // Reversed swizzles plus a clamp and a mask on the four lanes: if D were honoured, matrix
        // 0 would keep its old contents.
        arm(ctx, 0x1B, 0xF00 | 0x1B, 0xF55);
        quennivar::vfpu_vmmul(ctx, n, kM000, kM100, kM200);
        const auto result = get_matrix(ctx, kM000, n);
        for (unsigned i = 0; i < n; ++i) {
            for (unsigned j = 0; j < n; ++j) {
                float expected = 0.0f;
                // The inputs are small whole numbers, so the sums are exact and the order of the
                // additions cannot change the result.
                for (unsigned k = 0; k < n; ++k) expected = expected + a[j * 4 + k] * b[i * 4 + k];
                EXPECT_EQ(result[i * 4 + j], expected) << n << ": " << i << "," << j;
            }
        }
        EXPECT_TRUE(prefixes_consumed(ctx));
    }

    // Vector i, lane j is s's vector j dotted with t's vector i.
    AllegrexContext ctx;
    set_matrix(ctx, kM100, 2, {1, 2, 0, 0, 3, 4});
    set_matrix(ctx, kM200, 2, {5, 6, 0, 0, 7, 8});
    quennivar::vfpu_vmmul(ctx, 2, kM000, kM100, kM200);
    // Vector 0 is (1 x 5 + 2 x 6, 3 x 5 + 4 x 6) = (17, 39); vector 1 uses (7, 8) and gives (23,
    // 53).
    EXPECT_EQ(get_matrix(ctx, kM000, 2), (std::array<float, 16>{17, 39, 0, 0, 23, 53}));

    // Through a transposed source the vectors are rows: (1, 3) and (2, 4).
    quennivar::vfpu_vmmul(ctx, 2, kM000, kM100 | 0x20, kM200);
    // Bit 0x20 of the register number selects the transposed form; 1 x 5 + 3 x 6 = 23 and 2 x 5 +
    // 4 x 6 = 34.
    EXPECT_EQ(get_matrix(ctx, kM000, 2), (std::array<float, 16>{23, 34, 0, 0, 31, 46}));
}

TEST(VfpuProducts, MatrixInitialisers) {
    struct Case {
        const char* what;
        unsigned kind;
        unsigned n;
        std::uint32_t s_prefix;
        std::uint32_t d_prefix;
        std::array<float, 16> expected;  // rest of matrix 0 keeps 7
    };
    using quennivar::kVfpuMatrixIdentity;
    using quennivar::kVfpuMatrixOne;
    using quennivar::kVfpuMatrixZero;
    const Case cases[] = {
        {"vmidt.q", kVfpuMatrixIdentity, 4, 0xE4, 0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"vmidt.q mask lane 0", kVfpuMatrixIdentity, 4, 0xE4, 0x100, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 0, 0, 1}},
        {"vmidt.q negate lane 3",
         kVfpuMatrixIdentity,
         4,
         0x80000 | 0xE4,
         0,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"vmidt.q D saturation not applied",
         kVfpuMatrixIdentity,
         4,
         0x80000 | 0xE4,
         0x55,
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"vmidt.t", kVfpuMatrixIdentity, 3, 0xE4, 0, {1, 0, 0, 7, 0, 1, 0, 7, 0, 0, 1, 7, 7, 7, 7, 7}},
        {"vmidt.p abs lanes",
         kVfpuMatrixIdentity,
         2,
         0x300 | 0xE4,
         0,
         {1, 0, 7, 7, 3, 1.0f / 3.0f, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
        {"vmzero.q", kVfpuMatrixZero, 4, 0xE4, 0, {}},
        {"vmzero.q abs lane 1", kVfpuMatrixZero, 4, 0x200 | 0xE4, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}},
        {"vmone.t", kVfpuMatrixOne, 3, 0xE4, 0, {1, 1, 1, 7, 1, 1, 1, 7, 1, 1, 1, 7, 7, 7, 7, 7}},
        {"vmone.t mask lanes 1 and 2",
         kVfpuMatrixOne,
         3,
         0xE4,
         0x600,
         {1, 1, 1, 7, 1, 1, 1, 7, 1, 7, 7, 7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        for (unsigned w = 0; w < 16; ++w) ctx.vfpu[w] = bits(7.0f);
        arm(ctx, c.s_prefix, 0x1B, c.d_prefix);
        quennivar::vfpu_matrix_init(&ctx, kM000, c.n, c.kind);
        // Read back as 4 x 4 whatever n is, so elements outside a smaller matrix are checked for
        // their old 7.
        const auto result = get_matrix(ctx, kM000, 4);
        for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(result[k], c.expected[k]) << c.what << " element " << k;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }

    // The zero lanes of the last vector are constants too: negated, -0.0.
    AllegrexContext ctx;
    arm(ctx, 0xF0000 | 0xE4, 0xE4, 0);
    quennivar::vfpu_vmzero(ctx, 2, kM000);
    // Vector 0 takes no prefix and stays +0, while vector 1, in words 4 and 5, is negated. The
    // comparison is on bits because float equality cannot tell the two zeros apart.
    EXPECT_EQ(ctx.vfpu[0], 0u);
    EXPECT_EQ(ctx.vfpu[4], kNegativeZero);
    EXPECT_EQ(ctx.vfpu[5], kNegativeZero);
}

// Vectors before the last are scaled without prefixes; the last one, (2, 8, 14) once scaled, takes
// S, T and D lane by lane. With S swizzles 0x1B, lane 0 asks for lane 3, which a triple lacks, and
// reads 0, while lanes 1 and 2 swap 4 and 7 to give 14 and 8.
TEST(VfpuProducts, MatrixScale) {
    struct Case {
        const char* what;
        unsigned n;
        // The scalar's row also picks T's constant: 0x08 is row 0 of matrix 2 and selects 0, while
        // 0x68 is row 3 and selects 1/2, so 7 becomes 3.5. vscl differs here, since it selects 0
        // even for a scalar in row 2.
        unsigned scalar_reg;
        std::uint32_t s_prefix;
        std::uint32_t t_prefix;
        std::uint32_t d_prefix;
        std::array<float, 16> expected;
    };
    // Source: element (i, j) = (i + 1) x (j + 1) - 2, so vector 2 of a
    // triple matrix is (1, 4, 7). The scalar is 2.
    const Case cases[] = {
        {"vmscl.t", 3, 0x08, 0xE4, 0xE4, 0, {-2, 0, 2, 7, 0, 4, 8, 7, 2, 8, 14, 7, 7, 7, 7, 7}},
        {"vmscl.t D [0:1] on lane 0 clamps (2, 0) only",
         3,
         0x08,
         0xE4,
         0xE4,
         0x01,
         {-2, 0, 2, 7, 0, 4, 8, 7, 1, 8, 14, 7, 7, 7, 7, 7}},
        {"vmscl.t D [-1:1] on every lane",
         3,
         0x08,
         0xE4,
         0xE4,
         0x3F,
         {-2, 0, 2, 7, 0, 4, 8, 7, 1, 1, 1, 7, 7, 7, 7, 7}},
        {"vmscl.t D mask keeps the old value",
         3,
         0x08,
         0xE4,
         0xE4,
         0x200,
         {-2, 0, 2, 7, 0, 4, 8, 7, 2, 7, 14, 7, 7, 7, 7, 7}},
        {"vmscl.t S on the last vector only",
         3,
         0x08,
         0x10000 | 0x1B,
         0xE4,
         0,
         {-2, 0, 2, 7, 0, 4, 8, 7, 0, 14, 8, 7, 7, 7, 7, 7}},
        {"vmscl.t T negate on lane 1",
         3,
         0x08,
         0xE4,
         0x20000 | 0xE4,
         0,
         {-2, 0, 2, 7, 0, 4, 8, 7, 2, -8, 14, 7, 7, 7, 7, 7}},
        {"vmscl.t T constant on lane 2, scalar in row 0: 0.0",
         3,
         0x08,
         0xE4,
         0x4000 | 0xE4,
         0,
         {-2, 0, 2, 7, 0, 4, 8, 7, 2, 8, 0, 7, 7, 7, 7, 7}},
        {"vmscl.t T constant on lane 2, scalar in row 3: 1/2",
         3,
         0x68,
         0xE4,
         0x4000 | 0xE4,
         0,
         {-2, 0, 2, 7, 0, 4, 8, 7, 2, 8, 3.5f, 7, 7, 7, 7, 7}},
        {"vmscl.p", 2, 0x08, 0xE4, 0xE4, 0, {-2, 0, 7, 7, 0, 4, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        for (unsigned w = 0; w < 16; ++w) ctx.vfpu[w] = bits(7.0f);
        std::array<float, 16> source{};
        for (unsigned i = 0; i < 4; ++i) {
            for (unsigned j = 0; j < 4; ++j) source[i * 4 + j] = static_cast<float>((i + 1) * (j + 1)) - 2.0f;
        }
        set_matrix(ctx, kM100, c.n, source);
        ctx.vfpu[quennivar::vfpu_register_index(c.scalar_reg, 1, 0)] = bits(2.0f);
        arm(ctx, c.s_prefix, c.t_prefix, c.d_prefix);
        quennivar::vfpu_vmscl(ctx, c.n, kM000, kM100, c.scalar_reg);
        const auto result = get_matrix(ctx, kM000, 4);
        for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(result[k], c.expected[k]) << c.what << " element " << k;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

}  // namespace
