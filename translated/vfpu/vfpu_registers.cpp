/*
 * Moves matrices and vectors between the register words and plain float arrays, and applies the
 * prefix words on the way. Operand lanes are read first and then remapped by the prefix, while
 * result lanes are clamped, masked and stored. The two vector writers end by consuming the armed
 * prefixes, but the matrix routines leave that to their caller.
 */
#include "translated/vfpu/vfpu_registers.hpp"

#include <array>
#include <cmath>

#include "translated/vfpu/vfpu_float.hpp"

namespace quennivar {
namespace {

// 1/3 and 1/6 are single-precision divisions of exact values, so they are
// the floats nearest to those fractions.
constexpr std::array<float, 8> kPrefixConstants = {0.0f, 1.0f, 2.0f, 0.5f, 3.0f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f};

}  // namespace

void vfpu_read_matrix(const AllegrexContext& ctx, float* out, unsigned reg, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    for (unsigned i = 0; i < n; ++i) {
        // The array stride stays 4 whatever the order, so n = 2 fills entries 0, 1, 4 and 5.
        for (unsigned j = 0; j < n; ++j) out[i * 4 + j] = vfpu_word_to_float(ctx.vfpu[vfpu_matrix_index(reg, n, i, j)]);
    }
}

void vfpu_write_matrix(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) ctx.vfpu[vfpu_matrix_index(reg, n, i, j)] = vfpu_float_to_word(in[i * 4 + j]);
    }
}

float vfpu_prefix_constant(unsigned index) { return kPrefixConstants[index & 7]; }

// For example, prefix 0x22204 sets swizzle 1, abs, constant and negate for lane 1, which picks
// table entry 5 and yields -1/3.
float vfpu_prefix_lane(std::uint32_t prefix, const float* values, unsigned n, unsigned lane) {
    const unsigned swizzle = (prefix >> (2 * lane)) & 3;
    const unsigned abs = (prefix >> (8 + lane)) & 1;
    const bool constant = ((prefix >> (12 + lane)) & 1) != 0;
    const bool negate = ((prefix >> (16 + lane)) & 1) != 0;
    float x;
    if (constant) {
        // The abs bit picks the table half here; it is not applied again.
        x = kPrefixConstants[abs * 4 + swizzle];
    } else {
        x = swizzle < n ? values[swizzle] : 0.0f;
        if (abs != 0) x = vfpu_abs_through_double(x);
    }
    // Negation comes last, so abs and negate together give -|x|.
    return negate ? vfpu_flip_sign(x) : x;
}

void vfpu_apply_prefix_word(std::uint32_t prefix, float* v, unsigned n) {
    if (prefix == kVfpuIdentityPrefix || n == 0) return;
    // The copy below holds four lanes, so the clamp must come before it.
    if (n > 4) n = 4;
    float original[4] = {};
    for (unsigned i = 0; i < n; ++i) original[i] = v[i];
    for (unsigned i = 0; i < n; ++i) v[i] = vfpu_prefix_lane(prefix, original, n, i);
}

void vfpu_saturate_lane(const VfpuPrefixedResult& result, unsigned lane) {
    const std::uint32_t mode = (*result.prefix >> (2 * lane)) & 3;
    float& x = result.values[lane];
    if (mode == kVfpuSaturateUnit) {
        // fmax returns its other operand for a NaN, so the inner call turns NaN into 0.0; with
        // fmin innermost it would become 1.0.
        x = std::fmin(1.0f, std::fmax(0.0f, x));
    } else if (mode == kVfpuSaturateSigned) {
        x = std::fmin(1.0f, std::fmax(-1.0f, x));
    }
}

void vfpu_write_vector_through(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n,
                               std::uint32_t d_prefix) {
    if (vfpu_valid_size(n)) {
        // Saturation works on this copy, so the caller's array stays unchanged.
        float lanes[4] = {};
        for (unsigned i = 0; i < n; ++i) lanes[i] = in[i];
        const VfpuPrefixedResult result{&d_prefix, lanes};
        for (unsigned i = 0; i < n; ++i) vfpu_saturate_lane(result, i);
        for (unsigned i = 0; i < n; ++i) {
            if ((d_prefix >> (8 + i)) & 1) continue;
            ctx.vfpu[vfpu_register_index(reg, n, i)] = vfpu_float_to_word(lanes[i]);
        }
    }
    // This sits outside the size check, so an invalid size writes no lane but still resets the
    // prefixes.
    vfpu_consume_prefixes(ctx);
}

void vfpu_write_words_masked(AllegrexContext& ctx, const std::uint32_t* words, unsigned reg, unsigned n,
                             std::uint32_t d_prefix) {
    if (vfpu_valid_size(n)) {
        for (unsigned i = 0; i < n; ++i) {
            if ((d_prefix >> (8 + i)) & 1) continue;
            ctx.vfpu[vfpu_register_index(reg, n, i)] = words[i];
        }
    }
    vfpu_consume_prefixes(ctx);
}

}  // namespace quennivar
