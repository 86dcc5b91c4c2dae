/*
 * Turns a grid of control points into a mesh of points, lines or triangles. A description is first
 * unpacked from command bits; the tessellator then checks the grid, lowers the division counts to
 * fit the vertex limit, and computes basis weights once per grid line along each axis. Each vertex
 * blends a 4 x 4 block of control points using one sample from each axis. The index builder then
 * joins the vertices, relying on their being stored row by row with u running fastest. No state is
 * kept between calls; results go into the caller's vectors.
 */
#include "graphics/ge/patches.hpp"

#include <algorithm>
#include <cmath>

namespace kelvra2::gpu {
namespace {

using Vertex = DrawCall::Vertex;

constexpr std::uint8_t kPatchDivisionsRegister = 0x36;
constexpr std::uint8_t kPatchPrimitiveRegister = 0x37;
constexpr std::uint8_t kPatchFacingRegister = 0x38;

// The mask comes from shifting 1u, so count must stay below 32. With first = 8 and count = 8,
// 0x1234 gives 0x12.
std::uint32_t bits(std::uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1);
}

// Bezier segments share an end point, so 7 points make (7 - 1) / 3 = 2 segments; 8 points still
// make 2 and the last goes unused. A spline gains a segment with each point past the third.
// Callers must pass at least 4 points, or the result is zero or wraps.
std::uint32_t segments_of(bool spline, std::uint32_t control_points) {
    return spline ? control_points - 3 : (control_points - 1) / 3;
}

// Zero becomes 1 because the basis functions divide by this count.
std::uint32_t clamp_divisions(std::uint32_t divisions) {
    return std::clamp<std::uint32_t>(divisions, 1, kMaxPatchDivisions);
}

// Lowers the larger division count (u first on a tie) until the grid holds at
// most 65,536 vertices; false when both are down to 1.
bool fit_vertex_limit(std::uint32_t segments_u, std::uint32_t segments_v, std::uint32_t& divisions_u,
                      std::uint32_t& divisions_v) {
    const auto vertices = [&] {
        // Each axis has one more grid line than it has steps. The product is taken in 64 bits so
        // that it cannot wrap to a value below the limit.
        return std::uint64_t{divisions_u * segments_u + 1} * std::uint64_t{divisions_v * segments_v + 1};
    };
    while (vertices() > kMaxPatchVertices) {
        // Two axes of 84 segments at 4 divisions give 337 x 337 = 113,569 vertices. The tie lowers
        // u to 3 (253 x 337 = 85,261), then v is the larger and drops to 3, and 253 x 253 = 64,009
        // fits.
        if (divisions_u >= divisions_v && divisions_u > 1) {
            --divisions_u;
        } else if (divisions_v > 1) {
            --divisions_v;
        } else {
            return false;
        }
    }
    return true;
}

// The quotient, or 0 when the denominator is 0 (repeated knots).
float safe_divide(float numerator, float denominator) { return denominator == 0.0f ? 0.0f : numerator / denominator; }

BasisSample spline_sample(const std::vector<float>& knots, std::uint32_t control_points, std::uint32_t k,
                          std::uint32_t divisions) {
    const float x = static_cast<float>(k) / static_cast<float>(divisions);
    // Knot r opens the span holding x. The last sample lies on the end of the final span: with 5
    // points and 4 divisions, k = 8 would give r = 5, so r is held at 4 and the span is evaluated
    // at its right edge, x = 2.
    const std::uint32_t r = std::min(control_points - 1, k / divisions + 3);
    // Cox-de Boor: the cubic basis functions that are not zero on span r.
    std::array<float, 4> n = {1.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> left{};
    std::array<float, 4> right{};
    std::array<float, 3> quadratic{};
    // Each pass raises the degree by one in place. Every old n[q] feeds two new functions, so
    // saved carries its second share on to the next q after n[q] has been overwritten.
    for (std::uint32_t j = 1; j <= 3; ++j) {
        left[j] = x - knots[r + 1 - j];
        right[j] = knots[r + j] - x;
        float saved = 0.0f;
        for (std::uint32_t q = 0; q < j; ++q) {
            const float temp = safe_divide(n[q], right[q + 1] + left[j - q]);
            n[q] = saved + right[q + 1] * temp;
            saved = left[j - q] * temp;
        }
        n[j] = saved;
        // The derivatives of the cubic functions are built from the quadratic ones, which the last
        // pass is about to overwrite.
        if (j == 2) quadratic = {n[0], n[1], n[2]};
    }
    // Each quadratic function is divided by the width of the three knot spans it covers.
    // Neighbouring cubics use the same quotient with opposite signs, so the four derivatives
    // cancel out in sum.
    const float d0 = safe_divide(quadratic[0], knots[r + 1] - knots[r - 2]);
    const float d1 = safe_divide(quadratic[1], knots[r + 2] - knots[r - 1]);
    const float d2 = safe_divide(quadratic[2], knots[r + 3] - knots[r]);
    BasisSample sample;
    sample.first = r - 3;
    sample.weights = n;
    sample.derivatives = {3.0f * (0.0f - d0), 3.0f * (d0 - d1), 3.0f * (d1 - d2), 3.0f * (d2 - 0.0f)};
    sample.parameter = x;
    return sample;
}

struct Vec {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

Vec cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

std::uint32_t rounded_channel(float sum) {
    const float rounded = std::round(sum);  // halves away from zero
    // Written as a negated test so that NaN also gives 0; converting NaN or a negative float to an
    // unsigned integer would be undefined.
    if (!(rounded > 0.0f)) return 0;
    return static_cast<std::uint32_t>(std::min(rounded, 255.0f));
}

Vertex surface_vertex(const PatchDescription& patch, std::span<const Vertex> control_points, const BasisSample& u,
                      const BasisSample& v) {
    Vec position, tangent_u, tangent_v, normal;
    float tex_u = 0.0f, tex_v = 0.0f;
    std::array<float, 4> color{};
    for (std::uint32_t k = 0; k < 4; ++k) {
        for (std::uint32_t l = 0; l < 4; ++l) {
            // Control points are stored in rows of count_u, so with count_u = 7, v.first = 3 and
            // u.first = 0 the block starts at point 21.
            const Vertex& p = control_points[patch.count_u * (v.first + k) + u.first + l];
            const float b = u.weights[l] * v.weights[k];
            const float du = u.derivatives[l] * v.weights[k];
            const float dv = u.weights[l] * v.derivatives[k];
            position = {position.x + b * p.x, position.y + b * p.y, position.z + b * p.z};
            tangent_u = {tangent_u.x + du * p.x, tangent_u.y + du * p.y, tangent_u.z + du * p.z};
            tangent_v = {tangent_v.x + dv * p.x, tangent_v.y + dv * p.y, tangent_v.z + dv * p.z};
            normal = {normal.x + b * p.nx, normal.y + b * p.ny, normal.z + b * p.nz};
            if (patch.has_texcoords) {
                tex_u += b * p.u;
                tex_v += b * p.v;
            }
            if (patch.has_color) {
                // Channels are blended separately as floats, since weighting the packed word would
                // let one channel carry into the next.
                for (std::uint32_t c = 0; c < 4; ++c) color[c] += b * static_cast<float>((p.color >> (8 * c)) & 0xFF);
            }
        }
    }

    Vertex out;
    out.x = position.x;
    out.y = position.y;
    out.z = position.z;
    // With lighting on, or without normals in the vertices, the normal is the unit cross product
    // of the two tangents, even if blended normals were supplied. Otherwise the blended normal is
    // passed on as summed, neither normalized nor turned by facing.
    if (patch.lighting || !patch.has_normal) {
        normal = cross(tangent_u, tangent_v);
        const float length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        // Tangents that are parallel or zero, as where control points coincide, have no cross
        // product to normalize, so +z stands in.
        normal = length > 0.0f ? Vec{normal.x / length, normal.y / length, normal.z / length} : Vec{0.0f, 0.0f, 1.0f};
        if (patch.facing) normal = {-normal.x, -normal.y, -normal.z};
    }
    out.nx = normal.x;
    out.ny = normal.y;
    out.nz = normal.z;
    // Without texture coordinates the surface parameter is used. It counts segments, so it runs
    // from 0 to 2 over two segments, not from 0 to 1.
    out.u = patch.has_texcoords ? tex_u : u.parameter;
    out.v = patch.has_texcoords ? tex_v : v.parameter;
    if (patch.has_color) {
        out.color = 0;
        for (std::uint32_t c = 0; c < 4; ++c) out.color |= rounded_channel(color[c]) << (8 * c);
    }
    return out;
}

// Appends to indices, so the caller must have emptied it. The vertex at column i of row j must be
// number j * n_u + i, and n_u * n_v may not exceed 65,536 or the narrowing would wrap.
void build_indices(const PatchDescription& patch, std::uint32_t n_u, std::uint32_t n_v,
                   std::vector<std::uint16_t>& indices, std::uint8_t& primitive) {
    const auto index = [](std::uint32_t value) { return static_cast<std::uint16_t>(value); };
    switch (patch.patch_primitive) {
        case kPatchPoints:
            primitive = DrawCall::kPoints;
            for (std::uint32_t i = 0; i < n_u * n_v; ++i) indices.push_back(index(i));
            return;
        case kPatchLines:
            primitive = DrawCall::kLines;
            for (std::uint32_t j = 0; j < n_v; ++j) {
                for (std::uint32_t i = 0; i < n_u; ++i) {
                    const std::uint32_t a = j * n_u + i;
                    // Each vertex draws only the edges to its right and next-row neighbours, so no
                    // edge is repeated: a 3 x 2 grid gives 4 + 3 = 7 lines.
                    if (i + 1 < n_u) indices.insert(indices.end(), {index(a), index(a + 1)});
                    if (j + 1 < n_v) indices.insert(indices.end(), {index(a), index(a + n_u)});
                }
            }
            return;
        default:
            primitive = DrawCall::kTriangles;
            for (std::uint32_t j = 0; j + 1 < n_v; ++j) {
                for (std::uint32_t i = 0; i + 1 < n_u; ++i) {
                    // For n_u = 3 the first cell has a = 0, b = 1, c = 3, d = 4. It splits along
                    // b-c into 0,3,1 and 4,1,3, or with facing set into 0,1,3 and 4,3,1, which
                    // reverses the winding of both.
                    const std::uint16_t a = index(j * n_u + i), b = index(a + 1), c = index(a + n_u), d = index(c + 1);
                    if (patch.facing) {
                        indices.insert(indices.end(), {a, b, c, d, c, b});
                    } else {
                        indices.insert(indices.end(), {a, c, b, d, b, c});
                    }
                }
            }
            return;
    }
}

}  // namespace

PatchDescription describe_patch(std::uint8_t opcode, std::uint32_t argument,
                                const std::array<std::uint32_t, 256>& registers, std::uint32_t vertex_type,
                                bool lighting_enabled) {
    PatchDescription patch;
    // Any opcode other than 0x06 is described as a Bezier patch.
    patch.spline = opcode == 0x06;
    // An argument of 0x010404 means 4 x 4 control points with type_u = 1 and type_v = 0. Counts
    // and divisions are stored unchecked; tessellate_patch validates them.
    patch.count_u = bits(argument, 0, 8);
    patch.count_v = bits(argument, 8, 8);
    patch.type_u = bits(argument, 16, 2);
    patch.type_v = bits(argument, 18, 2);
    patch.divisions_u = bits(registers[kPatchDivisionsRegister], 0, 8);
    patch.divisions_v = bits(registers[kPatchDivisionsRegister], 8, 8);
    patch.patch_primitive = bits(registers[kPatchPrimitiveRegister], 0, 2);
    patch.facing = bits(registers[kPatchFacingRegister], 0, 1) != 0;
    patch.has_texcoords = bits(vertex_type, 0, 2) != 0;
    patch.has_color = bits(vertex_type, 2, 3) != 0;
    patch.has_normal = bits(vertex_type, 5, 2) != 0;
    patch.lighting = lighting_enabled;
    return patch;
}

std::vector<BasisSample> bezier_basis(std::uint32_t segments, std::uint32_t divisions) {
    std::vector<BasisSample> samples(segments * divisions + 1);
    for (std::uint32_t k = 0; k < samples.size(); ++k) {
        // Both arguments must be at least 1. With 2 segments and 4 divisions, k = 4 opens segment
        // 1 at t = 0, while k = 8 stays in segment 1 at t = 1 instead of starting a third.
        const std::uint32_t h = std::min(segments - 1, k / divisions);
        const float t = static_cast<float>(k - divisions * h) / static_cast<float>(divisions);
        const float s = 1.0f - t;
        BasisSample& sample = samples[k];
        sample.first = 3 * h;
        sample.weights = {s * s * s, 3.0f * t * s * s, 3.0f * t * t * s, t * t * t};
        sample.derivatives = {-3.0f * s * s, 3.0f * s * s - 6.0f * t * s, 6.0f * t * s - 3.0f * t * t, 3.0f * t * t};
        sample.parameter = static_cast<float>(h) + t;
    }
    return samples;
}

std::vector<BasisSample> spline_basis(std::uint32_t control_points, std::uint32_t type, std::uint32_t divisions) {
    const std::uint32_t m = control_points;
    std::vector<float> knots(m + 4);
    // Uniform knots run from -3 to m, which puts the drawn range 0 to m - 3 between knots 3 and m.
    // Clamping an end repeats its boundary knot four times, so the curve meets the end control
    // point; for m = 5, type 3 gives 0,0,0,0,1,2,2,2,2.
    for (std::uint32_t i = 0; i < knots.size(); ++i) knots[i] = static_cast<float>(static_cast<std::int32_t>(i) - 3);
    if (type & 1) std::fill(knots.begin(), knots.begin() + 3, 0.0f);
    if (type & 2) std::fill(knots.begin() + m + 1, knots.end(), static_cast<float>(m - 3));
    std::vector<BasisSample> samples(divisions * (m - 3) + 1);
    for (std::uint32_t k = 0; k < samples.size(); ++k) samples[k] = spline_sample(knots, m, k, divisions);
    return samples;
}

bool tessellate_patch(const PatchDescription& patch, std::span<const Vertex> control_points,
                      std::vector<Vertex>& vertices, std::vector<std::uint16_t>& indices, std::uint8_t& primitive) {
    // control_points must not view the vertices vector, which is emptied here before the points
    // are read.
    vertices.clear();
    indices.clear();
    if (patch.count_u < 4 || patch.count_v < 4) return false;
    if (control_points.size() < std::size_t{patch.count_u} * patch.count_v) return false;

    const std::uint32_t segments_u = segments_of(patch.spline, patch.count_u);
    const std::uint32_t segments_v = segments_of(patch.spline, patch.count_v);
    std::uint32_t divisions_u = clamp_divisions(patch.divisions_u);
    std::uint32_t divisions_v = clamp_divisions(patch.divisions_v);
    if (!fit_vertex_limit(segments_u, segments_v, divisions_u, divisions_v)) return false;

    const std::vector<BasisSample> along_u =
        patch.spline ? spline_basis(patch.count_u, patch.type_u, divisions_u) : bezier_basis(segments_u, divisions_u);
    const std::vector<BasisSample> along_v =
        patch.spline ? spline_basis(patch.count_v, patch.type_v, divisions_v) : bezier_basis(segments_v, divisions_v);
    const auto n_u = static_cast<std::uint32_t>(along_u.size());
    const auto n_v = static_cast<std::uint32_t>(along_v.size());
    vertices.reserve(std::size_t{n_u} * n_v);
    // v is the outer loop because build_indices expects whole rows along u.
    for (const BasisSample& v : along_v) {
        for (const BasisSample& u : along_u) vertices.push_back(surface_vertex(patch, control_points, u, v));
    }
    build_indices(patch, n_u, n_v, indices, primitive);
    return true;
}

}  // namespace kelvra2::gpu
