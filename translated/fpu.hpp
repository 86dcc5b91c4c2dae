#pragma once
// What the Allegrex FPU (single precision only) computes. Arithmetic is the
// host's IEEE single precision: round to nearest even, denormals kept, no
// traps. FPU registers hold bit patterns; translated code keeps them in float
// locals, which the host (SSE, checked below) copies bit for bit, signalling
// NaNs included. Whatever looks at the bits (MFC1, MTC1, LWC1, SWC1, ABS.S,
// NEG.S, the conversions to integer, which leave an integer's bit pattern in
// the register) goes through float_bits and bits_float. Of the control word
// only bit 23, the comparison condition, is read or written by guest code.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// Guest results must come from plain IEEE single and double operations:
// x87 extended precision would round twice.
static_assert(FLT_EVAL_METHOD == 0, "guest floating point needs IEEE single/double evaluation (SSE, not x87)");
#if defined(__FAST_MATH__)
#error "guest floating point must not be built with fast-math"
#endif

namespace quennivar {

// A rounded double as a signed 32-bit integer: at most -2^31 gives -2^31, at
// least 2^31 - 1 gives 2^31 - 1, and a value in between is truncated toward
// zero. A NaN gives 2^31 - 1, as the conversions give it for a NaN operand.
constexpr std::int32_t saturate_to_int32(double value) {
    if (value <= -2147483648.0) return INT32_MIN;
    if (value >= 2147483647.0 || value != value) return INT32_MAX;
    return static_cast<std::int32_t>(value);
}

}  // namespace quennivar

