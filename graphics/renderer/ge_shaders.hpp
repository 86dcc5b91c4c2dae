#pragma once
// The renderer's two programs in GLSL: the GE program, whose behaviour is
// chosen by the 64-byte Params block, and the fragment stage of the copy
// program, which scales one texture into a target with the full-screen
// triangle (platform/gpu/full_screen_triangle.hpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra2::gpu {

// The fragment stage's constants (std140, binding 0), rewritten whole before
// every draw.
struct Params {
    std::uint32_t textured = 0;
    std::uint32_t function = 0;
    std::uint32_t texture_alpha = 0;
    std::uint32_t alpha_enabled = 0;
    std::uint32_t alpha_function = 0;
    std::uint32_t alpha_reference = 0;
    std::uint32_t alpha_mask = 0;
    std::uint32_t double_color = 0;
    float environment[4] = {0, 0, 0, 0};
    float fog[4] = {0, 0, 0, 0};
};
static_assert(sizeof(Params) == 64);

inline constexpr std::uint32_t kParamsBinding = 0;
inline constexpr std::uint32_t kTextureSlot = 0;

extern const std::string_view kGeVertexShader;
// The GE fragment stage. Its variants leave out the texture and alpha-test
// paths that the constants would skip anyway: the software rasteriser runs
// both sides of a branch on a constant, so a draw without texture or alpha
// test costs less in a variant without them.
std::string ge_fragment_shader(bool textured, bool alpha_test);
extern const std::string_view kCopyFragmentShader;

}  // namespace kelvra2::gpu
