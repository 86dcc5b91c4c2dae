// Render targets keyed by guest frame buffer, their upload from guest memory
// and their write-back into it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "graphics/renderer/ge_shaders.hpp"
#include "graphics/renderer/pixel_formats.hpp"
#include "graphics/renderer/renderer_state.hpp"

namespace kelvra2::gpu {
namespace {

// Bytes from one row of a 512-pixel RGBA8 image to the next, 512 * 4 = 2048. An 8:8:8:8 guest
// buffer with stride 512 has the same pitch, which lets upload_guest_pixels hand guest memory
// straight to the upload.
constexpr std::uint32_t kNativeRowPitch = kNativeWidth * 4;

// Built byte by byte, low byte first, so neither alignment nor the host's byte order matters:
// bytes 34 12 give 0x1234.
std::uint32_t load16(const std::uint8_t* bytes) { return bytes[0] | (bytes[1] << 8); }
void store16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}
// memcpy because the address need not be aligned. The value takes the host's byte order, so red
// lands in the low byte on a little-endian host.
std::uint32_t load32(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Half-open, so ranges that only touch do not overlap: for [0, 10) and [10, 20) the test 10 < 10
// fails.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool overlaps(const ByteRange& other) const { return start < other.end && other.start < end; }
};

ByteRange target_range(const RenderTarget& target) {
    return {target.start(), std::uint64_t{target.start()} + target.size_bytes()};
}

// The bytes one side of a transfer touches, from its first pixel to its last.
ByteRange transfer_range(std::uint32_t address, std::uint32_t stride, std::uint32_t x, std::uint32_t y,
                         const BlockTransfer& transfer) {
    // 64-bit, so that the products below cannot wrap at 32 bits. With stride 512, x 16, y 2, width
    // 32, height 4 and 4 bytes per pixel, the range starts 4 * (1024 + 16) = 4160 bytes in and
    // runs for 4 * (1536 + 32) = 6272 bytes. It includes the gaps between the rows, so a target
    // lying only in a gap is selected too. The height must be at least 1; selected_by deals with
    // empty transfers first.
    const std::uint64_t pixel = transfer.bytes_per_pixel;
    const std::uint64_t start = (address & 0x0FFFFFFF) + pixel * (std::uint64_t{stride} * y + x);
    const std::uint64_t end = start + pixel * (std::uint64_t{stride} * (transfer.height - 1) + transfer.width);
    return {start, end};
}

// No transfer selects every target, and so does an empty one. Otherwise a target counts if it
// overlaps either side: the copy reads the source bytes, and a target under the destination must
// land before the copy replaces its bytes.
bool selected_by(const RenderTarget& target, const BlockTransfer* transfer) {
    if (transfer == nullptr || transfer->width == 0 || transfer->height == 0) return true;
    const ByteRange range = target_range(target);
    const BlockTransfer& t = *transfer;
    return range.overlaps(transfer_range(t.src_address, t.src_stride, t.src_x, t.src_y, t)) ||
           range.overlaps(transfer_range(t.dst_address, t.dst_stride, t.dst_x, t.dst_y, t));
}

// Records the guest bytes that the target's image is known to match. Without one contiguous host
// range the snapshot is emptied, and the size checks elsewhere then read it as unknown.
void take_snapshot(RenderTarget& target, const quennivar::GuestMemory& memory) {
    const std::uint8_t* host = memory.host_pointer(target.address, target.size_bytes());
    if (host == nullptr) {
        target.snapshot.clear();
        return;
    }
    target.snapshot.assign(host, host + target.size_bytes());
}

// The guest pixels of a frame buffer as a 512x272 RGBA8 image, columns past
// the stride left 0.
std::vector<std::uint32_t> expand_guest_pixels(const RenderTarget& target, const quennivar::GuestMemory& memory) {
    std::vector<std::uint32_t> image(std::size_t{kNativeWidth} * kNativeHeight, 0);
    // The image is 512 pixels wide, so columns of a wider stride are left out, while the row
    // offset below still steps by the full stride.
    const std::uint32_t columns = std::min(target.stride, kNativeWidth);
    const std::uint32_t pixel = target.bytes_per_pixel_of_format();
    const std::uint8_t* host = memory.host_pointer(target.address, target.size_bytes());
    for (std::uint32_t row = 0; row < kNativeHeight; ++row) {
        std::uint32_t* out = image.data() + std::size_t{row} * kNativeWidth;
        for (std::uint32_t column = 0; column < columns; ++column) {
            const std::uint32_t offset = pixel * (column + row * target.stride);
            std::uint32_t value = 0;
            if (host != nullptr) {
                value = pixel == 4 ? load32(host + offset) : load16(host + offset);
            } else {
                value = pixel == 4 ? memory.read32_checked(target.address + offset)
                                   : memory.read16_checked(target.address + offset);
            }
            out[column] = expand_ge_pixel(value, target.format);
        }
    }
    return image;
}

}  // namespace

