#pragma once
// The renderer's state record, shared by the sources of the renderer only:
// construction and setters, render targets and write-back, textures, and
// draw submission each work on it.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "graphics/renderer/draw_submission.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "graphics/renderer/texture_cache.hpp"
#include "graphics/renderer/vertex_conversion.hpp"
#include "graphics/renderer/vertex_pool.hpp"

namespace kelvra2::gpu {

inline constexpr std::uint32_t kMaxFramebufferStride = 2048;
// The columns the display shows.
inline constexpr std::uint32_t kDisplayWidth = 480;
// What a target's depth buffer holds where no draw has been. The stencil
// is never tested or written and stays 0.
inline constexpr float kInitialDepth = 0.0f;

// One guest frame buffer on the GPU. Created whole or not at all.
struct RenderTarget {
    std::uint32_t address = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = 0;
    // Kept from the draw; every target has its own depth buffer and guest
    // depth memory is neither read nor written.
    std::uint32_t depth_address = 0;
    std::uint32_t depth_stride = 0;

    PixelSpan dirty_rows;   // drawn into since the last copy to staging
    PixelSpan copied_rows;  // what the copy to staging holds
    // Native columns from reach on have not been drawn since the target was
    // made or its columns restored. Whole-width clears may leave columns
    // from valid_columns on holding neither the guest's pixels nor the
    // initial depth; they are restored before a draw reaches them and never
    // written back.
    std::uint32_t reach = 0;
    std::uint32_t valid_columns = kNativeWidth;
    // The depth of every pixel of the depth buffer, while they share one.
    std::optional<float> uniform_depth;
    bool validate = true;   // guest memory may differ from the target
    bool pending = false;   // a copy to staging waits to be written back
    bool conflict = false;  // the last write-back kept CPU-changed guest pixels
    // The guest bytes as the renderer last knew them.
    std::vector<std::uint8_t> snapshot;
    // The guest-write epoch at which guest memory last matched the target.
    std::optional<std::uint64_t> checked_epoch;
    // When a draw last used it, for eviction.
    std::uint64_t last_use = 0;

    // Shared so that a presented image outlives a render-scale change.
    std::shared_ptr<Texture> scaled;
    DepthBuffer depth;
    DrawTarget scaled_output;
    std::optional<Texture> native;  // only when the render scale is not 1
    DrawTarget native_output;
    ReadbackBuffer staging;

    bool dirty() const { return !dirty_rows.empty(); }
    std::uint32_t size_bytes() const { return kNativeHeight * stride * bytes_per_pixel_of_format(); }
    std::uint32_t bytes_per_pixel_of_format() const { return format == 3 ? 4 : 2; }
    std::uint32_t start() const { return address & 0x0FFFFFFF; }
};

struct NativeRenderer::State {
    bool profile = false;
    std::uint64_t draw_ns = 0;
    std::uint64_t vertex_conversion_ns = 0;
    std::uint64_t texture_hash_ns = 0;
    std::uint64_t texture_upload_ns = 0;
    std::uint64_t flush_ns = 0;
    std::uint64_t readback_wait_ns = 0;
    std::uint64_t texture_misses = 0;
    std::uint64_t readbacks = 0;
    bool async_readback = true;
    quennivar::GuestMemory* remembered_memory = nullptr;
    std::function<std::uint64_t()> guest_write_epoch;

    Device device;
    // By (textured, alpha test): [textured * 2 + alpha test].
    std::array<Program, 4> ge_programs;
    AttributeLayout vertex_layout;
    Buffer vertex_buffer;
    Buffer constants;
    float render_scale = 1.0f;
    std::uint32_t anisotropy = 0;
    float display_aspect = 1.0f;
    bool trace_projection = false;
    bool trace_renderer = false;
    std::set<std::vector<std::uint32_t>> projection_keys;
    Program copy_program;
    Sampler copy_sampler;
    std::uint32_t vertex_write_offset = 0;
    std::uint64_t draws = 0;

    VertexPool pool;
    VertexConversion conversion{pool};
    std::map<FramebufferKey, RenderTarget> targets;
    std::uint64_t target_uses = 0;
    TextureCache<Texture> textures;
    std::vector<std::uint32_t> texels;
    std::map<std::uint32_t, Sampler> samplers;
    std::map<std::uint32_t, RasterizerState> rasters;
    std::map<std::uint32_t, DepthState> depths;
    std::map<std::uint32_t, BlendState> blends;

    explicit State(std::uint32_t workers);

    // Targets (render_targets.cpp).
    std::uint32_t scaled_width() const;
    std::uint32_t scaled_height() const;
    // The target pixels of a number of native columns at the render scale.
    std::int32_t scaled_columns(std::uint32_t native_columns) const;
    RenderTarget& target_for(quennivar::GuestMemory& memory, const FramebufferState& framebuffer);
    void flush_targets(quennivar::GuestMemory& memory, const BlockTransfer* transfer);
    void read_target(RenderTarget& target, quennivar::GuestMemory& memory);
    // Brings what the target holds and guest memory does not yet into guest
    // memory: completes a pending copy, copies and writes back dirty rows.
    void write_back(RenderTarget& target, quennivar::GuestMemory& memory);
    // After a write-back into guest memory: every other target over those
    // bytes must compare them before its next use, whatever the epoch says.
    void revalidate_overlapping(const RenderTarget& written);
    void issue_copy(RenderTarget& target, const quennivar::GuestMemory& memory);
    void upload_guest_pixels(RenderTarget& target, quennivar::GuestMemory& memory);
    void restore_columns(RenderTarget& target, quennivar::GuestMemory& memory);
    void blit(const Texture& source, const DrawTarget& destination, std::uint32_t width, std::uint32_t height);
    bool inside_target(std::uint32_t address, bool only_unsynced) const;
    void destroy_targets();
    // Host and device bytes of a target for a frame buffer of guest_bytes at
    // the current render scale, and of all targets kept.
    std::uint64_t target_bytes(std::uint64_t guest_bytes) const;
    std::uint64_t targets_bytes() const;
    // Evicts targets until one for a frame buffer of guest_bytes fits; gives
    // back the last one evicted when its textures may serve the new one.
    std::optional<RenderTarget> make_room_for_target(quennivar::GuestMemory& memory, std::uint64_t guest_bytes);
    // A target's textures at the current scale, new or those of an evicted
    // target; the caller gives it its frame buffer and clears its depth.
    RenderTarget make_target();
    RenderTarget reuse_target(RenderTarget evicted);

    // Textures (draw_submission.cpp).
    const Texture& texture_for(quennivar::GuestMemory& memory, const TextureState& texture);
};

// Nanoseconds since a start point.
inline std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// Adds the time from its construction to a total on every way out.
class ScopedTimer {
public:
    explicit ScopedTimer(std::uint64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~ScopedTimer() { total_ += elapsed_ns(start_); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::uint64_t& total_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvra2::gpu
