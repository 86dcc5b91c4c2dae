#include "translated/vfpu/vfpu_operations.hpp"

#include <algorithm>
#include <cmath>

namespace quennivar {
namespace {

// A lane whose S or T swizzle names an input lane beyond the operand reads
// as +0.0 in vmin, vmax, the set-on-compares and vocp, whatever the other
// operand holds.
bool lane_out_of_range(std::uint32_t s_prefix, std::uint32_t t_prefix, unsigned n, unsigned lane) {
    const auto outside = [n, lane](std::uint32_t prefix) {
        const bool constant = ((prefix >> (12 + lane)) & 1) != 0;
        const unsigned swizzle = (prefix >> (2 * lane)) & 3;
        return !constant && swizzle >= n;
    };
    return outside(s_prefix) || outside(t_prefix);
}

// The total order of vmin and vmax once an infinity or NaN takes part:
// the patterns compare as signed integers, reversed when both are negative.
bool special_less(float a, float b) {
    const auto ia = static_cast<std::int32_t>(vfpu_bits(a));
    const auto ib = static_cast<std::int32_t>(vfpu_bits(b));
    if (ia < 0 && ib < 0) return ia > ib;
    return ia < ib;
}

float min_max_lane(float a, float b, bool is_max) {
    if (!vfpu_is_special(a) && !vfpu_is_special(b)) {
        if (is_max) return a > b ? a : b;
        return a < b ? a : b;
    }
    if (is_max) return special_less(b, a) ? a : b;
    return special_less(a, b) ? a : b;
}

// A bit pattern read as sign and magnitude.
std::int64_t sign_magnitude(float x) {
    const std::uint32_t bits = vfpu_bits(x);
    const std::int64_t magnitude = bits & ~kFloatSignBit;
    return (bits & kFloatSignBit) != 0 ? -magnitude : magnitude;
}

float scmp_lane(float a, float b) {
    const float difference = a - b;
    if (!vfpu_is_nan(difference)) {
        if (difference > 0.0f) return 1.0f;
        if (difference < 0.0f) return -1.0f;
        return 0.0f;
    }
    const std::int64_t ma = sign_magnitude(a);
    const std::int64_t mb = sign_magnitude(b);
    if (ma > mb) return 1.0f;
    if (ma < mb) return -1.0f;
    return 0.0f;
}

float compare_lane(unsigned kind, float a, float b) {
    switch (kind) {
        case kVfpuCompareScmp: return scmp_lane(a, b);
        case kVfpuCompareSge: return a >= b ? 1.0f : 0.0f;
        default: return a < b ? 1.0f : 0.0f;  // kVfpuCompareSlt
    }
}

// The swizzle fields of S alone, over all four lanes; the packings ignore
// abs, constants and negation.
void swizzle_words(std::uint32_t s_prefix, const std::uint32_t* in, std::uint32_t* out) {
    for (unsigned i = 0; i < 4; ++i) out[i] = in[(s_prefix >> (2 * i)) & 3];
}

void read_words(const AllegrexContext& ctx, std::uint32_t* out, unsigned reg, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out[i] = ctx.vfpu[vfpu_register_index(reg, n, i)];
}

std::uint32_t pack_colour(std::uint32_t colour, unsigned kind) {
    const std::uint32_t r = colour & 0xFF;
    const std::uint32_t g = (colour >> 8) & 0xFF;
    const std::uint32_t b = (colour >> 16) & 0xFF;
    const std::uint32_t a = (colour >> 24) & 0xFF;
    switch (kind) {
        case kVfpuColour4444: return ((a >> 4) << 12) | ((b >> 4) << 8) | ((g >> 4) << 4) | (r >> 4);
        case kVfpuColour5551: return ((a >> 7) << 15) | ((b >> 3) << 10) | ((g >> 3) << 5) | (r >> 3);
        default: return ((b >> 3) << 11) | ((g >> 2) << 5) | (r >> 3);
    }
}

}  // namespace

double round_half_even(double x) {
    const double f = std::floor(x);
    const double fraction = x - f;
    if (fraction < 0.5) return f;
    if (fraction > 0.5) return f + 1.0;
    if (fraction == 0.5) return (static_cast<std::int64_t>(f) % 2 == 0) ? f : f + 1.0;
    return x;  // NaN (and infinities, whose fraction is NaN)
}

namespace {

// Reads s and t through their prefixes, combines lane by lane, and writes d
// through the destination prefix; a lane beyond what both prefixes allow for
// the size gives 0.
template <typename Lane>
void combine_lanes(AllegrexContext& ctx, unsigned d, unsigned s, unsigned t, unsigned n, Lane&& lane) {
    const std::uint32_t s_prefix = ctx.vfpu_control[kVfpuPrefixS];
    const std::uint32_t t_prefix = ctx.vfpu_control[kVfpuPrefixT];
    float a[4] = {};
    float b[4] = {};
    vfpu_read_source(ctx, a, s, n, kVfpuPrefixS);
    vfpu_read_source(ctx, b, t, n, kVfpuPrefixT);
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) r[i] = lane_out_of_range(s_prefix, t_prefix, n, i) ? 0.0f : lane(a[i], b[i]);
    vfpu_write_vector_prefixed(ctx, r, d, n);
}

}  // namespace

