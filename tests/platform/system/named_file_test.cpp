// Files at paths a user names: what the path names stays what it was, and the
// temporary files of replacements whose process died are cleared away.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/files.hpp"
#include "platform/system/posix_io.hpp"
#include "platform/system/unique_name.hpp"
#include "tests/platform/system/file_texts.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::platform {
namespace {

namespace fs = std::filesystem;

using test::bytes_of;
using test::text_of;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that is certainly not running: a child that has ended.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class NamedFile : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return folder_.path() / name; }

    test::TempFolder folder_;
};

TEST_F(NamedFile, RegularFilesAndMissingPathsAreReplaced) {
    EXPECT_FALSE(write_named_file(at("new.bmp"), bytes_of("first")));
    EXPECT_EQ(text_of(at("new.bmp")), "first");
    EXPECT_FALSE(write_named_file(at("new.bmp"), bytes_of("second"), nullptr, Durability::rename_only));
    EXPECT_EQ(text_of(at("new.bmp")), "second");
    EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"new.bmp"});
}

// The usual dotfiles set-up: the link stays a link, the file it leads to
// gets the new content, and the temporary file was made beside that file.
TEST_F(NamedFile, ALinkToARegularFileKeepsTheLink) {
    fs::create_directories(at("dotfiles"));
    fs::create_directories(at("config"));
    ASSERT_FALSE(write_named_file(at("dotfiles/settings.ini"), bytes_of("old")));
    fs::create_symlink("../dotfiles/settings.ini", at("config/settings.ini"));
    // A chain of links leads to the same file.
    fs::create_symlink("config/settings.ini", at("chain.ini"));

    EXPECT_FALSE(write_named_file(at("config/settings.ini"), bytes_of("new")));
    EXPECT_TRUE(fs::is_symlink(at("config/settings.ini")));
    EXPECT_EQ(text_of(at("dotfiles/settings.ini")), "new");
    EXPECT_FALSE(write_named_file(at("chain.ini"), bytes_of("newer")));
    EXPECT_TRUE(fs::is_symlink(at("chain.ini")));
    EXPECT_EQ(text_of(at("dotfiles/settings.ini")), "newer");
    EXPECT_EQ(names_in(at("config")), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(names_in(at("dotfiles")), std::vector<std::string>{"settings.ini"});
}

// Devices are only ever reached through links here, so that a failure of
// this test can never replace a device node of the system.
TEST_F(NamedFile, DevicesAreWrittenInPlace) {
    fs::create_symlink("/dev/null", at("null"));
    EXPECT_FALSE(write_named_file(at("null"), bytes_of("gone")));
    EXPECT_TRUE(fs::is_symlink(at("null")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    fs::create_symlink("/dev/full", at("full"));
    ReplaceStep step = ReplaceStep::replace;
    EXPECT_EQ(write_named_file(at("full"), bytes_of("no room"), &step), std::errc::no_space_on_device);
    EXPECT_EQ(step, ReplaceStep::write);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"full", "null"}));
}

TEST_F(NamedFile, AFifoIsWrittenInPlaceAndNeverWaitedFor) {
    const fs::path fifo = at("frames");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("frames", at("link"));

    // No reader: the write fails at once.
    EXPECT_EQ(write_named_file(fifo, bytes_of("x")), std::errc::no_such_device_or_address);

    posix::FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(write_named_file(fifo, bytes_of("one,")));
    EXPECT_FALSE(write_named_file(at("link"), bytes_of("two")));
    std::vector<std::uint8_t> got;
    ASSERT_FALSE(posix::read_all(reader.get(), 100, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "one,two");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(at("link")));
}

// A reader that stops reading half-way fails the write; the process lives on.
TEST_F(NamedFile, AReaderThatGoesAwayFailsTheWrite) {
    const fs::path fifo = at("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    posix::FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reader.close();
    });
    const std::vector<std::uint8_t> large(4 << 20, 0x5A);
    EXPECT_EQ(write_named_file(fifo, large), std::errc::broken_pipe);
    closer.join();

    OutputFile stream;
    posix::FileDescriptor second(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_FALSE(OutputFile::create(fifo, stream));
    second.close();
    EXPECT_EQ(stream.write("row\n"), std::errc::broken_pipe);
}

