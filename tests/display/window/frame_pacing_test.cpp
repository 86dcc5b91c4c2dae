// Pacing, the presentation schedule and the frame timing on a clock that
// moves only when told: when the host waits, when a new anchor is taken,
// which frames the cap and lateness let through, and the statistics lines.

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "display/window/frame_pacing.hpp"
#include "tests/display/window/window_test_support.hpp"

namespace kelvra2::test {
namespace {

using display::FramePacer;
using display::FrameSchedule;
using Decision = display::FrameSchedule::Decision;

constexpr std::uint64_t kFrameUs = 16683;

TEST(FramePacer, WaitsUntilTheGuestTimeFallsDue) {
    FakeClock clock;
    FramePacer pacer(clock);
    const std::uint64_t start = clock.now;
    pacer.pace(100000);  // the first call only anchors
    EXPECT_TRUE(clock.sleeps.empty());
    clock.advance_us(4000);  // the game worked 4 ms
    pacer.pace(100000 + kFrameUs);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], start + kFrameUs * 1000);
    EXPECT_EQ(clock.now, start + kFrameUs * 1000);
    EXPECT_EQ(pacer.last_late_us(), 0u);
    EXPECT_EQ(pacer.counters().sync_calls, 2u);
    EXPECT_EQ(pacer.counters().clock_resets, 0u);
}

TEST(FramePacer, LatenessBeyondAQuarterSecondTakesANewAnchor) {
    struct Case {
        std::uint64_t late_us;
        bool reanchors;
    };
    for (const Case c : {Case{200000, false}, Case{300000, true}}) {
        FakeClock clock;
        FramePacer pacer(clock);
        pacer.pace(0);
        clock.advance_us(kFrameUs + c.late_us);
        pacer.pace(kFrameUs);
        EXPECT_EQ(pacer.last_late_us(), c.late_us);
        EXPECT_EQ(pacer.counters().clock_resets, c.reanchors ? 1u : 0u) << c.late_us;
        EXPECT_EQ(pacer.counters().late_over_frame, 1u);
        EXPECT_EQ(pacer.counters().max_late_us, c.late_us);
        clock.sleeps.clear();
        // Kept: the next frames run at once until they have caught up.
        // New: the next frame is due one frame after this one.
        pacer.pace(2 * kFrameUs);
        EXPECT_EQ(clock.sleeps.size(), c.reanchors ? 1u : 0u) << c.late_us;
    }
}

TEST(FramePacer, AResyncStartsOverWithoutCatchingUp) {
    FakeClock clock;
    FramePacer pacer(clock);
    pacer.pace(0);
    clock.advance_us(100000);  // the overlay held the game
    pacer.request_resync();
    pacer.pace(kFrameUs);
    EXPECT_EQ(pacer.last_late_us(), 0u);
    EXPECT_EQ(pacer.counters().clock_resets, 1u);
    EXPECT_FALSE(pacer.resync_requested());
    EXPECT_EQ(pacer.anchor().guest_us, kFrameUs);
    EXPECT_EQ(pacer.anchor().host_ns, clock.now);
}

TEST(FramePacer, CountsSleepsThatWakeLate) {
    FakeClock clock;
    clock.oversleep_ns = 3'000'000;
    FramePacer pacer(clock);
    pacer.pace(0);
    pacer.pace(kFrameUs);
    EXPECT_EQ(pacer.counters().present_late_over_2ms, 1u);
    EXPECT_EQ(pacer.counters().present_late_over_frame, 0u);
    EXPECT_EQ(pacer.counters().max_present_late_us, 3000u);
    EXPECT_EQ(pacer.counters().late_over_2ms, 0u);
}

