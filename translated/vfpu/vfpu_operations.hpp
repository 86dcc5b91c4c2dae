#pragma once
// What the VFPU operations compute lane by lane: element-wise arithmetic and
// functions, the scale by a scalar, minimum and maximum, the set-on-compare
// operations, the compare into VCC and the conditional moves, the
// float-to-integer conversions and the integer and colour packings.
//
// Every operation reads its sources through S (first source) and T (second
// source), writes its result through D and ends by consuming the prefixes
// (S = T = 0xE4, D = 0), unless its comment says otherwise. n is the vector
// size (1 to 4, the .s/.p/.t/.q suffix); an operation called with another
// size changes nothing, prefixes included.
//
// Arithmetic is IEEE single precision rounded to nearest even, one rounding
// per step; sqrtf, sinf, cosf and asinf are the C library's.

#include <cmath>
#include <cstdint>

#include "runtime/context.hpp"
#include "translated/vfpu/vfpu_float.hpp"
#include "translated/vfpu/vfpu_registers.hpp"

namespace quennivar {

// The angle unit of vsin, vcos and vasin is the quarter turn.
inline constexpr float kVfpuQuarterTurn = 1.5707964f;  // nearest float to pi/2
inline constexpr float kVfpuTwoOverPi = 0.63661975f;   // nearest float to 2/pi
static_assert(std::bit_cast<std::uint32_t>(kVfpuQuarterTurn) == 0x3FC90FDB);
static_assert(std::bit_cast<std::uint32_t>(kVfpuTwoOverPi) == 0x3F22F983);

// vcmp condition codes (bits 3..0 of the instruction).
enum VfpuCondition : unsigned {
    kVfpuCondFL = 0,  // never
    kVfpuCondEQ = 1,
    kVfpuCondLT = 2,
    kVfpuCondLE = 3,
    kVfpuCondTR = 4,  // always
    kVfpuCondNE = 5,
    kVfpuCondGE = 6,
    kVfpuCondGT = 7,
    kVfpuCondEZ = 8,   // a is either zero
    kVfpuCondEN = 9,   // a is NaN
    kVfpuCondEI = 10,  // a is infinite
    kVfpuCondES = 11,  // a is NaN or infinite
    kVfpuCondNZ = 12,
    kVfpuCondNN = 13,
    kVfpuCondNI = 14,
    kVfpuCondNS = 15,
};

// Kind numbers of the shared routines.
inline constexpr unsigned kVfpuCompareScmp = 5;
inline constexpr unsigned kVfpuCompareSge = 6;
inline constexpr unsigned kVfpuCompareSlt = 7;
inline constexpr unsigned kVfpuPackSigned = 1;  // flag bit of vfpu_pack_integers
inline constexpr unsigned kVfpuPackHalves = 2;  // flag bit: 16-bit fields
inline constexpr unsigned kVfpuColour4444 = 0;
inline constexpr unsigned kVfpuColour5551 = 1;
inline constexpr unsigned kVfpuColour5650 = 2;

// VCC selector of the conditional moves that tests VCC bit i for lane i.
inline constexpr unsigned kVfpuPerLaneCondition = 6;

// Whether one lane satisfies a vcmp condition; a is the S lane, b the T
// lane. Every ordered comparison is false when a NaN takes part.
inline bool vfpu_compare_predicate(unsigned condition, float a, float b) {
    switch (condition & 15) {
        case kVfpuCondFL: return false;
        case kVfpuCondEQ: return a == b;
        case kVfpuCondLT: return a < b;
        case kVfpuCondLE: return a <= b;
        case kVfpuCondTR: return true;
        case kVfpuCondNE: return !(a == b);
        case kVfpuCondGE: return a >= b;
        case kVfpuCondGT: return a > b;
        case kVfpuCondEZ: return a == 0.0f;
        case kVfpuCondEN: return vfpu_is_nan(a);
        case kVfpuCondEI: return vfpu_is_infinite(a);
        case kVfpuCondES: return vfpu_is_special(a);
        case kVfpuCondNZ: return !(a == 0.0f);
        case kVfpuCondNN: return !vfpu_is_nan(a);
        case kVfpuCondNI: return !vfpu_is_infinite(a);
        default: return !vfpu_is_special(a);  // kVfpuCondNS
    }
}

// Nearest integer with ties to the even one; a NaN comes back as NaN.
double round_half_even(double x);

// ---------------------------------------------------------------------------
// Shared routines (the context by pointer, register numbers, the size n).

// vmin (is_max = 0) and vmax (is_max != 0). Finite values compare as
// floats, b winning ties (+0.0 against -0.0 included); once an infinity or
// NaN takes part the bit patterns compare in the total order
// -NaN < -inf < negatives < positives < +inf < +NaN.
void vfpu_min_max(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n, std::uint8_t is_max);

// vscmp (kind 5), vsge (6), vslt (7); any other kind does nothing.
void vfpu_compare_lanes(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n, unsigned kind);

// vocp: 1 - s per lane, a NaN lane coming out with its sign cleared.
void vfpu_one_complement(AllegrexContext* ctx, unsigned d, unsigned s, unsigned n);

// vi2uc (flags 0), vi2c (1), vi2us (2), vi2s (3): integer lanes packed into
// bytes or halfwords. Only the swizzles of S are read; D keeps only its
// mask. The output has one word (bytes) or n / 2 words (halfwords).
void vfpu_pack_integers(AllegrexContext* ctx, unsigned d, unsigned s, unsigned n, unsigned flags);

// vt4444 (kind 0), vt5551 (1), vt5650 (any other): a quad of 8888 colours
// packed into a pair of words holding two 16-bit colours each. Only the
// swizzles of S are read; D is not applied at all.
void vfpu_pack_colours(AllegrexContext* ctx, unsigned d, unsigned s, unsigned kind);

// ---------------------------------------------------------------------------
// Inline building blocks of the element-wise operations.

namespace vfpu_detail {

template <typename Op>
inline void unary(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, Op op) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) r[i] = op(a[i]);
    vfpu_write_vector_prefixed(ctx, r, d, n);
}

