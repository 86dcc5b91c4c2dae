#pragma once
// How one DrawCall's render state becomes device state: the pure mappings
// from GE registers to blend, depth, raster and sampler states and to the
// scissor rectangle, each refusing what the renderer does not model.

#include <cstdint>

#include "graphics/ge/draw_call.hpp"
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

// Packed keys of the state caches.
std::uint32_t blend_key(const BlendState& state);
std::uint32_t depth_key(const DepthState& state);
std::uint32_t raster_key(const RasterizerState& state);
std::uint32_t sampler_key(const SamplerDesc& desc);

}  // namespace kelvra2::gpu
