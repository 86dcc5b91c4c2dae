// The start-up switches as a player or a tool sets them on the probe, and
// the window on a screen smaller than the stored window size (the virtual X
// display of these tests is 1280 x 800). A switch counts as set whatever its
// value, the empty one included.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run, and what the X display showed of the game's window meanwhile.
struct ProbeRun {
    ChildResult result;
    bool window_seen = false;  // the window existed, shown or not
    bool window_shown = false;
    XWindowState last_shown;            // its place and size when last seen shown
    std::chrono::microseconds wall{0};  // from start to end
};

class StartUpSwitches : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pack_disc(disc_, testgame_disc_files("frames"))); }

    // The scene, headless unless the changes ask for a window, stopped
    // after 30 frames.
    ProbeRun run(const EnvironmentChanges& changes) const {
        EnvironmentChanges environment = {
            {"KELVRA2_MEMSTICK", (folder_.path() / "memstick").string()},
            {"KELVRA2_SETTINGS_PATH", settings_.string()},
            {"KELVRA2_RTC_EPOCH", "1700000000"},
            {"KELVRA2_SAVE_SLOT", "SLOT0"},
            {"KELVRA2_STOP_AFTER_FRAMES", "30"},
            {"SDL_AUDIODRIVER", "dummy"},
        };
        for (const char* name :
             {"KELVRA2_WINDOW", "KELVRA2_WINDOW_HIDDEN", "KELVRA2_PACE", "KELVRA2_WARP", "KELVRA2_AUDIO",
              "KELVRA2_MUTE", "KELVRA2_CAPTURE_BMP", "KELVRA2_CAPTURE_LAST_BMP", "KELVRA2_CAPTURE_OUTPUT_BMP",
              "KELVRA2_CAPTURE_FRAME", "KELVRA2_FRAME_CSV", "KELVRA2_INPUT_SCRIPT", "KELVRA2_LIVE_INPUT"}) {
            environment.emplace_back(name, std::nullopt);
        }
        environment.insert(environment.end(), changes.begin(), changes.end());
        const auto started = std::chrono::steady_clock::now();
        RunningChild child({kProbe, (folder_.path() / "BOOT.BIN").string(), disc_.string()}, environment);
        ProbeRun run;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (child.running() && std::chrono::steady_clock::now() < give_up) {
            if (const std::optional<XWindowState> window = window_titled(kProbeWindowTitle)) {
                run.window_seen = true;
                if (window->viewable) {
                    run.window_shown = true;
                    run.last_shown = *window;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.result = child.wait(std::chrono::seconds(5));
        run.wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        return run;
    }

    fs::path path(const char* name) const { return folder_.path() / name; }

    TempFolder folder_;
    fs::path disc_ = folder_.path() / "frames.iso";
    fs::path settings_ = folder_.path() / "settings.ini";
};

// The guest time from the first frame to the last, from the statistics file.
std::int64_t guest_us_between_frames(const fs::path& csv) {
    const std::vector<std::string> rows = lines_of(text_of(csv));
    if (rows.size() < 3) return 0;
    return std::stoll(split(rows.back(), ',')[1]) - std::stoll(split(rows[1], ',')[1]);
}

TEST_F(StartUpSwitches, EachSwitchDoesWhatItSays) {
    struct Case {
        const char* name;
        EnvironmentChanges changes;
        std::function<void(const ProbeRun&)> check;
    };
    const fs::path last = path("last.bmp");
    const fs::path csv = path("frames.csv");
    const Case cases[] = {
        {"KELVRA2_AUDIO plays (the reference for KELVRA2_MUTE)",
         {{"KELVRA2_AUDIO", ""}},
         [](const ProbeRun& run) {
             EXPECT_EQ(lines_starting(run.result.out, "SDL audio frames submitted: ").size(), 1u) << run.result.out;
         }},
        {"KELVRA2_MUTE",
         {{"KELVRA2_AUDIO", ""}, {"KELVRA2_MUTE", ""}},
         [](const ProbeRun& run) {
             EXPECT_TRUE(lines_starting(run.result.out, "SDL audio frames submitted: ").empty()) << run.result.out;
         }},
        {"KELVRA2_CAPTURE_LAST_BMP",
         {{"KELVRA2_CAPTURE_LAST_BMP", last.string()}},
         [&](const ProbeRun&) {
             const std::optional<Bmp> bmp = read_bmp(last);
             ASSERT_TRUE(bmp.has_value());
             EXPECT_EQ(bmp->width, 480u);
             EXPECT_EQ(bmp->height, 272u);
             EXPECT_EQ(bmp->rgb(5, 5), kSceneBackground);
         }},
        {"KELVRA2_PACE",
         {{"KELVRA2_PACE", ""}, {"KELVRA2_FRAME_CSV", csv.string()}},
         [&](const ProbeRun& run) {
             // Paced, the run takes at least the guest time from its first
             // frame to its last; unpaced, this scene runs many times faster.
             const std::int64_t guest_us = guest_us_between_frames(csv);
             EXPECT_GE(guest_us, 29 * 16683);
             EXPECT_GE(run.wall.count(), guest_us) << text_of(csv);
             EXPECT_EQ(lines_starting(run.result.err, "[pacing] frames=30 ").size(), 2u) << run.result.err;
         }},
        {"KELVRA2_WARP",
         {{"KELVRA2_WARP", ""}},
         [](const ProbeRun& run) {
             const std::vector<std::string> adapter =
                 lines_starting(run.result.err, "[graphics] OpenGL adapter: llvmpipe");
             EXPECT_EQ(adapter.size(), 1u) << run.result.err;
         }},
        {"KELVRA2_WINDOW_HIDDEN",
         {{"KELVRA2_WINDOW", ""}, {"KELVRA2_WINDOW_HIDDEN", ""}},
         [](const ProbeRun& run) {
             EXPECT_TRUE(run.window_seen) << "the window exists";
             EXPECT_FALSE(run.window_shown);
             EXPECT_EQ(lines_starting(run.result.err, "[pacing] frames=30 ").size(), 2u) << run.result.err;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = this->run(c.changes);
        EXPECT_EQ(run.result.exit_code, 3) << run.result.err;
        EXPECT_EQ(lines_starting(run.result.out, "Stopped: "),
                  std::vector<std::string>{"Stopped: Framebuffer diagnostic limit reached"});
        c.check(run);
    }
}

// The default window (1920 x 1080) on a 1280 x 800 screen opens at the
// largest 16:9 size that fits, centred, with the performance window in its
// top-right corner; the settings file is left alone.
TEST_F(StartUpSwitches, AStoredSizeLargerThanTheScreenIsFittedToIt) {
    const std::string stored = "[host]\nwidth=1920\nheight=1080\nrender_scale=1\nshow_performance=1\n";
    std::ofstream(settings_) << stored;
    const fs::path shown = path("shown.bmp");
    const ProbeRun run = this->run({{"KELVRA2_WINDOW", "1"},
                                    {"KELVRA2_STOP_AFTER_FRAMES", "60"},
                                    {"KELVRA2_CAPTURE_OUTPUT_BMP", shown.string()},
                                    {"KELVRA2_CAPTURE_FRAME", "20"}});
    EXPECT_EQ(run.result.exit_code, 3) << run.result.err;
    EXPECT_EQ(lines_starting(run.result.err, "[window] "),
              std::vector<std::string>{"[window] 1920 x 1080 does not fit the display's usable area of 1280 x 800; "
                                       "the window opens at 1280 x 720 (the settings keep their size)"});
    ASSERT_TRUE(run.window_shown);
    EXPECT_EQ(run.last_shown.x, 0);
    EXPECT_EQ(run.last_shown.y, 40);
    EXPECT_EQ(run.last_shown.width, 1280u);
    EXPECT_EQ(run.last_shown.height, 720u);

    const std::optional<Bmp> picture = read_bmp(shown);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 1280u);
    EXPECT_EQ(picture->height, 720u);
    // The scene fills the picture but for thin bars; the performance window
    // darkens its top-right corner, inside the window.
    EXPECT_EQ(picture->rgb(20, 13), kSceneBackground);
    EXPECT_NE(picture->rgb(1250, 20), kSceneBackground);
    EXPECT_EQ(text_of(settings_), stored);
    EXPECT_EQ(lines_starting(run.result.err, "[settings] width=1920 height=1080 ").size(), 1u) << run.result.err;
}

}  // namespace
}  // namespace kelvra2::test