// Rounded to the nearest pixel and never 0, since a texture needs a size: scale 1.5 gives 768.
std::uint32_t NativeRenderer::State::scaled_width() const {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(render_scale * static_cast<float>(kNativeWidth))));
}

// Unlike the width and height, this may be 0, because it gives an edge inside the image rather
// than a size. 480 columns at scale 1.5 end at 720.
std::int32_t NativeRenderer::State::scaled_columns(std::uint32_t native_columns) const {
    return static_cast<std::int32_t>(std::lround(render_scale * static_cast<float>(native_columns)));
}

std::uint32_t NativeRenderer::State::scaled_height() const {
    return static_cast<std::uint32_t>(std::max(1L, std::lround(render_scale * static_cast<float>(kNativeHeight))));
}

// Stretches or shrinks the whole source image over the destination. It draws three vertices with
// no vertex buffer, so the copy program makes their positions itself. Afterwards no target is
// bound and the texture slot is empty; whoever draws next must bind its own.
void NativeRenderer::State::blit(const Texture& source, const DrawTarget& destination, std::uint32_t width,
                                 std::uint32_t height) {
    device.bind_target(&destination);
    // A GE draw may have left other blend, depth and raster state set, which would alter the
    // copied pixels.
    device.set_blend({});
    device.set_depth({});
    device.set_raster({});
    device.set_viewport({0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
    device.use_program(copy_program);
    device.bind_no_vertices();
    device.bind_texture(kTextureSlot, &source);
    device.bind_sampler(kTextureSlot, &copy_sampler);
    device.draw(Topology::triangles, 0, 3);
    device.bind_texture(kTextureSlot, nullptr);
    device.bind_target(nullptr);
}

// Finds or creates the target for a frame buffer and brings its image up to date with guest memory
// before it is drawn into. The checks run from cheap to costly: the epoch, then a comparison with
// the snapshot, then a full upload.
RenderTarget& NativeRenderer::State::target_for(quennivar::GuestMemory& memory, const FramebufferState& framebuffer) {
    remembered_memory = &memory;
    const std::uint32_t pixel = bytes_per_pixel(framebuffer.format);
    if (framebuffer.stride < 1 || framebuffer.stride > kMaxFramebufferStride || framebuffer.format > 3 ||
        !memory.valid_range(framebuffer.address, std::uint64_t{kNativeHeight} * framebuffer.stride * pixel)) {
        throw quennivar::Error("Unmapped GE render target " + quennivar::format_hex32(framebuffer.address));
    }
    // The same address with another stride or format is a separate target over the same guest
    // bytes. revalidate_overlapping keeps such targets in step.
    const FramebufferKey key{framebuffer.address, framebuffer.stride, framebuffer.format};
    auto found = targets.find(key);
    if (found == targets.end()) {
        // Room is made before anything is created, so the bounds count the new target as well. An
        // evicted target may come back as a spare, whose textures are then reused.
        std::optional<RenderTarget> spare =
            make_room_for_target(memory, std::uint64_t{kNativeHeight} * framebuffer.stride * pixel);
        RenderTarget created = spare ? reuse_target(std::move(*spare)) : make_target();
        created.address = framebuffer.address;
        created.stride = framebuffer.stride;
        created.format = framebuffer.format;
        created.depth_address = framebuffer.depth_address;
        created.depth_stride = framebuffer.depth_stride;
        // A reused target still holds the evicted one's depth. uniform_depth records that the
        // whole depth buffer now has this one value.
        device.clear_depth_stencil(created.scaled_output, kInitialDepth, 0);
        created.uniform_depth = kInitialDepth;
        found = targets.emplace(key, std::move(created)).first;
    }
    RenderTarget& target = found->second;
    target.last_use = ++target_uses;
    // Landing the outstanding copy first updates guest memory and the snapshot, so differences
    // found below come from other writers and not from this target's own pixels.
    if (target.pending) read_target(target, memory);

    std::optional<std::uint64_t> epoch;
    if (guest_write_epoch) epoch = guest_write_epoch();
    if (!target.validate && epoch && target.checked_epoch == epoch) return target;
    const std::uint8_t* host = memory.host_pointer(target.address, target.size_bytes());
    // Without one host range the guest bytes cannot be compared cheaply;
    // only the renderer's own reasons to re-validate apply then.
    if (!target.validate && host == nullptr) return target;
    // The conflict test must stay beside the comparison. After a merge, read_target copies the
    // CPU's pixels into the snapshot too, so the bytes compare equal although the image still
    // lacks those pixels.
    if (host != nullptr && !target.conflict && target.snapshot.size() == target.size_bytes() &&
        std::memcmp(target.snapshot.data(), host, target.snapshot.size()) == 0) {
        target.validate = false;
        target.checked_epoch = epoch;
        return target;
    }

    // Guest memory changed behind the renderer.
    upload_guest_pixels(target, memory);
    target.checked_epoch = epoch;
    return target;
}

// Replaces the target's whole image with the guest's pixels. Above or below scale 1 this also
// replaces the scaled detail with stretched native pixels, so target_for does it only when its
// checks fail.
void NativeRenderer::State::upload_guest_pixels(RenderTarget& target, quennivar::GuestMemory& memory) {
    // Pixels drawn since the last write-back go to guest memory first; the
    // CPU's pixels win there.
    write_back(target, memory);
    const std::uint8_t* host = memory.host_pointer(target.address, target.size_bytes());
    // Guest pixels are 512x272. At another scale they go into the native image first, and the blit
    // below stretches them; at scale 1 they go directly into the drawn image.
    Texture& destination = target.native ? *target.native : *target.scaled;
    // These guest bytes already have the layout of the RGBA8 image, so they need no conversion,
    // but they must be one host range to be uploaded in one call.
    if (target.format == kPixelFormat8888 && target.stride == kNativeWidth) {
        if (host == nullptr) throw quennivar::Error("Non-contiguous GE framebuffer");
        destination.upload(host, kNativeRowPitch, "Update GE framebuffer");
    } else {
        const std::vector<std::uint32_t> image = expand_guest_pixels(target, memory);
        destination.upload(image.data(), kNativeRowPitch, "Update GE framebuffer");
    }
    if (target.native) blit(*target.native, target.scaled_output, scaled_width(), scaled_height());
    target.validate = false;
    target.conflict = false;
    // Taken after the write-back above, so it holds both the pixels that landed and the CPU's.
    take_snapshot(target, memory);
}

// Makes the columns from valid_columns on usable again. valid_columns changes last: the write-back
// inside the upload still needs the old limit, so that it does not put stale columns into guest
// memory. With 480 valid columns at scale 2, the cleared area runs from 960 to 1024.
void NativeRenderer::State::restore_columns(RenderTarget& target, quennivar::GuestMemory& memory) {
    const std::int32_t first = scaled_columns(target.valid_columns);
    upload_guest_pixels(target, memory);
    device.clear_area(target.scaled_output,
                      {first, 0, static_cast<std::int32_t>(scaled_width()), static_cast<std::int32_t>(scaled_height())},
                      0, 0, kInitialDepth);
    // The restored columns now hold the initial depth. If the rest had another value, the buffer
    // is no longer uniform.
    if (target.uniform_depth != kInitialDepth) target.uniform_depth.reset();
    target.valid_columns = kNativeWidth;
}

// Starts copying the drawn rows into the staging buffer without waiting for them; read_target
// collects them. There is one staging buffer per target, so an earlier pending copy must be read
// first, as both callers do.
void NativeRenderer::State::issue_copy(RenderTarget& target, const quennivar::GuestMemory& memory) {
    // The target stays bound for drawing: the copy reads it all the same,
    // and the software rasteriser ends its frame at every change of target.
    device.bind_texture(kTextureSlot, nullptr);
    // The whole image is shrunk to native size, though only the dirty rows are then copied. Dirty
    // rows are therefore counted in native rows.
    if (target.native) blit(*target.scaled, target.native_output, kNativeWidth, kNativeHeight);
    const PixelSpan rows = target.dirty_rows;
    device.copy_rows_to_readback(target.native ? target.native_output : target.scaled_output, target.staging,
                                 rows.first, rows.end - rows.first, "Create readback query");
    target.validate = true;
    target.pending = true;
    target.copied_rows = rows;
    target.dirty_rows = {};
    // The snapshot keeps the bytes of the last upload or write-back, so that
    // every CPU write since then survives the write-back, not only those
    // after this copy.
    if (target.snapshot.size() != target.size_bytes()) take_snapshot(target, memory);
}

// Lands a pending copy in guest memory, keeping pixels the CPU wrote meanwhile. A CPU write shows
// as a difference between guest bytes and snapshot; one that stored the same value cannot be told
// apart and is overwritten.
void NativeRenderer::State::read_target(RenderTarget& target, quennivar::GuestMemory& memory) {
    target.pending = false;
    const auto wait_start = std::chrono::steady_clock::now();
    const std::uint8_t* pixels = target.staging.map("Read GE framebuffer");
    readback_wait_ns += elapsed_ns(wait_start);

    const std::uint32_t pixel = target.bytes_per_pixel_of_format();
    std::uint8_t* host = memory.host_pointer(target.address, target.size_bytes());
    // Without a snapshot of the right size there is nothing to compare with, so each copied pixel
    // overwrites the guest's.
    const bool snapshot_usable = target.snapshot.size() == target.size_bytes();
    // Columns past valid_columns hold no pixels worth keeping and must not reach guest memory.
    const std::uint32_t columns = std::min(target.stride, target.valid_columns);
    const std::size_t row_bytes = std::size_t{columns} * pixel;
    // Rows the copy does not hold were not drawn since the guest bytes were
    // last known: they keep the guest's pixels and the snapshot's view of
    // them.
    const PixelSpan rows = target.copied_rows;
    bool conflict = false;
    for (std::uint32_t row = rows.first; row < rows.end; ++row) {
        const std::uint8_t* source = pixels + std::size_t{row} * target.staging.row_pitch();
        const std::uint32_t row_offset = row * target.stride * pixel;
        if (host == nullptr) {
            for (std::uint32_t column = 0; column < columns; ++column) {
                const std::uint32_t address = target.address + row_offset + pixel * column;
                const std::uint32_t color = load32(source + 4 * column);
                if (pixel == 4) {
                    memory.write32_checked(address, color);
                } else {
                    memory.write16_checked(address, pack_ge_pixel(color, target.format));
                }
            }
            continue;
        }
        std::uint8_t* guest = host + row_offset;
        std::uint8_t* known = snapshot_usable ? target.snapshot.data() + row_offset : nullptr;
        // A row nobody else touched is copied whole. This works for 8:8:8:8 alone, as 16-bit
        // pixels have to be packed one by one.
        if (pixel == 4 && (known == nullptr || std::memcmp(guest, known, row_bytes) == 0)) {
            std::memcpy(guest, source, row_bytes);
            if (known != nullptr) std::memcpy(known, source, row_bytes);
            continue;
        }
        for (std::uint32_t column = 0; column < columns; ++column) {
            std::uint8_t* at = guest + pixel * column;
            // If the snapshot holds A, the guest B and the copy C, then B stays and the conflict
            // makes the next target_for upload it. If the guest still holds A, C is written.
            if (known != nullptr && std::memcmp(at, known + pixel * column, pixel) != 0) {
                conflict = true;
                continue;
            }
            const std::uint32_t color = load32(source + 4 * column);
            if (pixel == 4) {
                std::memcpy(at, &color, 4);
            } else {
                store16(at, pack_ge_pixel(color, target.format));
            }
        }
        if (known != nullptr) std::memcpy(known, guest, row_bytes);
    }
    target.staging.unmap();
    // Other targets over these bytes now have outdated images. Nothing was written if the copy had
    // no rows.
    if (!rows.empty()) revalidate_overlapping(target);
    const bool all_rows = rows.first == 0 && rows.end == kNativeHeight;
    target.copied_rows = {};
    ++readbacks;
    target.conflict = conflict;
    if (!snapshot_usable || host == nullptr) {
        take_snapshot(target, memory);
        return;
    }
    // Without CPU pixels kept, the rows written back match guest memory and
    // the snapshot; so does the rest when it was compared or never changed
    // since. Nothing is left to validate until guest code runs again.
    std::optional<std::uint64_t> epoch;
    if (guest_write_epoch) epoch = guest_write_epoch();
    // If rows 0 to 135 were copied and the last check was at epoch 7 while the epoch is now 8, the
    // rows below may have changed unseen, so validate stays set.
    if (!conflict && epoch && (all_rows || target.checked_epoch == epoch)) {
        target.validate = false;
        target.checked_epoch = epoch;
    }
}

// Sets a flag only; the comparison waits until target_for next uses the other target.
void NativeRenderer::State::revalidate_overlapping(const RenderTarget& written) {
    const ByteRange range = target_range(written);
    for (auto& [key, other] : targets) {
        if (&other != &written && target_range(other).overlaps(range)) other.validate = true;
    }
}

// Leaves the target neither dirty nor pending. The older copy lands first, which frees the staging
// buffer for the newer rows; reading straight after issuing waits for the GPU.
void NativeRenderer::State::write_back(RenderTarget& target, quennivar::GuestMemory& memory) {
    if (target.pending) read_target(target, memory);
    if (target.dirty()) {
        issue_copy(target, memory);
        read_target(target, memory);
    }
}

void NativeRenderer::State::flush_targets(quennivar::GuestMemory& memory, const BlockTransfer* transfer) {
    ScopedTimer timer(flush_ns);
    for (auto& [key, target] : targets) {
        if (selected_by(target, transfer)) write_back(target, memory);
    }
}

// With only_unsynced, asks whether guest memory at this address may be older than a target's
// pixels; otherwise whether a target covers it at all.
bool NativeRenderer::State::inside_target(std::uint32_t address, bool only_unsynced) const {
    const std::uint64_t masked = address & 0x0FFFFFFF;
    for (const auto& [key, target] : targets) {
        if (only_unsynced && !target.dirty() && !target.pending) continue;
        const ByteRange range = target_range(target);
        if (masked >= range.start && masked < range.end) return true;
    }
    return false;
}

// Writes nothing back, so pixels not yet in guest memory are lost unless the caller flushes first.
// Unbinding comes before deletion so that the device keeps no deleted name.
void NativeRenderer::State::destroy_targets() {
    device.bind_target(nullptr);
    device.bind_texture(kTextureSlot, nullptr);
    targets.clear();
}

// At 4 bytes per pixel, a stride-512 8:8:8:8 target at scale 1 takes 4 * (2 * 139264 + 139264) +
// 557056 = 2228224 bytes.
std::uint64_t NativeRenderer::State::target_bytes(std::uint64_t guest_bytes) const {
    const std::uint64_t scaled = std::uint64_t{scaled_width()} * scaled_height();
    const std::uint64_t native = std::uint64_t{kNativeWidth} * kNativeHeight;
    // Colour and depth at the scale, the native copy of a scaled target, the
    // staging copy, and the snapshot of the guest bytes.
    return 4 * (2 * scaled + (render_scale != 1.0f ? native : 0) + native) + guest_bytes;
}

std::uint64_t NativeRenderer::State::targets_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, target] : targets) total += target_bytes(target.size_bytes());
    return total;
}

