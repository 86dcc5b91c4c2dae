#pragma once
// The display's frame hook as start-up fills it: the heartbeat of the host
// side, called once for every frame buffer the game sets (the display counts
// frames by these calls). It writes the render targets that cover the
// displayed buffer back into guest memory (every dirty target while frame
// captures are on), has the window present the frame, runs the headless
// diagnostics, and ends the run at the frame limit. A window the player
// closed ends the run as "Window closed", whatever else asked to stop in the
// same frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "display/display.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::host {

inline constexpr std::string_view kWindowClosedMessage = "Window closed";
inline constexpr std::string_view kFrameLimitMessage = "Framebuffer diagnostic limit reached";

// What the headless diagnostics do at their points of each frame; each
// point does nothing until they are there.
class FrameDiagnostics {
public:
    virtual ~FrameDiagnostics() = default;
    // Whether this frame is timed for a statistics row.
    virtual bool timed() const { return false; }
    // After write-back and presentation, with the host times (ns) at which
    // the hook began and the presentation ended.
    virtual void statistics_row(std::uint64_t /*frame*/, std::uint64_t /*start_ns*/, std::uint64_t /*end_ns*/) {}
    // The live input; true when it held the run (a pause) in this call.
    virtual bool live_input(std::uint64_t /*frame*/) { return false; }
    // The state file, after the live input.
    virtual void state_file(std::uint64_t /*frame*/, bool /*paused*/) {}
    // The hook is done with a timed frame, at host time now_ns.
    virtual void frame_end(std::uint64_t /*now_ns*/) {}
    // The run has ended, however, after frame frames.
    virtual void run_ended(std::uint64_t /*frame*/) {}
};

// Read once at start-up.
struct FrameHookSwitches {
    bool capture_every_frame = false;  // KELVRA2_CAPTURE_BMP is set
    // KELVRA2_STOP_AFTER_FRAMES: the run stops at this frame.
    std::optional<std::uint64_t> stop_after_frames;

    static FrameHookSwitches from_environment();
};

// A frame count as KELVRA2_STOP_AFTER_FRAMES gives it: leading blanks, then
// decimal digits up to the first other character; no digits is 0, and a
// count too large for 64 bits saturates.
std::uint64_t leading_frame_count(std::string_view text);

// Has the window present a frame; false once the player has closed it.
using PresentFrame = std::function<bool(const display::Display::Framebuffer&)>;

struct FrameHookParts {
    quennivar::Runtime& runtime;
    gpu::NativeRenderer& renderer;
    const display::Display& display;
    PresentFrame present;                     // empty without a window
    FrameDiagnostics* diagnostics = nullptr;  // none without them
};

// Everything the parts name must outlive the hook.
display::Display::FrameHook frame_hook(FrameHookParts parts, FrameHookSwitches switches);

}  // namespace kelvra2::host