template <typename Op>
inline void binary(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t, Op op) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    float b[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    vfpu_read_source(ctx, b, t, n, kVfpuPrefixT);
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) r[i] = op(a[i], b[i]);
    vfpu_write_vector_prefixed(ctx, r, d, n);
}

enum class Rounding { nearest, down };

template <Rounding Mode>
inline std::uint32_t float_to_int_lane(float x, float scale) {
    if (vfpu_is_nan(x)) return 0x7FFFFFFF;
    const double y = static_cast<double>(x * scale);
    if (y > 2147483647.0) return 0x7FFFFFFF;
    if (y <= -2147483648.0) return 0x80000000;
    double integral;
    if constexpr (Mode == Rounding::nearest)
        integral = round_half_even(y);
    else
        integral = std::floor(y);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(integral));
}

template <Rounding Mode>
inline void float_to_int(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned e) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    const float scale = static_cast<float>(std::ldexp(1.0, static_cast<int>(e & 31)));
    std::uint32_t words[4] = {};
    for (unsigned i = 0; i < n; ++i) words[i] = float_to_int_lane<Mode>(a[i], scale);
    vfpu_write_words_masked(ctx, words, d, n, ctx.vfpu_control[kVfpuPrefixD]);
}

inline void conditional_move(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned selector,
                             bool move_when_set) {
    if (!vfpu_valid_size(n)) return;
    float moved[4] = {};
    float kept[4] = {};
    vfpu_read_source(ctx, moved, s, n, kVfpuPrefixS);
    // The destination's own value stands for the move not taken, seen
    // through T.
    vfpu_read_source(ctx, kept, d, n, kVfpuPrefixT);
    const std::uint32_t vcc = ctx.vfpu_control[kVfpuCc];
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) {
        const unsigned bit = (selector & 7) == kVfpuPerLaneCondition ? i : (selector & 7);
        const bool set = ((vcc >> bit) & 1) != 0;
        r[i] = set == move_when_set ? moved[i] : kept[i];
    }
    vfpu_write_vector_prefixed(ctx, r, d, n);
}

}  // namespace vfpu_detail

// ---------------------------------------------------------------------------
// One call per instruction: (context, size, destination, sources...).

inline void vfpu_vadd(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_detail::binary(ctx, n, d, s, t, [](float a, float b) { return a + b; });
}
inline void vfpu_vsub(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_detail::binary(ctx, n, d, s, t, [](float a, float b) { return a - b; });
}
inline void vfpu_vmul(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_detail::binary(ctx, n, d, s, t, [](float a, float b) { return a * b; });
}

// The sign bit flips whatever the lane holds, NaN included.
inline void vfpu_vneg(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) { return vfpu_flip_sign(x); });
}
// The root comes out with its sign cleared: -0.0 gives +0.0, a NaN positive.
inline void vfpu_vsqrt(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) { return vfpu_abs_through_double(std::sqrt(x)); });
}
inline void vfpu_vrcp(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) { return 1.0f / x; });
}
// The root is rounded to single precision before the division.
inline void vfpu_vrsq(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) {
        const float root = std::sqrt(x);
        return 1.0f / root;
    });
}
inline void vfpu_vsin(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) {
        const float angle = x * kVfpuQuarterTurn;
        return std::sin(angle);
    });
}
inline void vfpu_vcos(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) {
        const float angle = x * kVfpuQuarterTurn;
        return std::cos(angle);
    });
}
inline void vfpu_vasin(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) {
        const float turns = std::asin(x);
        return turns * kVfpuTwoOverPi;
    });
}
// Clamp to [0, 1]: either zero and below give +0.0, a NaN passes through.
inline void vfpu_vsat0(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_detail::unary(ctx, n, d, s, [](float x) {
        if (x <= 0.0f) return 0.0f;
        if (vfpu_is_nan(x)) return x;
        return std::fmin(1.0f, x);
    });
}

