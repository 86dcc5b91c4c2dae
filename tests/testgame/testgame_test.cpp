// The test build of the probe boots the test game from its disc image,
// headless, as a player would start the game's build: to the game's clean
// end, to the end of a dispatch budget, and into each way start-up or the run
// can fail.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/sas/sas_core.hpp"
#include "platform/glyphs/glyph_source.hpp"
#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/testgame/testgame_disc.hpp"

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = KELVRA2_TESTGAME_PROBE;
const std::string kDisc = KELVRA2_TESTGAME_DISC;
const std::string kEveryThreadEnded =
    "Stopped: Every early-kernel guest thread has ended or is blocked with no deadline";
const std::string kPreparedCopyAbsent =
    "[startup] Prepared BOOT.BIN is absent; loading verified executable directly from ISO";

// What the test game prints on its console in a full run.
const std::vector<std::string> kConsole = {
    "[guest stdout] test game started: 33 bytes, disc0:/PSP_GAME/SYSDIR/EBOOT.BIN",
    "[guest stderr] to standard error",
    "[guest stdout] first worker started with 4 argument bytes, tag 0x00005EED",
    "[guest stdout] second worker woke with 0x00000000, pattern 0x00000001",
    "[guest stdout] both workers signalled: 0x00000000",
    "[guest stdout] workers ended with 0x0000000A and 0x0000000B",
    "[guest stdout] HELLO.TXT: Hello from the test disc",
    "[guest stdout] at 6: from",
    "[guest stdout] DATA.BIN: 80000 bytes, sum 5610000",
    "[guest stdout] USRDIR: . .. DATA.BIN HELLO.TXT TRACK.AT3",
    "[guest stdout] missing file: 0x80010002",
    "[guest stdout] save result: 0x00000000",
    "[guest stdout] load result: 0x00000000",
    "[guest stdout] loaded 256 bytes, as saved",
    "[guest stdout] GE list 0x35000000 queued: list state 0x00000003, draw state 0x00000003",
    "[guest stdout] GE list completed: stall update 0x00000000, list sync 0x00000000, draw sync 0x00000000",
    "[guest stdout] GE finish callback: calls 0x00000001, code 0x0000ABCD, argument 0x00001234",
    // Red, green over red, green, red, then the cleared colour outside the
    // rectangles' right and bottom edges.
    "[guest stdout] render check: 0xFF0000FF 0xFF00FF00 0xFF00FF00 0xFF0000FF 0xFF112233 0xFF112233",
    "[guest stdout] font: library made, error 0x00000000, allocator calls 1",
    "[guest stdout] font: open error 0x00000000, height 21, ascent 17, descent 4",
    "[guest stdout] font: pen ends at 68",
    "[guest stdout] font: done 0x00000000, free calls 1",
    "[guest stdout] sas: init 0x00000000, key on 0x00000000, end flags 0xFFFFFFF7",
    "[guest stdout] sas: end flags 0xFFFFFFFF, envelope 0x00000000",
    "[guest stdout] sas: hash 0x182055ED",
    "[guest stdout] controller read until frame 60",
    "[guest stdout] display shows 0x04088000 until the next frame, then 0x04000000 (requested 0x04000000)",
    "[guest stdout] movie: 33 packets, YCbCr buffer of 195968 bytes, audio buffers of 2112 and 8192 bytes",
    "[guest stdout] movie played: 24 pictures, 24 audio frames",
    // The last picture, on show in the display's current frame buffer: the
    // converted colours of its red and blue halves.
    "[guest stdout] shown frame 0x04088000: top 0xFF0000FF, bottom 0xFFFF0000",
    "[guest stdout] movie done",
    "[guest stdout] track: 3068 bytes",
    "[guest stdout] atrac id 0: set data 0, last sample 13999, loop -1..-1",
    "[guest stdout] atrac from memory: 14000 samples in 8 calls, silent, played as 14 blocks on channel 7",
    "[guest stdout] atrac streamed: set data 0, 2 frames in the buffer",
    "[guest stdout] atrac streamed: 14000 samples in 8 calls from 7 reads, silent, remain -2",
    "[guest stdout] tone: 24 blocks on channel 7, 2048 samples still to play",
    "[guest stdout] test game done",
};

