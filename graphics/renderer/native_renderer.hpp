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

#include <cstddef>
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

// Render targets kept at once. A game draws into a few frame buffers and
// render-to-texture buffers; a list that walks the frame-buffer address
// would otherwise make a target for every address it visits. Past either
// bound the least recently used target goes, preferably one whose pixels
// are all in guest memory already; a dirty one is written back first.
inline constexpr std::size_t kMaxRenderTargets = 32;
// What the kept targets may take at the current render scale (textures,
// depth buffers, staging copies and snapshots of guest memory)...
inline constexpr std::uint64_t kRenderTargetBytes = std::uint64_t{512} << 20;
// ...except that this many always stay, so that double buffering and a
// couple of render-to-texture buffers never thrash at a high scale.
inline constexpr std::size_t kRenderTargetsAlwaysKept = 4;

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

    // The guest-write epoch: a counter that must move after anything but
    // this renderer writes guest memory and before the renderer draws again.
    // A target whose guest bytes matched at the current epoch is drawn into
    // without comparing them again, so a write the epoch does not show is
    // lost wherever a later draw of the same epoch covers it: the target
    // draws over the old pixels, and its write-back keeps the written ones
    // only where nothing was drawn since. What moves it:
    //  - guest code and every handler it calls (file reads, movie frames,
    //    fonts, copies): start-up counts list runs, and these run only
    //    between list runs, never inside one;
    //  - GE block transfers: counted after each copy, not before;
    //  - anything else that writes guest memory and then draws without a
    //    list run in between (a handler that writes and then runs a list
    //    itself, a host tool) must move it itself.
    // The renderer's own write-backs need not: one that lands in bytes
    // another target covers makes that target compare them.
    // Without an epoch, every use of a target compares its guest bytes.
    void set_guest_write_epoch(std::function<std::uint64_t()> epoch);

    float render_scale() const;
    float display_aspect_factor() const;
    std::uint32_t anisotropy() const;
    std::uint32_t worker_count() const;
    std::uint64_t texture_misses() const;
    std::size_t texture_cache_size() const;
    // What the cached textures' texels take.
    std::uint64_t texture_cache_bytes() const;
    std::size_t target_count() const;
    // What the kept targets take at the current render scale.
    std::uint64_t target_bytes() const;
    bool has_target(const FramebufferKey& key) const;
    Device& device();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kelvra2::gpu
