#pragma once
// What the GE front end hands to the renderer: one DrawCall per primitive or
// patch (decoded vertices, rebased indices and a snapshot of the render
// state) and one BlockTransfer per GE block copy, each through a sink that
// start-up fills. The sinks receive the record by const reference and must
// copy what they keep beyond the call.

#include <cstdint>
#include <functional>
#include <vector>

#include "graphics/ge/render_state.hpp"

namespace kelvra2::gpu {

struct DrawCall {
    // One decoded vertex, after scaling, morphing and skinning.
    struct Vertex {
        float x = 0.0f, y = 0.0f, z = 0.0f;     // 0 when the type has no position
        float nx = 0.0f, ny = 0.0f, nz = 0.0f;  // 0 when the type has no normal
        float u = 0.0f, v = 0.0f;               // 0 when the type has no texture coordinates
        // RGBA8, red in bits 0-7; 0xFFFFFFFF when the type has no colour.
        std::uint32_t color = 0xFFFFFFFFu;

        bool operator==(const Vertex&) const = default;
    };

    // Primitive kinds.
    static constexpr std::uint8_t kPoints = 0;
    static constexpr std::uint8_t kLines = 1;
    static constexpr std::uint8_t kLineStrip = 2;
    static constexpr std::uint8_t kTriangles = 3;
    static constexpr std::uint8_t kTriangleStrip = 4;
    static constexpr std::uint8_t kTriangleFan = 5;
    static constexpr std::uint8_t kSprites = 6;  // pairs of opposite corners

    std::uint8_t primitive = 0;
    // The index range minimum..maximum, or the first count vertices when the
    // draw is not indexed.
    std::vector<Vertex> vertices;
    // One per drawn element, rebased so that 0 is vertices[0]; empty when the
    // draw is not indexed.
    std::vector<std::uint16_t> indices;
    bool through = false;  // vertex type bit 23: positions are screen coordinates
    TextureState texture;
    FramebufferState framebuffer;
    BlendDepthState blend_depth;
    AlphaTestState alpha_test;
    StencilState stencil;
    ViewportState viewport;
    RasterState raster;
    std::uint32_t vertex_type = 0;
    std::uint32_t vertex_address = 0;   // before the draw advanced it
    std::uint32_t command_address = 0;  // the PRIM, BEZIER or SPLINE word
    std::uint32_t material_ambient = 0xFFFFFFFFu;
    bool lighting_enabled = false;
    bool vertex_color = false;  // the vertex type has a colour format
    LightingState lighting;
    FogState fog;
    Matrix4 world = kIdentityMatrix;
    Matrix4 view = kIdentityMatrix;
    Matrix4 projection = kIdentityMatrix;
    Matrix4 texgen = kIdentityMatrix;
};

// One GE block copy inside guest memory; strides and positions in pixels.
struct BlockTransfer {
    std::uint32_t src_address = 0;
    std::uint32_t src_stride = 0;
    std::uint32_t src_x = 0;
    std::uint32_t src_y = 0;
    std::uint32_t dst_address = 0;
    std::uint32_t dst_stride = 0;
    std::uint32_t dst_x = 0;
    std::uint32_t dst_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_pixel = 0;  // 2 or 4

    bool operator==(const BlockTransfer&) const = default;
};

using DrawSink = std::function<void(const DrawCall&)>;
using TransferSink = std::function<void(const BlockTransfer&)>;

}  // namespace kelvra2::gpu
