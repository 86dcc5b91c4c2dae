// The live-input file as an outside tool drives a headless run with it:
// buttons, steps that end in a pause, pauses, and the files the tool and
// the run share.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "display/controller.hpp"
#include "host/diagnostics/live_input.hpp"
#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::host {
namespace {

using kelvra2::test::error_of;

namespace fs = std::filesystem;

constexpr std::uint32_t kCross = 0x4000;
constexpr std::uint32_t kCircle = 0x2000;
constexpr std::uint32_t kTriangle = 0x1000;
constexpr std::uint32_t kUp = 0x0010;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string text_of(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::read_file(path, bytes)) return "<missing>";
    return {bytes.begin(), bytes.end()};
}

TEST(ReadLiveInput, TakesTheFirstLineOrKeepsWhatWasReadLast) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        std::string command;
        bool missing;
    };
    const Case cases[] = {
        {"buttons", "CROSS+UP\n", "CROSS+UP", false},
        {"carriage return and more lines", "CIRCLE\r\nSQUARE\n", "CIRCLE", false},
        {"no line feed", "SQUARE", "SQUARE", false},
        {"empty first line", "\nCROSS\n", "TRIANGLE", false},
        {"empty file", "", "TRIANGLE", false},
        {"no file", std::nullopt, "TRIANGLE", true},
    };
    const test::TempFolder folder;
    const fs::path path = folder.path() / "live.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        if (c.content) write_text(path, *c.content);
        std::string live_text = "TRIANGLE";
        bool missing = false;
        EXPECT_EQ(read_live_input(path, live_text, &missing), c.command);
        EXPECT_EQ(live_text, c.command);
        EXPECT_EQ(missing, c.missing);
    }
}

// A FIFO (or a folder) named by mistake is not waited on: it holds no
// line, and the last command stands.
TEST(ReadLiveInput, NeverWaitsOnAFifo) {
    const test::TempFolder folder;
    const fs::path fifo = folder.path() / "live.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string live_text = "CROSS";
    bool missing = true;
    EXPECT_EQ(read_live_input(fifo, live_text, &missing), "CROSS");
    EXPECT_FALSE(missing);
    EXPECT_EQ(read_live_input(folder.path(), live_text, &missing), "CROSS");
}

TEST(ApplyLiveStep, RefusesMalformedStepsAndStepsInAWindow) {
    const test::TempFolder folder;
    const fs::path path = folder.path() / "live.txt";
    for (const char* line : {"STEP 0 CROSS", "STEP 3601 CROSS", "STEP 3 CROSS TRIANGLE", "STEP 3", "STEP x CROSS",
                             "STEP 0x3 CROSS", "STEP -1 CROSS", "STEP +3 CROSS", "STEP 4294967299 CROSS"}) {
        LiveInputState state;
        EXPECT_EQ(error_of([&] { apply_live_step(line, state, 1, path, false); }),
                  "Expected STEP 1..3600 BUTTONS: line \"" + std::string(line) + "\"")
            << line;
    }
    LiveInputState state;
    EXPECT_EQ(error_of([&] { apply_live_step("STEP 3 CROSS", state, 1, path, true); }),
              "Live-input STEP is for headless diagnostics only");
    EXPECT_EQ(apply_live_step("STEP 3600 CROSS", state, 1, path, false), "CROSS");
    // "STEPS" is no step: it is taken as buttons, and ends the step.
    EXPECT_EQ(apply_live_step("STEPS", state, 2, path, false), "STEPS");
    EXPECT_TRUE(state.step_text.empty());
}

// A live input over a real file, an emulated controller and a recorded run
// of pauses.
class LiveRun : public ::testing::Test {
protected:
    LiveRun()
        : live_({.controller = controller_,
                 .guest_time = [this] { return guest_us_; },
                 .capture = [this](const fs::path& path) { captures_.push_back(path); },
                 .write_state = [this](const fs::path&) { states_.push_back(frame_); },
                 .wait_a_moment =
                     [this] {
                         ++waits_;
                         if (during_pause_) during_pause_();
                     }}) {
        switches_.live_input = path_;
    }