RenderTarget NativeRenderer::State::make_target() {
    // Built whole before it enters the map: a failed step leaves no
    // half-made target behind.
    RenderTarget created;
    const std::uint32_t width = scaled_width();
    const std::uint32_t height = scaled_height();
    created.scaled =
        std::make_shared<Texture>(device.create_texture(width, height, nullptr, 0, "Create render target"));
    created.depth = device.create_depth_buffer(width, height, "Create depth buffer");
    created.scaled_output = device.create_draw_target(*created.scaled, &created.depth, "Create target view");
    // At scale 1 the drawn image already has the guest's size. The other methods test whether
    // native exists to choose between the two paths.
    if (render_scale != 1.0f) {
        created.native = device.create_texture(kNativeWidth, kNativeHeight, nullptr, 0, "Create native framebuffer");
        created.native_output = device.create_draw_target(*created.native, nullptr, "Create native framebuffer view");
    }
    created.staging = device.create_readback(kNativeWidth, kNativeHeight, "Create target readback");
    return created;
}

RenderTarget NativeRenderer::State::reuse_target(RenderTarget evicted) {
    // Every target has the same textures at one scale; a new one starts
    // from guest memory and the initial depth, whatever they held.
    RenderTarget reused;
    reused.scaled = std::move(evicted.scaled);
    reused.depth = std::move(evicted.depth);
    reused.scaled_output = std::move(evicted.scaled_output);
    reused.native = std::move(evicted.native);
    reused.native_output = std::move(evicted.native_output);
    reused.staging = std::move(evicted.staging);
    // Clearing keeps the allocation but leaves size 0, so the evicted target's bytes can never
    // pass for this one's.
    reused.snapshot = std::move(evicted.snapshot);
    reused.snapshot.clear();
    return reused;
}

