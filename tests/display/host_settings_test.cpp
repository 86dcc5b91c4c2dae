/*
 * Checks that host settings survive the trip through their text file and that bad input never
 * reaches the program as it is. Loading parses lines and falls back to the defaults, sanitising
 * brings a record into range, and saving sanitises the caller's record before writing it. The save
 * tests also cover what must outlive a save: the old file after a failure, a link, a FIFO, and the
 * temporary file of a live process. File tests work in a folder of their own that is made and
 * removed around each test. The last tests cover output geometry, which needs no file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "display/host_settings.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using kelvra2::display::HostSettings;
using kelvra2::display::InputBindings;
using kelvra2::display::Viewport;
using kelvra2::test::ScopedEnv;

// The exact bytes saved for a default record, order included, so a new setting or a changed
// default has to be entered here too. Choices such as the window mode are stored as words and keys
// as numbers: key_0=88 is 'X'.
constexpr const char* kDefaultFile =
    "[host]\n"
    "window_mode=windowed\nsystem_language=1\nrender_scale=4\nwidth=1920\nheight=1080\naspect=native\n"
    "render_percent=0\nfps_cap=0\nengine_fps=0\ngraphics_backend=auto\nanisotropy=0\nhdr=off\npaper_white=200\n"
    "peak_nits=0\nfilter=nearest\nmatch_camera_aspect=0\nstick_deadzone=18\nright_stick_camera=0\nvsync=1\n"
    "volume=100\nmuted=0\nshow_performance=0\n"
    "key_0=88\nkey_1=90\nkey_2=65\nkey_3=83\nkey_4=81\nkey_5=69\nkey_6=256\nkey_7=257\nkey_8=260\nkey_9=261\n"
    "key_10=262\nkey_11=263\nkey_12=73\nkey_13=75\nkey_14=74\nkey_15=76\n"
    "pad_0=0\npad_1=1\npad_2=2\npad_3=3\npad_4=9\npad_5=10\npad_6=6\npad_7=4\npad_8=11\npad_9=12\npad_10=13\n"
    "pad_11=14\n"
    "controller_labels=0\ncamera_threshold=45\nmouse_sensitivity=100\nmouse_pulse_ms=80\nmenu_repeat_ms=0\n"
    "wheel_up=8\nwheel_down=9\nmouse_camera=1\ninvert_camera=0\ninput_hints=0\n";

// Binary mode keeps carriage returns, which matters where a file is compared byte for byte. A file
// that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream closes on return, so the text is on file before a test loads it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class SettingsFile : public ::testing::Test {
protected:
    // The process id keeps test programs that run side by side apart. Removing the folder first
    // clears what a killed run with the same id may have left.
    SettingsFile() : folder_(fs::temp_directory_path() / ("kelvra2_settings_" + std::to_string(::getpid()))) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~SettingsFile() override { fs::remove_all(folder_); }

    // Lists hidden files too, which is how the tests find forgotten temporary files. Sorted,
    // because a directory is read in no particular order.
    std::vector<std::string> folder_listing(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

// Covers the two ways a bad value is handled. A number outside a range moves to the nearest limit
// (volume 250 becomes 100), while text that does not parse or names no valid choice drops the line
// (anisotropy=3).
TEST_F(SettingsFile, ReadsValuesAndKeepsDefaultsForWhatItRejects) {
    struct Case {
        std::string text;
        // Changes only what the text should change; whatever it leaves alone is expected at its
        // default.
        std::function<void(HostSettings&)> expect;  // applied to the defaults
    };
    // A dropped line also keeps what an earlier line set: fullscreen survives the FULLSCREEN and 0
    // that follow it. The limit of 32 bits decides between the two treatments: fps_cap=4294967295
    // parses and is cut to 1000, but 4294967296 does not parse and leaves the default. Section
    // headers have no effect, names are case-sensitive, and key_03 is the same slot as key_3. A
    // width or height of 0 sets both to 0, and render_percent=0 is kept although 20 is raised to
    // 50.
    const Case cases[] = {
        {"", [](HostSettings&) {}},
        {"width=1280", [](HostSettings& s) { s.width = 1280; }},
        {"width=0\nheight=500", [](HostSettings& s) { s.width = s.height = 0; }},
        {"width=100\nheight=100", [](HostSettings& s) { s.width = 480, s.height = 272; }},
        {"width=9000\nheight=9000", [](HostSettings& s) { s.width = 7680, s.height = 4320; }},
        {"  width  =  1280  \t\r", [](HostSettings& s) { s.width = 1280; }},
        {"width=1280px", [](HostSettings&) {}},
        {"width=+1280", [](HostSettings&) {}},
        {"width=-1", [](HostSettings&) {}},
        {"width=", [](HostSettings&) {}},
        {"width=12=80", [](HostSettings&) {}},
        {"width=00001280", [](HostSettings& s) { s.width = 1280; }},
        {"fps_cap=4294967295", [](HostSettings& s) { s.fps_cap = 1000; }},
        {"fps_cap=4294967296", [](HostSettings&) {}},
        {"width=1280\nwidth=1600", [](HostSettings& s) { s.width = 1600; }},
        {"[host]\nwidth=1280\n[other]\nheight=720\n", [](HostSettings& s) { s.width = 1280, s.height = 720; }},
        {"#width=1280\n;height=720\nwidth 1280\n=5\nWIDTH=1280", [](HostSettings&) {}},
        {"width=1280\r\nheight=720\r\n", [](HostSettings& s) { s.width = 1280, s.height = 720; }},
        {"engine_fps=60", [](HostSettings&) {}},
        {"engine_fps=240", [](HostSettings& s) { s.engine_fps = 240; }},
        {"render_scale=0", [](HostSettings& s) { s.render_scale = 1; }},
        {"render_scale=9", [](HostSettings& s) { s.render_scale = 8; }},
        {"render_percent=20", [](HostSettings& s) { s.render_percent = 50; }},
        {"render_percent=0", [](HostSettings&) {}},
        {"fps_cap=5000", [](HostSettings& s) { s.fps_cap = 1000; }},
        {"anisotropy=3", [](HostSettings&) {}},
        {"anisotropy=16", [](HostSettings& s) { s.anisotropy = 16; }},
        {"volume=250", [](HostSettings& s) { s.volume = 100; }},
        {"system_language=3", [](HostSettings&) {}},
        {"paper_white=10\npeak_nits=50", [](HostSettings& s) { s.paper_white = 80, s.peak_nits = 80; }},
        {"peak_nits=20000\nstick_deadzone=99", [](HostSettings& s) { s.peak_nits = 10000, s.stick_deadzone = 40; }},
        {"vsync=yes", [](HostSettings&) {}},
        {"vsync=0\nmuted=true\nshow_performance=1",
         [](HostSettings& s) { s.vsync = false, s.muted = s.show_performance = true; }},
        {"vsync=false\nVSYNC=1", [](HostSettings& s) { s.vsync = false; }},
        {"graphics_backend=D3D11", [](HostSettings&) {}},
        {"graphics_backend=vulkan", [](HostSettings& s) { s.graphics_backend = 2; }},
        {"graphics_backend=d3d11\ngraphics_backend=metal", [](HostSettings&) {}},
        {"window_mode=borderless\naspect=4:3\nfilter=linear\nhdr=on",
         [](HostSettings& s) { s.window_mode = 1, s.aspect = 4, s.filter = 1, s.hdr = 2; }},
        {"window_mode=fullscreen\nwindow_mode=FULLSCREEN\nwindow_mode=0", [](HostSettings& s) { s.window_mode = 2; }},
        {"aspect=5:4\nfilter=bilinear\nhdr=2", [](HostSettings&) {}},
        {"key_3=999", [](HostSettings&) {}},
        {"key_3=66\nkey_03=67", [](HostSettings& s) { s.input.key[3] = 67; }},
        {"key_16=66\nkey_x=66\nkey_=66\nkey_-1=66\nkey_1=B", [](HostSettings&) {}},
        {"key_15=32\nkey_0=0\nkey_1=263",
         [](HostSettings& s) { s.input.key[15] = 32, s.input.key[0] = 0, s.input.key[1] = 263; }},
        {"pad_2=20\npad_12=5\npad_11=5", [](HostSettings& s) { s.input.pad[11] = 5; }},
        {"camera_threshold=1\nmouse_sensitivity=1000\nmouse_pulse_ms=1",
         [](HostSettings& s) {
             s.input.camera_threshold = 5, s.input.mouse_sensitivity = 300, s.input.mouse_pulse_ms = 20;
         }},
        {"menu_repeat_ms=10\nwheel_up=12\nwheel_down=11\ncontroller_labels=7",
         [](HostSettings& s) { s.input.menu_repeat_ms = 80, s.input.wheel_down = 11, s.input.controller_labels = 3; }},
        {"mouse_camera=0\ninvert_camera=1\ninput_hints=true",
         [](HostSettings& s) { s.input.mouse_camera = false, s.input.invert_camera = s.input.input_hints = true; }},
    };
    const fs::path path = folder_ / "settings.ini";
    for (const Case& c : cases) {
        write_text(path, c.text);
        HostSettings expected;
        c.expect(expected);
        // Compares the whole record, so a line that disturbs some other field fails as well.
        EXPECT_TRUE(kelvra2::display::load_settings(path) == expected) << c.text;
        EXPECT_EQ(read_text(path), c.text) << "reading changed the file";
    }
    // Neither a missing file nor a folder in place of the file is an error for the caller; both
    // give the defaults.
    EXPECT_TRUE(kelvra2::display::load_settings(folder_ / "missing.ini") == HostSettings{});
    EXPECT_TRUE(kelvra2::display::load_settings(folder_) == HostSettings{});
}

TEST_F(SettingsFile, UnusableFilesGiveTheDefaultsAndOneWarning) {
    using kelvra2::display::kMaxSettingsFileSize;
    // The FIFO has no writer, so an ordinary open for reading would wait forever. The loader has
    // to notice the file type without blocking.
    const fs::path fifo = folder_ / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The two links lead to each other, so resolving either one fails with the system's message
    // about too many levels. A link may be made before its target exists.
    fs::create_symlink(folder_ / "loop-b.ini", folder_ / "loop-a.ini");
    fs::create_symlink(folder_ / "loop-a.ini", folder_ / "loop-b.ini");
    // Valid settings, padded past the bound with comment lines.
    std::string large = "width=1280\n";
    // 11 bytes of valid text and 65536 of padding. The defaults must come back, which shows that
    // the valid first line of an oversized file is not used.
    large += std::string(kMaxSettingsFileSize, '#');
    write_text(folder_ / "large.ini", large);
    std::string largest = "width=1280\n#";
    // Exactly 65536 bytes, since resize counts the text already there. The bound is inclusive, so
    // this file loads, and the padding is one long comment line.
    largest.resize(kMaxSettingsFileSize, '#');
    write_text(folder_ / "largest.ini", largest);

    struct Case {
        fs::path path;
        std::string reason;  // empty: no warning
    };
    // A missing file is the normal first start and gives no warning. /dev/zero never ends, so the
    // type has to be checked before the content is read.
    const Case cases[] = {
        {folder_ / "missing.ini", ""},
        {folder_, "not a regular file"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {folder_ / "large.ini", "larger than 65536 bytes"},
        {folder_ / "loop-a.ini", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::ostringstream warnings;
        EXPECT_TRUE(kelvra2::display::load_settings(c.path, warnings) == HostSettings{});
        // The whole output is compared, so a second warning or a changed wording fails.
        EXPECT_EQ(warnings.str(), c.reason.empty() ? std::string()
                                                   : "[settings] Ignoring " + c.path.string() + ": " + c.reason +
                                                         "; using the default settings\n");
    }
    std::ostringstream warnings;
    EXPECT_EQ(kelvra2::display::load_settings(folder_ / "largest.ini", warnings).width, 1280u);
    EXPECT_EQ(warnings.str(), "");
}

// Sets fields directly, as code can do without the parser, so values arrive here that no settings
// file could produce.
TEST_F(SettingsFile, SanitizingBringsEveryFieldIntoRange) {
    HostSettings s;
    s.graphics_backend = 3;
    s.window_mode = 3;
    s.aspect = 7;
    s.filter = 2;
    s.hdr = 3;
    s.system_language = 0;
    // Most of the first ten values lie just beside a permitted range: 31 and 33 around the space,
    // 47 and 58 around the digits, 64 and 91 around the letters, 255 and 264 around 256 to 263.
    // The last six are permitted and must stay.
    s.input.key = {1, 31, 33, 47, 58, 64, 91, 255, 264, 0xFFFFFFFF, 48, 57, 65, 90, 256, 0};
    // 14 is the highest button. Higher values return to the default of their own slot, so 99 in
    // slot 2 becomes 2, while the 0 in slot 3 stays although slot 0 has it too.
    s.input.pad = {15, 14, 99, 0, 15, 15, 15, 15, 15, 15, 15, 0xFFFFFFFF};
    s.input.wheel_up = 0xFFFFFFFF;
    s.input.menu_repeat_ms = 0xFFFFFFFF;
    // One zero side is enough: the height is still 1080 here, but both are expected as 0.
    s.width = 0;

    HostSettings expected;
    expected.width = expected.height = 0;
    // The first ten are the defaults of their slots. 256 now stands in slots 6 and 14, so two
    // actions may share a key.
    expected.input.key = {'X', 'Z', 'A', 'S', 'Q', 'E', 256, 257, 260, 261, 48, 57, 65, 90, 256, 0};
    expected.input.pad = {0, 14, 2, 0, 9, 10, 6, 4, 11, 12, 13, 14};
    // A repeat time has a range, so it is cut to the upper limit and does not return to its
    // default.
    expected.input.menu_repeat_ms = 500;
    EXPECT_TRUE(kelvra2::display::sanitize_settings(s) == expected);
    // Cleaning only the bindings has to give the same result as cleaning the whole record.
    EXPECT_TRUE(kelvra2::display::normalize_bindings(s.input) == expected.input);
    // The defaults must already be in range, or a fresh record would change on its first save.
    EXPECT_TRUE(kelvra2::display::sanitize_settings(HostSettings{}) == HostSettings{});
}

TEST_F(SettingsFile, SavesTheWholeFileInOrderAndReadsItBack) {
    // Neither folder exists yet; the save has to make both.
    const fs::path path = folder_ / "new" / "deeper" / "settings.ini";
    HostSettings settings;
    // Old text shows that a successful save clears the message.
    std::string error = "stale";
    ASSERT_TRUE(kelvra2::display::save_settings(path, settings, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_text(path), kDefaultFile);
    // The temporary file must be gone after the rename.
    EXPECT_EQ(folder_listing(path.parent_path()), std::vector<std::string>{"settings.ini"});

    // Every field away from its default, then back through the file.
    HostSettings changed;
    changed.graphics_backend = 2;
    // These values are all permitted, so sanitising must leave them alone and any difference after
    // loading comes from writing or reading.
    changed.input.key = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 32, 0, 258, 259, 'Y', 'W'};
    changed.input.pad = {14, 13, 12, 11, 10, 9, 8, 7, 5, 3, 1, 0};
    changed.input.camera_threshold = 60;
    changed.input.mouse_sensitivity = 250;
    changed.input.mouse_pulse_ms = 100;
    changed.input.menu_repeat_ms = 120;
    changed.input.wheel_up = 0;
    changed.input.wheel_down = 11;
    changed.input.controller_labels = 2;
    changed.input.mouse_camera = false;
    changed.input.invert_camera = true;
    changed.input.input_hints = true;
    changed.window_mode = 2;
    changed.width = 2560;
    changed.height = 1440;
    changed.aspect = 6;
    changed.filter = 1;
    changed.render_scale = 2;
    changed.render_percent = 150;
    changed.fps_cap = 144;
    changed.engine_fps = 120;
    changed.anisotropy = 8;
    changed.hdr = 1;
    changed.paper_white = 300;
    changed.peak_nits = 1000;
    changed.match_camera_aspect = true;
    changed.vsync = false;
    changed.stick_deadzone = 25;
    changed.right_stick_camera = true;
    changed.volume = 40;
    changed.muted = true;
    changed.show_performance = true;
    // A copy, because save_settings changes the record it is given; the original stays for the
    // comparison.
    HostSettings saved = changed;
    ASSERT_TRUE(kelvra2::display::save_settings(path, saved, error)) << error;
    EXPECT_TRUE(saved == changed);
    EXPECT_TRUE(kelvra2::display::load_settings(path) == changed);
    EXPECT_EQ(folder_listing(path.parent_path()), std::vector<std::string>{"settings.ini"});

    // The caller's record becomes the sanitised one that was written.
    HostSettings loud;
    loud.volume = 250;
    ASSERT_TRUE(kelvra2::display::save_settings(path, loud, error)) << error;
    EXPECT_EQ(loud.volume, 100u);
    // The line breaks on both sides make sure a whole line matches.
    EXPECT_NE(read_text(path).find("\nvolume=100\n"), std::string::npos);
}

// Tries three failures in a row at different stages of a save and checks the folder only once, at
// the end.
TEST_F(SettingsFile, AFailedSaveKeepsTheOldFile) {
    const fs::path path = folder_ / "settings.ini";
    write_text(path, "width=1280\n");
    HostSettings settings;
    std::string error;

    // A directory where the file should be cannot be replaced.
    const fs::path blocked = folder_ / "blocked.ini";
    // The folder has something in it, so it cannot be quietly removed to make room for the file.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(kelvra2::display::save_settings(blocked, settings, error));
    EXPECT_EQ(error,
              "Cannot replace settings file: " + blocked.string() + ": not a regular file, FIFO or character device");

    // A folder that cannot be made.
    EXPECT_FALSE(kelvra2::display::save_settings(path / "below_a_file.ini", settings, error));
    // The text comes from the standard library's exception, and only its beginning is compared
    // because the rest contains the path and the system's reason.
    EXPECT_TRUE(error.starts_with("filesystem error: cannot create directories")) << error;

    // A disk that fills up while the new file is written.
    {
        struct sigaction ignore {};
        // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored,
        // it lets the write fail with an error that the save can report.
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ::sigaction(SIGXFSZ, &ignore, &previous);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // 100 bytes is less than a settings file needs. Only the soft limit is lowered; with the
        // hard limit unchanged, the old value can be set again.
        const rlimit small{100, limit.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The result is only stored here. The limit applies to the whole process, so it is lifted
        // before the expectations, whose output may itself go to a file.
        const bool saved = kelvra2::display::save_settings(path, settings, error);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::sigaction(SIGXFSZ, &previous, nullptr);
        EXPECT_FALSE(saved);
        EXPECT_EQ(error, "Cannot write settings file");
    }

    // The old text must be complete, so the new one may not be written over it directly.
    EXPECT_EQ(read_text(path), "width=1280\n");
    // No temporary file may remain after a failure either.
    EXPECT_EQ(folder_listing(folder_), (std::vector<std::string>{"blocked.ini", "settings.ini"}));
}

// The usual dotfiles set-up: settings.ini links into a folder of the user's
// own; a save replaces the file the link leads to and keeps the link.
TEST_F(SettingsFile, ASaveThroughALinkKeepsTheLink) {
    fs::create_directories(folder_ / "dotfiles");
    fs::create_directories(folder_ / "config");
    write_text(folder_ / "dotfiles" / "settings.ini", "width=1280\n");
    const fs::path link = folder_ / "config" / "settings.ini";
    // A relative target counts from the folder of the link, not from the working directory, and
    // the save has to resolve it that way.
    fs::create_symlink("../dotfiles/settings.ini", link);

    HostSettings settings;
    settings.volume = 40;
    std::string error;
    ASSERT_TRUE(kelvra2::display::save_settings(link, settings, error)) << error;
    // Renaming a new file onto the link itself would turn it into a regular file and leave the one
    // in dotfiles unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(kelvra2::display::load_settings(folder_ / "dotfiles" / "settings.ini").volume, 40u);
    // Both folders are listed, since a temporary file could be left beside the link or beside its
    // target.
    EXPECT_EQ(folder_listing(folder_ / "dotfiles"), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(folder_listing(folder_ / "config"), std::vector<std::string>{"settings.ini"});
}

// A FIFO or a device takes the file as it is written; it stays what it was.
TEST_F(SettingsFile, ASaveIntoAFifoWritesInPlace) {
    const fs::path fifo = folder_ / "settings.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must be open first, or a writer would find nobody at the other end and block or
    // fail. O_NONBLOCK lets this open return without a writer. The saved text then waits in the
    // pipe, so no second thread is needed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HostSettings settings;
    std::string error;
    ASSERT_TRUE(kelvra2::display::save_settings(fifo, settings, error)) << error;
    // One byte more than expected, so that extra output would show up in the comparison.
    std::string text(std::string_view(kDefaultFile).size() + 1, '\0');
    const ssize_t got = ::read(reader, text.data(), text.size());
    ::close(reader);
    ASSERT_GT(got, 0);
    text.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(text, kDefaultFile);
    EXPECT_TRUE(fs::is_fifo(fifo));

    const fs::path full = folder_ / "full.ini";
    // Writes to /dev/full fail for lack of space, so the save has to see the error of the write
    // itself and cannot count on a successful open.
    fs::create_symlink("/dev/full", full);
    EXPECT_FALSE(kelvra2::display::save_settings(full, settings, error));
    EXPECT_EQ(error, "Cannot write settings file");
    // The device must not have been replaced by a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Saves that were killed before their rename left their temporary files; the
// next save removes those whose process has died, and never one that a live
// process may still rename.
TEST_F(SettingsFile, ASaveRemovesTheTemporaryFilesOfDeadSaves) {
    // Gets an id that belongs to no process: the child leaves at once, with _exit so that it runs
    // none of the test program's exit code, and waitpid collects it. Until then the id would still
    // count as existing.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The name of a temporary file carries the id of the process that made it, which is how a
    // later save can tell dead from live.
    const std::string stale = ".settings.ini.tmp-" + std::to_string(dead) + "-00000000abcd";
    // The parent process stays alive during the test and is not the one saving, so its file stands
    // for another save in progress.
    const std::string live = ".settings.ini.tmp-" + std::to_string(::getppid()) + "-00000000abcd";
    write_text(folder_ / stale, "window_mode=bor");
    write_text(folder_ / live, "window_mode=full");

    HostSettings settings;
    std::string error;
    ASSERT_TRUE(kelvra2::display::save_settings(folder_ / "settings.ini", settings, error)) << error;
    std::vector<std::string> listing = folder_listing(folder_);
    std::sort(listing.begin(), listing.end());
    // The live file sorts first because a dot comes before letters.
    EXPECT_EQ(listing, (std::vector<std::string>{live, "settings.ini"}));
}

// Sources are tried in a fixed order: the explicit path, the configuration folder if it is
// absolute, .config in the home folder, and finally the temporary folder. A relative configuration
// folder is passed over, not joined to something else.
TEST_F(SettingsFile, PathFromTheEnvironment) {
    struct Case {
        // std::nullopt stands for a variable that is not set.
        std::optional<std::string> settings_path, config_home, home;
        std::string expected;
    };
    const std::string temp = folder_.string();
    const Case cases[] = {
        {"/games/k2.ini", "/cfg", "/home/p", "/games/k2.ini"},
        {std::nullopt, "/cfg", "/home/p", "/cfg/Kelvra2Quennivar/settings.ini"},
        {std::nullopt, "relative", "/home/p", "/home/p/.config/Kelvra2Quennivar/settings.ini"},
        {std::nullopt, std::nullopt, "/home/p", "/home/p/.config/Kelvra2Quennivar/settings.ini"},
        {std::nullopt, "", "", temp + "/Kelvra2Quennivar/settings.ini"},
        {std::nullopt, std::nullopt, std::nullopt, temp + "/Kelvra2Quennivar/settings.ini"},
    };
    // Points the last fallback at a known folder. It has to stay in place for the whole loop.
    ScopedEnv tmpdir("TMPDIR", temp);
    for (const Case& c : cases) {
        ScopedEnv settings("KELVRA2_SETTINGS_PATH", c.settings_path);
        ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(kelvra2::display::settings_path().string(), c.expected);
    }
}

// The picture is the largest of the wanted shape that fits, centred. Sides are rounded to the
// nearest pixel: at 1080 lines the native 480:272 needs 1905.88, so it is 1906 wide with x = 14 /
// 2 = 7. An unknown aspect such as 99 counts as native.
TEST(OutputGeometry, AspectViewport) {
    struct Case {
        std::uint32_t width, height, aspect;
        Viewport expected;
    };
    // In very thin outputs a side is still 1 pixel, and half of the odd rest is cut: (1000 - 1) /
    // 2 = 499. If either output side is 0, the result is all zeros.
    const Case cases[] = {
        {1920, 1080, 4, {240, 0, 1440, 1080}},
        {1920, 1080, 0, {7, 0, 1906, 1080}},
        {1920, 1080, 99, {7, 0, 1906, 1080}},
        {1920, 1080, 2, {0, 0, 1920, 1080}},
        {1920, 1080, 1, {0, 0, 1920, 1080}},
        {1920, 1080, 3, {0, 128, 1920, 823}},
        {1920, 1200, 5, {0, 0, 1920, 1200}},
        {1920, 1080, 6, {0, 270, 1920, 540}},
        {480, 272, 0, {0, 0, 480, 272}},
        {1, 1000, 1, {0, 499, 1, 1}},
        {1000, 1, 4, {499, 0, 1, 1}},
        {0, 1080, 0, {0, 0, 0, 0}},
        {1920, 0, 2, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Viewport view = kelvra2::display::aspect_viewport(c.width, c.height, c.aspect);
        EXPECT_TRUE(view == c.expected) << c.width << "x" << c.height << " aspect " << c.aspect << ": " << view.x << ","
                                        << view.y << " " << view.width << "x" << view.height;
    }
    EXPECT_EQ(kelvra2::display::aspect_name(5), "16:10");
    EXPECT_EQ(kelvra2::display::aspect_name(7), "native");
}

TEST(OutputGeometry, EffectiveRenderScale) {
    struct Case {
        std::uint32_t render_scale, render_percent, output_height;
        float expected;
    };
    // At 0 percent the fixed render_scale applies. Otherwise the scale is output height / 272 *
    // percent / 100, so 1080 at 100 gives 3.9705882. The result is kept from 0.5 to 16: height 100
    // would give 0.37, and 4320 at 200 percent 31.8.
    const Case cases[] = {
        {4, 0, 1080, 4.0f},    {4, 100, 1080, 3.9705882f}, {4, 100, 100, 0.5f},
        {4, 200, 4320, 16.0f}, {4, 200, 100000, 16.0f},    {4, 100, 272, 1.0f},
    };
    for (const Case& c : cases) {
        HostSettings settings;
        settings.render_scale = c.render_scale;
        settings.render_percent = c.render_percent;
        EXPECT_FLOAT_EQ(settings.effective_render_scale(c.output_height), c.expected)
            << c.render_percent << " " << c.output_height;
    }
}

}  // namespace
