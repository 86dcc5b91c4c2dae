#pragma once
// The test game's disc for a test: the files the build put in its disc
// folder, with SCENARIO.TXT naming the scenario the game runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/files.hpp"
#include "tests/services/support/test_disc.hpp"

namespace kelvra2::test {

// The title of the probe's window, as the X display lists it.
inline const std::string kProbeWindowTitle = "The Kelvra 2 PSP \u2014 development build";
// The clear colour of the scene the "frames" scenario shows, as a capture
// holds it (0xRRGGBB).
inline constexpr std::uint32_t kSceneBackground = 0x102030;

inline DiscFiles testgame_disc_files(std::string_view scenario) {
    DiscFiles files = {{"SCENARIO.TXT", std::vector<std::uint8_t>(scenario.begin(), scenario.end())}};
    const std::filesystem::path root = KELVRA2_TESTGAME_DISC_ROOT;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::vector<std::uint8_t> bytes;
        EXPECT_FALSE(platform::read_file(entry.path(), bytes)) << entry.path();
        files.emplace_back(std::filesystem::relative(entry.path(), root).generic_string(), std::move(bytes));
    }
    return files;
}

}  // namespace kelvra2::test
