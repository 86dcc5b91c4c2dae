// Start-up given host files that are no files to read: a huge file, a device
// that never ends, a FIFO nobody writes, a folder and a link loop, each in the
// place of the prepared copy, the settings file and the disc. Each ends with
// its own clear message (the settings with a warning and the defaults), in
// bounded time and memory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = KELVRA2_TESTGAME_PROBE;
const std::string kDisc = KELVRA2_TESTGAME_DISC;
constexpr std::uintmax_t kHugeFileSize = std::uintmax_t{1} << 30;
// Far below the huge file, far above what start-up needs (sanitizers
// included).
constexpr long kMemoryBoundKib = 512 * 1024;
constexpr std::chrono::seconds kTimeBound{60};

enum class Place { prepared_copy, settings, disc };

struct HostileFile {
    const char* name;
    fs::path path;
    // The end of the message each place gives for it.
    std::string prepared_copy;
    std::string settings;
    std::string disc;
};

class HostileInputs : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path huge = folder_.path() / "huge";
        std::ofstream(huge, std::ios::binary).close();
        fs::resize_file(huge, kHugeFileSize);  // sparse: no disc space
        const fs::path fifo = folder_.path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const fs::path folder = folder_.path() / "folder";
        fs::create_directories(folder);
        const fs::path loop = folder_.path() / "loop";
        fs::create_symlink(loop, loop);

        const std::string not_regular = "not a regular file";
        files_ = {
            {"huge file", huge, "Prepared BOOT.BIN differs from the supported disc executable",
             "larger than 65536 bytes", "Expected an ISO9660 primary volume descriptor"},
            {"endless device", "/dev/zero", "Prepared BOOT.BIN is not a regular file: /dev/zero", not_regular,
             "The disc image is not a regular file"},
            {"FIFO without a writer", fifo, "Prepared BOOT.BIN is not a regular file: " + fifo.string(), not_regular,
             "The disc image is not a regular file"},
            {"folder", folder, "Prepared BOOT.BIN is not a regular file: " + folder.string(), not_regular,
             "The disc image is not a regular file"},
            {"link loop", loop, "Cannot open file for SHA-256: " + loop.string(), "Too many levels of symbolic links",
             "Cannot open disc image " + loop.string() + ": Too many levels of symbolic links"},
        };
    }

    ChildResult start(Place place, const fs::path& hostile) const {
        const fs::path absent = folder_.path() / "absent";
        const std::vector<std::string> arguments = {
            kProbe,
            (place == Place::prepared_copy ? hostile : absent / "BOOT.BIN").string(),
            place == Place::disc ? hostile.string() : kDisc,
            "--max-dispatches",
            "2000",
        };
        const EnvironmentChanges environment = {
            {"KELVRA2_MEMSTICK", (folder_.path() / "memstick").string()},
            {"KELVRA2_SETTINGS_PATH", (place == Place::settings ? hostile : absent / "settings.ini").string()},
            {"KELVRA2_SAVE_SLOT", "SLOT0"},
            {"KELVRA2_WINDOW", std::nullopt},
            {"KELVRA2_EXPERIMENTAL_RENDER_HZ", std::nullopt},
            {"KELVRA2_INPUT_SCRIPT", std::nullopt},
            {"KELVRA2_AUDIO", std::nullopt},
        };
        return run_child(arguments, environment, kTimeBound);
    }

    TempFolder folder_;
    std::vector<HostileFile> files_;
};

void expect_bounded(const ChildResult& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(result.peak_resident_kib, kMemoryBoundKib);
}

TEST_F(HostileInputs, PreparedCopy) {
    for (const HostileFile& file : files_) {
        SCOPED_TRACE(file.name);
        const ChildResult result = start(Place::prepared_copy, file.path);
        expect_bounded(result);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, file.prepared_copy + "\n");
    }
}

TEST_F(HostileInputs, SettingsFileGivesTheDefaultsAndOneWarning) {
    for (const HostileFile& file : files_) {
        SCOPED_TRACE(file.name);
        const ChildResult result = start(Place::settings, file.path);
        expect_bounded(result);
        // The game runs on the defaults until the budget ends it.
        EXPECT_EQ(result.exit_code, 3) << result.err;
        const std::string warning =
            "[settings] Ignoring " + file.path.string() + ": " + file.settings + "; using the default settings";
        std::size_t warnings = 0;
        for (const std::string& line : lines_of(result.err)) warnings += line.starts_with("[settings] ");
        EXPECT_EQ(warnings, 1u) << result.err;
        EXPECT_NE(result.err.find(warning + "\n"), std::string::npos) << result.err;
    }
}

TEST_F(HostileInputs, Disc) {
    for (const HostileFile& file : files_) {
        SCOPED_TRACE(file.name);
        const ChildResult result = start(Place::disc, file.path);
        expect_bounded(result);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, file.disc + "\n");
    }
}

}  // namespace
}  // namespace kelvra2::test
