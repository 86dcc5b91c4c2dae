/*
 * Builds a callable that does the host's work for one displayed frame in a fixed order: guest
 * memory is brought up to date, the window presents, the diagnostics run, and the frame limit is
 * tested last. A stop request does not leave the call early, so the later steps still see the
 * frame. The switches come from the environment separately, through a lenient number parser that
 * saturates instead of wrapping.
 */
#include "host/hooks/frame_hook.hpp"

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "platform/window/waitable_timer.hpp"
#include "runtime/environment.hpp"

namespace kelvra2::host {
namespace {

class FrameHook {
public:
    FrameHook(FrameHookParts parts, FrameHookSwitches switches) : parts_(std::move(parts)), switches_(switches) {}

    void operator()(const display::Display::Framebuffer& framebuffer) {
        // Taken once, so the statistics, live input, state file and limit test all speak of the
        // same frame number.
        const std::uint64_t frame = parts_.display.set_count;
        FrameDiagnostics* diagnostics = parts_.diagnostics;
        // Asked once per call: the start time, the row and the frame end then agree on whether
        // this frame is timed.
        const bool timed = diagnostics != nullptr && diagnostics->timed();
        const std::uint64_t start_ns = timed ? platform::monotonic_ns() : 0;

        write_back(framebuffer);
        bool window_closed = false;
        if (parts_.present && !parts_.present(framebuffer)) {
            // The frame still gets its statistics, live input and state
            // file before the run ends.
            parts_.runtime.request_stop(std::string(kWindowClosedMessage));
            window_closed = true;
        }
        bool paused = false;
        if (diagnostics != nullptr) {
            // The end time is read before the live input, so a pause held there does not lengthen
            // this frame's row.
            if (timed) diagnostics->statistics_row(frame, start_ns, platform::monotonic_ns());
            paused = diagnostics->live_input(frame);
            diagnostics->state_file(frame, paused);
        }
        // A limit of 0 is met by the first frame that gets here; an absent limit is never met.
        if (switches_.stop_after_frames && frame >= *switches_.stop_after_frames) {
            parts_.runtime.request_stop(std::string(kFrameLimitMessage));
        }
        // The player closing the window is how this run ended, even when
        // the frame limit was reached in the same frame.
        if (window_closed) parts_.runtime.request_stop(std::string(kWindowClosedMessage));
        if (timed) diagnostics->frame_end(platform::monotonic_ns());
    }

private:
    void write_back(const display::Display::Framebuffer& framebuffer) {
        if (switches_.capture_every_frame) {
            parts_.renderer.flush_framebuffers(parts_.runtime.memory);
        } else {
            parts_.renderer.flush_framebuffer(parts_.runtime.memory, framebuffer.address, framebuffer.stride,
                                              framebuffer.format);
        }
    }

    FrameHookParts parts_;
    FrameHookSwitches switches_;
};

}  // namespace

std::uint64_t leading_frame_count(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::uint64_t count = 0;
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // "120fps" gives 120, while "-5" and an empty text give 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, because the product could already have wrapped. With
        // 1844674407370955161 read so far, a next digit of 5 still fits and gives the 64-bit
        // maximum itself; a 6 returns that maximum early.
        if (count > (kMost - digit) / 10) return kMost;
        count = count * 10 + digit;
    }
    return count;
}

FrameHookSwitches FrameHookSwitches::from_environment() {
    FrameHookSwitches switches;
    switches.capture_every_frame = quennivar::env_present("KELVRA2_CAPTURE_BMP");
    // A variable that is set but empty counts as a limit of 0, not as no limit.
    if (const char* limit = std::getenv("KELVRA2_STOP_AFTER_FRAMES"))
        switches.stop_after_frames = leading_frame_count(limit);
    return switches;
}

display::Display::FrameHook frame_hook(FrameHookParts parts, FrameHookSwitches switches) {
    return FrameHook(std::move(parts), switches);
}

}  // namespace kelvra2::host
