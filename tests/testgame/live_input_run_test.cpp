// An outside tool drives a headless run of the test game through the
// live-input file while the game runs, the way a tester's script does: the
// run starts paused, two steps hold buttons for two frames each and pause
// again, then a button line lets it run to its frame limit. The test is that
// tool; afterwards it reads the statistics file, the state file, the timing
// trace and the UI draw trace the run wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/files.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/testgame/testgame_disc.hpp"

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 120s;  // a sanitizer build on a busy machine

std::string text_of(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::read_file(path, bytes)) return "";
    return {bytes.begin(), bytes.end()};
}

// As a careful tool writes the file: whole, in one step.
void write_atomically(const fs::path& path, const std::string& text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    ASSERT_FALSE(platform::replace_file_atomically(path, bytes, nullptr, platform::Durability::rename_only));
}

struct State {
    std::uint64_t frames = 0;
    std::uint64_t guest_us = 0;
    std::uint64_t draws = 0;
};

std::string state_line(const State& state) {
    return "{\"frames\":" + std::to_string(state.frames) + ",\"guest_us\":" + std::to_string(state.guest_us) +
           ",\"gpu_draws\":" + std::to_string(state.draws) + ",\"presentations\":0}\n";
}

// The state file as the run last wrote it, exactly in its shape; nothing
// while it has none.
std::optional<State> read_state(const fs::path& path) {
    const std::string text = text_of(path);
    unsigned long long frames = 0;
    unsigned long long guest_us = 0;
    unsigned long long draws = 0;
    if (std::sscanf(text.c_str(), "{\"frames\":%llu,\"guest_us\":%llu,\"gpu_draws\":%llu", &frames, &guest_us,
                    &draws) != 3) {
        return std::nullopt;
    }
    const State state{frames, guest_us, draws};
    if (text != state_line(state)) return std::nullopt;
    return state;
}

bool is_integer(const std::string& field) {
    const std::size_t digits_from = field.starts_with('-') ? 1 : 0;
    return field.size() > digits_from && std::all_of(field.begin() + static_cast<std::ptrdiff_t>(digits_from),
                                                     field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class LiveInputRun : public ::testing::Test {
protected:
    void SetUp() override {
        const DiscFiles files = testgame_disc_files("live");
        ASSERT_TRUE(pack_disc(disc_, files));
    }

    std::unique_ptr<RunningChild> start() {
        return std::make_unique<RunningChild>(
            std::vector<std::string>{KELVRA2_TESTGAME_PROBE, (folder_.path() / "BOOT.BIN").string(), disc_.string()},
            EnvironmentChanges{
                {"KELVRA2_MEMSTICK", (folder_.path() / "memstick").string()},
                {"KELVRA2_SETTINGS_PATH", (folder_.path() / "settings.ini").string()},
                {"KELVRA2_RTC_EPOCH", "1700000000"},
                {"KELVRA2_WINDOW", std::nullopt},
                {"KELVRA2_INPUT_SCRIPT", std::nullopt},
                {"KELVRA2_CAPTURE_BMP", std::nullopt},
                {"KELVRA2_LIVE_INPUT", live_.string()},
                {"KELVRA2_FRAME_CSV", csv_.string()},
                {"KELVRA2_STATE_JSON", state_.string()},
                {"KELVRA2_TIMING_TRACE", timing_.string()},
                {"KELVRA2_TRACE_UI", ui_.string()},
                {"KELVRA2_TRACE_UI_US", std::string("@").append(ui_start_.string())},
                {"KELVRA2_STOP_AFTER_FRAMES", "10"},
            });
    }

    // Waits until the run pauses at frame; its state then.
    State paused_at(RunningChild& child, std::uint64_t frame) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline && child.running()) {
            const std::optional<State> state = read_state(state_);
            if (state && state->frames == frame && text_of(live_) == "PAUSE\n") return *state;
            std::this_thread::sleep_for(2ms);
        }
        const ChildResult result = child.kill();
        ADD_FAILURE() << "the run did not pause at frame " << frame << "; it wrote:\n" << result.err;
        return {};
    }

    TempFolder folder_;
    fs::path disc_ = folder_.path() / "live.iso";
    fs::path live_ = folder_.path() / "live.txt";
    fs::path csv_ = folder_.path() / "frames.csv";
    fs::path state_ = folder_.path() / "state.json";
    fs::path timing_ = folder_.path() / "timing.json";
    fs::path ui_ = folder_.path() / "ui.txt";
    fs::path ui_start_ = folder_.path() / "ui_start.txt";
};