void vfpu_min_max(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n, std::uint8_t is_max) {
    if (!vfpu_valid_size(n)) return;
    combine_lanes(*ctx, d, s, t, n, [is_max](float a, float b) { return min_max_lane(a, b, is_max != 0); });
}

void vfpu_compare_lanes(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n, unsigned kind) {
    if (!vfpu_valid_size(n) || kind < kVfpuCompareScmp || kind > kVfpuCompareSlt) return;
    combine_lanes(*ctx, d, s, t, n, [kind](float a, float b) { return compare_lane(kind, a, b); });
}

void vfpu_one_complement(AllegrexContext* ctx, unsigned d, unsigned s, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    const std::uint32_t s_prefix = ctx->vfpu_control[kVfpuPrefixS];
    const std::uint32_t t_prefix = ctx->vfpu_control[kVfpuPrefixT];
    // 1 - s is computed as (-s) + 1: S with every negate bit forced on, and
    // T replaced by the constant 1.0 in every lane (1/3 where T's abs bit is
    // set, negated where its negate bit is).
    float x[4] = {};
    vfpu_read_vector(*ctx, x, s, n);
    vfpu_apply_prefix_word(s_prefix | 0x000F0000, x, n);
    float one[4] = {};
    vfpu_apply_prefix_word((t_prefix & 0xFFFFFF55) | 0x0000F055, one, n);
    float r[4] = {};
    for (unsigned i = 0; i < n; ++i) {
        const float lane = vfpu_is_nan(x[i]) ? vfpu_clear_sign(x[i]) : x[i] + one[i];
        r[i] = lane_out_of_range(s_prefix, t_prefix, n, i) ? 0.0f : lane;
    }
    vfpu_write_vector_prefixed(*ctx, r, d, n);
}

void vfpu_pack_integers(AllegrexContext* ctx, unsigned d, unsigned s, unsigned n, unsigned flags) {
    n = std::min(n, 4u);
    std::uint32_t raw[4] = {};
    read_words(*ctx, raw, s, n);
    std::uint32_t lanes[4];
    swizzle_words(ctx->vfpu_control[kVfpuPrefixS], raw, lanes);

    const bool is_signed = (flags & kVfpuPackSigned) != 0;
    const bool halves = (flags & kVfpuPackHalves) != 0;
    const unsigned width = halves ? 16 : 8;
    const unsigned per_word = halves ? 2 : 4;
    const unsigned words = halves ? n >> 1 : 1;
    std::uint32_t out[4] = {};
    for (unsigned k = 0; k < words; ++k) {
        for (unsigned j = 0; j < per_word; ++j) {
            const std::uint32_t v = lanes[k * per_word + j];
            std::uint32_t field;
            if (is_signed) {
                field = v >> (32 - width);  // the lane's top byte or halfword
            } else {
                field = static_cast<std::int32_t>(v) < 0 ? 0 : v >> (31 - width);
            }
            out[k] |= field << (j * width);
        }
    }
    vfpu_write_words_masked(*ctx, out, d, words, ctx->vfpu_control[kVfpuPrefixD] & 0x00000F00);
}

void vfpu_pack_colours(AllegrexContext* ctx, unsigned d, unsigned s, unsigned kind) {
    std::uint32_t raw[4] = {};
    read_words(*ctx, raw, s, 4);
    std::uint32_t lanes[4];
    swizzle_words(ctx->vfpu_control[kVfpuPrefixS], raw, lanes);
    std::uint32_t out[4] = {};
    out[0] = (pack_colour(lanes[1], kind) << 16) | pack_colour(lanes[0], kind);
    out[1] = (pack_colour(lanes[3], kind) << 16) | pack_colour(lanes[2], kind);
    // Neither saturation nor mask: both words are always written.
    vfpu_write_words_masked(*ctx, out, d, 2, 0);
}

}  // namespace quennivar
