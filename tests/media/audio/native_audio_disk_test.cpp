// The host audio output end to end on the host's audio library, with its disk
// driver writing the device's mix to a file in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "media/audio/native_audio.hpp"
#include "runtime/error.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::audio {
namespace {

using test::CerrCapture;
using test::ScopedEnv;
using test::TempFolder;

// The file as stereo frames of signed 16-bit samples.
std::vector<std::int16_t> read_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

std::size_t first_sounding_frame(const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0) return i / 2;
    }
    return samples.size() / 2;
}

TEST(NativeAudioOnDisk, MixHoldsTheMarginThenTheScaledBlock) {
    TempFolder folder;
    const std::filesystem::path mix = folder.path() / "mix.raw";
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", mix.string());
    ScopedEnv margin("KELVRA2_TEST_AUDIO_MARGIN_MS", "20");  // 882 frames
    ScopedEnv profile("KELVRA2_PROFILE", std::nullopt);
    ScopedEnv silent("KELVRA2_AUDIO_SILENT", std::nullopt);

    constexpr std::size_t kFrames = 1024;
    std::vector<std::int16_t> block(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) block[i] = static_cast<std::int16_t>(100 + i % 500);
    std::vector<std::int16_t> expected;
    for (std::int16_t sample : block) {
        expected.push_back(sample);
        expected.push_back(static_cast<std::int16_t>(sample / 2));
    }

    CerrCapture capture;
    {
        NativeAudio audio;
        EXPECT_EQ(audio.margin_ms(), 20u);
        audio.submit(2, block, true, 0x8000, 0x4000, false);
        // The disk device plays in real time: wait until the block and some
        // silence after it are written.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::vector<std::int16_t> written = read_samples(mix);
            if (written.size() / 2 >= first_sounding_frame(written) + 2 * kFrames) break;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the device wrote " << written.size() << " samples";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::vector<std::int16_t> written = read_samples(mix);
    const std::size_t start = first_sounding_frame(written);
    EXPECT_GE(start, 882u) << "the silence margin comes first";
    ASSERT_GE(written.size(), 2 * (start + kFrames));
    const std::vector<std::int16_t> played(written.begin() + 2 * start, written.begin() + 2 * (start + kFrames));
    EXPECT_EQ(played, expected);
    EXPECT_TRUE(
        std::all_of(written.begin() + 2 * (start + kFrames), written.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(capture.lines("[audio] "),
              (std::vector<std::string>{"[audio] underruns=0 underrun_ms=0 margin_ms=20 margins_inserted=1"}));
}

TEST(NativeAudioOnDisk, UnknownDriverFailsWithItsStepAndPrintsTheProfile) {
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    ScopedEnv profile("KELVRA2_PROFILE", "");
    CerrCapture capture;
    try {
        NativeAudio audio;
        FAIL() << "opened a device that does not exist";
    } catch (const quennivar::Error& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("Audio initialization: ")) << text;
        EXPECT_TRUE(text.ends_with("; set KELVRA2_MUTE=1 to run without sound")) << text;
        EXPECT_GT(text.size(), std::string("Audio initialization: ; set KELVRA2_MUTE=1 to run without sound").size());
    }
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[profile] native_audio_ms=0 max_audio_call_ms=0 "
                                                         "max_queued_audio_ms=0 audio_backpressure_waits=0"}));
}

// A driver that cannot open its device (here: a file it cannot write).
TEST(NativeAudioOnDisk, ADeviceThatCannotOpenSaysHowToRunWithoutSound) {
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", "/nonexistent/folder/mix.raw");
    try {
        NativeAudio audio;
        FAIL() << "opened a device that cannot write its file";
    } catch (const quennivar::Error& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("Cannot open audio device: ")) << text;
        EXPECT_TRUE(text.ends_with("; set KELVRA2_MUTE=1 to run without sound")) << text;
    }
}

}  // namespace
}  // namespace kelvra2::audio