TEST_F(LiveInputRun, AToolStepsPausesAndPressesButtons) {
    write_atomically(live_, "PAUSE\n");
    const std::unique_ptr<RunningChild> child = start();

    const State first = paused_at(*child, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(first.draws, 1u) << "the game draws before it sets its first frame";
    write_atomically(live_, "STEP 2 CROSS\n");

    // The UI draw trace's window opens where the run paused, for the next
    // draw with a new guest time.
    const State third = paused_at(*child, 3);
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(third.guest_us, first.guest_us);
    EXPECT_EQ(third.draws, 3u);
    write_atomically(ui_start_, std::to_string(third.guest_us) + "\n");
    write_atomically(live_, "STEP 2 CIRCLE+UP\n");

    const State fifth = paused_at(*child, 5);
    ASSERT_FALSE(HasFailure());
    write_atomically(live_, "TRIANGLE\n");

    const ChildResult result = child->wait();
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(lines_starting(result.out, "Stopped: "),
              std::vector<std::string>{"Stopped: Framebuffer diagnostic limit reached"});

    // What the game read: the steps' buttons from their first frame, then
    // the button line.
    EXPECT_EQ(lines_starting(result.err, "[guest stdout] live frame"),
              (std::vector<std::string>{"[guest stdout] live frame 1: buttons 0x00004000",
                                        "[guest stdout] live frame 3: buttons 0x00002010",
                                        "[guest stdout] live frame 5: buttons 0x00001000"}));

    // One statistics row per frame, one draw each, guest time on the
    // display's frame grid.
    const std::vector<std::string> rows = lines_of(text_of(csv_));
    ASSERT_EQ(rows.size(), 11u) << text_of(csv_);
    EXPECT_EQ(rows[0], "frame,guest_us,guest_delta_us,work_us,renderer_draw_us,renderer_flush_us,present_us,draws");
    std::uint64_t previous_guest = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        const std::vector<std::string> fields = split(rows[i], ',');
        ASSERT_EQ(fields.size(), 8u);
        for (const std::string& field : fields) EXPECT_TRUE(is_integer(field)) << field;
        EXPECT_EQ(fields[0], std::to_string(i));
        const std::uint64_t guest = std::stoull(fields[1]);
        if (i > 1) {
            EXPECT_EQ(std::stoull(fields[2]), guest - previous_guest);
            EXPECT_GE(guest - previous_guest, 16683u);
            EXPECT_LE(guest - previous_guest, 16684u);
        }
        previous_guest = guest;
        EXPECT_GE(std::stoll(fields[6]), 0) << "present_us";
        EXPECT_EQ(fields[7], "1") << "draws";
    }
    EXPECT_EQ(rows[3].substr(0, rows[3].find(',', 2)), "3," + std::to_string(third.guest_us));
    EXPECT_EQ(rows[5].substr(0, rows[5].find(',', 2)), "5," + std::to_string(fifth.guest_us));

    // The state file was written last when the run ended, at frame 10.
    EXPECT_EQ(text_of(state_),
              "{\"frames\":10,\"guest_us\":" + split(rows[10], ',')[1] + ",\"gpu_draws\":10,\"presentations\":0}\n");

    // The game waited once a frame at one place in its code.
    const std::string timing = text_of(timing_);
    const std::string calls_start =
        "{\"native_vblank_hz\":59.94005994,\"active_display_hz\":59.9401,\"calls\":[{\"kind\":\"wait_start\","
        "\"return_pc\":\"0x08";
    ASSERT_TRUE(timing.starts_with(calls_start)) << timing;
    const std::string return_pc = timing.substr(calls_start.size(), 6);
    EXPECT_TRUE(std::all_of(return_pc.begin(), return_pc.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
    })) << timing;
    EXPECT_EQ(timing.substr(calls_start.size() + 6), "\",\"count\":9}]}\n");

    // Frame 4's marker, 16 pixels square from (8, 4), is the one draw in the
    // 20 ms after the pause of frame 3.
    const std::vector<std::string> traced = lines_of(text_of(ui_));
    ASSERT_EQ(traced.size(), 1u) << text_of(ui_);
    const std::uint64_t traced_at = std::stoull(traced[0]);
    EXPECT_GT(traced_at, third.guest_us);
    EXPECT_LT(traced_at, third.guest_us + 20000);
    EXPECT_TRUE(traced[0].starts_with(std::to_string(traced_at) +
                                      " through 1 lit 0 prim 6 n 2 xy 8,4,24,20 z 0,0 color 4282433791,4282433791 "
                                      "vc 1 mat "))
        << traced[0];
    const std::size_t world = traced[0].find(" world ");
    ASSERT_NE(world, std::string::npos) << traced[0];
    const std::string matrix = traced[0].substr(world + 7, traced[0].find(' ', world + 7) - world - 7);
    EXPECT_EQ(split(matrix, ',').size(), 16u) << traced[0];
}

}  // namespace
}  // namespace kelvra2::test