namespace quennivar::allegrex {

inline constexpr std::uint32_t kFcr31Condition = 0x00800000;
// The one FPU control register that exists in the context.
inline constexpr unsigned kFcr31 = 31;
inline constexpr std::uint32_t kQuietNan = 0x7FC00000;

inline std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline float bits_float(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- Arithmetic (ADD.S, SUB.S and DIV.S are plain float +, - and /) ----

// Infinity times zero, in either order and of either sign, gives the
// positive quiet NaN 0x7FC00000; a NaN operand takes the host's way.
namespace fpu_detail {

// A NaN product: the quiet NaN of the rule for infinity times zero, else the
// host's.
[[gnu::cold, gnu::noinline]] inline float nan_product(float fs, float ft, float product) {
    if ((std::isinf(fs) && ft == 0.0f) || (std::isinf(ft) && fs == 0.0f)) return bits_float(kQuietNan);
    return product;
}

}  // namespace fpu_detail

inline float mul_s(float fs, float ft) {
    const float product = fs * ft;
    // Only a NaN product can come from infinity times zero, so the common
    // case costs one test, out of the way of the straight path.
    if (product != product) [[unlikely]]
        return fpu_detail::nan_product(fs, ft, product);
    return product;
}
// MUL.S where the translator has shown that the operands are never an
// infinity and a zero (tools/translator/float_facts.hpp): then mul_s gives
// the host's product, and so does this, without the test.
inline float mul_s_plain(float fs, float ft) { return fs * ft; }

// Two MUL.S that share one test (tools/translator/float_facts.hpp): the first
// multiplies plainly, and the second, which reads the first's result as fs,
// ft or both (earlier: bit 0 fs, bit 1 ft), tests its own product. A NaN
// first product makes that product a NaN as well; then both are made again
// from the first's operands, first_fs and first_ft.
inline float mul_s_checked_later(float fs, float ft) { return fs * ft; }

namespace fpu_detail {

[[gnu::cold, gnu::noinline]] inline float products_again(float fs, float ft, float first_fs, float first_ft,
                                                         unsigned earlier) {
    const float first = mul_s(first_fs, first_ft);
    return mul_s((earlier & 1) != 0 ? first : fs, (earlier & 2) != 0 ? first : ft);
}

}  // namespace fpu_detail

inline float mul_s_after_product(float fs, float ft, float first_fs, float first_ft, unsigned earlier) {
    const float product = fs * ft;
    if (product != product) [[unlikely]]
        return fpu_detail::products_again(fs, ft, first_fs, first_ft, earlier);
    return product;
}

inline float sqrt_s(float fs) { return std::sqrt(fs); }
// ABS.S and NEG.S work on the sign bit whatever the value, NaNs included.
constexpr std::uint32_t abs_s(std::uint32_t fs_bits) { return fs_bits & 0x7FFFFFFF; }
constexpr std::uint32_t neg_s(std::uint32_t fs_bits) { return fs_bits ^ 0x80000000; }
inline float abs_s(float fs) { return bits_float(abs_s(float_bits(fs))); }
inline float neg_s(float fs) { return bits_float(neg_s(float_bits(fs))); }

// ---- Conversions ----

// CVT.S.W: the register's bits as a signed integer, to the nearest float.
inline float cvt_s_w(std::uint32_t fs_bits) { return static_cast<float>(static_cast<std::int32_t>(fs_bits)); }

namespace fpu_detail {

// The non-finite rows shared by every conversion to integer; finite values
// are rounded in double precision (exact for every float) and saturated.
template <typename Rounding>
std::uint32_t to_word(float fs, Rounding round) {
    if (std::isnan(fs)) return 0x7FFFFFFF;
    if (std::isinf(fs)) return fs < 0.0f ? 0x80000000 : 0x7FFFFFFF;
    return static_cast<std::uint32_t>(saturate_to_int32(round(static_cast<double>(fs))));
}

}  // namespace fpu_detail

// The conversions to integer give the bit pattern for fd. NaN and +infinity
// give 0x7FFFFFFF, -infinity 0x80000000, values beyond the range saturate.
inline std::uint32_t trunc_w_s(float fs) {
    return fpu_detail::to_word(fs, [](double y) { return y; });
}
inline std::uint32_t floor_w_s(float fs) {
    return fpu_detail::to_word(fs, [](double y) { return std::floor(y); });
}
inline std::uint32_t ceil_w_s(float fs) {
    return fpu_detail::to_word(fs, [](double y) { return std::ceil(y); });
}
// Halves round toward plus infinity: 2.5 gives 3, -2.5 gives -2.
inline std::uint32_t round_w_s(float fs) {
    return fpu_detail::to_word(fs, [](double y) { return std::floor(y + 0.5); });
}
// CVT.W.S ignores the rounding field of FCR31, like everything else here,
// and rounds to nearest in ROUND.W.S's fixed form.
inline std::uint32_t cvt_w_s(float fs) { return round_w_s(fs); }

// ---- Comparisons and the condition bit ----

// The comparison conditions, numbered as the low four bits of the C.cond.S
// function field. Bit 0 accepts unordered operands, bit 1 equal ones, bit 2
// a lesser fs; bit 3 marks the signalling twin, which here behaves alike.
enum FpuCondition : unsigned {
    kCondF = 0,
    kCondUn = 1,
    kCondEq = 2,
    kCondUeq = 3,
    kCondOlt = 4,
    kCondUlt = 5,
    kCondOle = 6,
    kCondUle = 7,
    kCondSf = 8,
    kCondNgle = 9,
    kCondSeq = 10,
    kCondNgl = 11,
    kCondLt = 12,
    kCondNge = 13,
    kCondLe = 14,
    kCondNgt = 15,
};

constexpr bool fpu_compare(unsigned cond, float fs, float ft) {
    const bool unordered = fs != fs || ft != ft;
    if (unordered) return (cond & 1) != 0;
    return ((cond & 2) != 0 && fs == ft) || ((cond & 4) != 0 && fs < ft);
}

// C.cond.S: the new FCR31, with bit 23 set or cleared and every other bit
// kept.
constexpr std::uint32_t c_cond_s(std::uint32_t fcr31, unsigned cond, float fs, float ft) {
    return fpu_compare(cond, fs, ft) ? fcr31 | kFcr31Condition : fcr31 & ~kFcr31Condition;
}

// BC1T branches when this holds, BC1F when it does not.
constexpr bool fpu_condition(std::uint32_t fcr31) { return (fcr31 & kFcr31Condition) != 0; }

// ---- Control registers ----

// CFC1 and CTC1 reach FCR31 only, and copy it whole (translated code writes
// `rt = fcr31;` and `fcr31 = rt;`); any other register number is translated
// as the trap "unsupported CFC1 control register" or "... CTC1 ...".
constexpr bool fpu_control_modelled(unsigned reg) { return reg == kFcr31; }

}  // namespace quennivar::allegrex
