#pragma once
// The vertex shader of the passes that cover the whole target: one triangle
// made from the vertex index alone, with texture coordinates from (0, 0) at
// the top left, so that a pass binds no vertex buffer.

#include <string_view>

namespace kelvra2::gpu {

inline constexpr std::string_view kFullScreenTriangleShader = R"(#version 450 core
out vec2 v_uv;
void main() {
    vec2 uv = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    v_uv = uv;
    vec4 p = vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
}
)";

}  // namespace kelvra2::gpu