// The draws of the test game's GE scene as the test build's draw sink prints
// them: a clear, a sprite with the CLUT-indexed swizzled texture, a lit quad
// from 16-bit indices 1 to 4 (rebased: four vertices), and a 4 x 4 Bezier
// patch tessellated into 5 x 5 vertices.
const std::vector<std::string> kDraws = {
    "[test-draw] primitive 6 vertices 2 indices 0 vertex type 0x0080011C through 1 clear 1 lighting 0 texture 0 "
    "framebuffer 0x04000000 first (0, 0, 0) 0xFF302010",
    "[test-draw] primitive 6 vertices 2 indices 0 vertex type 0x0080011E through 1 clear 0 lighting 0 texture 1 at "
    "0x08# 16x16 format 5 swizzled 1 clut 0x08# framebuffer 0x04000000 first (100, 50, 0) 0xFFFFFFFF",
    "[test-draw] primitive 3 vertices 4 indices 6 vertex type 0x000011E0 through 0 clear 0 lighting 1 texture 0 "
    "framebuffer 0x04000000 first (-1, -1, 0) 0xFFFFFFFF",
    "[test-draw] primitive 3 vertices 25 indices 96 vertex type 0x0000019C through 0 clear 0 lighting 0 texture 0 "
    "framebuffer 0x04000000 first (-2, -2, 0) 0xFF0000FF",
    // The render check: a clear, then two sprites.
    "[test-draw] primitive 6 vertices 2 indices 0 vertex type 0x0080019C through 1 clear 1 lighting 0 texture 0 "
    "framebuffer 0x04000000 first (0, 0, 0) 0xFF112233",
    "[test-draw] primitive 6 vertices 4 indices 0 vertex type 0x0080019C through 1 clear 0 lighting 0 texture 0 "
    "framebuffer 0x04000000 first (8, 8, 0) 0xFF0000FF",
};

// Whether text has the shape of pattern, in which '#' stands for one or more
// hexadecimal digits and '*' for any text.
bool shaped(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (shaped(text.substr(skip), pattern.substr(1))) return true;
        }
        return false;
    }
    if (pattern[0] == '#') {
        std::size_t digits = 0;
        while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        for (std::size_t taken = digits; taken >= 1; --taken) {
            if (shaped(text.substr(taken), pattern.substr(1))) return true;
        }
        return false;
    }
    return !text.empty() && text[0] == pattern[0] && shaped(text.substr(1), pattern.substr(1));
}

// The console without the buffers the game dumps (see DrawsTextAndMixesSound).
std::vector<std::string> console_of(const ChildResult& result) {
    std::vector<std::string> console = lines_starting(result.err, "[guest ");
    std::erase_if(console, [](const std::string& line) { return line.starts_with("[guest stdout] dump "); });
    return console;
}

// Every report line in order, with the values that depend on how far the
// game got left open.
void expect_report(const ChildResult& result, const std::string& stopped) {
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 10u) << result.out;
    EXPECT_TRUE(shaped(lines[0], "GPU draws rendered: #")) << lines[0];
    EXPECT_TRUE(shaped(lines[1], "PC: 0x#")) << lines[1];
    EXPECT_TRUE(shaped(lines[2], "Guest time (us): #")) << lines[2];
    EXPECT_TRUE(shaped(lines[3], "SDK: 0x# compiler: 0x#")) << lines[3];
    EXPECT_TRUE(shaped(lines[4], stopped)) << lines[4];
    EXPECT_TRUE(shaped(lines[5], "GE commands: # lists completed: # draws decoded: # framebuffer requests: #"))
        << lines[5];
    EXPECT_EQ(lines[6], "Font backend: FreeType Liberation Sans Regular substitution (PSP typography differs)");
    EXPECT_TRUE(shaped(lines[7], "Movie packets: # video frames decoded: #")) << lines[7];
    EXPECT_TRUE(shaped(lines[8], "Thread: * return: 0x#")) << lines[8];
    EXPECT_TRUE(shaped(lines[9], "Args: 0x# 0x# 0x# 0x# 0x# 0x# 0x# 0x#")) << lines[9];
    for (std::size_t i = 10; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("Argument string: ")) << lines[i];
}

