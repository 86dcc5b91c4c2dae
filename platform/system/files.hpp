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

// The step of a replacement that failed.
enum class ReplaceStep {
    write,    // creating, writing or flushing the new file
    replace,  // renaming it over the target, or flushing the folder after that
};

// Writes bytes to a new uniquely named file in the target's folder, flushes
// it to disk, renames it over the target and flushes the folder. On failure
// the target is untouched (unless only the final folder flush failed) and the
// temporary file removed; failed_step, when given, tells which step failed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        ReplaceStep* failed_step = nullptr);

}  // namespace kelvra2::platform
