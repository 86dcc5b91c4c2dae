#pragma once
// The VFPU register file as translated code sees it: how a 7-bit register
// number selects words for a single value, a vector or a matrix, the operand
// prefixes S and T, the destination prefix D, and their consumption.
//
// Vectors travel as arrays of 4 floats and matrices as arrays of 16 floats
// (entry i * 4 + j = lane j of vector i). The read routines fill only the
// lanes the size names; callers zero the arrays first so that every lane
// beyond the size reads as 0.0.
//
// The hot pieces are inline so that a translated instruction with constant
// register numbers and sizes folds into a handful of loads and stores; the
// prefix work itself runs out of line, only when a prefix is armed.

#include <bit>
#include <cstdint>

#include "runtime/context.hpp"

namespace quennivar {

// Operand prefix fields of lane i: swizzle bits 2i..2i+1, abs 8+i,
// constant 12+i, negate 16+i. Destination prefix fields of lane i:
// saturation bits 2i..2i+1, mask 8+i.
inline constexpr std::uint32_t kVfpuSignBit = 0x80000000;

// Saturation modes of the destination prefix.
inline constexpr std::uint32_t kVfpuSaturateUnit = 1;    // clamp to [0, 1]
inline constexpr std::uint32_t kVfpuSaturateSigned = 3;  // clamp to [-1, 1]

// Word index of lane `lane` of register `reg` read as an n-lane vector
// (n = 1: the single value; lane is then ignored). Indices inside a matrix
// wrap modulo 4, so a quad or pair that starts at row or column 2 reads
// 2, 3, 0, 1.
constexpr unsigned vfpu_register_index(unsigned reg, unsigned n, unsigned lane) {
    const unsigned base = ((reg >> 2) & 7) * 16;
    const unsigned first = reg & 3;
    if (n == 1) return base + first * 4 + ((reg >> 5) & 3);
    const unsigned start = (n == 3) ? ((reg >> 6) & 1) : 2 * ((reg >> 6) & 1);
    const unsigned position = (start + lane) & 3;
    const bool row_form = (reg & 0x20) != 0;
    return row_form ? base + position * 4 + first : base + first * 4 + position;
}

// Word index of element (vector, lane) of register `reg` read as an n x n
// matrix. Plain: vector i is column first+i, lane j is row start+j;
// transposed: vector i is row first+i, lane j is column start+j.
constexpr unsigned vfpu_matrix_index(unsigned reg, unsigned n, unsigned vector, unsigned lane) {
    const unsigned base = ((reg >> 2) & 7) * 16;
    const unsigned first = ((reg & 3) + vector) & 3;
    unsigned start = 0;
    bool transposed = false;
    if (n == 1) {
        start = (reg >> 5) & 3;
    } else {
        start = (n == 3) ? ((reg >> 6) & 1) : 2 * ((reg >> 6) & 1);
        transposed = (reg & 0x20) != 0;
    }
    const unsigned position = (start + lane) & 3;
    return transposed ? base + first + position * 4 : base + first * 4 + position;
}

constexpr bool vfpu_valid_size(unsigned n) { return n >= 1 && n <= 4; }

inline float vfpu_word_to_float(std::uint32_t word) { return std::bit_cast<float>(word); }
inline std::uint32_t vfpu_float_to_word(float value) { return std::bit_cast<std::uint32_t>(value); }

// Copies the n lanes of vector `reg` into out[0..n-1]; no prefix.
inline void vfpu_read_vector(const AllegrexContext& ctx, float* out, unsigned reg, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    for (unsigned i = 0; i < n; ++i) out[i] = vfpu_word_to_float(ctx.vfpu[vfpu_register_index(reg, n, i)]);
}

// Copies in[0..n-1] into the n lanes of vector `reg`; no prefix, and the
// prefixes are left as they are.
inline void vfpu_write_vector(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    for (unsigned i = 0; i < n; ++i) ctx.vfpu[vfpu_register_index(reg, n, i)] = vfpu_float_to_word(in[i]);
}

// Copies the n x n elements of matrix `reg` into out (entry i * 4 + j);
// other entries are left untouched.
void vfpu_read_matrix(const AllegrexContext& ctx, float* out, unsigned reg, unsigned n);

// Writes the n x n elements of matrix `reg` from in; no prefix, and the
// prefixes are left as they are.
void vfpu_write_matrix(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n);

// One operand seen through a prefix word: values holds the four input lanes
// as read (lanes at or beyond the operand's size hold 0.0).
struct VfpuPrefixedSource {
    const std::uint32_t* prefix;
    const float* values;
};

// Result lanes about to be written through a destination prefix word.
struct VfpuPrefixedResult {
    const std::uint32_t* prefix;
    float* values;
};

// The eight values an operand prefix lane can name instead of an input lane,
// by index abs * 4 + swizzle: 0, 1, 2, 1/2, 3, 1/3, 1/4, 1/6.
float vfpu_prefix_constant(unsigned index);

// The value lane `lane` of an operand of n lanes yields through `prefix`.
// A swizzle at or beyond n reads 0.0.
float vfpu_prefix_lane(std::uint32_t prefix, const float* values, unsigned n, unsigned lane);

// The per-lane prefix routine, one instance per operand size 1 to 4.
template <unsigned Size>
float vfpu_prefixed_lane(const VfpuPrefixedSource& source, unsigned lane) {
    static_assert(Size >= 1 && Size <= 4, "a VFPU operand has 1 to 4 lanes");
    return vfpu_prefix_lane(*source.prefix, source.values, Size, lane);
}

// Applies an operand prefix word to lanes 0..n-1 of v in place (n above 4
// counts as 4). Every lane is computed from a copy of the lanes as they
// were, so swizzles never see an already prefixed lane. The identity word
// leaves v alone.
void vfpu_apply_prefix_word(std::uint32_t prefix, float* v, unsigned n);

// Applies the S (which = 0) or T (which = 1) prefix of the context to lanes
// 0..n-1 of v; any other `which`, or n = 0, does nothing.
inline void vfpu_apply_prefix(const AllegrexContext& ctx, float* v, unsigned n, unsigned which) {
    if (which > 1 || n == 0) return;
    const std::uint32_t prefix = ctx.vfpu_control[which];
    if (prefix == kVfpuIdentityPrefix) return;
    vfpu_apply_prefix_word(prefix, v, n);
}

// Clamps one result lane as the saturation field of that lane says: mode 1
// to [0, 1], mode 3 to [-1, 1] (a NaN becomes the lower bound), 0 and 2
// leave it alone.
void vfpu_saturate_lane(const VfpuPrefixedResult& result, unsigned lane);

// Every computing VFPU operation ends here: the armed prefixes apply to
// exactly one operation.
inline void vfpu_consume_prefixes(AllegrexContext& ctx) {
    ctx.vfpu_control[kVfpuPrefixS] = kVfpuIdentityPrefix;
    ctx.vfpu_control[kVfpuPrefixT] = kVfpuIdentityPrefix;
    ctx.vfpu_control[kVfpuPrefixD] = 0;
}

// Writes in[0..n-1] into vector `reg` through the destination prefix word
// `d_prefix` (saturation first, then the mask), then consumes the prefixes.
// Operations that rewrite D for one step pass their rewritten word here.
void vfpu_write_vector_through(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n, std::uint32_t d_prefix);

// Writes in[0..n-1] into vector `reg` through the context's D prefix, then
// consumes the prefixes.
inline void vfpu_write_vector_prefixed(AllegrexContext& ctx, const float* in, unsigned reg, unsigned n) {
    const std::uint32_t d_prefix = ctx.vfpu_control[kVfpuPrefixD];
    if (d_prefix == 0) {
        vfpu_write_vector(ctx, in, reg, n);
        vfpu_consume_prefixes(ctx);
        return;
    }
    vfpu_write_vector_through(ctx, in, reg, n, d_prefix);
}

// Writes integer results: the lanes whose mask bit of `d_prefix` is clear
// receive the words unchanged (no saturation), then the prefixes are
// consumed.
void vfpu_write_words_masked(AllegrexContext& ctx, const std::uint32_t* words, unsigned reg, unsigned n,
                             std::uint32_t d_prefix);

// Reads vector `reg` (n lanes, zero beyond) through the S (which = 0) or
// T (which = 1) prefix over n lanes.
inline void vfpu_read_source(const AllegrexContext& ctx, float* out, unsigned reg, unsigned n, unsigned which) {
    vfpu_read_vector(ctx, out, reg, n);
    vfpu_apply_prefix(ctx, out, n, which);
}

}  // namespace quennivar
