#include "media/audio/native_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/media/support/fake_audio_output.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/scoped_env.hpp"

namespace kelvra2::audio {
namespace {

using kelvra2::test::error_of;
using test::CerrCapture;
using test::ScopedEnv;

using test::FakeDevice;
using test::FakeOutput;
using test::kMs;
using test::kStart;

struct Output {
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::unique_ptr<NativeAudio> audio;

    explicit Output(NativeAudioOptions options = {})
        : audio(std::make_unique<NativeAudio>(options, std::make_unique<FakeOutput>(device))) {}

    void submit(std::int32_t channel, std::size_t frames, bool had_queued = false, std::int16_t value = 100) {
        const std::vector<std::int16_t> samples(2 * frames, value);
        audio->submit(channel, samples, false, 0x8000, 0x8000, had_queued);
    }
    const NativeAudio::Statistics& stats() const { return audio->statistics(); }
};

// ---- Settings ----

TEST(NativeAudioSettings, MarginTextAndQueueLimit) {
    struct Case {
        const char* text;
        std::uint32_t margin;
        std::int64_t limit;
    };
    const Case cases[] = {
        {"0", 0, 35280},
        {"100", 100, 52920},
        {"5000", 1000, 211680},
        {"abc", 0, 35280},
        {"", 0, 35280},
        {"  42ms", 42, 42688},
        {"+7", 7, 36514},
        {"-1", 1000, 211680},  // wraps to the largest 32-bit value
        {"99999999999999999999", 1000, 211680},
        {"4294967296", 1000, 211680},  // too large for 32 bits: the largest value
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_margin_ms(c.text), c.margin) << '"' << c.text << '"';
        EXPECT_EQ(queue_limit_bytes(c.margin), c.limit) << '"' << c.text << '"';
    }
}

TEST(NativeAudioSettings, ReadFromTheEnvironment) {
    struct Case {
        std::optional<std::string> margin, profile, silent;
        NativeAudioOptions expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {100, false, false}},
        {"0", "", "", {0, true, true}},
        {"250", std::nullopt, "0", {250, false, true}},
    };
    for (const Case& c : cases) {
        ScopedEnv margin("KELVRA2_TEST_AUDIO_MARGIN_MS", c.margin);
        ScopedEnv profile("KELVRA2_PROFILE", c.profile);
        ScopedEnv silent("KELVRA2_AUDIO_SILENT", c.silent);
        const NativeAudioOptions options = NativeAudioOptions::from_environment();
        EXPECT_EQ(options.margin_ms, c.expected.margin_ms);
        EXPECT_EQ(options.profiling, c.expected.profiling);
        EXPECT_EQ(options.silent, c.expected.silent);
    }
}

// ---- Scaling ----

TEST(NativeAudioScaling, VolumesTruncateTowardZeroAndClamp) {
    struct Case {
        const char* label;
        std::vector<std::int16_t> in;
        bool mono;
        std::uint32_t left, right;
        std::vector<std::int16_t> out;
    };
    const Case cases[] = {
        {"mono feeds both sides", {2, -3, 5}, true, 0x8000, 0x4000, {2, 1, -3, -1, 5, 2}},
        {"stereo unit gain", {1000, -1000}, false, 0x8000, 0x8000, {1000, -1000}},
        {"almost double", {1000, -1000}, false, 0xFFFF, 0xFFFF, {1999, -1999}},
        {"clamped high", {32767, 20000}, false, 0xFFFF, 0xFFFF, {32767, 32767}},
        {"clamped low", {-32768, -20000}, false, 0xFFFF, 0xFFFF, {-32768, -32768}},
        {"zero volume", {1234, -1234}, false, 0, 0, {0, 0}},
        {"sides apart", {300, 300}, false, 0x4000, 0x2000, {150, 75}},
    };
    for (const Case& c : cases) EXPECT_EQ(scale_block(c.in, c.mono, c.left, c.right), c.out) << c.label;
}

TEST(NativeAudio, MalformedBlocksAndChannelsAreRefused) {
    Output o;
    const std::vector<std::int16_t> five(5, 1), four(4, 1);
    EXPECT_EQ(error_of([&] { o.audio->submit(0, five, false, 0x8000, 0x8000, false); }), "Invalid native audio block");
    EXPECT_EQ(error_of([&] { o.audio->submit(0, four, false, 0x10000, 0x8000, false); }), "Invalid native audio block");
    EXPECT_EQ(error_of([&] { o.audio->submit(0, four, true, 0x8000, 0x10000, false); }), "Invalid native audio block");
    EXPECT_EQ(error_of([&] { o.audio->submit(9, four, false, 0x8000, 0x8000, false); }),
              "Invalid native audio channel");
    EXPECT_EQ(error_of([&] { o.audio->submit(-1, four, false, 0x8000, 0x8000, false); }),
              "Invalid native audio channel");
    EXPECT_EQ(error_of([&] { o.audio->submit(8, {}, false, 0x8000, 0x8000, true); }), "");
    EXPECT_TRUE(o.device->puts.empty());
    EXPECT_EQ(o.stats().frames_submitted, 0u);
    EXPECT_EQ(o.stats().margins_inserted, 0u);
}