TEST(FrameSchedule, CapLetsEverySecondFrameThroughAt30) {
    FrameSchedule schedule;
    std::vector<bool> presented;
    for (std::uint64_t frame = 1; frame <= 8; ++frame) {
        presented.push_back(schedule.decide(frame * kFrameUs, 30, false, 0, kFrameUs) == Decision::present);
    }
    EXPECT_EQ(presented, (std::vector<bool>{true, false, true, false, true, false, true, false}));
    // A new cap starts its grid at the next frame.
    EXPECT_EQ(schedule.decide(9 * kFrameUs, 20, false, 0, kFrameUs), Decision::present);
    EXPECT_EQ(schedule.decide(10 * kFrameUs, 20, false, 0, kFrameUs), Decision::capped);
    EXPECT_EQ(schedule.decide(11 * kFrameUs, 20, false, 0, kFrameUs), Decision::capped);
    EXPECT_EQ(schedule.decide(12 * kFrameUs, 20, false, 0, kFrameUs), Decision::present);
    // No cap: everything.
    EXPECT_EQ(schedule.decide(13 * kFrameUs, 0, false, 0, kFrameUs), Decision::present);
    EXPECT_EQ(schedule.decide(14 * kFrameUs, 0, false, 0, kFrameUs), Decision::present);
}

TEST(FrameSchedule, CapGridStartsOverAfterAStall) {
    FrameSchedule schedule;
    EXPECT_EQ(schedule.decide(kFrameUs, 30, false, 0, kFrameUs), Decision::present);
    // Two seconds later: one frame, not a burst to catch the grid up.
    const std::uint64_t later = 2'000'000;
    EXPECT_EQ(schedule.decide(later, 30, false, 0, kFrameUs), Decision::present);
    EXPECT_EQ(schedule.decide(later + kFrameUs, 30, false, 0, kFrameUs), Decision::capped);
}

// Late frames are skipped at most once in a row while presenting is cheap,
// every time while it is expensive, and never once the picture would
// freeze.
TEST(FrameSchedule, SkipsLateFrames) {
    struct Case {
        const char* name;
        std::uint64_t present_us;  // what each presentation costs
        std::vector<Decision> expected;
    };
    const Case cases[] = {
        {"cheap", 1000, {Decision::late, Decision::present, Decision::late, Decision::present}},
        {"expensive",
         5000,
         {Decision::late, Decision::late, Decision::late, Decision::late, Decision::late, Decision::present}},
    };
    for (const Case& c : cases) {
        FrameSchedule schedule;
        std::uint64_t guest = kFrameUs;
        schedule.record_presentation(c.present_us, guest);
        std::vector<Decision> decisions;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            guest += kFrameUs;
            const Decision decision = schedule.decide(guest, 0, true, 9000, kFrameUs);
            decisions.push_back(decision);
            if (decision == Decision::present) schedule.record_presentation(c.present_us, guest);
        }
        // The expensive case presents once the last frame is 100 ms back.
        EXPECT_EQ(decisions, c.expected) << c.name;
        EXPECT_EQ(schedule.counters().late_frames, c.expected.size()) << c.name;
    }
}

TEST(FrameSchedule, LatenessWithinTheThresholdOrWithoutPacingIsNoSkip) {
    FrameSchedule schedule;
    EXPECT_EQ(schedule.decide(kFrameUs, 0, true, 9000, kFrameUs), Decision::present);  // nothing presented yet
    schedule.record_presentation(1000, kFrameUs);
    EXPECT_EQ(schedule.decide(2 * kFrameUs, 0, true, 8341, kFrameUs), Decision::present);  // half a frame
    EXPECT_EQ(schedule.decide(3 * kFrameUs, 0, false, 9000, kFrameUs), Decision::present);
    EXPECT_EQ(schedule.decide(4 * kFrameUs, 0, true, 2500, 3000), Decision::late);  // threshold at least 2 ms
    EXPECT_EQ(schedule.counters().skipped, 1u);
}

TEST(FrameSchedule, PresentationCostIsARunningAverage) {
    FrameSchedule schedule;
    schedule.record_presentation(800, 1);
    schedule.record_presentation(0, 2);
    schedule.record_presentation(1600, 3);
    // 800, then (0 + 7 * 800) / 8 = 700, then (1600 + 7 * 700) / 8 = 812.
    EXPECT_EQ(schedule.counters().avg_present_us, 812u);
    EXPECT_EQ(schedule.counters().max_present_us, 1600u);
    EXPECT_EQ(schedule.counters().total_present_us, 2400u);
    EXPECT_EQ(schedule.counters().presented, 3u);
}

