#pragma once
// Whole-file reads that report every failure, and atomic replacement: a file
// is either its old content or its new content, never a mix, even across a
// crash.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace kelvra2::platform {

// Reads the whole file into bytes. On failure (open or any read error, a
// short read included) returns an error and leaves bytes empty.
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

// Writes bytes to a new uniquely named file in the target's folder, flushes
// it to disk, renames it over the target and flushes the folder. On failure
// the target is untouched and the temporary file removed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace kelvra2::platform
