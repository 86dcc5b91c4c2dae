/*
 * Turns one guest DrawCall into device commands. NativeRenderer::draw converts the vertices and
 * maps the blend, depth, raster and sampler state before it binds anything, because some of those
 * mappings throw on settings they cannot express. A clear-mode sprite that amounts to a plain
 * rectangle becomes a device clear; other draws go through a vertex ring and state objects cached
 * under packed integer keys. Both routes update what the render target records about its valid
 * columns, reach, dirty rows and uniform depth, which later draws and clears consult.
 */
#include "graphics/renderer/draw_submission.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>

#include "graphics/renderer/ge_shaders.hpp"
#include "graphics/renderer/renderer_state.hpp"
#include "graphics/renderer/texture_decoding.hpp"

namespace kelvra2::gpu {
namespace {

// The ring starts at 4 MiB so that many draws can share it; a single larger draw makes it grow.
constexpr std::uint32_t kVertexRingMinimum = 4 * 1024 * 1024;
constexpr std::uint32_t kClearColorFlag = 1;
constexpr std::uint32_t kClearAlphaFlag = 2;
constexpr std::uint32_t kClearDepthFlag = 4;
constexpr std::uint32_t kRenderTraceDraws = 12;
// Limits how many distinct projection setups are traced, not how many draws.
constexpr std::size_t kProjectionTraceKeys = 80;
// How far, in target pixels, a vertex may move when the rasteriser snaps it
// to its sub-pixel grid, with room for rounding.
constexpr double kSnapTolerance = 1.0 / 64;

// Indexed by the guest's three-bit depth function, so the order is the mapping itself: 4 gives
// less.
constexpr CompareFunction kDepthFunctions[8] = {
    CompareFunction::never, CompareFunction::always,     CompareFunction::equal,   CompareFunction::not_equal,
    CompareFunction::less,  CompareFunction::less_equal, CompareFunction::greater, CompareFunction::greater_equal,
};

// Indexed by the guest's blend equation. blend_state_for rejects values above 4 before it looks
// here.
constexpr BlendOperation kBlendEquations[5] = {BlendOperation::add, BlendOperation::subtract,
                                               BlendOperation::reverse_subtract, BlendOperation::minimum,
                                               BlendOperation::maximum};

// A channel's write-mask byte: 0xFF protects the channel, 0 writes it.
bool channel_written(std::uint32_t mask_byte) {
    // The device masks whole channels only, so a byte such as 0xF0, which protects some bits of a
    // channel, cannot be expressed and throws.
    if (mask_byte == 0xFF) return false;
    if (mask_byte == 0) return true;
    throw quennivar::Error("Partial-bit PSP framebuffer write masks are not implemented");
}

// As integers the values order strictly even when one is a NaN, which the set of traced keys
// needs.
std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Adds no prefix; the callers print the 0x themselves.
std::string hex_lower(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// A NaN compares false and so is near nothing.
bool near(float value, float target) { return std::fabs(value - target) < 0.1f; }

}  // namespace

// Factors 0 and 1 name the colour of the other operand: the destination's for the source factor,
// the source's for the destination factor. fixed_color matters only for factor 10.
BlendFactor blend_factor(std::uint32_t factor, std::uint32_t fixed_color, bool is_source) {
    switch (factor) {
        case 0: return is_source ? BlendFactor::destination_color : BlendFactor::source_color;
        case 1: return is_source ? BlendFactor::inverse_destination_color : BlendFactor::inverse_source_color;
        case 2: return BlendFactor::source_alpha;
        case 3: return BlendFactor::inverse_source_alpha;
        case 4: return BlendFactor::destination_alpha;
        case 5: return BlendFactor::inverse_destination_alpha;
        case 10:
            // A fixed colour is handled only where it equals a constant factor: black is zero and
            // 0xFFFFFF is one. Another colour, such as 0x808080, leaves the switch and throws.
            if (fixed_color == 0) return BlendFactor::zero;
            if ((fixed_color & 0xFFFFFF) == 0xFFFFFF) return BlendFactor::one;
            break;
        default: break;
    }
    throw quennivar::Error("Unsupported GE blend factor " + std::to_string(factor));
}

// In clear mode the clear flags alone choose the channels: the guest's write masks are not
// consulted and blending is not switched on.
BlendState blend_state_for(const DrawCall& draw) {
    BlendState state;
    const bool clear = draw.raster.clear_mode;
    if (clear) {
        const bool color = (draw.raster.clear_flags & kClearColorFlag) != 0;
        const bool alpha = (draw.raster.clear_flags & kClearAlphaFlag) != 0;
        // Bits 0 to 2 of the mask are red, green and blue, bit 3 is alpha. Clear flags of 5
        // (colour and depth) give a mask of 7, so alpha is kept.
        state.write_mask = static_cast<std::uint8_t>((color ? 7 : 0) | (alpha ? 8 : 0));
    } else {
        std::uint8_t mask = 0;
        // color_mask holds one byte per channel, red lowest. 0x00FF00 protects green, leaving bits
        // 0 and 2, that is 5; a zero alpha mask then adds 8 for 13.
        for (int channel = 0; channel < 3; ++channel) {
            if (channel_written((draw.stencil.color_mask >> (8 * channel)) & 0xFF)) mask |= 1 << channel;
        }
        if (channel_written(draw.stencil.alpha_mask & 0xFF)) mask |= 8;
        state.write_mask = mask;
    }
    if (draw.blend_depth.blend_enabled && !clear) {
        state.enable = true;
        state.source = blend_factor(draw.blend_depth.src_factor, draw.blend_depth.fixed_a, true);
        state.destination = blend_factor(draw.blend_depth.dst_factor, draw.blend_depth.fixed_b, false);
        if (draw.blend_depth.equation > 4) throw quennivar::Error("Unsupported GE blend equation");
        state.operation = kBlendEquations[draw.blend_depth.equation];
    }
    return state;
}

DepthState depth_state_for(const DrawCall& draw) {
    const bool clear = draw.raster.clear_mode;
    DepthState state;
    // Clear mode switches the test on with the function always, because OpenGL writes no depth
    // while the depth test is disabled.
    state.enable = draw.blend_depth.depth_test || clear;
    // A normal draw writes depth only while its test is on, whatever depth_write says.
    state.write = clear ? (draw.raster.clear_flags & kClearDepthFlag) != 0
                        : draw.blend_depth.depth_test && draw.blend_depth.depth_write;
    state.function = clear ? CompareFunction::always : kDepthFunctions[draw.blend_depth.depth_func & 7];
    return state;
}

// Culling applies only to transformed, non-clear geometry. The scissor is always on, and draw sets
// its rectangle before each rasterised draw.
RasterizerState raster_state_for(const DrawCall& draw) {
    RasterizerState state;
    state.cull = draw.raster.cull_enabled && !draw.through && !draw.raster.clear_mode ? CullMode::back : CullMode::none;
    state.front_counter_clockwise = !draw.raster.cull_direction;
    state.scissor = true;
    return state;
}

SamplerDesc sampler_for(const DrawCall& draw, std::uint32_t anisotropy) {
    SamplerDesc desc;
    // Only the lowest bit of the minification filter counts; the bits above it are ignored. Any
    // wrap mode other than 1 repeats.
    desc.linear_min = (draw.texture.min_filter & 1) != 0;
    desc.linear_mag = draw.texture.mag_filter != 0;
    desc.clamp_u = draw.texture.wrap_u == 1;
    desc.clamp_v = draw.texture.wrap_v == 1;
    // The last matrix element is 0 in a usual perspective projection and 1 in an orthographic one,
    // so 0.5 separates them. draw tests the same element to recognise 2D.
    const bool perspective = std::fabs(draw.projection[15]) < 0.5f;
    // Anisotropic filtering is limited to perspective draws that are linear both ways, so 2D
    // images and textures meant to look blocky keep their filtering.
    if (anisotropy != 0 && !draw.through && perspective && desc.linear_min && desc.linear_mag) {
        desc.max_anisotropy = anisotropy;
    }
    return desc;
}

// With widen_2d the rectangle shrinks about the screen centre (240, 136) along one axis, as the 2D
// geometry does. For an aspect of 0.75, x = 0 moves to 0.75 x (0 - 240) + 240 = 60, which is 120
// at a render scale of 2, while y keeps its factor of 1.
Rect scissor_rect(const ViewportState& viewport, float render_scale, bool widen_2d, float display_aspect) {
    auto fx = [&](float x) { return widen_2d ? std::min(display_aspect, 1.0f) * (x - 240.0f) + 240.0f : x; };
    auto fy = [&](float y) { return widen_2d ? std::min(1.0f / display_aspect, 1.0f) * (y - 136.0f) + 136.0f : y; };
    const float x1 = static_cast<float>(viewport.scissor_x1);
    const float y1 = static_cast<float>(viewport.scissor_y1);
    // The guest's second corner is inclusive; adding 1 makes it an exclusive edge, so 479 becomes
    // 480.
    const float x2 = static_cast<float>(viewport.scissor_x2) + 1.0f;
    const float y2 = static_cast<float>(viewport.scissor_y2) + 1.0f;
    // The edges are rounded outwards so that a partly covered pixel stays inside.
    return {static_cast<std::int32_t>(std::floor(fx(x1) * render_scale)),
            static_cast<std::int32_t>(std::floor(fy(y1) * render_scale)),
            static_cast<std::int32_t>(std::ceil(fx(x2) * render_scale)),
            static_cast<std::int32_t>(std::ceil(fy(y2) * render_scale))};
}

namespace {

// The byte whose value the channel is, if it is one exactly.
std::optional<std::uint32_t> exact_byte(float channel) {
    // Written as a negation so that a NaN is refused too.
    if (!(channel >= 0.0f && channel <= 1.0f)) return std::nullopt;
    const auto byte = static_cast<std::uint32_t>(std::lround(channel * 255.0f));
    // Accepts only values that a byte reproduces exactly: 0.5 rounds to 128, but 128 / 255 is
    // about 0.502, so it gives nothing.
    if (static_cast<float>(byte) / 255.0f != channel) return std::nullopt;
    return byte;
}

// The first pixel whose centre lies at or after an edge at window
// coordinate edge, clamped to 0..size; nothing when the edge is so near a
// centre that the rasteriser's snapping and fill rule decide.
std::optional<std::int32_t> pixel_boundary(double edge, std::uint32_t size) {
    if (!(edge > 0.0)) return 0;
    if (!(edge < static_cast<double>(size))) return static_cast<std::int32_t>(size);
    const double from_centre = edge - 0.5;
    // An edge at 10.5 runs through the centre of pixel 10 and gives nothing. One at 10.25 is 9.75
    // from the first centre and rounds up to pixel 10, whose centre lies just after it.
    if (std::fabs(from_centre - std::round(from_centre)) < kSnapTolerance) return std::nullopt;
    return static_cast<std::int32_t>(std::ceil(from_centre));
}

}  // namespace

// Finds the native columns and rows a draw may change: a bounding box of the vertices, widened for
// rasterisation, cut to the scissor and the target. It may be too large but must not be too small,
// since draw restores columns and marks rows by it.
TouchedArea area_touched(const std::vector<ShaderVertex>& vertices, Topology topology, const Rect& scissor,
                         float render_scale, std::uint32_t native_width, std::uint32_t native_height) {
    const double width = native_width, height = native_height;
    // The box starts inside out, so the first vertex sets all four sides and an empty list yields
    // empty spans.
    double left = width, right = 0.0, top = height, bottom = 0.0;
    for (const ShaderVertex& v : vertices) {
        // The division comes before w is tested; a w of 0 gives an infinity or NaN, which the next
        // test catches.
        const double x = static_cast<double>(v.p[0]) / v.p[3];
        const double y = static_cast<double>(v.p[1]) / v.p[3];
        // Behind the eye the clipped shape can reach any pixel.
        if (!(v.p[3] > 0.0f) || !std::isfinite(x) || !std::isfinite(y)) {
            left = top = 0.0;
            right = width;
            bottom = height;
            break;
        }
        // Row 0 is the top: clip-space y = 1.
        const double column = (x + 1.0) * 0.5 * width;
        const double row = (1.0 - y) * 0.5 * height;
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
    }
    // Triangles cover the target pixels whose centres they hold, give or
    // take the rasteriser's snapping; lines and points reach a pixel further.
    const double scale = render_scale;
    // Lines and points can light pixels whose centres they do not contain, so their span gets a
    // margin of one scaled pixel.
    const bool thin = topology != Topology::triangles;
    auto span = [&](double low, double high, double scissor_low, double scissor_high, double size) -> PixelSpan {
        // At scale 2 a triangle from 100.2 to 200 spans 200.4 to 400 in target pixels. The first
        // centre it can hold is ceil(199.88) = 200 and the end is floor(399.52) + 1 = 400, so the
        // native span is 100 to 200.
        const double scaled_from = thin ? std::floor(low * scale) - 1.0 : std::ceil(low * scale - 0.5 - kSnapTolerance);
        const double scaled_to =
            thin ? std::ceil(high * scale) + 1.0 : std::floor(high * scale - 0.5 + kSnapTolerance) + 1.0;
        // Going back to native pixels rounds outwards, so a native pixel counts as touched when
        // any of its scaled pixels is.
        const double from = std::floor(scaled_from / scale);
        const double to = std::ceil(scaled_to / scale);
        // The scissor is in scaled pixels and has to be divided by the scale before it can be
        // compared with the native span.
        const double first = std::max({from, std::floor(scissor_low / scale), 0.0});
        const double end = std::min({to, std::ceil(scissor_high / scale), size});
        // An empty span comes back as the default PixelSpan, before negative values could be cast
        // to unsigned.
        if (!(first < end)) return {};
        return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
    };
    return {span(left, right, scissor.left, scissor.right, width),
            span(top, bottom, scissor.top, scissor.bottom, height)};
}

// Gives a rectangle only when a device clear would leave the same pixels as rasterising the
// sprite. Each doubtful case returns nothing, and draw then rasterises as usual.
std::optional<ClearRectangle> clear_rectangle(const DrawCall& draw, const std::vector<ShaderVertex>& vertices,
                                              const Rect& scissor, std::uint32_t width, std::uint32_t height) {
    // One sprite: six corners of two triangles that tile its rectangle.
    if (!draw.raster.clear_mode || draw.primitive != DrawCall::kSprites || vertices.size() != 6) return std::nullopt;
    const ShaderVertex& first = vertices.front();
    float left = first.p[0], right = first.p[0], bottom = first.p[1], top = first.p[1];
    for (const ShaderVertex& v : vertices) {
        // One flat colour and depth, no specular and no fog, as clear mode
        // converts them; anything else is left to the rasteriser.
        if (v.color != first.color || v.p[2] != first.p[2] || v.p[3] != 1.0f) return std::nullopt;
        if (!std::isfinite(v.p[0]) || !std::isfinite(v.p[1])) return std::nullopt;
        if (v.extra[0] != 0.0f || v.extra[1] != 0.0f || v.extra[2] != 0.0f || !(v.extra[3] >= 1.0f)) {
            return std::nullopt;
        }
        // With w equal to 1 the clip coordinates need no division.
        left = std::min(left, v.p[0]);
        right = std::max(right, v.p[0]);
        bottom = std::min(bottom, v.p[1]);
        top = std::max(top, v.p[1]);
    }
    // Depths outside 0..1 are clipped away with the sprite.
    const float depth = first.p[2];
    // The negated test refuses a NaN depth as well.
    if (!(depth >= 0.0f && depth <= 1.0f)) return std::nullopt;

    // Row 0 is the top: clip-space y = 1.
    const double half_width = 0.5 * width, half_height = 0.5 * height;
    const auto columns_from = pixel_boundary((left + 1.0) * half_width, width);
    const auto columns_to = pixel_boundary((right + 1.0) * half_width, width);
    // The y axis flips here: top, the largest clip-space y, gives the first row.
    const auto rows_from = pixel_boundary((1.0 - top) * half_height, height);
    const auto rows_to = pixel_boundary((1.0 - bottom) * half_height, height);
    if (!columns_from || !columns_to || !rows_from || !rows_to) return std::nullopt;
    ClearRectangle clear;
    // The boundaries already lie within the target, so cutting them to the scissor cannot bring
    // the area outside it.
    clear.area = {std::max(*columns_from, scissor.left), std::max(*rows_from, scissor.top),
                  std::min(*columns_to, scissor.right), std::min(*rows_to, scissor.bottom)};
    // An empty area is left to the normal path instead of being passed on as a clear.
    if (clear.area.left >= clear.area.right || clear.area.top >= clear.area.bottom) return std::nullopt;

    for (int channel = 0; channel < 4; ++channel) {
        const std::optional<std::uint32_t> byte = exact_byte(first.color[channel]);
        if (!byte) return std::nullopt;
        // Red goes to bits 0-7: opaque red becomes 0xFF0000FF.
        clear.rgba |= *byte << (8 * channel);
    }
    // Taken from the same function that a rasterised draw uses, so both routes write the same
    // channels.
    clear.write_mask = blend_state_for(draw).write_mask;
    if (depth_state_for(draw).write) {
        // The rasteriser rounds a depth into the 24-bit buffer and the clear
        // truncates it; they agree only at the ends.
        if (depth != 0.0f && depth != 1.0f) return std::nullopt;
        clear.depth = depth;
    }
    return clear;
}

// Enable takes bit 0, source bits 1-5, destination 6-10, operation 11-15 and the write mask 16
// upwards. Each value has to fit its gap; otherwise two different states would share a key and the
// cache would hand out the wrong one.
std::uint32_t blend_key(const BlendState& state) {
    return static_cast<std::uint32_t>(state.enable) + (static_cast<std::uint32_t>(state.source) << 1) +
           (static_cast<std::uint32_t>(state.destination) << 6) + (static_cast<std::uint32_t>(state.operation) << 11) +
           (static_cast<std::uint32_t>(state.write_mask) << 16);
}

std::uint32_t depth_key(const DepthState& state) {
    return static_cast<std::uint32_t>(state.enable) + (static_cast<std::uint32_t>(state.write) << 1) +
           (static_cast<std::uint32_t>(state.function) << 2);
}

// The scissor flag is missing from the key because raster_state_for sets it to true every time. A
// field that starts to vary has to be added here.
std::uint32_t raster_key(const RasterizerState& state) {
    return static_cast<std::uint32_t>(state.cull) + (static_cast<std::uint32_t>(state.front_counter_clockwise) << 4);
}

// The clamp flags enter inverted, so repeating sets the bit. Linear filtering both ways, clamping
// both ways and an anisotropy of 8 give 0x10 + 0x4 + 0x80000 = 0x80014.
std::uint32_t sampler_key(const SamplerDesc& desc) {
    const std::uint32_t filter =
        (static_cast<std::uint32_t>(desc.linear_min) << 4) + (static_cast<std::uint32_t>(desc.linear_mag) << 2);
    return filter + (static_cast<std::uint32_t>(!desc.clamp_u) << 8) +
           (static_cast<std::uint32_t>(!desc.clamp_v) << 9) + (desc.max_anisotropy << 16);
}

// Hashes the guest texture on every call and decodes and uploads it only when the key is new. The
// cache owns the texture; the caller gets a reference to it.
const Texture& NativeRenderer::State::texture_for(quennivar::GuestMemory& memory, const TextureState& texture) {
    std::uint64_t key = 0;
    {
        // The block ends this timer before the upload timer starts, so hashing is not counted
        // twice.
        ScopedTimer timer(texture_hash_ns);
        key = hash_ge_texture(memory, texture);
    }
    if (const Texture* cached = textures.find(key)) return *cached;
    ScopedTimer timer(texture_upload_ns);
    ++texture_misses;
    // texels belongs to State and is reused, so its contents last only until the next miss.
    if (!decode_ge_texture(memory, texture, texels)) {
        throw quennivar::Error("Cannot decode GE texture " + quennivar::format_hex32(texture.address));
    }
    Texture created = device.create_texture(texture.width, texture.height, texels.data(),
                                            std::uint32_t{texture.width} * 4, "Upload GE texture");
    // The last argument is the size in bytes at four per texel, in 64 bits: 512 x 512 gives
    // 1048576.
    return textures.insert(key, std::move(created), std::uint64_t{texture.width} * texture.height * 4);
}

namespace {

// Prints each combination of projection, mode, viewport scale and primitive once, however many
// draws repeat it.
void trace_projection(NativeRenderer::State& s, const DrawCall& draw) {
    if (s.projection_keys.size() >= kProjectionTraceKeys) return;
    std::vector<std::uint32_t> key;
    // Sixteen matrix elements and six further values.
    key.reserve(22);
    for (float element : draw.projection) key.push_back(float_bits(element));
    key.insert(key.end(), {draw.through ? 1u : 0u, draw.raster.clear_mode ? 1u : 0u, float_bits(draw.viewport.scale_x),
                           float_bits(draw.viewport.scale_y), 0u, std::uint32_t{draw.primitive}});
    // The insertion fails for a key already seen, which ends the trace for this draw.
    if (!s.projection_keys.insert(key).second) return;
    std::cerr << "[projection] draw=" << s.draws << " through=" << (draw.through ? 1 : 0)
              << " clear=" << (draw.raster.clear_mode ? 1 : 0) << " prim=" << unsigned{draw.primitive}
              << " cmd=" << quennivar::format_hex32(draw.command_address) << " target=0x"
              << hex_lower(draw.framebuffer.address) << " texture=0x" << hex_lower(draw.texture.address) << " matrix=";
    for (float element : draw.projection) std::cerr << element << ",";
    std::cerr << " viewport=" << draw.viewport.scale_x << "," << draw.viewport.scale_y << ","
              << draw.viewport.center_x - draw.viewport.offset_x << ","
              << draw.viewport.center_y - draw.viewport.offset_y << '\n';
}

// Reads the first vertex, so it must run after draw has turned away empty draws.
void trace_render(const NativeRenderer::State& s, const DrawCall& draw) {
    if (s.draws >= kRenderTraceDraws) return;
    std::cerr << "[render] draw=" << s.draws << " prim=" << unsigned{draw.primitive}
              << " through=" << (draw.through ? 1 : 0) << " clear=" << (draw.raster.clear_mode ? 1 : 0) << "/"
              << draw.raster.clear_flags << " tex=" << (draw.texture.enabled ? 1 : 0) << "/"
              << unsigned{draw.texture.format} << " lighting=" << (draw.lighting_enabled ? 1 : 0)
              << " stencil=" << (draw.stencil.enabled ? 1 : 0) << " target=0x" << hex_lower(draw.framebuffer.address)
              << " z=" << draw.vertices.front().z << '\n';
}

// Uploads the vertices into the ring and returns their byte offset.
std::uint32_t upload_vertices(NativeRenderer::State& s, const std::vector<ShaderVertex>& vertices) {
    // The size is computed in 64 bits and checked before narrowing, since the ring works with
    // 32-bit sizes and offsets.
    const std::uint64_t wanted = std::uint64_t{sizeof(ShaderVertex)} * vertices.size();
    if (wanted > 0xFFFFFFFFu) throw quennivar::Error("Upload GE vertices: too many vertices in one draw");
    const auto bytes = static_cast<std::uint32_t>(wanted);
    if (!s.vertex_buffer || bytes > s.vertex_buffer.size()) {
        // The old buffer is let go before its successor is created, so the two need not exist side
        // by side.
        s.vertex_buffer = Buffer();
        s.vertex_buffer = s.device.create_buffer(std::max(bytes, kVertexRingMinimum), "Create GE vertex buffer");
        s.vertex_write_offset = 0;
    }
    // A draw has to be contiguous, so when the rest of the ring is too short writing starts over.
    // With 304 bytes left, a draw of 600 goes to offset 0.
    if (s.vertex_buffer.size() - s.vertex_write_offset < bytes) s.vertex_write_offset = 0;
    const std::uint32_t offset = s.vertex_write_offset;
    // The fourth argument is true when the write lands at the start of the ring, after creation or
    // after starting over.
    s.vertex_buffer.write(offset, vertices.data(), bytes, offset == 0, "Upload GE vertices");
    s.vertex_write_offset += bytes;
    return offset;
}

// Does not set textured; draw does that once it has bound a texture, before the constants are
// uploaded.
Params params_for(const DrawCall& draw) {
    Params params;
    params.function = draw.texture.function;
    params.texture_alpha = draw.texture.alpha ? 1 : 0;
    // Clear mode bypasses the alpha test. draw also picks the shader program by this value.
    params.alpha_enabled = draw.alpha_test.enabled && !draw.raster.clear_mode ? 1 : 0;
    params.alpha_function = draw.alpha_test.func;
    params.alpha_reference = draw.alpha_test.ref;
    params.alpha_mask = draw.alpha_test.mask;
    params.double_color = draw.texture.color_doubling ? 1 : 0;
    // Only the 24 colour bits are used, so whatever the guest left in the top byte has no
    // influence.
    const Vec4 environment = color_to_floats(draw.texture.env_color & 0xFFFFFF);
    const Vec4 fog = color_to_floats(draw.fog.color & 0xFFFFFF);
    std::copy(environment.begin(), environment.end(), params.environment);
    std::copy(fog.begin(), fog.end(), params.fog);
    return params;
}

// create runs only on a miss. A std::map does not move its nodes, so a returned reference survives
// later insertions.
template <typename State, typename Create>
const State& cached(std::map<std::uint32_t, State>& cache, std::uint32_t key, Create&& create) {
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.emplace(key, create()).first;
    return found->second;
}

// A clear-mode sprite as the device's clear. Clearing whole rows is what
// the software rasteriser does fast; a clear over every displayed column
// whose right-hand columns no draw has reached may take those columns along,
// as long as they are restored before a draw reaches them.
void submit_clear(NativeRenderer::State& s, quennivar::GuestMemory& memory, RenderTarget& target,
                  const ClearRectangle& cleared) {
    // The copy may be widened below; cleared.area stays as it was for the record of dirty rows.
    Rect area = cleared.area;
    const auto scale = static_cast<double>(s.render_scale);
    // Rounded up to whole native columns: a right edge of 961 at scale 2 gives 481.
    const auto columns = static_cast<std::uint32_t>(std::ceil(area.right / scale));
    // Columns beyond valid_columns do not hold their proper contents yet and must be restored
    // before a clear that reaches them.
    if (columns > target.valid_columns) s.restore_columns(target, memory);
    const bool whole_height = area.top == 0 && area.bottom == static_cast<std::int32_t>(s.scaled_height());
    // Each condition guards the columns taken along: the clear starts at column 0, has full
    // height, covers the display, no draw has reached past it, and its right edge falls on a
    // native column. Lowering valid_columns then makes the next draw that goes further restore
    // them.
    if (whole_height && area.left == 0 && columns >= kDisplayWidth && target.reach <= columns &&
        s.scaled_columns(columns) == area.right) {
        area.right = static_cast<std::int32_t>(s.scaled_width());
        target.valid_columns = columns;
    }
    // A depth the whole buffer already holds needs no clear.
    std::optional<float> depth = cleared.depth;
    // A partial clear leaves a mixture of depths, so the uniform value is forgotten. Only a clear
    // of the whole buffer, including one just widened, sets it.
    if (depth && target.uniform_depth != depth) {
        const bool whole = area.left == 0 && area.right == static_cast<std::int32_t>(s.scaled_width()) && whole_height;
        target.uniform_depth = whole ? depth : std::nullopt;
    } else {
        depth.reset();
    }
    s.device.bind_target(&target.scaled_output);
    s.device.clear_area(target.scaled_output, area, cleared.rgba, cleared.write_mask, depth);
    // Rows are recorded in native units and rounded outwards, so a partly cleared row counts as
    // dirty.
    target.dirty_rows.add({static_cast<std::uint32_t>(std::floor(cleared.area.top / scale)),
                           static_cast<std::uint32_t>(std::ceil(cleared.area.bottom / scale))});
    // Counts only the columns the guest asked for, not those taken along.
    target.reach = std::max(target.reach, columns);
    ++s.draws;
}

}  // namespace

// The order matters throughout: flush before hashing the texture, decide the state before binding,
// restore columns before drawing, and update the target's records last. The early returns leave no
// draw counted.
void NativeRenderer::draw(quennivar::GuestMemory& memory, const DrawCall& draw) {
    State& s = *state_;
    ScopedTimer draw_timer(s.draw_ns);
    if (draw.vertices.empty()) return;
    const bool clear = draw.raster.clear_mode;
    if (draw.stencil.enabled && !clear) {
        throw quennivar::Error("PSP framebuffer-alpha stencil testing is not implemented in the OpenGL backend");
    }
    const bool textured = draw.texture.enabled && !clear;
    // When the texture's address lies in a render target, its pixels have to reach guest memory
    // before texture_for hashes and decodes them from there.
    if (textured && s.inside_target(draw.texture.address, true)) s.flush_targets(memory, nullptr);
    RenderTarget& target = s.target_for(memory, draw.framebuffer);
    if (s.trace_projection) trace_projection(s, draw);
    if (s.trace_renderer) trace_render(s, draw);

    const ViewportState& viewport = draw.viewport;
    // Widening is limited to viewports that fill the 480 x 272 screen, with half sizes 240 and 136
    // about the centre. Clears and draws textured from a render target are left alone.
    const bool widen = s.display_aspect != 1.0f && !clear &&
                       (!draw.texture.enabled || !s.inside_target(draw.texture.address, false)) &&
                       near(std::fabs(viewport.scale_x), 240.0f) && near(std::fabs(viewport.scale_y), 136.0f) &&
                       near(viewport.center_x - viewport.offset_x, 240.0f) &&
                       near(viewport.center_y - viewport.offset_y, 136.0f);
    // Through-mode vertices are already in screen coordinates, and a last matrix element near 1
    // marks an orthographic projection.
    const bool two_d = draw.through || std::fabs(draw.projection[15]) > 0.5f;

    LightSetup lights;
    if (draw.lighting_enabled && !clear) {
        lights = prepare_lights(draw);
        lights.lighting_active = true;
    }
    // Holds pointers to draw and lights, so it must not outlive this call.
    const TransformContext context{&draw, &lights, widen, two_d, s.display_aspect};
    Topology topology = Topology::triangles;
    {
        ScopedTimer conversion_timer(s.vertex_conversion_ns);
        topology = s.conversion.convert(context);
    }
    const std::vector<ShaderVertex>& vertices = s.conversion.vertices();
    // Conversion can leave no vertices even though the draw had some, so emptiness is tested a
    // second time.
    if (vertices.empty()) return;

    // Every state the draw needs is decided before anything is bound, so an
    // unsupported feature leaves the target untouched.
    const BlendState blend = blend_state_for(draw);
    const DepthState depth = depth_state_for(draw);
    const RasterizerState raster = raster_state_for(draw);
    const SamplerDesc sampler_desc = sampler_for(draw, s.anisotropy);
    const Texture* texture = textured ? &s.texture_for(memory, draw.texture) : nullptr;

    Device& device = s.device;
    // Only 2D geometry shrinks about the centre, so only then does the scissor shrink with it.
    const Rect scissor = scissor_rect(viewport, s.render_scale, widen && two_d, s.display_aspect);
    // Tried before the vertex upload, so a clear takes no room in the ring.
    if (const auto cleared = clear_rectangle(draw, vertices, scissor, s.scaled_width(), s.scaled_height())) {
        submit_clear(s, memory, target, *cleared);
        return;
    }
    const TouchedArea touched = area_touched(vertices, topology, scissor, s.render_scale, kNativeWidth, kNativeHeight);
    // Has to come before the draw, which may blend with those columns or cover only part of them.
    if (touched.columns.end > target.valid_columns) s.restore_columns(target, memory);
    // Empties the slot first, so that a texture left there by an earlier draw is not bound while
    // the target is being rendered to.
    device.bind_texture(kTextureSlot, nullptr);
    device.bind_target(&target.scaled_output);
    // The upload may replace the vertex buffer, so binding it has to wait until afterwards.
    const std::uint32_t offset = upload_vertices(s, vertices);
    device.bind_vertices(s.vertex_layout, s.vertex_buffer, offset);
    Params params = params_for(draw);
    // Bit 1 of the index stands for a texture and bit 0 for the alpha test, so a textured draw
    // with the alpha test uses program 3.
    device.use_program(s.ge_programs[(texture != nullptr ? 2 : 0) + (params.alpha_enabled != 0 ? 1 : 0)]);
    if (texture != nullptr) {
        device.bind_texture(kTextureSlot, texture);
        params.textured = 1;
    }
    const Sampler& sampler = cached(s.samplers, sampler_key(sampler_desc),
                                    [&] { return device.create_sampler(sampler_desc, "Create GE sampler"); });
    device.bind_sampler(kTextureSlot, &sampler);
    // params must be complete by now, including textured; changes after this line would not reach
    // the shader.
    s.constants.update(&params, sizeof(params));
    device.bind_constants(kParamsBinding, s.constants);
    device.set_raster(cached(s.rasters, raster_key(raster), [&] { return raster; }));
    device.set_viewport(
        {0, 0, static_cast<std::int32_t>(s.scaled_width()), static_cast<std::int32_t>(s.scaled_height())});
    device.set_scissor(scissor);
    device.set_depth(cached(s.depths, depth_key(depth), [&] { return depth; }));
    device.set_blend(cached(s.blends, blend_key(blend), [&] { return blend; }));
    device.draw(topology, 0, static_cast<std::uint32_t>(vertices.size()));
    // A draw that writes depth may leave different values behind, so the next depth clear cannot
    // be skipped.
    if (depth.write) target.uniform_depth.reset();
    target.dirty_rows.add(touched.rows);
    // reach only grows here; submit_clear uses it to tell whether the right-hand columns are still
    // untouched.
    target.reach = std::max(target.reach, touched.columns.end);
    ++s.draws;
}

}  // namespace kelvra2::gpu
