#pragma once
// The GE's vertex work on the CPU: one decoded vertex of a DrawCall becomes
// one ShaderVertex in clip space with its texture coordinate, lit colour,
// separate specular colour and fog factor. These are pure functions of their
// inputs, so the vertex workers may call them at the same time.

#include <array>
#include <cstdint>

#include "graphics/ge/draw_call.hpp"

namespace kelvra2::gpu {

using Vec4 = std::array<float, 4>;

// The vertex the renderer uploads: 60 bytes, four float attributes.
struct ShaderVertex {
    Vec4 p{};                   // clip-space x, y, z, w
    std::array<float, 3> uv{};  // u, v and projective q
    Vec4 color{};               // red, green, blue, alpha in 0..1
    Vec4 extra{};               // specular red, green, blue; fog factor (1 = none)

    bool operator==(const ShaderVertex&) const = default;
};
static_assert(sizeof(ShaderVertex) == 60);

struct PreparedLight {
    std::uint32_t type = 0;  // 0 directional, 1 point, 2 spot
    std::uint32_t kind = 0;  // 0 ambient and diffuse, 1 with specular, 2 powered diffuse
    Vec4 vector{};           // position (point, spot) or normalised direction
    Vec4 half_vector{};      // directional only
    Vec4 spot_direction{};   // spot only, normalised
    std::array<float, 3> attenuation{};
    float spot_cutoff = 0.0f;
    float spot_exponent = 0.0f;
    Vec4 ambient{};
    Vec4 diffuse{};
    Vec4 specular{};
};

struct LightSetup {
    std::array<PreparedLight, 4> lights{};
    std::uint32_t light_count = 0;
    const Matrix4* world = nullptr;
    Vec4 material_ambient{};
    Vec4 material_diffuse{};
    Vec4 material_specular{};
    Vec4 light_ambient{};
    Vec4 emissive{};
    bool ambient_from_vertex = false;
    bool diffuse_from_vertex = false;
    bool specular_from_vertex = false;
    bool reverse_normals = false;
    float specular_power = 1.0f;
    float light_ambient_alpha = 255.0f;  // 0 to 255, not divided
    std::uint32_t light_mode = 0;        // 1: separate specular colour
    bool lighting_active = false;
};

// What one draw's vertices are converted with.
struct TransformContext {
    const DrawCall* draw = nullptr;
    const LightSetup* lights = nullptr;
    bool widen = false;           // full-screen viewport, not sampling an earlier frame
    bool two_d = false;           // through mode or an orthographic projection
    float display_aspect = 1.0f;  // the renderer's display aspect factor
};

// A 32-bit colour (red in the low byte) as four floats in 0..1.
Vec4 color_to_floats(std::uint32_t color);

// The draw's lights, material and flags; lighting_active is left false for
// the caller to set.
LightSetup prepare_lights(const DrawCall& draw);

struct LitColor {
    Vec4 color{};
    std::array<float, 3> specular{};
};

// The colour of one vertex under the prepared lights, at world position P.
LitColor light_vertex(const LightSetup& setup, const DrawCall::Vertex& vertex, const Vec4& world_position);

ShaderVertex transform_vertex(const TransformContext& context, const DrawCall::Vertex& vertex);

}  // namespace kelvra2::gpu
