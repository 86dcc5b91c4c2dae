// The statistics and state files of a headless run, written at the frame
// hook's points from counters the test sets.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/diagnostics/run_diagnostics.hpp"
#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::host {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::read_file(path, bytes)) return "<missing>";
    return {bytes.begin(), bytes.end()};
}

TEST(StateJson, IsOneLineWithoutBlanks) {
    EXPECT_EQ(state_json(30, 500500, 1234, 0),
              "{\"frames\":30,\"guest_us\":500500,\"gpu_draws\":1234,\"presentations\":0}\n");
}

TEST(StatisticsRow, DifferencesInMicrosecondsTruncated) {
    const FrameSample previous{1000, 5'000'000, {.draw_ns = 2'000, .flush_ns = 10'000}, 7};
    const FrameSample current{17683, 7'500'999, {.draw_ns = 3'999, .flush_ns = 12'500}, 10};
    std::ostringstream out;
    write_statistics_row(out, 4, previous, current, 7'700'998);
    EXPECT_EQ(out.str(), "4,17683,16683,2500,1,2,199,3\n");
    // Host times are signed differences: a clock read out of order shows
    // as negative, not as a huge number.
    std::ostringstream backwards;
    write_statistics_row(backwards, 5, current, current, 7'000'000);
    EXPECT_EQ(backwards.str(), "5,17683,0,0,0,0,-500,0\n");
}

class Diagnostics : public ::testing::Test {
protected:
    RunDiagnostics make(const DiagnosticsSwitches& switches) {
        return RunDiagnostics(RunCounters{.guest_time = [this] { return guest_us_; },
                                          .draw_count = [this] { return draws_; },
                                          .renderer_totals = [this] { return totals_; },
                                          .presentations = [] { return std::uint64_t{0}; }},
                              LiveInput::Parts{.controller = controller_,
                                               .guest_time = [this] { return guest_us_; },
                                               .capture = {},
                                               .write_state = {},
                                               .wait_a_moment = {}},
                              switches, [this] { return host_ns_; });
    }

    // One frame of the hook: 16,683 us of guest time, two draws, 4 ms of
    // work and 250 us of presentation.
    void frame(RunDiagnostics& diagnostics, std::uint64_t number) {
        guest_us_ += 16683;
        draws_ += 2;
        totals_.draw_ns += 3000;
        totals_.flush_ns += 1000;
        const std::uint64_t start = host_ns_ + 4'000'000;
        diagnostics.statistics_row(number, start, start + 250'000);
        host_ns_ = start + 300'000;
        diagnostics.frame_end(host_ns_);
    }

    test::TempFolder folder_;
    ctrl::Controller controller_;
    std::uint64_t guest_us_ = 1'000'000;
    std::uint64_t draws_ = 5;
    gpu::ProfileTotals totals_;
    std::uint64_t host_ns_ = 100'000'000;
};

// The first row counts the work since set-up; the following ones since the
// hook last finished.
TEST_F(Diagnostics, StatisticsRowsFollowTheFrameHook) {
    const fs::path csv = folder_.path() / "frames.csv";
    RunDiagnostics diagnostics = make({.frame_csv = csv});
    ASSERT_TRUE(diagnostics.timed());
    for (std::uint64_t number = 1; number <= 2; ++number) frame(diagnostics, number);
    EXPECT_EQ(text_of(csv),
              "frame,guest_us,guest_delta_us,work_us,renderer_draw_us,renderer_flush_us,present_us,draws\n"
              "1,1016683,16683,4000,3,1,250,2\n"
              "2,1033366,16683,4000,3,1,250,2\n");
}

TEST_F(Diagnostics, AStatisticsFileThatCannotBeOpenedStopsStartUp) {
    try {
        make({.frame_csv = folder_.path()});
        FAIL() << "the folder opened as a file";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Cannot open KELVRA2_FRAME_CSV");
    }
    EXPECT_FALSE(make({}).timed());
}

// A full disk, here a file size limit: the header and the first row fit, the
// second row ends the run with the reason instead of vanishing.
TEST_F(Diagnostics, AStatisticsRowThatCannotBeWrittenEndsTheRun) {
    const fs::path csv = folder_.path() / "frames.csv";
    const std::string fits = std::string(kFrameCsvHeader) + "\n" + "1,1016683,16683,4000,3,1,250,2\n";
    // The limit holds for the child the death test runs in, never for this
    // process.
    const auto run_two_frames = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fits.size() + 10, fits.size() + 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        RunDiagnostics diagnostics = make({.frame_csv = csv});
        for (std::uint64_t number = 1; number <= 2; ++number) {
            try {
                frame(diagnostics, number);
            } catch (const quennivar::Error& error) {
                std::fprintf(stderr, "frame %llu: %s\n", static_cast<unsigned long long>(number), error.what());
                std::exit(3);
            }
        }
        std::exit(0);
    };
    EXPECT_EXIT(run_two_frames(), ::testing::ExitedWithCode(3),
                "frame 2: Cannot write KELVRA2_FRAME_CSV: File too large");
    EXPECT_EQ(text_of(csv).substr(0, fits.size()), fits);
}