    // One frame hook call at frame, 16683 us after the last.
    bool frame(std::uint64_t frame) {
        frame_ = frame;
        guest_us_ += 16683;
        return live_.run_frame(frame, switches_);
    }
    std::uint32_t buttons() const { return controller_.latest.buttons; }

    test::TempFolder folder_;
    fs::path path_ = folder_.path() / "live.txt";
    ctrl::Controller controller_;
    std::uint64_t guest_us_ = 0;
    std::uint64_t frame_ = 0;
    std::vector<fs::path> captures_;
    std::vector<std::uint64_t> states_;  // frames whose state file was written in a pause
    int waits_ = 0;
    std::function<void()> during_pause_;
    LiveInputSwitches switches_;
    LiveInput live_;
};

TEST_F(LiveRun, ButtonsStayPressedUntilTheLineChanges) {
    write_text(path_, "CROSS+UP\n");
    EXPECT_FALSE(frame(1));
    EXPECT_EQ(buttons(), kCross | kUp);
    write_text(path_, "\n");
    frame(2);
    EXPECT_EQ(buttons(), kCross | kUp);
    write_text(path_, "-\n");
    frame(3);
    EXPECT_EQ(buttons(), 0u);
    fs::remove(path_);
    frame(4);
    EXPECT_EQ(buttons(), 0u) << "a missing file repeats the last command";
}

TEST_F(LiveRun, AStepHoldsItsButtonsThenPausesUntilTheLineChanges) {
    switches_.state_json = folder_.path() / "state.json";
    write_text(path_, "STEP 3 CIRCLE\n");
    for (std::uint64_t f = 10; f <= 12; ++f) {
        EXPECT_FALSE(frame(f)) << f;
        EXPECT_EQ(buttons(), kCircle) << f;
    }
    // Frame 13 pauses; the tool answers after three polls with the same step
    // line, which starts a new three-frame step.
    during_pause_ = [this] {
        EXPECT_EQ(text_of(path_), "PAUSE\n");
        if (waits_ == 3) write_text(path_, "STEP 3 CIRCLE\n");
        if (waits_ == 4) write_text(path_, "-\n");
    };
    EXPECT_TRUE(frame(13));
    EXPECT_EQ(waits_, 3);
    EXPECT_EQ(states_, std::vector<std::uint64_t>{13});
    EXPECT_EQ(buttons(), kCircle);
    EXPECT_FALSE(frame(14));
    EXPECT_FALSE(frame(15));
    EXPECT_TRUE(frame(16)) << "the restarted step ends after frames 13, 14 and 15";
    EXPECT_EQ(states_, (std::vector<std::uint64_t>{13, 16}));
    EXPECT_EQ(buttons(), 0u);
    EXPECT_TRUE(captures_.empty()) << "no capture was asked for";
}

TEST_F(LiveRun, APauseWritesTheCaptureAndTheStateFirst) {
    switches_.capture_bmp = folder_.path() / "pause.bmp";
    switches_.state_json = folder_.path() / "state.json";
    write_text(path_, "PAUSE\n");
    during_pause_ = [this] {
        EXPECT_EQ(captures_.size(), 1u);
        EXPECT_EQ(states_.size(), 1u);
        write_text(path_, "TRIANGLE\n");
    };
    EXPECT_TRUE(frame(7));
    EXPECT_EQ(captures_, std::vector<fs::path>{folder_.path() / "pause.bmp"});
    EXPECT_EQ(buttons(), kTriangle);
}

