/*
 * Tests the mixer that adds several streams of 16-bit samples, and the SDL output behind the
 * AudioOutput interface. The mixer tests follow one path: put samples on numbered streams, mix
 * into a buffer, then compare the buffer and what stays queued. The SDL tests open an output by
 * stream count, and either use its queue, gain and clock or read the reported error.
 */
#include "platform/audio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace kelvra2::platform {
namespace {

// Pins the order: sum, gain, clamp. With gain 0.5, 60,000 becomes 30,000; clamping first would
// give about 16,383. The halves 50.5 and -50.5 come out as 50 and -50.
TEST(AudioStreamMixer, SumsStreamsClampsOnceAndScales) {
    struct Case {
        const char* label;
        // The outer index is the stream number. An empty list is still put and must be accepted.
        std::vector<std::vector<std::int16_t>> streams;
        float gain;
        std::vector<std::int16_t> expected;  // four samples: two frames
    };
    const Case cases[] = {
        {"one stream passes through", {{1, -2, 3, -4}}, 1.0f, {1, -2, 3, -4}},
        {"three streams add", {{1, 2, 3, 4}, {10, 20, 30, 40}, {-100, -100, -100, -100}}, 1.0f, {-89, -78, -67, -56}},
        // Clamped after the sum, not per stream: +30,000 + 30,000 - 30,000
        // is 30,000.
        {"clamp once",
         {{30000, 30000, 30000, 30000}, {30000, 30000, 30000, 30000}, {-30000, -30000, -30000, -30000}},
         1.0f,
         {30000, 30000, 30000, 30000}},
        {"clamp both ways", {{30000, -30000, 0, 0}, {30000, -30000, 0, 0}}, 1.0f, {32767, -32768, 0, 0}},
        {"gain before the clamp", {{30000, -30000, 101, -101}, {30000, -30000, 0, 0}}, 0.5f, {30000, -30000, 50, -50}},
        {"gain 0 silences", {{1000, 2000, 3000, 4000}}, 0.0f, {0, 0, 0, 0}},
        {"a short stream adds silence for the rest", {{5, 6}, {1, 1, 1, 1}}, 1.0f, {6, 7, 1, 1}},
        {"no data: silence", {{}, {}}, 1.0f, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new mixer for each case, so no samples or gain carry over.
        AudioStreamMixer mixer(9);
        ASSERT_TRUE(mixer.valid());
        for (std::size_t i = 0; i < c.streams.size(); ++i) ASSERT_TRUE(mixer.put(i, c.streams[i]));
        mixer.set_gain(c.gain);
        // Filled with a value no case expects, so a sample that mix leaves unwritten shows,
        // silence included.
        std::vector<std::int16_t> out(4, 0x5A5A);
        mixer.mix(out);
        EXPECT_EQ(out, c.expected);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(mixer.available_bytes(i), 0) << "stream " << i << " drained";
    }
}

// The size of the output sets how much a mix takes: two samples are 4 bytes, so 12 queued bytes
// fall to 8, and the oldest samples leave first.
TEST(AudioStreamMixer, KeepsWhatOneMixDoesNotTake) {
    AudioStreamMixer mixer(2);
    ASSERT_TRUE(mixer.put(1, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(mixer.available_bytes(1), 12);
    std::vector<std::int16_t> out(2);
    mixer.mix(out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(mixer.available_bytes(1), 8);
    mixer.mix(out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{3, 4}));
    // Two streams have the indices 0 and 1, so 2 is the first bad one: put refuses it and the byte
    // count is negative.
    EXPECT_FALSE(mixer.put(2, std::vector<std::int16_t>{1, 2})) << "no such stream";
    EXPECT_LT(mixer.available_bytes(2), 0);
}

// Index 8 is the last of the nine streams.
TEST(SdlAudioOutput, OpensTheDummyDeviceAndQueues) {
    AudioOpenError error;
    std::unique_ptr<AudioOutput> output = open_sdl_audio_output(9, error);
    ASSERT_NE(output, nullptr) << error.text;
    EXPECT_EQ(output->queued_bytes(8), 0);
    EXPECT_EQ(output->available_bytes(8), 0);
    // A whole second: the dummy device cannot have played it all by the
    // next query.
    const std::vector<std::int16_t> second(2 * kAudioFrameRate, 100);
    ASSERT_TRUE(output->put(8, second));
    const std::int64_t queued = output->queued_bytes(8);
    EXPECT_GT(queued, 0);
    // An upper bound rather than an exact count, since the device may already have taken some.
    EXPECT_LE(queued, static_cast<std::int64_t>(kAudioBytesPerSecond));
    EXPECT_TRUE(output->set_gain(0.25f));
    const std::uint64_t before = output->now_ns();
    output->sleep_ms(2);
    // Asks for 2 ms but demands only 1 ms, which leaves room for timer rounding.
    EXPECT_GE(output->now_ns() - before, 1000000u);
}

// SDL reads the driver name from the environment, so the variable must be set before the open
// call.
TEST(SdlAudioOutput, UnknownDriverFailsAtInitialization) {
    test::ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    AudioOpenError error;
    EXPECT_EQ(open_sdl_audio_output(9, error), nullptr);
    EXPECT_EQ(error.step, AudioOpenStep::initialize);
    EXPECT_FALSE(error.text.empty());
}

}  // namespace
}  // namespace kelvra2::platform