TEST_F(NamedFile, WhatNoFileCanBeWrittenToIsRefused) {
    fs::create_directories(at("folder"));
    fs::create_symlink("folder", at("link to folder"));
    fs::create_symlink("missing", at("dangling"));
    for (const char* name : {"folder", "link to folder", "dangling"}) {
        SCOPED_TRACE(name);
        ReplaceStep step = ReplaceStep::write;
        EXPECT_EQ(write_named_file(at(name), bytes_of("x"), &step), FileError::not_writable);
        EXPECT_EQ(step, ReplaceStep::replace);
    }
    EXPECT_TRUE(fs::is_directory(at("folder")));
    EXPECT_TRUE(fs::is_empty(at("folder")));
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_FALSE(fs::exists(at("missing")));
    EXPECT_EQ(make_error_code(FileError::not_writable).message(), "not a regular file, FIFO or character device");
}

// Temporary files of a process that died are cleared when the file is
// written again; those of live processes, and names of other files or of no
// process, stay.
TEST_F(NamedFile, StaleTemporaryFilesAreRemoved) {
    const std::string dead = std::to_string(ended_process());
    const std::string live = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> stale = {".settings.ini.tmp-" + dead + "-0123456789ab"};
    const std::vector<std::string> kept = {
        ".settings.ini.tmp-" + live + "-0123456789ab",  // a live process may be about to rename it
        ".settings.ini.tmp-" + own + "-0123456789ab",   // so may this one
        ".other.ini.tmp-" + dead + "-0123456789ab",     // another file's
        ".settings.ini.tmp-0123456789ab",               // carries no process
        ".settings.ini.tmp-" + dead + "-0123",          // not a name this program makes
        "settings.ini.tmp-" + dead + "-0123456789ab",
    };
    for (const auto& names : {stale, kept}) {
        for (const std::string& name : names) ASSERT_FALSE(write_named_file(at(name), bytes_of("partial")));
    }
    EXPECT_EQ(temporary_owner(stale[0], "settings.ini"), std::stoi(dead));

    EXPECT_FALSE(write_named_file(at("settings.ini"), bytes_of("whole")));
    std::vector<std::string> expected = kept;
    expected.push_back("settings.ini");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder_.path()), expected);
    EXPECT_EQ(remove_stale_temporaries(at("settings.ini")), 0u);
}

TEST_F(NamedFile, TemporaryNamesCarryTheirProcess) {
    const std::string name = temporary_name("capture.bmp");
    EXPECT_TRUE(name.starts_with(".capture.bmp.tmp-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_EQ(temporary_owner(name, "capture.bmp"), ::getpid());
    EXPECT_EQ(temporary_owner(name, "capture"), std::nullopt);
    for (const char* other : {".capture.bmp.tmp-0-0123456789ab", ".capture.bmp.tmp--1-0123456789ab",
                              ".capture.bmp.tmp-12-0123456789AB", ".capture.bmp.tmp-12x0123456789ab"}) {
        EXPECT_EQ(temporary_owner(other, "capture.bmp"), std::nullopt) << other;
    }
}

TEST_F(NamedFile, AnOutputFileReportsEveryFailedWrite) {
    OutputFile full;
    ASSERT_FALSE(OutputFile::create("/dev/full", full));
    EXPECT_EQ(full.write("frame,guest_us\n"), std::errc::no_space_on_device);

    fs::create_directories(at("real"));
    fs::create_symlink("real/trace.txt", at("trace.txt"));
    ASSERT_FALSE(write_named_file(at("real/trace.txt"), bytes_of("an old trace that is longer")));
    OutputFile trace;
    ASSERT_FALSE(OutputFile::create(at("trace.txt"), trace));
    EXPECT_FALSE(trace.write("line 1\n"));
    EXPECT_FALSE(trace.write("line 2\n"));
    EXPECT_TRUE(fs::is_symlink(at("trace.txt")));
    EXPECT_EQ(text_of(at("real/trace.txt")), "line 1\nline 2\n");

    OutputFile none;
    EXPECT_EQ(OutputFile::create(at("missing/trace.txt"), none), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(none.is_open());
}

}  // namespace
}  // namespace kelvra2::platform