TEST(FrameTiming, MeasuresGuestAgainstHostTime) {
    display::FrameTiming timing;
    std::uint64_t host = 5'000'000'000;
    timing.note_call(0, host);
    timing.note_return(host + 2'000'000);
    host += 16'000'000;
    timing.note_call(kFrameUs, host);  // 16 ms of host time, 14 of them the game's
    timing.note_return(host + 1'000'000);
    host += 1'500'000'000;  // a long stall is not measured, but sets the period
    timing.note_call(kFrameUs + 50000, host);
    timing.note_call(kFrameUs + 50000, host + 1000);  // no guest time passed
    const display::FrameTiming::Counters& counters = timing.counters();
    EXPECT_EQ(counters.present_calls, 4u);
    EXPECT_EQ(counters.measured_frames, 1u);
    EXPECT_EQ(counters.total_host_us, 16000u);
    EXPECT_EQ(counters.total_guest_us, kFrameUs);
    EXPECT_EQ(counters.total_work_us, 14000u);
    EXPECT_EQ(counters.frame_period_us, 40000u);  // 50 ms, clamped
}

TEST(FrameStatistics, Lines) {
    display::FrameStatistics statistics;
    statistics.profile = true;
    statistics.pacing = true;
    statistics.conversion_ns = 12'500'000;
    statistics.scaled_presentations = 7;
    statistics.output_presentations = 9;
    statistics.frames_converted = 10;
    statistics.pacer = {11, 2, 1, 20000, 1, 3, 0, 2500};
    statistics.timing = {.present_calls = 12,
                         .frame_period_us = 16683,
                         .measured_frames = 4,
                         .total_host_us = 80000,
                         .total_guest_us = 66732,
                         .total_work_us = 10000};
    statistics.schedule.presented = 8;
    statistics.schedule.skipped = 2;
    statistics.schedule.late_frames = 3;
    statistics.schedule.total_present_us = 4000;
    statistics.schedule.max_present_us = 900;
    statistics.settings.width = 1280;
    statistics.settings.height = 720;
    statistics.settings.fps_cap = 30;
    statistics.settings.vsync = false;
    std::ostringstream out;
    display::write_statistics(out, statistics);
    EXPECT_EQ(out.str(),
              "[profile] framebuffer_conversion_ms=12.5 scaled_presentations=7 output_presentations=9\n"
              "[pacing] frames=10 sync_calls=11 late_over_2ms=2 late_over_frame=1 max_late_us=20000 clock_resets=1 "
              "present_late_over_2ms=3 present_late_over_frame=0 max_present_late_us=2500\n"
              "[pacing] frames=12 presented=8 skipped=2 late_frames=3 speed=0.83415 frame_period_us=16683 "
              "avg_game_work_us=2500 avg_present_us=500 max_present_us=900\n"
              "[settings] width=1280 height=720 render_scale=4 render_percent=0 fps_cap=30 engine_fps=0 vsync=0\n");

    // Without pacing only the profile line; without measured frames no
    // second pacing line.
    statistics.pacing = false;
    std::ostringstream profile_only;
    display::write_statistics(profile_only, statistics);
    EXPECT_EQ(profile_only.str().find("[pacing]"), std::string::npos);
    statistics.pacing = true;
    statistics.profile = false;
    statistics.timing.measured_frames = 0;
    std::ostringstream no_measure;
    display::write_statistics(no_measure, statistics);
    EXPECT_EQ(no_measure.str().find("presented="), std::string::npos);
    EXPECT_EQ(no_measure.str().find("[profile]"), std::string::npos);
    EXPECT_NE(no_measure.str().find("[settings]"), std::string::npos);
}

}  // namespace
}  // namespace kelvra2::test
