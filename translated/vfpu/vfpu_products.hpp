#pragma once
// The VFPU operations that combine lanes: dot products, cross and
// quaternion products, matrix-vector transforms, the matrix product, the
// matrix scale and the matrix initialisers.
//
// Prefixes are defined per lane while these results mix lanes, so each
// operation fixes where they act:
// - vdot and vhdp apply S and T to all four lanes of zero-filled operands,
//   whatever the size;
// - vcrsp, vqmul, vtfm and vhtfm compute every lane but the last from the
//   registers as they are and only the last lane through S and T; D's lane-0
//   saturation and mask then govern that last lane alone;
// - vmscl, vmidt, vmzero and vmone apply the prefixes to the last vector of
//   the matrix only; vmmul ignores them.
// Every operation ends by consuming the prefixes. n is the vector size or
// matrix order; a size outside 1 to 4 changes nothing, prefixes included.

#include <cstdint>

#include "runtime/context.hpp"
#include "translated/vfpu/vfpu_registers.hpp"

namespace quennivar {

// Kinds of vfpu_matrix_init.
inline constexpr unsigned kVfpuMatrixIdentity = 3;
inline constexpr unsigned kVfpuMatrixZero = 6;
inline constexpr unsigned kVfpuMatrixOne = 7;

// The D word that gives lane n-1 of an n-lane result the saturation mode
// and mask bit of lane 0, and every other lane neither.
constexpr std::uint32_t vfpu_last_lane_destination(std::uint32_t d_prefix, unsigned n) {
    return ((d_prefix & 3) << (2 * n - 2)) | (((d_prefix >> 8) & 1) << (n + 7));
}

// ---------------------------------------------------------------------------
// Shared routines (the context by pointer).

// vhdp: sum over four lanes of T(t)_j x S'(s)_j, where S' is S with lane n-1
// replaced by the constant 1.0 (abs and negate bits kept). A NaN sum comes
// out with its sign cleared. d is a single register.
void vfpu_homogeneous_dot(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n);

// vcrsp.t (n = 3) and vqmul.q (n = 4). n = 2 and n = 1 give the degenerate
// results of the same machinery: (0.0, S(s)_2 x t0 through T's abs and
// constant bits of lane 2) and a single 0.0 written without D.
void vfpu_cross_product(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n);

// vmscl: matrix s times the single register t into matrix d.
void vfpu_matrix_scale(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n);

// vmidt (kind 3), vmzero (6), vmone (7); any other kind does nothing.
void vfpu_matrix_init(AllegrexContext* ctx, unsigned d, unsigned n, unsigned kind);

// ---------------------------------------------------------------------------
// Inline forms.

namespace vfpu_detail {

// Sum over four lanes of a x b, each product and each addition rounded,
// starting from +0.0 or from the first product.
inline float dot4_from_zero(const float* a, const float* b) {
    float sum = 0.0f;
    for (unsigned j = 0; j < 4; ++j) sum = sum + a[j] * b[j];
    return sum;
}

// vtfm (homogeneous = false) and vhtfm (true); n is the matrix order.
inline void transform(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t, bool homogeneous) {
    if (!vfpu_valid_size(n)) return;
    float m[16] = {};
    vfpu_read_matrix(ctx, m, s, n);
    float v[4] = {};
    if (homogeneous) {
        vfpu_read_vector(ctx, v, t, n - 1);
        v[n - 1] = 1.0f;
    } else {
        vfpu_read_vector(ctx, v, t, n);
    }
    float r[4] = {};
    for (unsigned i = 0; i + 1 < n; ++i) {
        float sum = 0.0f;
        for (unsigned j = 0; j < n; ++j) sum = sum + m[i * 4 + j] * v[j];
        r[i] = sum;
    }
    float last_row[4];
    float last_v[4];
    for (unsigned j = 0; j < 4; ++j) {
        last_row[j] = m[(n - 1) * 4 + j];
        last_v[j] = v[j];
    }
    vfpu_apply_prefix(ctx, last_row, 4, kVfpuPrefixS);
    vfpu_apply_prefix(ctx, last_v, 4, kVfpuPrefixT);
    r[n - 1] = dot4_from_zero(last_row, last_v);
    vfpu_write_vector_through(ctx, r, d, n, vfpu_last_lane_destination(ctx.vfpu_control[kVfpuPrefixD], n));
}

}  // namespace vfpu_detail

// vdot: d (single) = ((p0 + p1) + p2) + p3 with pj = S(s)_j x T(t)_j over
// four lanes of zero-filled n-lane operands.
inline void vfpu_vdot(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    float b[4] = {};
    vfpu_read_vector(ctx, a, s, n);
    vfpu_read_vector(ctx, b, t, n);
    vfpu_apply_prefix(ctx, a, 4, kVfpuPrefixS);
    vfpu_apply_prefix(ctx, b, 4, kVfpuPrefixT);
    float sum = a[0] * b[0];
    for (unsigned j = 1; j < 4; ++j) sum = sum + a[j] * b[j];
    vfpu_write_vector_prefixed(ctx, &sum, d, 1);
}

inline void vfpu_vhdp(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_homogeneous_dot(&ctx, d, s, t, n);
}

inline void vfpu_vcrsp(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_cross_product(&ctx, d, s, t, n);
}
inline void vfpu_vqmul(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_cross_product(&ctx, d, s, t, n);
}

// vtfmN / vhtfmN: n is the matrix order N (for vhtfm the encoded size field
// names n - 1, the size of t). Result lane i < n-1 = +0.0 + sum over j < n of
// M[i][j] x v_j without prefixes, where M[i] is vector i of matrix s and v is
// t (vhtfm: t extended by 1.0); the last lane goes through the prefixes.
inline void vfpu_vtfm(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_detail::transform(ctx, n, d, s, t, false);
}
inline void vfpu_vhtfm(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_detail::transform(ctx, n, d, s, t, true);
}

// vmmul: result vector i, lane j = +0.0 + sum over k of Ms[j][k] x Mt[i][k],
// on the encoded register numbers (the decoder passes vs as encoded). No
// prefix is applied and D is not used.
inline void vfpu_vmmul(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    if (!vfpu_valid_size(n)) return;
    float ms[16] = {};
    float mt[16] = {};
    vfpu_read_matrix(ctx, ms, s, n);
    vfpu_read_matrix(ctx, mt, t, n);
    float r[16] = {};
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (unsigned k = 0; k < n; ++k) sum = sum + ms[j * 4 + k] * mt[i * 4 + k];
            r[i * 4 + j] = sum;
        }
    }
    vfpu_write_matrix(ctx, r, d, n);
    vfpu_consume_prefixes(ctx);
}

inline void vfpu_vmscl(AllegrexContext& ctx, unsigned n, unsigned d, unsigned s, unsigned t) {
    vfpu_matrix_scale(&ctx, d, s, t, n);
}
inline void vfpu_vmidt(AllegrexContext& ctx, unsigned n, unsigned d) {
    vfpu_matrix_init(&ctx, d, n, kVfpuMatrixIdentity);
}
inline void vfpu_vmzero(AllegrexContext& ctx, unsigned n, unsigned d) { vfpu_matrix_init(&ctx, d, n, kVfpuMatrixZero); }
inline void vfpu_vmone(AllegrexContext& ctx, unsigned n, unsigned d) { vfpu_matrix_init(&ctx, d, n, kVfpuMatrixOne); }

}  // namespace quennivar