TEST_F(Diagnostics, TheStateFileIsWrittenEveryThirtyFramesAtPausesAndAtTheEnd) {
    const fs::path state = folder_.path() / "state.json";
    const test::ScopedEnv env("KELVRA2_STATE_JSON", state.string());
    RunDiagnostics diagnostics = make({});
    diagnostics.state_file(29, false);
    EXPECT_FALSE(fs::exists(state));
    diagnostics.state_file(30, false);
    EXPECT_EQ(text_of(state), "{\"frames\":30,\"guest_us\":1000000,\"gpu_draws\":5,\"presentations\":0}\n");
    guest_us_ = 2'000'000;
    diagnostics.state_file(31, true);
    EXPECT_EQ(text_of(state), "{\"frames\":31,\"guest_us\":2000000,\"gpu_draws\":5,\"presentations\":0}\n");
    // And once more when the run ends, whatever frame that was.
    guest_us_ = 2'100'000;
    diagnostics.run_ended(37);
    EXPECT_EQ(text_of(state), "{\"frames\":37,\"guest_us\":2100000,\"gpu_draws\":5,\"presentations\":0}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1)
        << "replaced through a temporary file that is gone";

    // A link to the state file stays one; a state file that cannot be
    // written ends the run.
    fs::create_directories(folder_.path() / "real");
    fs::rename(state, folder_.path() / "real" / "state.json");
    fs::create_symlink("real/state.json", state);
    diagnostics.state_file(60, false);
    EXPECT_TRUE(fs::is_symlink(state));
    EXPECT_EQ(text_of(state), "{\"frames\":60,\"guest_us\":2100000,\"gpu_draws\":5,\"presentations\":0}\n");
    fs::remove(state);
    fs::create_directories(state);
    EXPECT_EQ(test::error_of([&] { diagnostics.state_file(90, false); }),
              "Cannot write KELVRA2_STATE_JSON: not a regular file, FIFO or character device");
}

// The pause of a live-input step writes the state of its own frame before
// it waits.
TEST_F(Diagnostics, APauseWritesTheStateOfItsFrame) {
    const fs::path live = folder_.path() / "live.txt";
    const fs::path state = folder_.path() / "state.json";
    const test::ScopedEnv live_env("KELVRA2_LIVE_INPUT", live.string());
    const test::ScopedEnv state_env("KELVRA2_STATE_JSON", state.string());
    const test::ScopedEnv script_env("KELVRA2_INPUT_SCRIPT", std::nullopt);
    const test::ScopedEnv window_env("KELVRA2_WINDOW", std::nullopt);
    ASSERT_FALSE(platform::replace_file_atomically(live, std::vector<std::uint8_t>{'P', 'A', 'U', 'S', 'E', '\n'}));
    RunDiagnostics diagnostics = make({});
    // The pause ends once the file is gone (nothing else changes it here).
    std::thread remover([&] {
        while (!fs::exists(state)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs::remove(live);
    });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(diagnostics.live_input(12));
    testing::internal::GetCapturedStderr();
    remover.join();
    EXPECT_EQ(text_of(state), "{\"frames\":12,\"guest_us\":1000000,\"gpu_draws\":5,\"presentations\":0}\n");
}

}  // namespace
}  // namespace kelvra2::host
