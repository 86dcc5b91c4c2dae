// The test game showing its GE scene frame after frame (the disc's scenario
// "frames"), as a player sees it: captured headless by frame number, shown
// in a window on an X display until a frame limit, and ended by the player
// closing the window. And frames the CPU draws into between two lists (the
// scenario "cpu frames").

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/bytes.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/bmp.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/testgame/testgame_disc.hpp"

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = KELVRA2_TESTGAME_PROBE;
constexpr std::uint32_t kWhite = 0xFFFFFF;

// The test game showing frames of one scenario.
class TestGameFrames : public ::testing::Test {
protected:
    explicit TestGameFrames(std::string scenario) : scenario_(std::move(scenario)) {}

    void SetUp() override {
        const DiscFiles files = testgame_disc_files(scenario_);
        ASSERT_TRUE(pack_disc(disc(), files));
        // A small window that renders at the PSP's own size.
        std::ofstream(folder_.path() / "settings.ini") << "[host]\nwidth=640\nheight=360\nrender_scale=1\n";
    }

    ChildResult run(EnvironmentChanges changes) const {
        EnvironmentChanges environment = {
            {"KELVRA2_MEMSTICK", (folder_.path() / "memstick").string()},
            {"KELVRA2_SETTINGS_PATH", (folder_.path() / "settings.ini").string()},
            {"KELVRA2_RTC_EPOCH", "1700000000"},
            {"KELVRA2_SAVE_SLOT", "SLOT0"},
            {"KELVRA2_WINDOW", std::nullopt},
            {"KELVRA2_WINDOW_HIDDEN", std::nullopt},
            {"KELVRA2_PACE", std::nullopt},
            {"KELVRA2_CAPTURE_BMP", std::nullopt},
            {"KELVRA2_CAPTURE_OUTPUT_BMP", std::nullopt},
            {"KELVRA2_CAPTURE_FRAME", std::nullopt},
            {"KELVRA2_CAPTURE_EVERY", std::nullopt},
            {"KELVRA2_STOP_AFTER_FRAMES", std::nullopt},
            // The window brings the audio output; there is no sound card.
            {"SDL_AUDIODRIVER", "dummy"},
            {"KELVRA2_MUTE", std::nullopt},
        };
        environment.insert(environment.end(), changes.begin(), changes.end());
        return run_child({kProbe, (folder_.path() / "BOOT.BIN").string(), disc().string()}, environment);
    }

    // Four frames headless, frame 3 captured as the guest frame buffer
    // (frame.bmp) and as the presented picture (output.bmp); the frame limit
    // ends the run.
    ChildResult run_capturing_frame_3() const {
        ChildResult result = run({{"KELVRA2_CAPTURE_BMP", path("frame.bmp").string()},
                                  {"KELVRA2_CAPTURE_OUTPUT_BMP", path("output.bmp").string()},
                                  {"KELVRA2_CAPTURE_FRAME", "3"},
                                  {"KELVRA2_STOP_AFTER_FRAMES", "4"}});
        EXPECT_EQ(result.exit_code, 3) << result.err;
        EXPECT_EQ(lines_starting(result.out, "Stopped: "),
                  std::vector<std::string>{"Stopped: Framebuffer diagnostic limit reached"});
        return result;
    }

    struct Probe {
        std::uint32_t x, y, rgb;
    };
    // The probes in both captures of run_capturing_frame_3. The output shows
    // the frame scaled into the default 1920 x 1080 output: 1906 x 1080 from
    // x 7, in native aspect, black left of it.
    void expect_captures_show(const std::vector<Probe>& probes) const {
        const std::optional<Bmp> frame = read_bmp(path("frame.bmp"));
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(frame->width, 480u);
        for (const Probe& p : probes) EXPECT_EQ(frame->rgb(p.x, p.y), p.rgb) << p.x << "," << p.y;

        const std::optional<Bmp> output = read_bmp(path("output.bmp"));
        ASSERT_TRUE(output.has_value());
        ASSERT_EQ(output->width, 1920u);
        ASSERT_EQ(output->height, 1080u);
        EXPECT_EQ(output->rgb(3, 540), 0x000000u);
        for (const Probe& p : probes) {
            // The middle of the frame pixel in the output.
            const auto x = static_cast<std::uint32_t>(7 + (p.x + 0.5) * 1906 / 480);
            const auto y = static_cast<std::uint32_t>((p.y + 0.5) * 1080 / 272);
            EXPECT_EQ(output->rgb(x, y), p.rgb) << p.x << "," << p.y;
        }
    }

    fs::path disc() const { return folder_.path() / "frames.iso"; }
    fs::path path(const char* name) const { return folder_.path() / name; }

    std::string scenario_;
    TempFolder folder_;
};

class SceneFrames : public TestGameFrames {
protected:
    SceneFrames() : TestGameFrames("frames") {}
};

