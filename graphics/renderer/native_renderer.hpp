#pragma once
// The host renderer of GE draws. It converts each DrawCall's vertices on the
// CPU, draws them with one GE program into render targets kept per guest
// frame buffer (address, stride, format) at the render scale, writes those
// targets back into guest memory whenever the game, the display, a block
// transfer or a texture needs them, and decodes and caches GE textures.
// Guest memory stays the authority: a target whose guest bytes changed
// behind the renderer's back is merged and uploaded again before it is used.
//
// It draws on the OpenGL context current on the constructing thread (the
// window's, or a headless one) and is used from that thread only; its vertex
// workers touch no GL object and no guest memory.

#include <cstdint>
#include <functional>
#include <memory>

#include "graphics/ge/draw_call.hpp"
#include "graphics/renderer/transform.hpp"
#include "platform/gpu/device.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {

// A render target at render scale 1: the frame buffer's 512-pixel stride by
// the screen's 272 rows.
inline constexpr std::uint32_t kNativeWidth = 512;
inline constexpr std::uint32_t kNativeHeight = 272;

// Accumulated nanoseconds, in the order the report prints them.
struct ProfileTotals {
    std::uint64_t draw_ns = 0;
    std::uint64_t flush_ns = 0;
    std::uint64_t vertex_conversion_ns = 0;
    std::uint64_t readback_wait_ns = 0;
};

// The frame-buffer key of a render target.
struct FramebufferKey {
    std::uint32_t address = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;
    auto operator<=>(const FramebufferKey&) const = default;
};

class NativeRenderer {
public:
    // Needs a current OpenGL 4.5 core context; writes the adapter line.
    NativeRenderer();
    ~NativeRenderer();
    NativeRenderer(const NativeRenderer&) = delete;
    NativeRenderer& operator=(const NativeRenderer&) = delete;

    // Renders one draw or throws quennivar::Error for a GE feature the
    // renderer does not model or a host failure.
    void draw(quennivar::GuestMemory& memory, const DrawCall& draw);
    std::uint64_t draw_count() const;

    // Writes every dirty or pending target back into guest memory.
    void flush_framebuffers(quennivar::GuestMemory& memory);
    // Writes back the targets a transfer reads or overwrites.
    void flush_for_transfer(quennivar::GuestMemory& memory, const BlockTransfer& transfer);
    // Before a frame is shown: copies of dirty targets are issued and
    // completed copies written back; the displayed target may stay pending.
    void flush_framebuffer(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t stride,
                           std::uint32_t format);
    // The scaled image of a target whose guest bytes still hold what the
    // renderer last knew, or null. The texture stays alive as long as the
    // caller holds it, even across a render-scale change.
    std::shared_ptr<const Texture> scaled_view_for(const quennivar::GuestMemory& memory, std::uint32_t address,
                                                   std::uint32_t stride, std::uint32_t format);
    std::uint64_t readback_count() const;
    ProfileTotals profile_totals() const;

    // Between 0.5 and 16; dirty targets are written back first.
    void set_render_scale(float scale);
    // Output width / height; the display aspect factor becomes 480:272 over it.
    void set_display_aspect(float aspect);
    // 0 (off), 2, 4, 8 or 16.
    void set_anisotropy(std::uint32_t level);

    // A counter that changes whenever guest code may have written guest
    // memory. Without one, every use of a target compares its guest bytes.
    void set_guest_write_epoch(std::function<std::uint64_t()> epoch);

    float render_scale() const;
    float display_aspect_factor() const;
    std::uint32_t anisotropy() const;
    std::uint32_t worker_count() const;
    std::uint64_t texture_misses() const;
    std::size_t texture_cache_size() const;
    std::size_t target_count() const;
    bool has_target(const FramebufferKey& key) const;
    Device& device();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kelvra2::gpu