// ---- Margin and queueing ----

TEST(NativeAudio, EmptyStreamGetsTheMarginFirst) {
    Output o;
    o.submit(3, 1024);
    ASSERT_EQ(o.device->puts.size(), 2u);
    EXPECT_EQ(o.device->puts[0].first, 3u);
    EXPECT_EQ(o.device->puts[0].second, std::vector<std::int16_t>(2 * 4410, 0)) << "100 ms of silence";
    EXPECT_EQ(o.device->puts[1].second, std::vector<std::int16_t>(2048, 100));
    EXPECT_EQ(o.device->queued[3], 17640 + 4096);
    EXPECT_EQ(o.stats().margins_inserted, 1u);
    EXPECT_EQ(o.stats().frames_submitted, 1024u);
    EXPECT_EQ(o.stats().max_queued_bytes, 17640u + 4096u);

    // The stream still holds audio: no margin this time.
    o.submit(3, 1024, true);
    EXPECT_EQ(o.device->puts.size(), 3u);
    EXPECT_EQ(o.stats().margins_inserted, 1u);
    EXPECT_EQ(o.stats().frames_submitted, 2048u);

    // Queued but not yet converted counts as holding audio too.
    o.device->queued[4] = 0;
    o.device->available[4] = 64;
    o.submit(4, 16, true);
    EXPECT_EQ(o.stats().margins_inserted, 1u);
}

TEST(NativeAudio, ZeroMarginQueuesNoSilence) {
    Output o({0, false, false});
    o.submit(0, 256);
    ASSERT_EQ(o.device->puts.size(), 1u);
    EXPECT_EQ(o.stats().margins_inserted, 0u);
}

TEST(NativeAudio, SilentOutputQueuesZerosAndCountsAsUsual) {
    Output o({100, false, true});
    o.submit(1, 512, false, 1234);
    ASSERT_EQ(o.device->puts.size(), 2u);
    EXPECT_EQ(o.device->puts[1].second, std::vector<std::int16_t>(1024, 0));
    EXPECT_EQ(o.stats().frames_submitted, 512u);
    EXPECT_EQ(o.stats().margins_inserted, 1u);
}

TEST(NativeAudio, FullQueueWaitsForTheDevice) {
    Output o;
    o.device->queued[2] = 60000;  // above the 52,920-byte limit
    o.device->drain_bytes_per_ms = 1000;
    o.submit(2, 1024, true);
    EXPECT_EQ(o.stats().backpressure_waits, 1u);
    // Drained in 2 ms steps to 52,000 bytes, at or below the limit.
    EXPECT_EQ(o.device->slept_ms, 8u);
    EXPECT_EQ(o.device->queued[2], 52000 + 4096);
    EXPECT_EQ(o.stats().margins_inserted, 0u);

    o.device->queued[2] = 52920;  // at the limit: no wait
    o.submit(2, 16, true);
    EXPECT_EQ(o.stats().backpressure_waits, 1u);
}

TEST(NativeAudio, DeviceThatStopsDrainingEndsTheSubmission) {
    {
        Output o;
        o.device->queued[0] = 100000;
        EXPECT_EQ(error_of([&] { o.submit(0, 16, true); }), "Audio playback device stopped draining its queue");
        EXPECT_GE(o.device->slept_ms, 3000u);
        EXPECT_LE(o.device->slept_ms, 3002u);
    }
    {
        Output o;
        o.device->queued[0] = 100000;
        o.device->queued_failure_after = 1;  // the query in the wait fails
        EXPECT_EQ(error_of([&] { o.submit(0, 16, true); }), "Audio playback device stopped draining its queue");
        EXPECT_EQ(o.device->slept_ms, 2u);
    }
}

