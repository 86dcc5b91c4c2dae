#include "translated/vfpu/vfpu_products.hpp"

#include "translated/vfpu/vfpu_float.hpp"

namespace quennivar {
namespace {

// ((a0 b0 + a1 b1) + a2 b2) + a3 b3, each step rounded.
float dot4(const float* a, const float* b) {
    float sum = a[0] * b[0];
    for (unsigned j = 1; j < 4; ++j) sum = sum + a[j] * b[j];
    return sum;
}

bool masked(std::uint32_t d_prefix, unsigned lane) { return ((d_prefix >> (8 + lane)) & 1) != 0; }

}  // namespace

void vfpu_homogeneous_dot(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    float a[4] = {};
    float b[4] = {};
    vfpu_read_vector(*ctx, a, s, n);
    vfpu_read_vector(*ctx, b, t, n);
    // Lane n-1 of s becomes the constant 1.0 (swizzle 1, constant bit set);
    // its abs and negate bits still pick 1/3 or -1.0.
    const unsigned last = n - 1;
    const std::uint32_t s_prefix =
        (ctx->vfpu_control[kVfpuPrefixS] & ~(3u << (2 * last))) | (1u << (2 * last)) | (1u << (12 + last));
    vfpu_apply_prefix_word(s_prefix, a, 4);
    vfpu_apply_prefix(*ctx, b, 4, kVfpuPrefixT);
    float sum = 0.0f;
    for (unsigned j = 0; j < 4; ++j) sum = sum + b[j] * a[j];
    if (vfpu_is_nan(sum)) sum = vfpu_clear_sign(sum);
    vfpu_write_vector_prefixed(*ctx, &sum, d, 1);
}

void vfpu_cross_product(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    float sv[4] = {};
    float tv[4] = {};
    vfpu_read_vector(*ctx, sv, s, n);
    vfpu_read_vector(*ctx, tv, t, n);
    float r[4] = {};
    if (n == 1) {
        vfpu_write_vector_through(*ctx, r, d, 1, 0);
        return;
    }
    const std::uint32_t t_prefix = ctx->vfpu_control[kVfpuPrefixT];
    float sp[4] = {sv[0], sv[1], sv[2], sv[3]};
    float tp[4] = {tv[0], tv[1], tv[2], tv[3]};
    vfpu_apply_prefix(*ctx, sp, 4, kVfpuPrefixS);
    if (n == 2) {
        // Every swizzle 0, negation off: lane 2 reads t0 through T's abs and
        // constant bits.
        vfpu_apply_prefix_word(t_prefix & 0xFFF0FF00, tp, 4);
        r[1] = sp[2] * tp[2];
    } else if (n == 3) {
        r[0] = sv[1] * tv[2] - tv[1] * sv[2];
        r[1] = tv[0] * sv[2] - sv[0] * tv[2];
        // Swizzles (1, 0, 3, 2), lane 1 negated: s0 t1 - s1 t0.
        vfpu_apply_prefix_word((t_prefix & 0xFFF2FFB1) | 0x000200B1, tp, 4);
        r[2] = dot4(sp, tp);
    } else {
        r[0] = ((sv[0] * tv[3] + sv[1] * tv[2]) - sv[2] * tv[1]) + sv[3] * tv[0];
        r[1] = ((sv[1] * tv[3] - sv[0] * tv[2]) + sv[2] * tv[0]) + sv[3] * tv[1];
        r[2] = ((sv[0] * tv[1] - sv[1] * tv[0]) + sv[2] * tv[3]) + sv[3] * tv[2];
        // Identity swizzles, lanes 0 to 2 negated: s3 t3 - s0 t0 - s1 t1 - s2 t2.
        vfpu_apply_prefix_word((t_prefix & 0xFFF7FFE4) | 0x000700E4, tp, 4);
        r[3] = dot4(sp, tp);
    }
    vfpu_write_vector_through(*ctx, r, d, n, vfpu_last_lane_destination(ctx->vfpu_control[kVfpuPrefixD], n));
}

void vfpu_matrix_scale(AllegrexContext* ctx, unsigned d, unsigned s, unsigned t, unsigned n) {
    if (!vfpu_valid_size(n)) return;
    float ms[16] = {};
    float old[16] = {};
    vfpu_read_matrix(*ctx, ms, s, n);
    vfpu_read_matrix(*ctx, old, d, n);
    const float x = vfpu_word_to_float(ctx->vfpu[vfpu_register_index(t, 1, 0)]);
    float r[16] = {};
    for (unsigned i = 0; i + 1 < n; ++i) {
        for (unsigned j = 0; j < n; ++j) r[i * 4 + j] = x * ms[i * 4 + j];
    }

    const unsigned last = (n - 1) * 4;
    float row[4] = {ms[last], ms[last + 1], ms[last + 2], ms[last + 3]};
    vfpu_apply_prefix(*ctx, row, 4, kVfpuPrefixS);
    // The scalar sits in lane 0 and in the lane its row bits name; every
    // swizzle of T selects that lane, T's other bits stay.
    const unsigned q = (t >> 5) & 3;
    float scalar[4] = {};
    scalar[0] = x;
    scalar[q] = x;
    vfpu_apply_prefix_word((ctx->vfpu_control[kVfpuPrefixT] & 0xFFFFFF00) | (q * 0x55), scalar, 4);
    for (unsigned j = 0; j < n; ++j) r[last + j] = row[j] * scalar[j];

    const std::uint32_t d_prefix = ctx->vfpu_control[kVfpuPrefixD];
    const VfpuPrefixedResult result{&d_prefix, &r[last]};
    for (unsigned j = 0; j < n; ++j) {
        if (masked(d_prefix, j)) {
            r[last + j] = old[last + j];
        } else {
            vfpu_saturate_lane(result, j);
        }
    }
    vfpu_write_matrix(*ctx, r, d, n);
    vfpu_consume_prefixes(*ctx);
}

void vfpu_matrix_init(AllegrexContext* ctx, unsigned d, unsigned n, unsigned kind) {
    if (!vfpu_valid_size(n)) return;
    if (kind != kVfpuMatrixIdentity && kind != kVfpuMatrixZero && kind != kVfpuMatrixOne) return;
    float old[16] = {};
    vfpu_read_matrix(*ctx, old, d, n);
    const auto fill_is_one = [kind](unsigned i, unsigned j) {
        return kind == kVfpuMatrixOne || (kind == kVfpuMatrixIdentity && i == j);
    };
    float r[16] = {};
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) r[i * 4 + j] = fill_is_one(i, j) ? 1.0f : 0.0f;
    }

    // The last vector is read through S as constants: 1.0 where the fill
    // is 1.0, 0.0 elsewhere, with the guest's abs and negate bits.
    std::uint32_t s_prefix = (ctx->vfpu_control[kVfpuPrefixS] & 0xFFFFFF00) | 0x0000F000;
    for (unsigned j = 0; j < 4; ++j) {
        if (fill_is_one(n - 1, j)) s_prefix |= 1u << (2 * j);
    }
    float row[4] = {};
    vfpu_apply_prefix_word(s_prefix, row, 4);
    const unsigned last = (n - 1) * 4;
    const std::uint32_t d_prefix = ctx->vfpu_control[kVfpuPrefixD];
    for (unsigned j = 0; j < n; ++j) r[last + j] = masked(d_prefix, j) ? old[last + j] : row[j];
    vfpu_write_matrix(*ctx, r, d, n);
    vfpu_consume_prefixes(*ctx);
}

}  // namespace quennivar
