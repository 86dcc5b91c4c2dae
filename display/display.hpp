#pragma once
// The PSP's display library ("sceDisplay"): the video mode, the frame buffer
// the game shows, and the vertical blank on the guest clock. Frames follow a
// fixed grid of guest time, at the PSP's 60/1.001 Hz or at the engine rate;
// a wait for the vertical blank blocks the guest thread until the next frame
// starts and never waits on the host clock. Every frame buffer the game sets
// goes to the host through the frame hook, which presents it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kernel/early_kernel.hpp"
#include "runtime/context.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::display {

// PSP error codes of the display and controller libraries.
inline constexpr std::uint32_t kErrorInvalidPointer = 0x80000103;
inline constexpr std::uint32_t kErrorInvalidSize = 0x80000104;
inline constexpr std::uint32_t kErrorInvalidMode = 0x80000107;
inline constexpr std::uint32_t kErrorInvalidFormat = 0x80000109;
inline constexpr std::uint32_t kErrorInvalidValue = 0x800001FE;

inline constexpr std::uint32_t kDisplayWidth = 480;
inline constexpr std::uint32_t kDisplayHeight = 272;

// Pixel formats of a frame buffer.
inline constexpr std::uint32_t kFormat565 = 0;
inline constexpr std::uint32_t kFormat5551 = 1;
inline constexpr std::uint32_t kFormat4444 = 2;
inline constexpr std::uint32_t kFormat8888 = 3;

// ---- The frame grid (guest microseconds; the engine rate chooses it) ----

// The guest time at which frame k begins.
std::uint64_t frame_start(std::uint64_t k);
// The frame that guest time t lies in: the largest k with frame_start(k) <= t.
std::uint64_t frame_index(std::uint64_t t);
// The start of the frame after the one t lies in; a time exactly at a frame
// start gives the start of the following frame.
std::uint64_t next_frame_time(std::uint64_t t);
// The length of the vertical blank at the start of every frame but frame 0.
std::uint64_t vblank_width();
// Whether t lies inside the vertical blank of its frame.
bool is_in_vblank(std::uint64_t t);
// The display lines (286 per frame) that have begun up to t.
std::uint64_t accumulated_lines(std::uint64_t t);

class Display {
public:
    // The guest frame buffer on show; address 0 means none.
    struct Framebuffer {
        std::uint32_t address = 0;
        std::uint32_t stride = 0;  // pixels per row
        std::uint32_t format = 0;  // kFormat565 .. kFormat8888

        bool operator==(const Framebuffer&) const = default;
    };
    using FrameHook = std::function<void(const Framebuffer&)>;

    void set_frame_hook(FrameHook hook) { frame_hook = std::move(hook); }
    // A switch latched for the next frame takes effect once guest time t has
    // reached that frame. The switch is applied lazily, by the calls that
    // set or read the frame buffer.
    void apply_pending(std::uint64_t t);

    std::uint32_t mode = 0;
    std::uint32_t width = kDisplayWidth;
    std::uint32_t height = kDisplayHeight;  // sizes the frame-buffer range check
    Framebuffer current;                    // on show
    Framebuffer requested;                  // set last
    std::uint64_t latch_frame = 0;          // when requested becomes current
    bool pending = false;
    std::uint64_t set_count = 0;     // accepted frame-buffer sets: the system's frame count
    std::uint64_t change_count = 0;  // times current changed
    FrameHook frame_hook;
};

// Bytes per pixel of a frame-buffer format.
constexpr std::uint32_t bytes_per_pixel(std::uint32_t format) { return format == kFormat8888 ? 4 : 2; }

// The optional hooks of the handlers; empty ones are skipped.
// Called after the vcount handler has stored its result.
using VcountHook = std::function<void(quennivar::Runtime&, quennivar::AllegrexContext&)>;
// A deadline (guest time) that replaces the next frame start for the wait for
// vblank start with callbacks; nothing keeps the frame start.
using VblankStartHook =
    std::function<std::optional<std::uint64_t>(quennivar::Runtime&, quennivar::AllegrexContext&, std::uint64_t now)>;
// Called first by the vcount and the three vblank-wait handlers, with the
// kind "get_vcount", "wait_start", "wait_start_cb" or "wait_vblank".
using TraceHook = std::function<void(std::string_view kind, const quennivar::AllegrexContext&, std::uint64_t now)>;

// Registers the ten "sceDisplay" handlers. They refer to the display and the
// kernel, which stay where they are for the whole run, and keep copies of the
// hooks.
void register_display(Display& display, kernel::EarlyKernel& kernel, quennivar::Runtime& runtime,
                      VcountHook vcount_hook = {}, VblankStartHook vblank_start_hook = {}, TraceHook trace_hook = {});

}  // namespace kelvra2::display