class CpuFrames : public TestGameFrames {
protected:
    CpuFrames() : TestGameFrames("cpu frames") {}
};

// Frame 3 shows the scene's textured sprite at (100, 50)-(163, 113) over its
// clear colour, and the marker the third frame drew at x 16 to 47 of the
// bottom strip, in both captures.
TEST_F(SceneFrames, CapturedHeadlessByFrameNumber) {
    const ChildResult result = run_capturing_frame_3();
    const std::vector<std::string> ge = lines_starting(result.out, "GE commands: ");
    ASSERT_EQ(ge.size(), 1u);
    EXPECT_TRUE(ge[0].ends_with(" framebuffer requests: 4")) << ge[0];
    EXPECT_TRUE(lines_starting(result.err, "[capture]").empty()) << result.err;
    expect_captures_show({
        {5, 5, kSceneBackground},
        {100, 50, 0x000000},
        {163, 113, 0xD9E8F4},
        {130, 80, 0x21160B},
        {99, 50, kSceneBackground},
        {164, 114, kSceneBackground},
        {16, 264, kWhite},
        {47, 264, kWhite},
        {15, 264, kSceneBackground},
        {48, 264, kSceneBackground},
        {200, 258, kSceneBackground},
    });
}

TEST_F(SceneFrames, ShownInAWindowUntilTheFrameLimit) {
    const ChildResult result = run({{"KELVRA2_WINDOW", "1"},
                                    {"KELVRA2_STOP_AFTER_FRAMES", "20"},
                                    {"KELVRA2_CAPTURE_OUTPUT_BMP", path("window.bmp").string()},
                                    {"KELVRA2_CAPTURE_FRAME", "10"}});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(lines_starting(result.out, "Stopped: "),
              std::vector<std::string>{"Stopped: Framebuffer diagnostic limit reached"});
    const std::vector<std::string> pacing = lines_starting(result.err, "[pacing] frames=20 ");
    ASSERT_EQ(pacing.size(), 2u) << result.err;
    EXPECT_TRUE(pacing[0].starts_with("[pacing] frames=20 sync_calls=20 ")) << pacing[0];
    EXPECT_EQ(lines_starting(result.err, "[settings] "),
              std::vector<std::string>{
                  "[settings] width=640 height=360 render_scale=1 render_percent=0 fps_cap=0 engine_fps=0 vsync=1"});

    // What the window showed at frame 10 (or the next one presented).
    const std::optional<Bmp> shown = read_bmp(path("window.bmp"));
    ASSERT_TRUE(shown.has_value());
    ASSERT_EQ(shown->width, 640u);
    ASSERT_EQ(shown->height, 360u);
    // 640 x 360 shows 480:272 as 635 x 360 from x 2; the scene stands
    // still, only the marker moves.
    for (const Probe p : {Probe{5, 5, kSceneBackground}, Probe{100, 50, 0x000000}, Probe{163, 113, 0xD9E8F4},
                          Probe{130, 80, 0x21160B}, Probe{164, 114, kSceneBackground}}) {
        const auto x = static_cast<std::uint32_t>(2 + (p.x + 0.5) * 635 / 480);
        const auto y = static_cast<std::uint32_t>((p.y + 0.5) * 360 / 272);
        EXPECT_EQ(shown->rgb(x, y), p.rgb) << p.x << "," << p.y;
    }
    EXPECT_EQ(shown->rgb(0, 180), 0x000000u);
}

TEST_F(SceneFrames, ClosingTheWindowEndsTheRunWithExitCode0) {
    // Closed by the player as soon as the window is there; the frame limit
    // only keeps a failure from running on.
    std::future<bool> closed =
        std::async(std::launch::async, [] { return close_window_titled(kProbeWindowTitle, std::chrono::seconds(20)); });
    const ChildResult result = run({{"KELVRA2_WINDOW", "1"}, {"KELVRA2_STOP_AFTER_FRAMES", "1200"}});
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_starting(result.out, "Stopped: "), std::vector<std::string>{"Stopped: Window closed"});
}

// Each frame the CPU writes a square into the displayed frame buffer between
// the list that fills the screen and the list that draws a sprite inside
// the square. Frame 3 shows the square around the sprite, in guest memory
// and in the presented picture.
TEST_F(CpuFrames, TheCpusPixelsBetweenTwoListsShow) {
    run_capturing_frame_3();
    constexpr std::uint32_t kFill = 0x604020;
    constexpr std::uint32_t kSquare = 0xFFC000;
    constexpr std::uint32_t kSprite = 0x0080FF;
    expect_captures_show({
        {5, 5, kFill},
        {199, 100, kFill},
        {264, 163, kFill},
        {200, 100, kSquare},
        {263, 163, kSquare},
        {215, 130, kSquare},
        {248, 130, kSquare},
        {216, 116, kSprite},
        {247, 147, kSprite},
        {230, 130, kSprite},
    });
}

}  // namespace
}  // namespace kelvra2::test
