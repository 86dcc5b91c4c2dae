#pragma once
// The GE's curved surfaces: BEZIER and SPLINE commands name a grid of
// control points that the command processor evaluates on the host as a cubic
// Bezier or cubic B-spline surface, sampled on a regular grid and emitted as
// points, lines or triangles of one DrawCall, so the renderer never sees a
// patch. At most 65,536 vertices per patch, so every index fits in 16 bits.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "graphics/ge/draw_call.hpp"

namespace kelvra2::gpu {

inline constexpr std::uint32_t kMaxPatchDivisions = 64;
inline constexpr std::uint32_t kMaxPatchVertices = 65536;

// Patch primitives (register 0x37 bits 0-1; 3 draws triangles).
inline constexpr std::uint32_t kPatchTriangles = 0;
inline constexpr std::uint32_t kPatchLines = 1;
inline constexpr std::uint32_t kPatchPoints = 2;

struct PatchDescription {
    bool spline = false;
    std::uint32_t count_u = 0;  // control points along u
    std::uint32_t count_v = 0;
    std::uint32_t type_u = 0;  // spline ends: bit 0 clamps the start, bit 1 the end
    std::uint32_t type_v = 0;
    std::uint32_t divisions_u = 0;
    std::uint32_t divisions_v = 0;
    std::uint32_t patch_primitive = kPatchTriangles;
    bool facing = false;
    bool has_texcoords = false;
    bool has_color = false;
    bool has_normal = false;
    bool lighting = false;
};

// The description of a BEZIER (0x05) or SPLINE (0x06) command from its
// argument, the command registers, the vertex type and the lighting switch.
PatchDescription describe_patch(std::uint8_t opcode, std::uint32_t argument,
                                const std::array<std::uint32_t, 256>& registers, std::uint32_t vertex_type,
                                bool lighting_enabled);

// One grid line along an axis: the first of the four control points that
// shape it, their weights and derivative weights, and its parameter.
struct BasisSample {
    std::uint32_t first = 0;
    std::array<float, 4> weights{};
    std::array<float, 4> derivatives{};
    float parameter = 0.0f;
};

// segments x divisions + 1 samples over cubic Bezier segments that share
// their end points.
std::vector<BasisSample> bezier_basis(std::uint32_t segments, std::uint32_t divisions);
// divisions x (control_points - 3) + 1 samples of a cubic B-spline with
// control_points points (at least 4) and the given end type.
std::vector<BasisSample> spline_basis(std::uint32_t control_points, std::uint32_t type, std::uint32_t divisions);

// The surface's vertices, indices and primitive (points, lines or
// triangles). False, with vertices and indices empty, when an axis has fewer
// than four control points, fewer than count_u x count_v control points are
// given, or the divisions cannot be brought within 65,536 vertices.
bool tessellate_patch(const PatchDescription& patch, std::span<const DrawCall::Vertex> control_points,
                      std::vector<DrawCall::Vertex>& vertices, std::vector<std::uint16_t>& indices,
                      std::uint8_t& primitive);

}  // namespace kelvra2::gpu
