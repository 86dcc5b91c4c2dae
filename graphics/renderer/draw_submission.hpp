#pragma once
// How one DrawCall's render state becomes device state: the pure mappings
// from GE registers to blend, depth, raster and sampler states and to the
// scissor rectangle, each refusing what the renderer does not model.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "graphics/ge/draw_call.hpp"
#include "graphics/renderer/transform.hpp"
#include "platform/gpu/device.hpp"

namespace kelvra2::gpu {

// The device factor of a GE blend factor; fixed colours (factor 10) are
// only modelled as 0 (zero) and 0xFFFFFF (one). Throws "Unsupported GE blend
// factor <n>" otherwise.
BlendFactor blend_factor(std::uint32_t factor, std::uint32_t fixed_color, bool is_source);

// Throws for partial channel write masks and unsupported blend factors and
// equations.
BlendState blend_state_for(const DrawCall& draw);
DepthState depth_state_for(const DrawCall& draw);
RasterizerState raster_state_for(const DrawCall& draw);
SamplerDesc sampler_for(const DrawCall& draw, std::uint32_t anisotropy);

// The GE scissor in target pixels at the render scale; widen_2d applies the
// widening of 2D draws with the display aspect factor.
Rect scissor_rect(const ViewportState& viewport, float render_scale, bool widen_2d, float display_aspect);

// Pixels first..end-1 along one axis of a render target.
struct PixelSpan {
    std::uint32_t first = 0;
    std::uint32_t end = 0;

    bool empty() const { return first >= end; }
    void add(const PixelSpan& other) {
        if (other.empty()) return;
        if (empty()) {
            *this = other;
            return;
        }
        first = std::min(first, other.first);
        end = std::max(end, other.end);
    }
};

// The native columns and rows a draw may change.
struct TouchedArea {
    PixelSpan columns;
    PixelSpan rows;
};

// What a draw of these converted vertices may change under the scissor (in
// pixels at render_scale) on a target of native_width x native_height: at
// least every pixel the rasteriser covers, everything when that is not
// known.
TouchedArea area_touched(const std::vector<ShaderVertex>& vertices, const Rect& scissor, float render_scale,
                         std::uint32_t native_width, std::uint32_t native_height);

// A clear-mode sprite stores one colour and at most one depth in every
// pixel of its rectangle; the device's clear of that rectangle stores the
// same bits for a fraction of the cost.
struct ClearRectangle {
    Rect area;  // target pixels, right and bottom excluded
    std::uint32_t rgba = 0;
    std::uint8_t write_mask = 0;  // bit 0 red .. bit 3 alpha
    std::optional<float> depth;   // when the sprite writes depth
};

// The clear that stores exactly what the draw would, given its converted
// vertices, scissor and target size; nothing when the draw is not one such
// sprite, covers nothing, or the clear could store other bits.
std::optional<ClearRectangle> clear_rectangle(const DrawCall& draw, const std::vector<ShaderVertex>& vertices,
                                              const Rect& scissor, std::uint32_t width, std::uint32_t height);

// Packed keys of the state caches.
std::uint32_t blend_key(const BlendState& state);
std::uint32_t depth_key(const DepthState& state);
std::uint32_t raster_key(const RasterizerState& state);
std::uint32_t sampler_key(const SamplerDesc& desc);

}  // namespace kelvra2::gpu
