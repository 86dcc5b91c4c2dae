// FPU semantics: conversions with their saturation and rounding, the
// infinity-times-zero rule, bit-exact moves, comparisons and FCR31.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "translated/fpu.hpp"

namespace {

using quennivar::AllegrexContext;
namespace allegrex = quennivar::allegrex;
using allegrex::bits_float;
using allegrex::float_bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(FpuConversions, ToIntegerRowByRow) {
    struct Row {
        float x;
        std::uint32_t trunc, floor, ceil, round;
    };
    const Row rows[] = {
        {kNan, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {-kNan, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {bits_float(0x7F800001), 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},  // signalling NaN
        {kInf, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {-kInf, 0x80000000, 0x80000000, 0x80000000, 0x80000000},
        // The largest float below 2^31, 2^31 itself, and beyond.
        {2147483520.0f, 0x7FFFFF80, 0x7FFFFF80, 0x7FFFFF80, 0x7FFFFF80},
        {2147483648.0f, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {1e20f, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {-2147483648.0f, 0x80000000, 0x80000000, 0x80000000, 0x80000000},
        {-2147483520.0f, 0x80000080, 0x80000080, 0x80000080, 0x80000080},
        {-3000000000.0f, 0x80000000, 0x80000000, 0x80000000, 0x80000000},
        // Halves and near-halves.
        {0.5f, 0, 0, 1, 1},
        {-0.5f, 0, 0xFFFFFFFF, 0, 0},
        {1.5f, 1, 1, 2, 2},
        {2.5f, 2, 2, 3, 3},
        {-2.5f, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFE},
        {0.49999997f, 0, 0, 1, 0},
        {-1.9f, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFE},
        {-0.0f, 0, 0, 0, 0},
        {bits_float(0x00000001), 0, 0, 1, 0},  // the smallest denormal
        {8388609.0f, 8388609, 8388609, 8388609, 8388609},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << " (" << quennivar::format_hex32(float_bits(r.x)) << ")");
        EXPECT_EQ(allegrex::trunc_w_s(r.x), r.trunc);
        EXPECT_EQ(allegrex::floor_w_s(r.x), r.floor);
        EXPECT_EQ(allegrex::ceil_w_s(r.x), r.ceil);
        EXPECT_EQ(allegrex::round_w_s(r.x), r.round);
        // CVT.W.S has ROUND.W.S's fixed form.
        EXPECT_EQ(allegrex::cvt_w_s(r.x), r.round);
    }
}

TEST(FpuConversions, SaturateToInt32) {
    struct Row {
        double value;
        std::int32_t expected;
    };
    const Row rows[] = {
        {-2147483648.0, INT32_MIN}, {-2147483649.5, INT32_MIN}, {-2147483647.9, -2147483647}, {2147483647.0, INT32_MAX},
        {2147483646.9, 2147483646}, {1e300, INT32_MAX},         {-1e300, INT32_MIN},          {-0.9, 0},
        {std::nan(""), INT32_MAX},
    };
    for (const Row& r : rows) EXPECT_EQ(quennivar::saturate_to_int32(r.value), r.expected) << r.value;
}

TEST(FpuConversions, FromIntegerRoundsToNearestEven) {
    EXPECT_EQ(allegrex::cvt_s_w(0x80000000), -2147483648.0f);
    EXPECT_EQ(allegrex::cvt_s_w(16777217), 16777216.0f);
    EXPECT_EQ(allegrex::cvt_s_w(16777219), 16777220.0f);
    EXPECT_EQ(allegrex::cvt_s_w(0xFFFFFFFF), -1.0f);
    EXPECT_EQ(allegrex::cvt_s_w(0x7FFFFFFF), 2147483648.0f);
}

TEST(FpuArithmetic, InfinityTimesZeroIsThePositiveQuietNan) {
    const std::pair<float, float> nan_rule[] = {
        {kInf, 0.0f}, {-kInf, 0.0f}, {kInf, -0.0f}, {0.0f, -kInf}, {-0.0f, -kInf}};
    for (auto [a, b] : nan_rule) EXPECT_EQ(float_bits(allegrex::mul_s(a, b)), 0x7FC00000u) << a << " * " << b;

    // A NaN operand does not take the rule; the host's product stays a NaN.
    EXPECT_TRUE(std::isnan(allegrex::mul_s(kNan, 0.0f)));
    EXPECT_TRUE(std::isnan(allegrex::mul_s(-kNan, kInf)));
    EXPECT_EQ(allegrex::mul_s(kInf, 2.0f), kInf);
    EXPECT_EQ(allegrex::mul_s(-3.0f, 4.0f), -12.0f);
    // Denormals are kept, not flushed.
    EXPECT_EQ(float_bits(allegrex::mul_s(bits_float(0x00000001), 1.0f)), 0x00000001u);
    EXPECT_EQ(float_bits(bits_float(0x00800000) * 0.5f), 0x00400000u);
}

// Where the translator shows that no operand pair is an infinity and a zero,
// it multiplies plainly: the result must be mul_s's, bit for bit, NaNs included.
const float kSpecialValues[] = {0.0f,
                                -0.0f,
                                1.0f,
                                -2.5f,
                                3e38f,
                                -3e38f,
                                1e-38f,
                                bits_float(0x00000001),
                                kInf,
                                -kInf,
                                kNan,
                                -kNan,
                                bits_float(0x7F800001),
                                bits_float(0xFFC00000)};

TEST(FpuArithmetic, PlainProductIsMulSWhereTheRuleCannotApply) {
    for (const float a : kSpecialValues) {
        for (const float b : kSpecialValues) {
            const bool rule = (std::isinf(a) && b == 0.0f) || (std::isinf(b) && a == 0.0f);
            if (rule) continue;
            const float plain = allegrex::mul_s_plain(a, b), checked = allegrex::mul_s(a, b);
            // Of two NaN operands the host passes on either, as the compiler orders them.
            if (std::isnan(a) && std::isnan(b)) {
                EXPECT_TRUE(std::isnan(plain) && std::isnan(checked));
                continue;
            }
            EXPECT_EQ(float_bits(plain), float_bits(checked)) << float_bits(a) << " * " << float_bits(b);
        }
    }
}

// Two products sharing one test give what two checked products give, bit
// for bit, with the first product as either operand of the second or both.
TEST(FpuArithmetic, ProductPairIsTwoCheckedProducts) {
    // Of two NaN operands the host passes on either, as the compiler orders
    // them: there only NaN-ness counts. Everything else must be exact.
    const auto expect_same = [](float paired, float alone, bool two_nans) {
        if (two_nans)
            EXPECT_TRUE(std::isnan(paired) && std::isnan(alone));
        else
            EXPECT_EQ(float_bits(paired), float_bits(alone));
    };
    for (const float a : kSpecialValues) {
        for (const float b : kSpecialValues) {
            const float first = allegrex::mul_s_checked_later(a, b), checked_first = allegrex::mul_s(a, b);
            const bool nan_operands = std::isnan(a) && std::isnan(b);
            for (const float c : kSpecialValues) {
                const bool two_nans = nan_operands || (std::isnan(checked_first) && std::isnan(c));
                expect_same(allegrex::mul_s_after_product(first, c, a, b, 1), allegrex::mul_s(checked_first, c),
                            two_nans);
                expect_same(allegrex::mul_s_after_product(c, first, a, b, 2), allegrex::mul_s(c, checked_first),
                            two_nans);
            }
            expect_same(allegrex::mul_s_after_product(first, first, a, b, 3),
                        allegrex::mul_s(checked_first, checked_first), nan_operands);
        }
    }
}

TEST(FpuArithmetic, SquareRoot) {
    EXPECT_EQ(allegrex::sqrt_s(4.0f), 2.0f);
    EXPECT_EQ(float_bits(allegrex::sqrt_s(-0.0f)), 0x80000000u);
    EXPECT_TRUE(std::isnan(allegrex::sqrt_s(-1.0f)));
    EXPECT_EQ(allegrex::sqrt_s(kInf), kInf);
}

TEST(FpuMoves, KeepEveryBit) {
    EXPECT_EQ(allegrex::abs_s(0xFFC00000u), 0x7FC00000u);
    EXPECT_EQ(allegrex::abs_s(0x80000000u), 0x00000000u);
    EXPECT_EQ(allegrex::neg_s(0x00000000u), 0x80000000u);
    EXPECT_EQ(allegrex::neg_s(0x7F800001u), 0xFF800001u);

    // MTC1 then MFC1 (and MOV.S between, through the context and back, as a
    // body's float locals go) return the same 32 bits, also for a signalling
    // NaN and an integer that a conversion left. ABS.S and NEG.S on float
    // values change the sign bit alone.
    AllegrexContext ctx{};
    for (std::uint32_t bits : {0x7F800001u, 0xFF800123u, 0x7FFFFFFFu, 0x80000000u, 0x00000001u}) {
        volatile float f3 = allegrex::bits_float(bits);
        ctx.fpr[7] = f3;
        const float f7 = ctx.fpr[7];
        EXPECT_EQ(allegrex::float_bits(f7), bits);
        EXPECT_EQ(allegrex::float_bits(allegrex::abs_s(f7)), bits & 0x7FFFFFFF);
        EXPECT_EQ(allegrex::float_bits(allegrex::neg_s(f7)), bits ^ 0x80000000);
    }
}

TEST(FpuCompare, SetsOnlyTheConditionBit) {
    // Per condition: the result when fs is less, equal, greater, unordered.
    struct Expected {
        bool less, equal, greater, unordered;
    };
    const Expected by_relation[8] = {
        {false, false, false, false},  // F
        {false, false, false, true},   // UN
        {false, true, false, false},   // EQ
        {false, true, false, true},    // UEQ
        {true, false, false, false},   // OLT
        {true, false, false, true},    // ULT
        {true, true, false, false},    // OLE
        {true, true, false, true},     // ULE
    };
    struct Pair {
        float fs, ft;
        bool Expected::*relation;
    };
    const Pair pairs[] = {
        {1.0f, 2.0f, &Expected::less},      {-kInf, kInf, &Expected::less},     {-0.0f, 0.0f, &Expected::equal},
        {kInf, kInf, &Expected::equal},     {2.0f, 1.0f, &Expected::greater},   {kNan, 1.0f, &Expected::unordered},
        {1.0f, kNan, &Expected::unordered}, {kNan, kNan, &Expected::unordered},
    };
    for (unsigned cond = 0; cond < 16; ++cond) {
        for (const Pair& p : pairs) {
            SCOPED_TRACE(testing::Message() << "cond " << cond << ": " << p.fs << ", " << p.ft);
            const bool expected = by_relation[cond & 7].*p.relation;
            for (std::uint32_t before : {0x00000000u, 0xFFFFFFFFu, 0x01000003u, 0x00800000u}) {
                const std::uint32_t fcr31 = allegrex::c_cond_s(before, cond, p.fs, p.ft);
                EXPECT_EQ(fcr31, expected ? before | 0x00800000u : before & ~0x00800000u);
                EXPECT_EQ(allegrex::fpu_condition(fcr31), expected);
            }
        }
    }
}

TEST(FpuControl, OnlyFcr31IsModelled) {
    EXPECT_TRUE(allegrex::fpu_control_modelled(31));
    for (unsigned reg : {0u, 1u, 10u, 11u, 25u, 30u}) EXPECT_FALSE(allegrex::fpu_control_modelled(reg)) << reg;

    // CTC1 stores the whole word; the condition bit of it counts at once.
    std::uint32_t fcr31 = 0x01800003;
    EXPECT_TRUE(allegrex::fpu_condition(fcr31));
    // The rounding field is stored but consulted by nothing.
    EXPECT_EQ(allegrex::cvt_w_s(2.5f), 3u);
    fcr31 = allegrex::c_cond_s(fcr31, allegrex::kCondLt, 2.0f, 1.0f);
    EXPECT_EQ(fcr31, 0x01000003u);
}

}  // namespace