// vscl: s (n lanes) times the single register t. The scalar sits in lane 0
// and is read through T with every swizzle forced to lane 0; T's abs,
// constant and negate bits still act per lane.
inline void vfpu_vscl(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    const float scalar[4] = {vfpu_word_to_float(ctx.vfpu[vfpu_register_index(t, 1, 0)]), 0.0f, 0.0f, 0.0f};
    const std::uint32_t t_prefix = ctx.vfpu_control[kVfpuPrefixT];
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) {
        const float factor =
            t_prefix == kVfpuIdentityPrefix ? scalar[0] : vfpu_prefix_lane(t_prefix & 0xFFFFFF00, scalar, 4, i);
        r[i] = a[i] * factor;
    }
    vfpu_write_vector_prefixed(ctx, r, d, n);
}

inline void vfpu_vmin(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_min_max(&ctx, d, s, t, n, 0);
}
inline void vfpu_vmax(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_min_max(&ctx, d, s, t, n, 1);
}
inline void vfpu_vscmp(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_compare_lanes(&ctx, d, s, t, n, kVfpuCompareScmp);
}
inline void vfpu_vsge(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_compare_lanes(&ctx, d, s, t, n, kVfpuCompareSge);
}
inline void vfpu_vslt(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_compare_lanes(&ctx, d, s, t, n, kVfpuCompareSlt);
}
inline void vfpu_vocp(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) { vfpu_one_complement(&ctx, d, s, n); }

// vcmp cond, s, t: sets VCC bits 0..n-1 to the lanes' results, bit 4 to
// their OR and bit 5 to their AND; VCC bits n..3 and 6..31 keep their
// values. T is read also for the conditions that test s alone. D is not
// used; the prefixes are consumed.
inline void vfpu_vcmp(AllegrexContext& ctx, unsigned n, unsigned condition, unsigned s, unsigned t) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    float b[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    vfpu_read_source(ctx, b, t, n, kVfpuPrefixT);
    std::uint32_t results = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (vfpu_compare_predicate(condition, a[i], b[i])) results |= 1u << i;
    }
    const std::uint32_t lanes = (1u << n) - 1;
    const std::uint32_t any = results != 0 ? 1 : 0;
    const std::uint32_t all = results == lanes ? 1 : 0;
    std::uint32_t& vcc = ctx.vfpu_control[kVfpuCc];
    vcc = (vcc & ~(lanes | 0x30u)) | results | (any << 4) | (all << 5);
    vfpu_consume_prefixes(ctx);
}

// vcmovt / vcmovf: lane i becomes S(s)_i when the tested VCC bit is set
// (vcmovt) or clear (vcmovf), else the destination's old lane read through
// T; then D applies. Selectors 0..5 (and 7) test that one VCC bit for all
// lanes; selector 6 tests VCC bit i for lane i.
inline void vfpu_vcmovt(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned selector) {
    vfpu_detail::conditional_move(ctx, n, d, s, selector, true);
}
inline void vfpu_vcmovf(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned selector) {
    vfpu_detail::conditional_move(ctx, n, d, s, selector, false);
}

// vf2in / vf2id: s x 2^e to a 32-bit integer, rounding to nearest even or
// down (toward minus infinity). NaN and overflow give 0x7FFFFFFF,
// underflow 0x80000000. The words honour the D mask but not saturation.
inline void vfpu_vf2in(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned e) {
    vfpu_detail::float_to_int<vfpu_detail::Rounding::nearest>(ctx, n, d, s, e);
}
inline void vfpu_vf2id(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned e) {
    vfpu_detail::float_to_int<vfpu_detail::Rounding::down>(ctx, n, d, s, e);
}

// vi2uc.q / vi2c.q (d single), vi2us / vi2s (.p: d single, .q: d pair).
inline void vfpu_vi2uc(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_pack_integers(&ctx, d, s, n, 0);
}
inline void vfpu_vi2c(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_pack_integers(&ctx, d, s, n, kVfpuPackSigned);
}
inline void vfpu_vi2us(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_pack_integers(&ctx, d, s, n, kVfpuPackHalves);
}
inline void vfpu_vi2s(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s) {
    vfpu_pack_integers(&ctx, d, s, n, kVfpuPackHalves | kVfpuPackSigned);
}

// vt4444.q / vt5551.q / vt5650.q: d is a pair, s a quad.
inline void vfpu_vt4444(AllegrexContext& ctx, unsigned d, unsigned s) {
    vfpu_pack_colours(&ctx, d, s, kVfpuColour4444);
}
inline void vfpu_vt5551(AllegrexContext& ctx, unsigned d, unsigned s) {
    vfpu_pack_colours(&ctx, d, s, kVfpuColour5551);
}
inline void vfpu_vt5650(AllegrexContext& ctx, unsigned d, unsigned s) {
    vfpu_pack_colours(&ctx, d, s, kVfpuColour5650);
}

}  // namespace quennivar