TEST(NativeAudio, DeviceFailuresNameTheStep) {
    struct Case {
        const char* label;
        void (*fail)(FakeDevice&);
        std::string message;
    };
    const Case cases[] = {
        {"queue query", [](FakeDevice& d) { d.fail_queued = true; }, "Cannot query audio queue: fake failure"},
        {"available query", [](FakeDevice& d) { d.fail_available = true; },
         "Cannot query available audio: fake failure"},
        {"put", [](FakeDevice& d) { d.fail_put = true; }, "Cannot queue audio: fake failure"},
        {"query after the margin", [](FakeDevice& d) { d.queued_failure_after = 1; },
         "Cannot query audio queue: fake failure"},
    };
    for (const Case& c : cases) {
        Output o;
        c.fail(*o.device);
        EXPECT_EQ(error_of([&] { o.submit(0, 16); }), c.message) << c.label;
        EXPECT_EQ(o.stats().frames_submitted, 0u) << c.label;
    }
}

// ---- Underruns ----

TEST(NativeAudio, UnderrunIsAnEmptyStreamFoundAfterItsExpectedDrain) {
    // A block of 4,096 frames on an empty stream without margin: 16,384
    // bytes, 92,879 us of audio, well beyond what 32-bit arithmetic holds
    // when it is turned into microseconds.
    struct Case {
        const char* label;
        std::uint64_t later_us;  // when the next block comes, after the first
        bool had_queued;
        std::uint64_t underruns;
        std::uint64_t underrun_us;
    };
    const Case cases[] = {
        {"before the expected drain", 92000, true, 0, 0},
        {"exactly at it", 92879, true, 0, 0},
        {"one microsecond late", 92880, true, 1, 1},
        {"a second late", 1092879, true, 1, 1000000},
        {"late but the channel had run dry", 1092879, false, 0, 0},
    };
    for (const Case& c : cases) {
        Output o({0, false, false});
        o.submit(5, 4096);
        EXPECT_EQ(o.stats().underruns, 0u) << c.label;
        o.device->queued[5] = 0;  // the device played it all
        o.device->now += c.later_us * 1000;
        o.submit(5, 16, c.had_queued);
        EXPECT_EQ(o.stats().underruns, c.underruns) << c.label;
        EXPECT_EQ(o.stats().underrun_us, c.underrun_us) << c.label;
    }
}

// ---- Gain ----

TEST(NativeAudio, GainIsClampedAndMustBeFinite) {
    struct Case {
        float gain;
        float set;
    };
    for (const Case c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.5f, 0.5f}, Case{0.0f, 0.0f}}) {
        Output o;
        EXPECT_TRUE(o.audio->set_gain(c.gain));
        EXPECT_EQ(o.device->gain, c.set) << c.gain;
    }
    Output o;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(error_of([&] { o.audio->set_gain(bad); }), "Invalid audio gain");
    }
    EXPECT_EQ(o.device->gain, -1.0f) << "nothing set";
    o.device->fail_gain = true;
    EXPECT_EQ(error_of([&] { o.audio->set_gain(0.5f); }), "Cannot set audio gain: fake failure");
}

// ---- Statistics lines ----

TEST(NativeAudio, StatisticsLinesAtTheEnd) {
    CerrCapture capture;
    {
        Output o({100, true, false});
        o.submit(0, 1024);
        o.device->queued[0] = 0;
        o.device->now += 1000 * kMs;
        o.submit(0, 1024, true);  // an underrun, about 876 ms late
        o.submit(8, 16);
        o.device->queued[8] = 60000;
        o.device->drain_bytes_per_ms = 5000;
        o.submit(8, 16, true);
    }
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u) << capture.text();
    EXPECT_EQ(lines[0], "[audio] underruns=1 underrun_ms=876 margin_ms=100 margins_inserted=3");
    // The fake clock only moves in the back-pressure sleeps: 2 ms in all.
    EXPECT_EQ(lines[1],
              "[profile] native_audio_ms=2 max_audio_call_ms=2 max_queued_audio_ms=283 audio_backpressure_waits=1");
    EXPECT_EQ(lines[2], "[profile] audio_channel=0 submissions=2 empty_queue_submissions=1");
    EXPECT_EQ(lines[3], "[profile] audio_channel=8 submissions=2 empty_queue_submissions=0");
}

TEST(NativeAudio, NoLinesWithoutSubmissionsOrProfiling) {
    CerrCapture capture;
    {
        Output o;
        o.audio->set_gain(1.0f);
    }
    {
        Output o;
        NativeAudio moved = std::move(*o.audio);  // only the new handle prints
        o.audio.reset();
        moved.submit(0, std::vector<std::int16_t>{1, 2}, false, 0x8000, 0x8000, false);
    }
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[audio] underruns=0 underrun_ms=0 margin_ms=100 "
                                                         "margins_inserted=1"}));
}

}  // namespace
}  // namespace kelvra2::audio