std::string last_line(const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

// A player's machine: a memory stick and a settings file of its own, a fixed
// start time, and the headless save slot of the test game.
class TestGame : public ::testing::Test {
protected:
    ChildResult run(std::vector<std::string> extra_arguments = {}, EnvironmentChanges changes = {},
                    const std::string& disc = kDisc) {
        std::vector<std::string> arguments = {kProbe, (folder_.path() / "prepared" / "BOOT.BIN").string(), disc};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        EnvironmentChanges environment = {
            {"KELVRA2_MEMSTICK", memstick().string()}, {"KELVRA2_SETTINGS_PATH", settings().string()},
            {"KELVRA2_RTC_EPOCH", "1700000000"},       {"KELVRA2_SAVE_SLOT", "SLOT0"},
            {"KELVRA2_WINDOW", std::nullopt},          {"KELVRA2_EXPERIMENTAL_RENDER_HZ", std::nullopt},
            {"KELVRA2_TRACE_IO", std::nullopt},        {"KELVRA2_INPUT_SCRIPT", std::nullopt},
            {"KELVRA2_AUDIO", std::nullopt},
        };
        environment.insert(environment.end(), changes.begin(), changes.end());
        return run_child(arguments, environment);
    }

    fs::path prepared_copy() const { return folder_.path() / "prepared" / "BOOT.BIN"; }
    fs::path memstick() const { return folder_.path() / "memstick"; }
    fs::path settings() const { return folder_.path() / "settings.ini"; }

    void write(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    TempFolder folder_;
};

TEST_F(TestGame, RunsToItsCleanEnd) {
    const ChildResult result = run();
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(console_of(result), kConsole);
    EXPECT_EQ(lines_of(result.err).front(), kPreparedCopyAbsent);
    expect_report(result, kEveryThreadEnded);
    const std::vector<std::string> report = lines_of(result.out);
    // The GE scene's four draws and the render check's two.
    EXPECT_EQ(report[0], "GPU draws rendered: 6");
    EXPECT_EQ(report[3], "SDK: 0x06060010 compiler: 0x00030306");
    // The scene's list, then the render check's drawing and copying lists;
    // the frame-buffer requests are the other scenes' to count.
    EXPECT_TRUE(shaped(report[5], "GE commands: 111 lists completed: 3 draws decoded: 6 framebuffer requests: #"))
        << report[5];
    EXPECT_EQ(report[7], "Movie packets: 33 video frames decoded: 24");
    // The game showed frames, so the renderer's times per frame follow.
    const std::vector<std::string> times = lines_starting(result.err, "[renderer] ");
    ASSERT_EQ(times.size(), 1u) << result.err;
    EXPECT_TRUE(shaped(times[0],
                       "[renderer] draw_us_per_frame=# readback_us_per_frame=# gpu_wait_us_per_frame=# "
                       "readbacks=#"))
        << times[0];
    EXPECT_EQ(report[8], "Thread: idle return: 0x08800000");

    // The GE scene's draws, in list order.
    const std::vector<std::string> draws = lines_starting(result.err, "[test-draw]");
    ASSERT_EQ(draws.size(), kDraws.size()) << result.err;
    for (std::size_t i = 0; i < draws.size(); ++i) EXPECT_TRUE(shaped(draws[i], kDraws[i])) << draws[i];

    // The save the game wrote is on the memory stick, as it wrote it (no
    // game key: not encrypted).
    const fs::path slot = memstick() / "PSP" / "SAVEDATA" / "KLVT00001SLOT0";
    EXPECT_TRUE(fs::is_regular_file(slot / "PARAM.SFO"));
    std::vector<std::uint8_t> saved;
    ASSERT_FALSE(platform::read_file(slot / "DATA.BIN", saved));
    std::vector<std::uint8_t> expected(256);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(saved, expected);
}

TEST_F(TestGame, StopsAtTheEndOfItsBudget) {
    const std::string budget_spent = "Stopped: Dispatch limit reached at 0x#";
    struct Case {
        std::string budget;
        std::string stopped;
    };
    for (const Case& c : {Case{"1", budget_spent}, Case{"200", budget_spent}, Case{"unlimited", kEveryThreadEnded}}) {
        SCOPED_TRACE(c.budget);
        const ChildResult result = run({"--max-dispatches", c.budget});
        EXPECT_EQ(result.exit_code, 3) << result.err;
        expect_report(result, c.stopped);
        // What the game printed before the budget ran out is the start of
        // a full run's console.
        const std::vector<std::string> console = console_of(result);
        ASSERT_LE(console.size(), kConsole.size());
        EXPECT_TRUE(std::equal(console.begin(), console.end(), kConsole.begin()));
    }
    // A budget ends the run before the game does.
    EXPECT_LT(console_of(run({"--max-dispatches", "200"})).size(), kConsole.size());
}

TEST_F(TestGame, ComparesThePreparedCopyOnly) {
    std::vector<std::uint8_t> boot;
    ASSERT_FALSE(platform::read_file(KELVRA2_TESTGAME_PRX, boot));
    struct Case {
        std::string name;
        std::optional<std::string> contents;  // nothing: no prepared copy
        int exit_code;
        std::vector<std::string> startup_lines;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 3, {kPreparedCopyAbsent}},
        {"the supported executable", std::string(boot.begin(), boot.end()), 3, {}},
        {"the other region's",
         std::string(),
         3,
         {"[startup] Prepared copy belongs to the other supported region; using verified ISO"}},
        {"anything else", std::string("not the game"), 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(prepared_copy().parent_path());
        if (c.contents) write(prepared_copy(), *c.contents);
        const ChildResult result = run({"--max-dispatches", "1000"});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_EQ(lines_starting(result.err, "[startup]"), c.startup_lines);
        if (c.exit_code == 1) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "Prepared BOOT.BIN differs from the supported disc executable\n");
        }
    }
}

