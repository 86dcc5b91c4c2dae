/*
 * Packs disc images for tests by writing the chosen files into a folder and running xorriso on it
 * as a child process. pack_disc() reports failure as false, and standard_disc() turns that into an
 * exception, so a test cannot go on without its image.
 */
#include "tests/services/support/test_disc.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

extern char** environ;

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

// Runs a program found on PATH with its output discarded; its exit status.
int run_quietly(const std::vector<std::string>& arguments) {
    // The pointers refer to the strings in arguments, which outlive the child's start; the list
    // must end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    // A child ended by a signal has no exit status and gives -1, so a caller that tests for 0 sees
    // a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool pack_disc(const fs::path& image, const DiscFiles& files) {
    const fs::path root = image.parent_path() / (image.stem().string() + "_root");
    // disc.iso is packed from disc_root beside it. Files left from an earlier pack would otherwise
    // end up in the image.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [path, bytes] : files) {
        const fs::path file = root / path;
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    // Must stay alive during the call below, because the child takes its environment from this
    // process.
    const ScopedEnv epoch("SOURCE_DATE_EPOCH", "1700000000");
    return run_quietly({"xorriso", "-as", "mkisofs", "-quiet", "-o", image.string(), root.string()}) == 0;
}

std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // The last term keeps the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3 and
    // byte 256 is 4.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
    return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> standard_boot_bin() { return byte_pattern(5000, 3); }
std::vector<std::uint8_t> standard_big_bin() { return byte_pattern(70000, 5); }

const fs::path& standard_disc() {
    // Declared before the image, whose packing needs the folder.
    static const TempFolder folder;
    static const fs::path image = [] {
        fs::path path = folder.path() / "disc.iso";
        const bool packed = pack_disc(path, {
                                                {"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")},
                                                {"PSP_GAME/SYSDIR/BOOT.BIN", standard_boot_bin()},
                                                {"PSP_GAME/USRDIR/BIG.BIN", standard_big_bin()},
                                                {"PSP_GAME/USRDIR/TEN.BIN", bytes_of("0123456789")},
                                                {"PSP_GAME/USRDIR/EMPTY.DAT", {}},
                                            });
        // A throw leaves the static uninitialized, so the next call tries to pack again.
        if (!packed) throw std::runtime_error("xorriso could not pack the test disc (scripts/setup installs it)");
        return path;
    }();
    return image;
}

}  // namespace kelvra2::test
