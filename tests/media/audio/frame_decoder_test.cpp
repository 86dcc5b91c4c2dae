#include "media/audio/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "media/audio/ffmpeg_frame_decoder.hpp"
#include "tests/media/support/atrac_fixtures.hpp"

namespace kelvra2::audio {
namespace {

using test::atrac3_extradata;
using test::atrac3_frame;
using test::atrac3plus_silent_frame;

constexpr std::int32_t kAtrac3plus = 1;
constexpr std::int32_t kAtrac3 = 0;
// Single-channel coding needs 96, 152 or 192 bytes per channel.
constexpr std::int32_t kAtrac3StereoAlign = 384;
constexpr std::int32_t kAtrac3MonoAlign = 192;
constexpr std::int32_t kAtrac3plusAlign = 376;

// Room for the largest frame, filled with a marker so that what a decode
// leaves alone shows.
std::vector<std::int16_t> output_area() { return std::vector<std::int16_t>(2 * kAtrac3plusFrameSamples, 0x5A5A); }

bool all_zero(const std::vector<std::int16_t>& samples, std::size_t count) {
    return std::all_of(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count),
                       [](std::int16_t s) { return s == 0; });
}

// ---- Conversion of float samples ----

TEST(FloatToS16, ScalesRoundsTiesToEvenAndClamps) {
    constexpr float kStep = 1.0f / 32768.0f;
    struct Case {
        const char* label;
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {"zero", 0.0f, 0},
        {"half scale", 0.5f, 16384},
        {"full scale positive clamps", 1.0f, 32767},
        {"full scale negative", -1.0f, -32768},
        {"one step", kStep, 1},
        {"half step ties to even 0", 0.5f * kStep, 0},
        {"one and a half steps ties to even 2", 1.5f * kStep, 2},
        {"two and a half steps ties to even 2", 2.5f * kStep, 2},
        {"negative one and a half steps", -1.5f * kStep, -2},
        {"negative half step", -0.5f * kStep, 0},
        {"just above a half step rounds up", 0.51f * kStep, 1},
        {"far above full scale", 40.0f, 32767},
        {"far below full scale", -40.0f, -32768},
        {"positive infinity", std::numeric_limits<float>::infinity(), 32767},
        {"negative infinity", -std::numeric_limits<float>::infinity(), -32768},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_s16(c.in), c.out) << c.label;
}

TEST(ConvertFloatFrame, PlanarAndInterleavedLayouts) {
    const std::array<float, 3> left = {0.5f, -0.25f, 1.0f};
    const std::array<float, 3> right = {-0.5f, 0.25f, -1.0f};
    const std::array<float, 3> third = {0.125f, 0.125f, 0.125f};
    const std::array<const float*, 3> stereo_planes = {left.data(), right.data(), third.data()};
    // Three channels interleaved: the third is ignored.
    const std::array<float, 9> interleaved = {0.5f, -0.5f, 0.125f, -0.25f, 0.25f, 0.125f, 1.0f, -1.0f, 0.125f};
    const std::array<const float*, 1> interleaved_plane = {interleaved.data()};
    const std::array<float, 3> mono_interleaved = {0.5f, -0.25f, 1.0f};
    const std::array<const float*, 1> mono_plane = {mono_interleaved.data()};

    struct Case {
        const char* label;
        FloatFrame frame;
        std::vector<std::int16_t> expected;
    };
    const Case cases[] = {
        {"planar stereo",
         {std::span(stereo_planes.data(), 2), true, 2, 3},
         {16384, -16384, -8192, 8192, 32767, -32768}},
        {"planar with a third plane",
         {std::span(stereo_planes.data(), 3), true, 3, 3},
         {16384, -16384, -8192, 8192, 32767, -32768}},
        {"planar mono: both sides from channel 0",
         {std::span(stereo_planes.data(), 1), true, 1, 3},
         {16384, 16384, -8192, -8192, 32767, 32767}},
        {"interleaved three channels",
         {std::span(interleaved_plane), false, 3, 3},
         {16384, -16384, -8192, 8192, 32767, -32768}},
        {"interleaved mono", {std::span(mono_plane), false, 1, 3}, {16384, 16384, -8192, -8192, 32767, 32767}},
    };
    for (const Case& c : cases) {
        std::vector<std::int16_t> out(8, 0x5A5A);
        EXPECT_EQ(convert_float_frame(c.frame, 2048, out.data()), 3u) << c.label;
        std::vector<std::int16_t> expected = c.expected;
        expected.resize(8, 0x5A5A);
        EXPECT_EQ(out, expected) << c.label;
    }
}

TEST(ConvertFloatFrame, CapsTheSamplesOfOneFrame) {
    const std::vector<float> plane(4096, 0.25f);
    const std::array<const float*, 2> planes = {plane.data(), plane.data()};
    std::vector<std::int16_t> out(2 * 4096 + 2, 0x5A5A);
    EXPECT_EQ(convert_float_frame({planes, true, 2, 4096}, kAtrac3plusFrameSamples, out.data()), 2048u);
    EXPECT_EQ(out[2 * 2048 - 1], 8192);
    EXPECT_EQ(out[2 * 2048], 0x5A5A) << "nothing past the cap is written";
}

// ---- The decoder over the codec library ----

TEST(FfmpegFrameDecoder, RefusesUnusableSetUps) {
    struct Case {
        const char* label;
        std::int32_t codec;
        std::int32_t channels;
        std::int32_t block_align;
        std::vector<std::uint8_t> extradata;
    };
    const Case cases[] = {
        {"three channels", kAtrac3plus, 3, kAtrac3plusAlign, {}},
        {"no channels", kAtrac3plus, 0, kAtrac3plusAlign, {}},
        {"block alignment 0", kAtrac3plus, 2, 0, {}},
        {"ATRAC3 without its set-up bytes", kAtrac3, 2, kAtrac3StereoAlign, {}},
        {"ATRAC3 with a block size its set-up does not allow", kAtrac3, 2, 100, atrac3_extradata()},
    };
    const std::vector<std::uint8_t> packet = atrac3plus_silent_frame(kAtrac3plusAlign);
    for (const Case& c : cases) {
        FfmpegFrameDecoder decoder;
        EXPECT_FALSE(decoder.open(c.codec, c.channels, c.block_align, c.extradata)) << c.label;
        EXPECT_FALSE(decoder.is_open()) << c.label;
        std::vector<std::int16_t> out = output_area();
        EXPECT_EQ(decoder.decode(packet, out.data()), 0u) << c.label;
        EXPECT_EQ(out[0], 0x5A5A) << c.label;
    }
}

TEST(FfmpegFrameDecoder, ClosedDecoderAndEmptyPacketsGiveNothing) {
    FfmpegFrameDecoder decoder;
    decoder.reset();  // not open: nothing to flush
    std::vector<std::int16_t> out = output_area();
    EXPECT_EQ(decoder.decode(atrac3plus_silent_frame(kAtrac3plusAlign), out.data()), 0u);
    ASSERT_TRUE(decoder.open(kAtrac3plus, 2, kAtrac3plusAlign, {}));
    EXPECT_EQ(decoder.decode({}, out.data()), 0u);
    EXPECT_EQ(out[0], 0x5A5A);
}

TEST(FfmpegFrameDecoder, Atrac3plusTerminatorFramesDecodeToSilence) {
    for (const std::int32_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        FfmpegFrameDecoder decoder;
        ASSERT_TRUE(decoder.open(kAtrac3plus, channels, kAtrac3plusAlign, {}));
        const std::vector<std::uint8_t> packet = atrac3plus_silent_frame(kAtrac3plusAlign);
        for (int frame = 0; frame < 3; ++frame) {
            std::vector<std::int16_t> out = output_area();
            ASSERT_EQ(decoder.decode(packet, out.data()), kAtrac3plusFrameSamples) << "frame " << frame;
            EXPECT_TRUE(all_zero(out, out.size())) << "frame " << frame;
        }
        decoder.reset();
        std::vector<std::int16_t> out = output_area();
        EXPECT_EQ(decoder.decode(packet, out.data()), kAtrac3plusFrameSamples) << "after a reset";
    }
}

TEST(FfmpegFrameDecoder, BrokenAtrac3plusFrameGivesNothing) {
    FfmpegFrameDecoder decoder;
    ASSERT_TRUE(decoder.open(kAtrac3plus, 2, kAtrac3plusAlign, {}));
    std::vector<std::uint8_t> packet(kAtrac3plusAlign, 0);
    packet[0] = 0x80;  // the start bit must be 0
    std::vector<std::int16_t> out = output_area();
    EXPECT_EQ(decoder.decode(packet, out.data()), 0u);
    // The decoder goes on with the next good frame.
    EXPECT_EQ(decoder.decode(atrac3plus_silent_frame(kAtrac3plusAlign), out.data()), kAtrac3plusFrameSamples);
}

// Largest absolute sample of one side of the pairs.
int peak(const std::vector<std::int16_t>& pairs, std::size_t count, std::size_t side) {
    int largest = 0;
    for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::abs(int{pairs[2 * i + side]}));
    return largest;
}