// Each mistake ends start-up with one line that names it (and the fix,
// where there is one). The switches that always end it are checked before
// any device opens: a window wanted here would need an X display, and the
// sound device a sound card.
TEST_F(TestGame, StartUpFailuresEndBeforeTheGameRuns) {
    write(folder_.path() / "engine.ini", "[host]\nengine_fps=120\n");
    const fs::path missing_disc = folder_.path() / "missing.iso";
    const fs::path small_disc = folder_.path() / "small.iso";
    write(small_disc, std::string(1000, 'x'));
    const EnvironmentChanges devices = {{"KELVRA2_WINDOW", "1"}, {"KELVRA2_AUDIO", "1"}};
    struct Case {
        std::string name;
        EnvironmentChanges changes;
        std::string message;
        std::string disc = kDisc;
        bool devices_opened = false;  // the renderer was made before the failure
    };
    const auto with_devices = [&](EnvironmentChanges changes) {
        changes.insert(changes.end(), devices.begin(), devices.end());
        return changes;
    };
    const Case cases[] = {
        {"timing research", with_devices({{"KELVRA2_EXPERIMENTAL_RENDER_HZ", ""}}),
         "This production build does not enable timing research"},
        {"engine rate without the timing getter's words",
         {{"KELVRA2_SETTINGS_PATH", (folder_.path() / "engine.ini").string()}},
         "The engine rate 120 Hz needs the timing getter's words of the supported executable, which this build does "
         "not know; set engine_fps=0 in the settings"},
        {"no disc image there",
         {},
         "Cannot open disc image " + missing_disc.string() + ": No such file or directory",
         missing_disc.string()},
        {"a file too small for a disc image",
         {},
         "ISO extent outside image: " + small_disc.string() + " is too small to hold an ISO 9660 volume (1000 bytes)",
         small_disc.string()},
        {"input script with times that do not increase",
         with_devices({{"KELVRA2_INPUT_SCRIPT", "0.5:CROSS;0.5:START"}}),
         "Invalid KELVRA2_INPUT_SCRIPT: entry 2 \"0.5:START\": its time (500000 us) is not after the previous entry's "
         "(500000 us)"},
        {"input script with an unknown button", with_devices({{"KELVRA2_INPUT_SCRIPT", "1:CROSS;2:JUMP"}}),
         "Invalid KELVRA2_INPUT_SCRIPT: entry 2 \"2:JUMP\": unknown button \"JUMP\" (the names are SELECT, START, UP, "
         "RIGHT, DOWN, LEFT, L, R, TRIANGLE, CIRCLE, CROSS, SQUARE, STICKLEFT, STICKRIGHT, STICKUP, STICKDOWN)"},
        {"input script with a time that is no number", with_devices({{"KELVRA2_INPUT_SCRIPT", "1s:CROSS"}}),
         "Invalid KELVRA2_INPUT_SCRIPT: entry 1 \"1s:CROSS\": the time \"1s\" is not a number of seconds"},
        {"no sound device",
         {{"KELVRA2_AUDIO", "1"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", "/nonexistent/folder/mix.raw"}},
         "Cannot open audio device: Couldn't open /nonexistent/folder/mix.raw; set KELVRA2_MUTE=1 to run without "
         "sound",
         kDisc,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult result = run({}, c.changes, c.disc);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(last_line(result.err), c.message);
        EXPECT_TRUE(console_of(result).empty());
        EXPECT_EQ(lines_starting(result.err, "[graphics]").size(), c.devices_opened ? 1u : 0u) << result.err;
    }
}

// An error in the run: the whole error once as it happens (with the guest's
// registers), then the report, whose "Stopped: " line names it, and the
// message alone as the last line.
TEST_F(TestGame, AnErrorInTheRunEndsItAfterTheReport) {
    const fs::path live = folder_.path() / "live.txt";
    write(live, "CROS+UP\n");
    struct Case {
        std::string name;
        EnvironmentChanges changes;
        std::string message;
        std::string last_console;
    };
    const std::string saving = "[guest stdout] missing file: 0x80010002";
    const Case cases[] = {
        {"a slot the game does not ask for",
         {{"KELVRA2_SAVE_SLOT", "SLOT9"}},
         "KELVRA2_SAVE_SLOT does not match any requested slot: it names SLOT9, the game asks for save slot SLOT0",
         saving},
        {"no slot",
         {{"KELVRA2_SAVE_SLOT", std::nullopt}},
         "Interactive PSP savedata selector is not attached: the game asks for save slot SLOT0; set "
         "KELVRA2_SAVE_SLOT=SLOT0 or run with KELVRA2_WINDOW=1",
         saving},
        {"a live-input line that is no button list",
         {{"KELVRA2_LIVE_INPUT", live.string()}},
         "Invalid KELVRA2_LIVE_INPUT buttons: line \"CROS+UP\": unknown button \"CROS\" (the names are SELECT, START, "
         "UP, RIGHT, DOWN, LEFT, L, R, TRIANGLE, CIRCLE, CROSS, SQUARE, STICKLEFT, STICKRIGHT, STICKUP, STICKDOWN); a "
         "line holds buttons joined by + (CROSS+UP, - for none), STEP 1..3600 BUTTONS, or PAUSE",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult result = run({}, c.changes);
        EXPECT_EQ(result.exit_code, 1);
        const std::vector<std::string> caught =
            lines_starting(result.err, "[runtime] " + c.message + " while executing ");
        EXPECT_EQ(caught.size(), 1u) << result.err;
        EXPECT_EQ(lines_starting(result.err, "  gpr:").size(), 1u) << "the register dump comes once";
        expect_report(result, "Stopped: " + c.message);
        EXPECT_EQ(last_line(result.err), c.message);
        if (!c.last_console.empty()) {
            EXPECT_EQ(console_of(result).back(), c.last_console);
        }
    }
}

// The game reads the controller once a frame and prints each change of its
// input: the script's entries at the first frame that starts at or after
// their times.
TEST_F(TestGame, ReadsTheScriptedInput) {
    const ChildResult result =
        run({}, {{"KELVRA2_INPUT_SCRIPT", "0.5:CROSS;0.6:CROSS+STICKLEFT;0.7:-;0.8:START+STICKUP+STICKRIGHT;0.9:"}});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    const std::vector<std::string> expected = {
        "[guest stdout] controller at frame 30 (500500 us): buttons 0x00004000, stick 128,128",
        "[guest stdout] controller at frame 36 (600600 us): buttons 0x00004000, stick 0,128",
        "[guest stdout] controller at frame 42 (700700 us): buttons 0x00000000, stick 128,128",
        "[guest stdout] controller at frame 48 (800800 us): buttons 0x00000008, stick 255,0",
        "[guest stdout] controller at frame 54 (900900 us): buttons 0x00000000, stick 128,128",
        "[guest stdout] controller read until frame 60",
    };
    EXPECT_EQ(lines_starting(result.err, "[guest stdout] controller"), expected);
    EXPECT_EQ(console_of(result).back(), "[guest stdout] test game done");
}

// The sound the test game makes, as the host audio output plays it on the
// audio library's disk driver: the track's silence, then the tone at half
// volume. The run ends once the last block is queued, which the output's
// back-pressure holds until at most 300 ms of audio are left unplayed, so
// the file holds the start of the tone, not necessarily all of it.
TEST_F(TestGame, PlaysItsSoundThroughTheHostAudioOutput) {
    const fs::path mix = folder_.path() / "mix.raw";
    const ChildResult result =
        run({}, {{"KELVRA2_AUDIO", "1"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", mix.string()}});
    EXPECT_EQ(result.exit_code, 3) << result.err;
    EXPECT_EQ(console_of(result), kConsole);
    const std::vector<std::string> report = lines_of(result.out);
    // 14 blocks of the track and 24 of the tone, 1,024 frames each; the
    // line comes right before the running thread's.
    const auto submitted = std::find(report.begin(), report.end(), "SDL audio frames submitted: 38912");
    ASSERT_NE(submitted, report.end()) << result.out;
    ASSERT_NE(submitted + 1, report.end());
    EXPECT_TRUE(submitted[1].starts_with("Thread: ")) << submitted[1];
    const std::vector<std::string> statistics = lines_starting(result.err, "[audio] ");
    ASSERT_EQ(statistics.size(), 1u) << result.err;
    EXPECT_TRUE(shaped(statistics[0], "[audio] underruns=# underrun_ms=# margin_ms=100 margins_inserted=#"))
        << statistics[0];

    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(platform::read_file(mix, bytes));
    struct Frame {
        std::int16_t left, right;
        bool operator==(const Frame&) const = default;
    };
    std::vector<Frame> frames(bytes.size() / 4);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].left = static_cast<std::int16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
        frames[i].right = static_cast<std::int16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
    }
    const auto sounding = std::find_if(frames.begin(), frames.end(), [](Frame f) { return f != Frame{0, 0}; });
    // The silence margin and the track's 14 blocks come first.
    EXPECT_GE(sounding - frames.begin(), 4410 + 14 * 1024);
    // What sounds is the tone, in order: the square wave of the game's
    // block (period 100, level 0x2000) at half volume, sides opposed. A
    // stream that ran dry meanwhile would only put silence in between.
    std::vector<Frame> tone;
    for (const Frame& f : frames) {
        if (f != Frame{0, 0}) tone.push_back(f);
    }
    ASSERT_GE(tone.size(), 8u * 1024) << "at least a third of the tone is played before the run ends";
    ASSERT_LE(tone.size(), 24u * 1024);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const std::int16_t level = i % 1024 % 100 < 50 ? 0x1000 : -0x1000;
        ASSERT_EQ(tone[i], (Frame{level, static_cast<std::int16_t>(-level)})) << "frame " << i << " of the tone";
    }
}

// The crash record is in place while the game runs: a fault in host code
// ends the process with one line about it.
TEST_F(TestGame, AHostFaultWritesOneCrashLine) {
    const DiscFiles files = testgame_disc_files("fault");
    const fs::path disc = folder_.path() / "fault.iso";
    ASSERT_TRUE(pack_disc(disc, files));

    const ChildResult result = run({}, {}, disc.string());
    EXPECT_EQ(result.signal, SIGSEGV);
    const std::vector<std::string> crashes = lines_starting(result.err, "[native-crash]");
    ASSERT_EQ(crashes.size(), 1u) << result.err;
    EXPECT_TRUE(
        shaped(crashes[0],
               "[native-crash] code=0xc0000005 module=kelvra2_probe_testgame offset=0x# access=write address=0x0 *"))
        << crashes[0];
    EXPECT_EQ(console_of(result).size(), 2u);
}

// ---- Ctrl-C and SIGTERM ----

// A headless run of the scene that never ends by itself, with every file a
// tool may ask for.
class InterruptedRun : public TestGame {
protected:
    void SetUp() override { ASSERT_TRUE(pack_disc(disc_, testgame_disc_files("frames"))); }

    std::unique_ptr<RunningChild> start() {
        for (const fs::path& file : {csv_, state_, timing_, last_}) fs::remove(file);
        return std::make_unique<RunningChild>(
            std::vector<std::string>{kProbe, prepared_copy().string(), disc_.string(), "--max-dispatches", "unlimited"},
            EnvironmentChanges{
                {"KELVRA2_MEMSTICK", memstick().string()},
                {"KELVRA2_SETTINGS_PATH", settings().string()},
                {"KELVRA2_WINDOW", std::nullopt},
                {"KELVRA2_INPUT_SCRIPT", std::nullopt},
                {"KELVRA2_STOP_AFTER_FRAMES", std::nullopt},
                {"KELVRA2_FRAME_CSV", csv_.string()},
                {"KELVRA2_STATE_JSON", state_.string()},
                {"KELVRA2_TIMING_TRACE", timing_.string()},
                {"KELVRA2_CAPTURE_LAST_BMP", last_.string()},
            });
    }

    // Waits until the run has shown some frames.
    void wait_for_frames(RunningChild& child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (child.running() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(csv_);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (lines_of(text).size() > 30) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the run showed no frames";
    }

    std::string text_of(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path disc_ = folder_.path() / "frames.iso";
    fs::path csv_ = folder_.path() / "frames.csv";
    fs::path state_ = folder_.path() / "state.json";
    fs::path timing_ = folder_.path() / "timing.json";
    fs::path last_ = folder_.path() / "last.bmp";
};

// The run stops at the next dispatch boundary and ends as any stop does.
TEST_F(InterruptedRun, ASignalEndsItWithTheReportAndEveryFile) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        const std::unique_ptr<RunningChild> child = start();
        wait_for_frames(*child);
        child->send_signal(number);
        const ChildResult result = child->wait(std::chrono::seconds(30));
        EXPECT_EQ(result.exit_code, 3) << result.err;
        expect_report(result, "Stopped: Interrupted");

        // Every row whole, the state of the last frame, the trace and the
        // last frame captured.
        const std::string csv = text_of(csv_);
        ASSERT_TRUE(csv.ends_with("\n"));
        const std::vector<std::string> rows = lines_of(csv);
        const std::string last_frame = rows.back().substr(0, rows.back().find(','));
        EXPECT_EQ(std::to_string(rows.size() - 1), last_frame);
        EXPECT_TRUE(text_of(state_).starts_with("{\"frames\":" + last_frame + ",")) << text_of(state_);
        EXPECT_TRUE(text_of(timing_).starts_with("{\"native_vblank_hz\":59.94005994,")) << text_of(timing_);
        EXPECT_EQ(text_of(last_).size(), 54u + 4u * 480u * 272u);
        const std::vector<std::string> report = lines_of(result.out);
        EXPECT_TRUE(
            shaped(report[5], "GE commands: # lists completed: # draws decoded: # framebuffer requests: " + last_frame))
            << report[5];
    }
}

// Asked twice, the run ends at once, whatever it was doing: here the two
// signals arrive together, before the run could get to the boundary.
TEST_F(InterruptedRun, ASecondSignalEndsItAtOnce) {
    const std::unique_ptr<RunningChild> child = start();
    wait_for_frames(*child);
    child->send_signal(SIGSTOP);
    child->send_signal(SIGINT);
    child->send_signal(SIGTERM);
    child->send_signal(SIGCONT);
    const ChildResult result = child->wait(std::chrono::seconds(30));
    EXPECT_TRUE(result.signal == SIGINT || result.signal == SIGTERM) << result.signal << result.err;
    EXPECT_EQ(result.out, "");
}

// ---- Text and sound ----

// The hexadecimal digits of the game's "dump <name>" lines, one string per
// line, blanks removed.
std::vector<std::string> dumped(const ChildResult& result, const std::string& name) {
    std::vector<std::string> rows;
    const std::string prefix = "[guest stdout] dump " + name + " ";
    for (std::string line : lines_starting(result.err, prefix)) {
        line.erase(0, prefix.size());
        std::erase(line, ' ');
        rows.push_back(line);
    }
    return rows;
}

unsigned hex_value(std::string_view digits) {
    return static_cast<unsigned>(std::stoul(std::string(digits), nullptr, 16));
}

constexpr int kTextWidth = 96;
constexpr int kTextHeight = 24;
using TextPixels = std::array<std::array<unsigned, kTextWidth>, kTextHeight>;

// "Kelvra 2" as the game lays it out: from pen position 2, each glyph's box
// at its bearings from the pen and the baseline (at the ascent), 4-bit
// levels, the pen moving by each advance.
TextPixels expected_text() {
    std::string failure;
    const auto glyphs = platform::GlyphSource::open(platform::default_sans_font_paths(), 18, &failure);
    if (!glyphs) throw std::runtime_error(failure);
    TextPixels pixels{};
    int pen = 2;
    for (const char c : std::string_view("Kelvra 2")) {
        const platform::GlyphImage glyph = glyphs->render(static_cast<std::uint16_t>(c)).value();
        for (std::uint32_t r = 0; r < glyph.black_box_height; ++r) {
            for (std::uint32_t col = 0; col < glyph.black_box_width; ++col) {
                const int x = pen + glyph.origin_x + static_cast<int>(col);
                const int y = glyphs->metrics().ascent - glyph.origin_y + static_cast<int>(r);
                const unsigned level = std::min<unsigned>(glyph.bitmap[r * glyph.pitch() + col], 64);
                if (x >= 0 && x < kTextWidth && y >= 0 && y < kTextHeight) pixels[y][x] = level * 255 / 64 >> 4;
            }
        }
        pen += glyph.advance_x;
    }
    return pixels;
}

// The game's sound: a square wave of period 8 (3,072 and -3,072) on voice 3
// at half pitch, full volume left and half right, envelope words 0x000F and
// 0x1FC0, a reverb send of half volume into type 1, three grains of 256 with
// key off before the last. The FNV-1a hash of the three grains.
unsigned expected_sound_hash() {
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    constexpr std::uint32_t kVag = 0x08A00000;
    constexpr std::uint32_t kOut = 0x08900000;
    constexpr int kBlocks = 12;
    for (int block = 0; block < kBlocks; ++block) {
        memory.write8_checked(kVag + 16 * block, 2);
        memory.write8_checked(kVag + 16 * block + 1, block == kBlocks - 1 ? 1 : 0);
        for (int i = 0; i < 28; ++i) {
            const std::uint32_t address = kVag + 16 * block + 2 + i / 2;
            const unsigned nibble = (block * 28 + i) % 8 < 4 ? 3 : 0xD;
            memory.write8_checked(
                address, static_cast<std::uint8_t>(memory.read8_checked(address) | nibble << (i % 2 == 0 ? 0 : 4)));
        }
    }
    sas::SasCore core;
    core.init(0x08800000, 256, 32, 0, 44100);
    sas::SasVoice& voice = core.voices[3];
    voice.configured = true;
    voice.vag_address = kVag;
    voice.vag_size = 16 * kBlocks;
    voice.pitch = 0x800;
    voice.volume_left = 0x1000;
    voice.volume_right = voice.effect_left = voice.effect_right = 0x800;
    const sas::EnvelopeSettings envelope = sas::decode_envelope_words(0x000F, 0x1FC0);
    voice.attack = envelope.attack;
    voice.decay = envelope.decay;
    voice.sustain = envelope.sustain;
    voice.release = envelope.release;
    voice.sustain_level = envelope.sustain_level;
    core.effect.select_type(1);
    core.effect_volume_left = core.effect_volume_right = 0x1000;
    core.wet_enabled = 1;
    core.key_on(3);
    unsigned hash = 2166136261u;
    for (int grain = 0; grain < 3; ++grain) {
        if (grain == 2) voice.envelope_state = sas::envelope_states::kRelease;
        core.mix(memory, kOut, false, 0, 0);
        for (std::uint32_t i = 0; i < 256 * 4; ++i) hash = (hash ^ memory.read8_checked(kOut + i)) * 16777619u;
    }
    return hash;
}

TEST_F(TestGame, DrawsTextAndMixesSoundThroughTheLibraries) {
    const ChildResult result = run();
    ASSERT_EQ(result.exit_code, 3) << result.err;

    // Every pixel of the string, two to a byte, even pixels in the low
    // nibble.
    const std::vector<std::string> rows = dumped(result, "text");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTextHeight));
    const TextPixels expected = expected_text();
    unsigned ink = 0;
    for (int y = 0; y < kTextHeight; ++y) {
        ASSERT_EQ(rows[y].size(), static_cast<std::size_t>(kTextWidth));
        for (int x = 0; x < kTextWidth; ++x) {
            const unsigned byte = hex_value(std::string_view(rows[y]).substr(static_cast<std::size_t>(x / 2) * 2, 2));
            const unsigned pixel = x % 2 == 0 ? byte & 0xF : byte >> 4;
            ASSERT_EQ(pixel, expected[y][x]) << "x " << x << " y " << y;
            ink += pixel;
        }
    }
    EXPECT_GT(ink, 500u);

    // The first samples: the attack reaches full scale in three steps (7/16,
    // 7/8, full), the right side at half volume; at half pitch every other
    // sample of an edge is the midpoint.
    const std::vector<std::string> sound = dumped(result, "sound");
    ASSERT_EQ(sound.size(), 2u);
    std::vector<std::pair<std::int16_t, std::int16_t>> samples;
    for (const std::string& row : sound) {
        for (std::size_t i = 0; i + 8 <= row.size(); i += 8) {
            samples.emplace_back(static_cast<std::int16_t>(hex_value(std::string_view(row).substr(i, 4))),
                                 static_cast<std::int16_t>(hex_value(std::string_view(row).substr(i + 4, 4))));
        }
    }
    ASSERT_EQ(samples.size(), 32u);
    const std::pair<std::int16_t, std::int16_t> start[] = {{1344, 672},  {2688, 1344}, {3072, 1536},
                                                           {3072, 1536}, {3072, 1536}, {3072, 1536},
                                                           {3072, 1536}, {0, 0},       {-3072, -1536}};
    for (std::size_t j = 0; j < std::size(start); ++j) EXPECT_EQ(samples[j], start[j]) << j;

    // The three grains, reverb tail and release included, as the mixer
    // makes them from the same settings.
    const std::string hash_line = "[guest stdout] sas: hash " + quennivar::format_hex32(expected_sound_hash());
    EXPECT_EQ(lines_starting(result.err, hash_line).size(), 1u) << hash_line;
}

}  // namespace
}  // namespace kelvra2::test
