/*
 * Holds the GLSL text of the GE and copy programs and assembles the GE fragment stage in the
 * variant asked for. The vertex stage negates y and hands texture coordinate, colour and
 * specular/fog on unchanged. The fragment stage then combines texture and colour, adds specular,
 * mixes in fog and tests alpha, in that order, so the test sees the alpha left by the texture
 * function. Its uniform block has to keep the member order of the C++ Params struct, because the
 * bytes are matched by position.
 */
#include "graphics/renderer/ge_shaders.hpp"

#include <string>

namespace kelvra2::gpu {

// Attributes follow ShaderVertex: position, texture u v q, colour, and the
// specular colour with the fog factor.
const std::string_view kGeVertexShader = R"(#version 450 core
layout(location = 0) in vec4 p;
layout(location = 1) in vec3 uv;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 extra;
out vec3 v_uv;
out vec4 v_color;
out vec4 v_extra;
void main() {
    v_uv = uv;
    v_color = color;
    v_extra = extra;
    gl_Position = vec4(p.x, -p.y, p.z, p.w);
}
)";

// The body between the version line and the variant's defines.
const std::string_view kGeFragmentShader = R"(
layout(std140, binding = 0) uniform Params {
    uint textured;
    uint function;
    uint texture_alpha;
    uint alpha_enabled;
    uint alpha_function;
    uint alpha_reference;
    uint alpha_mask;
    uint double_color;
    vec4 environment;
    vec4 fog;
};
layout(binding = 0) uniform sampler2D image;
in vec3 v_uv;
in vec4 v_color;
in vec4 v_extra;
out vec4 result;

bool alpha_passes(float alpha) {
    // floor(x + 0.5), not round(): halves must go up.
    uint a = uint(floor(clamp(alpha, 0.0, 1.0) * 255.0 + 0.5)) & alpha_mask;
    uint r = alpha_reference & alpha_mask;
    switch (alpha_function) {
        case 1u: return true;
        case 2u: return a == r;
        case 3u: return a != r;
        case 4u: return a < r;
        case 5u: return a <= r;
        case 6u: return a > r;
        case 7u: return a >= r;
        default: return false;
    }
}

void main() {
    vec4 c = v_color;
    vec3 rgb = c.rgb;
    float alpha = c.a;
#ifdef TEXTURED
    if (textured != 0u) {
        vec2 size = vec2(textureSize(image, 0));
        vec2 coord = v_uv.z > 0.0 ? v_uv.xy / v_uv.z : vec2(1.0 - 0.5 / size.x, 1.0 - 0.5 / size.y);
        vec4 t = texture(image, coord);
        float modulated = texture_alpha != 0u ? c.a * t.a : c.a;
        switch (function) {
            case 0u: rgb = c.rgb * t.rgb; alpha = modulated; break;
            case 1u: rgb = texture_alpha != 0u ? mix(c.rgb, t.rgb, t.a) : t.rgb; alpha = c.a; break;
            case 2u: rgb = mix(c.rgb, environment.rgb, t.rgb); alpha = modulated; break;
            case 3u: rgb = t.rgb; alpha = texture_alpha != 0u ? t.a : c.a; break;
            default: rgb = c.rgb + t.rgb; alpha = modulated; break;
        }
        if (double_color != 0u) rgb *= 2.0;
    }
#endif
    rgb = clamp(rgb + v_extra.rgb, 0.0, 1.0);
    rgb = mix(fog.rgb, rgb, clamp(v_extra.w, 0.0, 1.0));
#ifdef ALPHA_TEST
    if (alpha_enabled != 0u && !alpha_passes(alpha)) discard;
#endif
    result = clamp(vec4(rgb, alpha), 0.0, 1.0);
}
)";

// Complete source with its own version line, unlike the GE fragment body. The input v_uv has no
// location, so it links by name to the vertex stage's output.
const std::string_view kCopyFragmentShader = R"(#version 450 core
layout(binding = 0) uniform sampler2D image;
in vec2 v_uv;
out vec4 result;
void main() { result = texture(image, v_uv); }
)";

// Puts the version line first, as GLSL requires, and the defines ahead of the body whose #ifdef
// blocks read them. With (true, false) the result has TEXTURED but no ALPHA_TEST, so alpha_enabled
// has no effect in it: a draw that needs the test must use a variant built with it.
std::string ge_fragment_shader(bool textured, bool alpha_test) {
    std::string source = "#version 450 core\n";
    if (textured) source += "#define TEXTURED\n";
    if (alpha_test) source += "#define ALPHA_TEST\n";
    source += kGeFragmentShader;
    return source;
}

}  // namespace kelvra2::gpu
