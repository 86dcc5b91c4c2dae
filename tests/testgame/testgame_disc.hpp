#pragma once
// The test game's disc for a test: the files the build put in its disc
// folder, with SCENARIO.TXT naming the scenario the game runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/files.hpp"
#include "tests/services/support/test_disc.hpp"

namespace kelvra2::test {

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
