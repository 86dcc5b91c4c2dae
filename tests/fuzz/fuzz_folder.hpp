#pragma once
// A folder of the fuzzing process's own for the files a target reads and
// writes on every run: in memory (/dev/shm) where there is one, so that a
// run costs no disk writes, removed when the process ends.

#include <filesystem>

#include "tests/support/temp_folder.hpp"

namespace kelvra2::fuzz {

inline const std::filesystem::path& fuzz_folder() {
    static const test::TempFolder folder(std::filesystem::is_directory("/dev/shm")
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path());
    return folder.path();
}

}  // namespace kelvra2::fuzz
