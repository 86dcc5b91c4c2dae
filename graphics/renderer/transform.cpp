/*
 * Turns one decoded vertex into a clip-space ShaderVertex. prepare_lights runs first and does the
 * work shared by all vertices of a draw, such as unpacking colours and normalising directions; its
 * setup reaches transform_vertex through the TransformContext. transform_vertex then fills in
 * defaults, takes either the through path or the matrix path with optional lighting, and widens
 * the finished position last. The setup keeps a pointer to the draw's world matrix, so the draw
 * must outlive it.
 */
#include "graphics/renderer/transform.hpp"

#include <algorithm>
#include <cmath>

namespace kelvra2::gpu {
namespace {

constexpr float kGridWidth = 512.0f;
constexpr float kGridHeight = 272.0f;
constexpr float kDepthRange = 65535.0f;
constexpr Vec4 kViewAxis = {0.0f, 0.0f, 1.0f, 0.0f};

// Row vector times a row-major 4x4 matrix.
Vec4 multiply(const Vec4& v, const Matrix4& m) {
    Vec4 result{};
    for (int column = 0; column < 4; ++column) {
        result[column] = v[0] * m[column] + v[1] * m[4 + column] + v[2] * m[8 + column] + v[3] * m[12 + column];
    }
    return result;
}

float length3(const Vec4& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
float dot3(const Vec4& a, const Vec4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// v / |v| over x, y, z, or the fallback when v has no length.
Vec4 normalized_or(const Vec4& v, const Vec4& fallback) {
    const float length = length3(v);
    // The negated test also sends a NaN length to the fallback, which length <= 0 would not.
    if (!(length > 0.0f)) return fallback;
    return {v[0] / length, v[1] / length, v[2] / length, 0.0f};
}

Vec4 from_vec3(const Vec3& v) { return {v[0], v[1], v[2], 0.0f}; }

float saturate(float value) { return std::clamp(value, 0.0f, 1.0f); }

PreparedLight prepare_light(const Light& light) {
    PreparedLight prepared;
    prepared.type = light.type;
    prepared.kind = light.kind;
    prepared.vector = from_vec3(light.position);
    if (light.type == 0) {
        prepared.vector = normalized_or(prepared.vector, kViewAxis);
        // The half vector of a directional light is the same at each vertex, so it is worked out
        // once: the direction plus (0, 0, 1), normalised. A light along (0, 0, -1) makes the sum
        // zero and gets the fallback axis.
        const Vec4 sum = {prepared.vector[0], prepared.vector[1], prepared.vector[2] + 1.0f, 0.0f};
        prepared.half_vector = normalized_or(sum, kViewAxis);
    }
    if (light.type == 2) prepared.spot_direction = normalized_or(from_vec3(light.direction), kViewAxis);
    prepared.attenuation = light.attenuation;
    prepared.spot_cutoff = light.spot_cutoff;
    prepared.spot_exponent = light.spot_exponent;
    prepared.ambient = color_to_floats(light.ambient);
    prepared.diffuse = color_to_floats(light.diffuse);
    prepared.specular = color_to_floats(light.specular);
    return prepared;
}

// Scales x about grid column 240: x = -w / 16 maps to itself, and (1 - 1/16) * 256 = 240. In 2D
// neither axis is enlarged: a factor of 0.8 narrows x to 0.8, while 1.25 leaves x alone and
// shrinks y to 0.8. In 3D x takes the whole factor and y stays.
void widen(ShaderVertex& out, const TransformContext& context) {
    const float factor = context.display_aspect;
    const float k = context.two_d ? std::min(factor, 1.0f) : factor;
    const float pivot = out.p[3] / 16.0f;
    out.p[0] = (out.p[0] + pivot) * k - pivot;
    if (context.two_d) out.p[1] = out.p[1] * std::min(1.0f / factor, 1.0f);
}

void through_mode(ShaderVertex& out, const DrawCall& draw, const DrawCall::Vertex& vertex) {
    // x = 480 gives 480 * 2 / 512 - 1 = 0.875, and y runs downwards, from 1 at row 0 to -1 at row
    // 272.
    out.p = {vertex.x * 2.0f / kGridWidth - 1.0f, 1.0f - vertex.y * 2.0f / kGridHeight,
             saturate(vertex.z / kDepthRange), 1.0f};
    const float width = std::max<float>(draw.texture.width, 1.0f);
    const float height = std::max<float>(draw.texture.height, 1.0f);
    out.uv = {vertex.u / width, vertex.v / height, 1.0f};
}

std::array<float, 3> generated_coordinates(const DrawCall& draw, const DrawCall::Vertex& vertex) {
    Vec4 source{};
    switch (draw.texture.projection_mode) {
        case 0: source = {vertex.x, vertex.y, vertex.z, 1.0f}; break;
        case 1: source = {vertex.u, vertex.v, 0.0f, 1.0f}; break;
        case 2: {
            const Vec4 normal = {vertex.nx, vertex.ny, vertex.nz, 0.0f};
            // The normal is its own fallback, so a zero normal stays zero and the result is just
            // the matrix's last row.
            source = normalized_or(normal, normal);
            break;
        }
        default: source = {vertex.nx, vertex.ny, vertex.nz, 0.0f}; break;
    }
    source[3] = 1.0f;
    const Vec4 result = multiply(source, draw.texgen);
    return {result[0], result[1], result[2]};
}

void transformed_mode(ShaderVertex& out, const TransformContext& context, const DrawCall::Vertex& vertex) {
    const DrawCall& draw = *context.draw;
    const Vec4 world = multiply({vertex.x, vertex.y, vertex.z, 1.0f}, draw.world);
    const Vec4 eye = multiply(world, draw.view);
    const Vec4 clip = multiply(eye, draw.projection);

    if (context.lights != nullptr && context.lights->lighting_active) {
        const LitColor lit = light_vertex(*context.lights, vertex, world);
        out.color = lit.color;
        out.extra = {lit.specular[0], lit.specular[1], lit.specular[2], 1.0f};
    }

    const ViewportState& viewport = draw.viewport;
    // Moves the position from the draw's viewport to the grid before any division: the constant
    // part is multiplied by w, so dividing by w later restores it. With center - offset = 240 and
    // scale = 240, x / w = 1 gives -0.0625 + 0.9375 = 0.875, which is grid column 480.
    out.p[0] = ((viewport.center_x - viewport.offset_x) * 2.0f / kGridWidth - 1.0f) * clip[3] +
               clip[0] * viewport.scale_x * 2.0f / kGridWidth;
    out.p[1] = (1.0f - (viewport.center_y - viewport.offset_y) * 2.0f / kGridHeight) * clip[3] -
               clip[1] * viewport.scale_y * 2.0f / kGridHeight;
    out.p[2] = (clip[3] * viewport.center_z + clip[2] * viewport.scale_z) / kDepthRange;
    out.p[3] = clip[3];

    if (draw.texture.map_mode == 1) {
        out.uv = generated_coordinates(draw, vertex);
    } else {
        out.uv = {draw.texture.scale_u * vertex.u + draw.texture.offset_u,
                  draw.texture.scale_v * vertex.v + draw.texture.offset_v, 1.0f};
    }
    // Must follow the lighting block, which sets all four parts of extra and would reset the fog
    // to 1. An eye z of -20 with end 30 and slope 0.05 gives 0.5; nothing clamps it here.
    if (draw.fog.enabled) out.extra[3] = (eye[2] + draw.fog.end) * draw.fog.slope;
}

}  // namespace

Vec4 color_to_floats(std::uint32_t color) {
    return {static_cast<float>(color & 0xFF) / 255.0f, static_cast<float>((color >> 8) & 0xFF) / 255.0f,
            static_cast<float>((color >> 16) & 0xFF) / 255.0f, static_cast<float>(color >> 24) / 255.0f};
}

LightSetup prepare_lights(const DrawCall& draw) {
    const LightingState& lighting = draw.lighting;
    LightSetup setup;
    setup.world = &draw.world;
    setup.material_ambient = color_to_floats(draw.material_ambient);
    setup.material_diffuse = color_to_floats(lighting.material_diffuse);
    setup.material_specular = color_to_floats(lighting.material_specular);
    setup.light_ambient = color_to_floats(lighting.ambient_color);
    setup.emissive = color_to_floats(lighting.material_emissive);
    // A material_update of 3 takes ambient and diffuse from the vertex and specular from the
    // material; without vertex colours the bits have no effect.
    setup.ambient_from_vertex = draw.vertex_color && (lighting.material_update & 1) != 0;
    setup.diffuse_from_vertex = draw.vertex_color && (lighting.material_update & 2) != 0;
    setup.specular_from_vertex = draw.vertex_color && (lighting.material_update & 4) != 0;
    setup.reverse_normals = lighting.reverse_normals;
    setup.specular_power = lighting.specular_power;
    setup.light_ambient_alpha = static_cast<float>(lighting.ambient_alpha & 0xFF);
    setup.light_mode = lighting.light_mode;
    for (const Light& light : lighting.lights) {
        // Enabled lights are packed to the front: if only lights 0 and 2 are on, they fill slots 0
        // and 1.
        if (light.enabled) setup.lights[setup.light_count++] = prepare_light(light);
    }
    return setup;
}

LitColor light_vertex(const LightSetup& setup, const DrawCall::Vertex& vertex, const Vec4& world_position) {
    const Vec4 base = color_to_floats(vertex.color);
    const Vec4& ambient_source = setup.ambient_from_vertex ? base : setup.material_ambient;
    const Vec4& diffuse_source = setup.diffuse_from_vertex ? base : setup.material_diffuse;
    const Vec4& specular_source = setup.specular_from_vertex ? base : setup.material_specular;

    // w = 0 keeps the matrix's translation out of the normal. The fallback comes before the
    // reversal, so a zero normal can end as (0, 0, -1).
    Vec4 normal = normalized_or(multiply({vertex.nx, vertex.ny, vertex.nz, 0.0f}, *setup.world), kViewAxis);
    normal[3] = 0.0f;
    if (setup.reverse_normals) normal = {-normal[0], -normal[1], -normal[2], 0.0f};

    std::array<float, 3> diffuse_sum{};
    std::array<float, 3> specular_sum{};
    for (int c = 0; c < 3; ++c) diffuse_sum[c] = ambient_source[c] * setup.light_ambient[c] + setup.emissive[c];

    for (std::uint32_t i = 0; i < setup.light_count; ++i) {
        const PreparedLight& light = setup.lights[i];
        float attenuation = 1.0f;
        Vec4 to_light = light.vector;
        if (light.type == 1 || light.type == 2) {
            to_light = {light.vector[0] - world_position[0], light.vector[1] - world_position[1],
                        light.vector[2] - world_position[2], 0.0f};
            const float distance = length3(to_light);
            const float falloff =
                light.attenuation[0] + light.attenuation[1] * distance + light.attenuation[2] * distance * distance;
            // Coefficients 0, 0.5, 0 at distance 4 give a falloff of 2 and an attenuation of 0.5.
            // The floor of 1e-20 turns a zero or negative falloff into full strength.
            attenuation = saturate(1.0f / std::max(falloff, 1e-20f));
            to_light = distance > 0.0f
                           ? Vec4{to_light[0] / distance, to_light[1] / distance, to_light[2] / distance, 0.0f}
                           : kViewAxis;
        }
        if (light.type == 2) {
            // to_light points at the light and spot_direction away from it, hence the minus sign.
            // A spot of 0.9 with exponent 2 leaves 0.81 of the light; below the cutoff nothing is
            // left, its ambient share included. The max keeps a negative base, which could give
            // NaN, out of pow.
            const float spot = -dot3(to_light, light.spot_direction);
            attenuation =
                spot >= light.spot_cutoff ? attenuation * std::pow(std::max(spot, 0.0f), light.spot_exponent) : 0.0f;
        }
        const float n_dot_l = dot3(normal, to_light);
        float diffuse = std::max(n_dot_l, 0.0f);
        float specular = 0.0f;
        if (light.kind == 2) {
            diffuse = std::pow(diffuse, setup.specular_power);
        } else if (light.kind == 1 && n_dot_l >= 0.0f) {
            // Reached only when the surface does not face away from the light; otherwise the half
            // vector could still put a highlight on its dark side.
            const Vec4 half = light.type == 0
                                  ? light.half_vector
                                  : normalized_or({to_light[0], to_light[1], to_light[2] + 1.0f, 0.0f}, kViewAxis);
            specular = std::pow(std::max(dot3(normal, half), 0.0f), setup.specular_power);
        }
        for (int c = 0; c < 3; ++c) {
            diffuse_sum[c] +=
                (diffuse_source[c] * light.diffuse[c] * diffuse + ambient_source[c] * light.ambient[c]) * attenuation;
            specular_sum[c] += specular_source[c] * light.specular[c] * specular * attenuation;
        }
    }

    LitColor lit;
    for (int c = 0; c < 3; ++c) {
        // Clamping waits until all lights are summed. Mode 1 keeps sums of 0.8 and 0.5 apart;
        // otherwise they add to 1.3, clamp to 1 and leave specular at 0.
        if (setup.light_mode == 1) {
            lit.color[c] = saturate(diffuse_sum[c]);
            lit.specular[c] = saturate(specular_sum[c]);
        } else {
            lit.color[c] = saturate(diffuse_sum[c] + specular_sum[c]);
        }
    }
    lit.color[3] = setup.light_ambient_alpha * ambient_source[3] / 255.0f;
    return lit;
}

ShaderVertex transform_vertex(const TransformContext& context, const DrawCall::Vertex& vertex) {
    const DrawCall& draw = *context.draw;
    ShaderVertex out;
    out.uv[2] = 1.0f;
    out.extra[3] = 1.0f;
    // Clear mode takes the vertex colour even when vertex_color is false. On the matrix path,
    // active lighting replaces this colour.
    out.color = color_to_floats(draw.vertex_color || draw.raster.clear_mode ? vertex.color : draw.material_ambient);
    if (draw.through) {
        through_mode(out, draw, vertex);
    } else {
        transformed_mode(out, context, vertex);
    }
    // Comes last because it needs the final x, y and w of either path.
    if (context.widen) widen(out, context);
    return out;
}

}  // namespace kelvra2::gpu
