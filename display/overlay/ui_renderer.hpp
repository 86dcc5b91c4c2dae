#pragma once
// Draws the user-interface library's draw lists through the GPU device, over
// what the bound target already holds: textured, coloured triangles blended
// by their alpha, each command clipped to its rectangle. The font atlas of
// the current user-interface context becomes a texture of the device when
// the renderer is made. The library's triangles are indexed; they are laid
// out flat here (the device draws unindexed), a few thousand vertices a
// frame at most.

#include <cstdint>
#include <vector>

#include "platform/gpu/device.hpp"

struct ImDrawData;

namespace kelvra2::display {

class UiRenderer {
public:
    // Throws quennivar::Error with the failing step.
    explicit UiRenderer(gpu::Device& device);
    ~UiRenderer();
    UiRenderer(const UiRenderer&) = delete;
    UiRenderer& operator=(const UiRenderer&) = delete;

    // Draws into the bound target of width x height pixels, which the draw
    // data's display area covers.
    void draw(const ImDrawData& data, std::uint32_t width, std::uint32_t height);

private:
    struct Vertex {
        float x, y, u, v, r, g, b, a;
    };

    void upload(const std::vector<Vertex>& vertices);

    gpu::Device& device_;
    gpu::Program program_;
    gpu::Buffer projection_;
    gpu::Buffer vertices_;
    gpu::AttributeLayout layout_;
    gpu::Sampler sampler_;
    gpu::Texture font_;
    std::vector<Vertex> staging_;
};

}  // namespace kelvra2::display
