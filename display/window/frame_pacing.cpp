/*
 * Paces guest frames on the host clock, decides which of them are presented, and measures the
 * speed reached. The three classes do not know each other: the caller carries the lateness from
 * FramePacer and the frame period from FrameTiming into FrameSchedule::decide. A presented frame
 * must then be reported through record_presentation, since its cost and guest time steer later
 * skips. FrameTiming needs note_call and note_return in turn around each present call to tell the
 * game's work from the presenting.
 */
#include "display/window/frame_pacing.hpp"

#include <algorithm>

namespace kelvra2::display {
namespace {

constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;
// The newest duration counts for 1/8 of the average, the earlier average for 7/8.
constexpr std::uint64_t kPresentAverageWeight = 8;

}  // namespace

void FramePacer::pace(std::uint64_t guest_us) {
    std::uint64_t now = clock_.now_ns();
    bool keep_anchor = false;
    // Without a usable anchor there is nothing to be late against, so the first call and a resync
    // record no lateness.
    if (counters_.sync_calls > 0 && !resync_) {
        const std::uint64_t target = anchor_.target_ns(guest_us);
        const std::uint64_t late = lateness_us(now, target);
        last_late_us_ = late;
        counters_.max_late_us = std::max(counters_.max_late_us, late);
        if (late > kLateOver2msUs) ++counters_.late_over_2ms;
        if (late > kLateOverFrameUs) ++counters_.late_over_frame;
        // Exactly 250 ms late still keeps the anchor, and the following frames catch up; anything
        // beyond gives up the lost time.
        keep_anchor = !later_than(now, target, kReanchorLatenessNs);
    }
    if (!keep_anchor) {
        // The very first anchor is not counted as a reset.
        if (counters_.sync_calls > 0) ++counters_.clock_resets;
        anchor_ = {guest_us, now};
        resync_ = false;
    }
    ++counters_.sync_calls;
    // Computed again because the anchor may have moved; after a new anchor the target is the time
    // just read, so there is no sleep.
    const std::uint64_t target = anchor_.target_ns(guest_us);
    now = clock_.now_ns();
    if (remaining_ns(now, target) > 0) clock_.sleep_until(target);
    // A frame that came late but kept its anchor did not sleep, and its lateness counts here as
    // well.
    const std::uint64_t overshoot = lateness_us(clock_.now_ns(), target);
    counters_.max_present_late_us = std::max(counters_.max_present_late_us, overshoot);
    if (overshoot > kLateOver2msUs) ++counters_.present_late_over_2ms;
    if (overshoot > kLateOverFrameUs) ++counters_.present_late_over_frame;
}

bool FrameSchedule::cap_allows(std::uint64_t guest_us, std::uint32_t fps_cap) {
    // The old grid is spaced for the old rate, so a changed cap discards it.
    if (fps_cap != cap_seen_) {
        next_frame_ns_ = 0;
        cap_seen_ = fps_cap;
    }
    // Also keeps the division below from dividing by zero.
    if (fps_cap == 0) return true;
    const std::uint64_t t = guest_us * kNanosecondsPerMicrosecond;
    if (next_frame_ns_ != 0 && t < next_frame_ns_) return false;
    // With a cap of 30 the interval is 33333333 ns. A frame let through at 100 ms sets the next
    // slot to 133.33 ms, so one at 116.68 ms is held back and one at 133.37 ms passes. Slots
    // advance by whole intervals, not from the passing frame, so small delays do not add up.
    const std::uint64_t interval = kNanosecondsPerSecond / fps_cap;
    // A grid left far behind (the game stalled) starts again here rather
    // than letting a burst of frames through.
    if (next_frame_ns_ == 0 || next_frame_ns_ + kCapRegridIntervals * interval < t) next_frame_ns_ = t;
    while (next_frame_ns_ <= t) next_frame_ns_ += interval;
    return true;
}

FrameSchedule::Decision FrameSchedule::decide(std::uint64_t guest_us, std::uint32_t fps_cap, bool pacing,
                                              std::uint64_t last_late_us, std::uint64_t frame_period_us) {
    // Capped frames leave here and touch none of the late or skip counters.
    if (!cap_allows(guest_us, fps_cap)) return Decision::capped;
    if (!pacing) return Decision::present;
    // Half a period, but at least 2 ms: a period of 16683 us gives 8341, one of 2000 gives 2000.
    const std::uint64_t threshold = std::max(kMinimumLateThresholdUs, frame_period_us / 2);
    if (last_late_us <= threshold) return Decision::present;
    // Counts late frames that end up presented as well as skipped ones.
    ++counters_.late_frames;
    // A late frame is dropped to catch up, but only once in a row while
    // presenting is cheap, and never when the picture would freeze.
    const bool recent = guest_us - counters_.last_presented_guest_us < kLongestGapUs;
    // At a period of 16683 us, an average from 4170 us up is expensive. Skips may then follow one
    // another until the last presentation lies 100 ms back.
    const bool expensive = counters_.avg_present_us >= frame_period_us / 4;
    if (counters_.presented > 0 && recent && (expensive || counters_.consecutive_skips == 0)) {
        ++counters_.skipped;
        ++counters_.consecutive_skips;
        return Decision::late;
    }
    return Decision::present;
}

void FrameSchedule::record_presentation(std::uint64_t duration_us, std::uint64_t guest_us) {
    counters_.total_present_us += duration_us;
    counters_.max_present_us = std::max(counters_.max_present_us, duration_us);
    // An average of 4000 and a new 12000 give (12000 + 7 * 4000) / 8 = 5000. The first duration is
    // taken whole, so this must run before presented is incremented.
    counters_.avg_present_us =
        counters_.presented == 0
            ? duration_us
            : (duration_us + (kPresentAverageWeight - 1) * counters_.avg_present_us) / kPresentAverageWeight;
    counters_.last_presented_guest_us = guest_us;
    ++counters_.presented;
    counters_.consecutive_skips = 0;
}

void FrameTiming::note_call(std::uint64_t guest_us, std::uint64_t now_ns) {
    // A repeated or earlier guest time yields no measurement, yet still becomes the reference for
    // the next call.
    if (counters_.present_calls > 0 && guest_us > last_guest_us_) {
        const std::uint64_t guest_delta = guest_us - last_guest_us_;
        const std::uint64_t host_delta =
            now_ns > last_host_ns_ ? (now_ns - last_host_ns_) / kNanosecondsPerMicrosecond : 0;
        // The period is updated even when the frame is left out of the totals: a delta of 100000
        // us is stored as 40000.
        counters_.frame_period_us = std::clamp(guest_delta, kMinimumFramePeriodUs, kMaximumFramePeriodUs);
        // Gaps of a second or more would distort the averages, and without a return noted since
        // the last call the work time is unknown.
        if (host_delta < kLongestMeasuredUs && guest_delta < kLongestMeasuredUs && last_return_ns_ >= last_host_ns_) {
            counters_.total_host_us += host_delta;
            counters_.total_guest_us += guest_delta;
            // Work runs from the previous return to this call: called at 0, returned at 5 ms and
            // called again at 16 ms gives 16000 us of host time and 11000 of work.
            counters_.total_work_us +=
                now_ns > last_return_ns_ ? (now_ns - last_return_ns_) / kNanosecondsPerMicrosecond : 0;
            ++counters_.measured_frames;
        }
    }
    last_guest_us_ = guest_us;
    last_host_ns_ = now_ns;
    ++counters_.present_calls;
}

void write_statistics(std::ostream& out, const FrameStatistics& s) {
    if (s.profile) {
        out << "[profile] framebuffer_conversion_ms=" << static_cast<double>(s.conversion_ns) / 1000000.0
            << " scaled_presentations=" << s.scaled_presentations << " output_presentations=" << s.output_presentations
            << '\n';
    }
    // Without pacing the settings line is left out too.
    if (!s.pacing) return;
    out << "[pacing] frames=" << s.frames_converted << " sync_calls=" << s.pacer.sync_calls
        << " late_over_2ms=" << s.pacer.late_over_2ms << " late_over_frame=" << s.pacer.late_over_frame
        << " max_late_us=" << s.pacer.max_late_us << " clock_resets=" << s.pacer.clock_resets
        << " present_late_over_2ms=" << s.pacer.present_late_over_2ms
        << " present_late_over_frame=" << s.pacer.present_late_over_frame
        << " max_present_late_us=" << s.pacer.max_present_late_us << '\n';
    if (s.timing.measured_frames > 0) {
        // At least 1, so that the speed stays finite when the measured host time rounds down to 0.
        // A speed of 1 is real time; 2 s of guest time in 1 s gives 2.
        const std::uint64_t host = std::max<std::uint64_t>(1, s.timing.total_host_us);
        out << "[pacing] frames=" << s.timing.present_calls << " presented=" << s.schedule.presented
            << " skipped=" << s.schedule.skipped << " late_frames=" << s.schedule.late_frames
            << " speed=" << static_cast<double>(s.timing.total_guest_us) / static_cast<double>(host)
            << " frame_period_us=" << s.timing.frame_period_us
            << " avg_game_work_us=" << s.timing.total_work_us / s.timing.measured_frames << " avg_present_us="
            << (s.schedule.presented == 0 ? 0 : s.schedule.total_present_us / s.schedule.presented)
            << " max_present_us=" << s.schedule.max_present_us << '\n';
    }
    out << "[settings] width=" << s.settings.width << " height=" << s.settings.height
        << " render_scale=" << s.settings.render_scale << " render_percent=" << s.settings.render_percent
        << " fps_cap=" << s.settings.fps_cap << " engine_fps=" << s.settings.engine_fps
        << " vsync=" << (s.settings.vsync ? 1 : 0) << '\n';
}

}  // namespace kelvra2::display