std::optional<RenderTarget> NativeRenderer::State::make_room_for_target(quennivar::GuestMemory& memory,
                                                                        std::uint64_t guest_bytes) {
    const std::uint64_t wanted = target_bytes(guest_bytes);
    std::uint64_t kept = targets_bytes();
    std::optional<RenderTarget> spare;
    // At scale 8 such a target takes 72974336 bytes, so seven fit in 512 MiB and an eighth evicts
    // one. With fewer than four kept, the byte limit is ignored.
    auto too_many = [&] {
        return targets.size() >= kMaxRenderTargets ||
               (targets.size() >= kRenderTargetsAlwaysKept && kept + wanted > kRenderTargetBytes);
    };
    while (!targets.empty() && too_many()) {
        // The least recently used target whose pixels are all in guest
        // memory already; failing one, the least recently used of all.
        const auto eviction_order = [](const RenderTarget& target) {
            // false sorts before true, so a synced target last used at 90 goes before a dirty one
            // last used at 3.
            return std::pair{target.dirty() || target.pending, target.last_use};
        };
        const auto victim = std::min_element(targets.begin(), targets.end(), [&](const auto& a, const auto& b) {
            return eviction_order(a.second) < eviction_order(b.second);
        });
        write_back(victim->second, memory);
        kept -= target_bytes(victim->second.size_bytes());
        // Its draw target or image may be bound; the device must not keep a
        // name that is about to be deleted or drawn into as another target.
        device.bind_target(nullptr);
        device.bind_texture(kTextureSlot, nullptr);
        // A scaled image the presentation still holds stays its own.
        if (victim->second.scaled.use_count() == 1) spare = std::move(victim->second);
        targets.erase(victim);
    }
    return spare;
}