TEST(FfmpegFrameDecoder, HandCodedAtrac3SoundUnitSoundsOnItsChannel) {
    FfmpegFrameDecoder decoder;
    ASSERT_TRUE(decoder.open(kAtrac3, 2, kAtrac3StereoAlign, atrac3_extradata()));
    const std::vector<std::uint8_t> packet = atrac3_frame(kAtrac3StereoAlign, 2, {true, false});
    int left_peak = 0;
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<std::int16_t> out = output_area();
        ASSERT_EQ(decoder.decode(packet, out.data()), kAtrac3FrameSamples) << "frame " << frame;
        left_peak = std::max(left_peak, peak(out, kAtrac3FrameSamples, 0));
        EXPECT_EQ(peak(out, kAtrac3FrameSamples, 1), 0) << "the right unit has no spectrum";
        EXPECT_EQ(out[2 * kAtrac3FrameSamples], 0x5A5A) << "an ATRAC3 frame is 1,024 pairs";
    }
    EXPECT_GT(left_peak, 0);
}

TEST(FfmpegFrameDecoder, MonoStreamGivesEqualSides) {
    FfmpegFrameDecoder decoder;
    ASSERT_TRUE(decoder.open(kAtrac3, 1, kAtrac3MonoAlign, atrac3_extradata()));
    const std::vector<std::uint8_t> packet = atrac3_frame(kAtrac3MonoAlign, 1, {true});
    int sounding = 0;
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<std::int16_t> out = output_area();
        ASSERT_EQ(decoder.decode(packet, out.data()), kAtrac3FrameSamples);
        for (std::size_t i = 0; i < kAtrac3FrameSamples; ++i) {
            ASSERT_EQ(out[2 * i], out[2 * i + 1]) << "frame " << frame << " pair " << i;
        }
        sounding = std::max(sounding, peak(out, kAtrac3FrameSamples, 0));
    }
    EXPECT_GT(sounding, 0);
}

