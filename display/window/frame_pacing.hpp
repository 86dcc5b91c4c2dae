#pragma once
// How the window spends host time on guest frames: pacing maps guest time one
// to one onto the host clock from an anchor and sleeps until each frame is
// due; the schedule decides whether a frame is presented, held back by the
// frame-rate cap (measured in guest time) or skipped because pacing found it
// late; the frame timing measures how fast the game runs against the host.
// Each keeps the counters of the statistics lines the window prints when it
// closes.
//
// The host clock and its sleep come through PacingClock, so that every
// decision can be checked against a clock that only moves when told.

#include <cstdint>
#include <ostream>

#include "display/host_settings.hpp"
#include "display/pacing.hpp"

namespace kelvra2::display {

inline constexpr std::uint64_t kDefaultFramePeriodUs = 16683;  // one PSP frame
inline constexpr std::uint64_t kMinimumFramePeriodUs = 2000;
inline constexpr std::uint64_t kMaximumFramePeriodUs = 40000;

class PacingClock {
public:
    virtual ~PacingClock() = default;
    // Monotonic nanoseconds.
    virtual std::uint64_t now_ns() = 0;
    // Returns once now_ns() has reached target_ns (at once when it has).
    virtual void sleep_until(std::uint64_t target_ns) = 0;
};

// Guest time one to one onto host time from an anchor. A first call, a
// requested resync (settings applied, the overlay or a dialog closed) or
// more than 250 ms of lateness start a new anchor instead of catching up.
class FramePacer {
public:
    static constexpr std::uint64_t kReanchorLatenessNs = 250000000;
    static constexpr std::uint64_t kLateOver2msUs = 2000;
    static constexpr std::uint64_t kLateOverFrameUs = 16683;

    struct Counters {
        std::uint64_t sync_calls = 0;
        std::uint64_t late_over_2ms = 0;
        std::uint64_t late_over_frame = 0;
        std::uint64_t max_late_us = 0;
        std::uint64_t clock_resets = 0;
        // How far the sleep overshot its target.
        std::uint64_t present_late_over_2ms = 0;
        std::uint64_t present_late_over_frame = 0;
        std::uint64_t max_present_late_us = 0;
    };

    explicit FramePacer(PacingClock& clock) : clock_(clock) {}

    // Waits until the host time of guest time guest_us.
    void pace(std::uint64_t guest_us);
    void request_resync() { resync_ = true; }
    bool resync_requested() const { return resync_; }
    // How late the last pace call found its target (0 when it re-anchored).
    std::uint64_t last_late_us() const { return last_late_us_; }
    void clear_last_late() { last_late_us_ = 0; }
    const Counters& counters() const { return counters_; }
    const PacingAnchor& anchor() const { return anchor_; }

private:
    PacingClock& clock_;
    PacingAnchor anchor_;
    bool resync_ = false;
    std::uint64_t last_late_us_ = 0;
    Counters counters_;
};

// Whether each new frame reaches the screen.
class FrameSchedule {
public:
    static constexpr std::uint64_t kMinimumLateThresholdUs = 2000;
    // A frame is never skipped when the last presented one lies this far
    // back in guest time: the picture must not freeze.
    static constexpr std::uint64_t kLongestGapUs = 100000;
    static constexpr std::uint32_t kCapRegridIntervals = 4;

    enum class Decision : std::uint8_t { present, capped, late };

    struct Counters {
        std::uint64_t presented = 0;
        std::uint64_t skipped = 0;  // late frames that were not presented
        std::uint64_t late_frames = 0;
        std::uint64_t consecutive_skips = 0;
        std::uint64_t total_present_us = 0;
        std::uint64_t max_present_us = 0;
        std::uint64_t avg_present_us = 0;  // running average, weight 1/8
        std::uint64_t last_presented_guest_us = 0;
    };

    // The decision for a frame of guest time guest_us with the overlay
    // closed: the cap (0: none) first, then, when pacing, the lateness the
    // last pace call measured.
    Decision decide(std::uint64_t guest_us, std::uint32_t fps_cap, bool pacing, std::uint64_t last_late_us,
                    std::uint64_t frame_period_us);
    // A new cap grid starts at the next capped frame.
    void restart_cap() { next_frame_ns_ = 0; }
    // A new frame was presented, taking duration_us.
    void record_presentation(std::uint64_t duration_us, std::uint64_t guest_us);
    const Counters& counters() const { return counters_; }

private:
    bool cap_allows(std::uint64_t guest_us, std::uint32_t fps_cap);

    std::uint64_t next_frame_ns_ = 0;  // guest time in ns of the next frame the cap lets through
    std::uint32_t cap_seen_ = 0;
    Counters counters_;
};

// The game's speed: guest time against host time between present calls,
// and the host time the game itself spends between them.
class FrameTiming {
public:
    static constexpr std::uint64_t kLongestMeasuredUs = 1000000;

    struct Counters {
        std::uint64_t present_calls = 0;
        std::uint64_t frame_period_us = kDefaultFramePeriodUs;
        std::uint64_t measured_frames = 0;
        std::uint64_t total_host_us = 0;
        std::uint64_t total_guest_us = 0;
        std::uint64_t total_work_us = 0;
    };

    // A present call at guest time guest_us and host time now_ns.
    void note_call(std::uint64_t guest_us, std::uint64_t now_ns);
    // The present call returned at host time now_ns.
    void note_return(std::uint64_t now_ns) { last_return_ns_ = now_ns; }
    const Counters& counters() const { return counters_; }

private:
    std::uint64_t last_guest_us_ = 0;
    std::uint64_t last_host_ns_ = 0;
    std::uint64_t last_return_ns_ = 0;
    Counters counters_;
};

// What the statistics lines report.
struct FrameStatistics {
    bool profile = false;
    bool pacing = false;
    std::uint64_t conversion_ns = 0;
    std::uint64_t scaled_presentations = 0;
    std::uint64_t output_presentations = 0;
    std::uint64_t frames_converted = 0;
    FramePacer::Counters pacer;
    FrameTiming::Counters timing;
    FrameSchedule::Counters schedule;
    HostSettings settings;
};

// The "[profile] ", "[pacing] " and "[settings] " lines, each with its
// condition.
void write_statistics(std::ostream& out, const FrameStatistics& statistics);

}  // namespace kelvra2::display