// With asynchronous readback, a copy issued for one frame is usually collected at a later call, so
// the CPU need not wait for the GPU here. Without it, everything is written back at once.
void NativeRenderer::flush_framebuffer(quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t stride,
                                       std::uint32_t format) {
    State& s = *state_;
    s.remembered_memory = &memory;
    if (!s.async_readback) {
        s.flush_targets(memory, nullptr);
        return;
    }
    ScopedTimer timer(s.flush_ns);
    const FramebufferKey displayed{address, stride, format};
    const std::uint64_t displayed_start = address & 0x0FFFFFFF;
    // Computed from the arguments, as there may be no target with the displayed key.
    const ByteRange displayed_range{displayed_start,
                                    displayed_start + std::uint64_t{kNativeHeight} * stride * bytes_per_pixel(format)};
    for (auto& [key, target] : s.targets) {
        // A finished copy is collected now. An unfinished one is waited for only if newer rows
        // need the staging buffer.
        if (target.pending && (target.dirty() || target.staging.poll())) s.read_target(target, memory);
        if (target.dirty()) s.issue_copy(target, memory);
        // A target under another key that covers displayed bytes must land now, or guest memory
        // would show old pixels. The displayed target itself may wait, since scaled_view_for can
        // hand out its image while the copy is pending.
        if (target.pending && key != displayed && target_range(target).overlaps(displayed_range)) {
            s.read_target(target, memory);
        }
    }
    // Submits the copies issued above, so that they can finish before a later poll.
    s.device.flush();
}

std::shared_ptr<const Texture> NativeRenderer::scaled_view_for(const quennivar::GuestMemory& memory,
                                                               std::uint32_t address, std::uint32_t stride,
                                                               std::uint32_t format) {
    const auto found = state_->targets.find(FramebufferKey{address, stride, format});
    if (found == state_->targets.end()) return nullptr;
    const RenderTarget& target = found->second;
    // A pending copy is no obstacle: the image is then newer than guest memory, not older. A
    // conflict is one, because the image lacks the CPU's pixels even though the snapshot matches.
    if (target.dirty() || target.conflict || target.snapshot.empty()) return nullptr;
    const std::uint8_t* host = memory.host_pointer(address, target.snapshot.size());
    if (host == nullptr || std::memcmp(host, target.snapshot.data(), target.snapshot.size()) != 0) return nullptr;
    return target.scaled;
}

}  // namespace kelvra2::gpu