TEST(FfmpegFrameDecoder, ReopeningSwitchesCodecs) {
    FfmpegFrameDecoder decoder;
    ASSERT_TRUE(decoder.open(kAtrac3, 2, kAtrac3StereoAlign, atrac3_extradata()));
    ASSERT_TRUE(decoder.open(kAtrac3plus, 2, kAtrac3plusAlign, {}));
    std::vector<std::int16_t> out = output_area();
    EXPECT_EQ(decoder.decode(atrac3plus_silent_frame(kAtrac3plusAlign), out.data()), kAtrac3plusFrameSamples);
    EXPECT_FALSE(decoder.open(kAtrac3plus, 2, 0, {}));
    EXPECT_EQ(decoder.decode(atrac3plus_silent_frame(kAtrac3plusAlign), out.data()), 0u) << "a refused open closes";
}

TEST(FfmpegFrameDecoder, FactoryMakesClosedDecoders) {
    std::unique_ptr<FrameDecoder> decoder = create_ffmpeg_frame_decoder();
    ASSERT_NE(decoder, nullptr);
    std::vector<std::int16_t> out = output_area();
    EXPECT_EQ(decoder->decode(atrac3plus_silent_frame(kAtrac3plusAlign), out.data()), 0u);
    EXPECT_TRUE(decoder->open(kAtrac3plus, 1, kAtrac3plusAlign, {}));
}

}  // namespace
}  // namespace kelvra2::audio