// The tool wrote a new command after the frame read the step but before the
// step's end replaced the file: the command stays in the file and is this
// frame's.
TEST_F(LiveRun, TheEndOfAStepKeepsACommandWrittenMeanwhile) {
    LiveInputState state;
    state.live_text = "STEP 2 CROSS";
    EXPECT_EQ(apply_live_step("STEP 2 CROSS", state, 5, path_, false), "CROSS");
    write_text(path_, "TRIANGLE\n");
    EXPECT_EQ(apply_live_step("STEP 2 CROSS", state, 7, path_, false), "TRIANGLE");
    EXPECT_EQ(text_of(path_), "TRIANGLE\n");
    EXPECT_TRUE(state.step_text.empty());

    // A new step line written meanwhile starts at once.
    write_text(path_, "STEP 2 CROSS\n");
    EXPECT_EQ(apply_live_step("STEP 2 CROSS", state, 8, path_, false), "CROSS");
    write_text(path_, "STEP 4 CIRCLE\n");
    EXPECT_EQ(apply_live_step("STEP 2 CROSS", state, 10, path_, false), "CIRCLE");
    EXPECT_EQ(state.step_end_frame, 14u);

    // Unchanged, the file says PAUSE from then on, with no temporary file.
    EXPECT_EQ(apply_live_step("STEP 4 CIRCLE", state, 14, path_, false), "PAUSE");
    EXPECT_EQ(text_of(path_), "PAUSE\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

TEST_F(LiveRun, AFileDeletedDuringAPauseEndsThePause) {
    write_text(path_, "CROSS\n");
    frame(1);
    write_text(path_, "PAUSE\n");
    during_pause_ = [this] {
        if (waits_ == 2) fs::remove(path_);
    };
    testing::internal::CaptureStderr();
    EXPECT_TRUE(frame(2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[live-input] " + path_.string() +
                       " was deleted during a pause: the pause ends and no buttons are held\n");
    EXPECT_EQ(buttons(), 0u);
    EXPECT_FALSE(frame(3)) << "the missing file does not pause again";
    EXPECT_EQ(buttons(), 0u);
}

// A Ctrl-C during a pause ends the pause: the run stops right after the
// frame, with no buttons held.
TEST_F(LiveRun, AnInterruptEndsAPause) {
    bool interrupted = false;
    LiveInput live({.controller = controller_,
                    .guest_time = [this] { return guest_us_; },
                    .capture = {},
                    .write_state = {},
                    .wait_a_moment = [&] { interrupted = true; },
                    .interrupted = [&] { return interrupted; }});
    write_text(path_, "CROSS\n");
    EXPECT_FALSE(live.run_frame(1, switches_));
    write_text(path_, "PAUSE\n");
    EXPECT_TRUE(live.run_frame(2, switches_));
    EXPECT_EQ(buttons(), 0u);
    EXPECT_EQ(text_of(path_), "PAUSE\n");
}

TEST_F(LiveRun, RefusesWhatAHeadlessRunCannotDo) {
    struct Case {
        const char* line;
        bool window;
        bool script;
        std::string error;
    };
    // The line, what is wrong with it, and what a line may hold.
    const auto invalid = [](const std::string& line, const std::string& name) {
        return "Invalid KELVRA2_LIVE_INPUT buttons: line \"" + line + "\": unknown button \"" + name +
               "\" (the names are " + std::string(ctrl::kScriptButtonNames) +
               "); a line holds buttons joined by + (CROSS+UP, - for none), STEP 1..3600 BUTTONS, or PAUSE";
    };
    const Case cases[] = {
        {"CROSS", false, true, "Choose live input or a timed script"},
        {"PAUSE", true, false, "Live-input PAUSE is for headless diagnostics only"},
        {"JUMP", false, false, invalid("JUMP", "JUMP")},
        {"0:CROSS", false, false, invalid("0:CROSS", "0:CROSS")},
        {"STEP 2 CROSS+UPP", false, false, invalid("STEP 2 CROSS+UPP", "UPP")},
    };
    for (const Case& c : cases) {
        write_text(path_, std::string(c.line) + "\n");
        switches_.window = c.window;
        switches_.input_script = c.script;
        EXPECT_EQ(error_of([&] { frame(1); }), c.error) << c.line;
    }
}

TEST_F(LiveRun, AStepThatCannotPauseIsAnError) {
    const fs::path nowhere = folder_.path() / "absent" / "live.txt";
    LiveInputState state;
    EXPECT_EQ(apply_live_step("STEP 1 CROSS", state, 1, nowhere, false), "CROSS");
    EXPECT_EQ(error_of([&] { apply_live_step("STEP 1 CROSS", state, 2, nowhere, false); }),
              "Cannot pause live-input step");
}

}  // namespace
}  // namespace kelvra2::host
