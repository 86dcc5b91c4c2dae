#pragma once
// Whole-file reads that report every failure, and atomic replacement: a file
// is either its old content or its new content, never a mix, even across a
// crash. A replacement can also depend on what the file still holds, for
// files that another program writes too: what that program wrote in the
// meantime is never overwritten.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Whether a replacement waits until the new file is on the disk. Files that
// must survive a crash of the machine (settings, saves) do; files that only
// pass news between running programs need readers never to see half a file,
// which the rename alone gives.
enum class Durability : std::uint8_t { on_disk, rename_only };

// Writes bytes to a new uniquely named file in the target's folder, flushes
// it to disk, renames it over the target and flushes the folder. On failure
// the target is untouched (unless only the final folder flush failed) and the
// temporary file removed; failed_step, when given, tells which step failed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        ReplaceStep* failed_step = nullptr,
                                        Durability durability = Durability::on_disk);

// Tells whether what a file holds is still what a replacement was decided on;
// content is null when there is no file.
using ContentCheck = std::function<bool(const std::vector<std::uint8_t>* content)>;

// The outcome of replace_file_if_unchanged.
enum class ConditionalReplace : std::uint8_t {
    replaced,  // the file now holds the new bytes
    kept,      // another program changed the file first; its content stays
};

// Replaces the file with bytes in one step, like replace_file_atomically
// without waiting for the disk, but only while unchanged accepts what the
// file holds at that instant: the new file is swapped in atomically, the old
// one is checked where the swap put it, and when the check fails (another
// program wrote the file since it was read) the swap is undone, so that what
// the other program wrote stays for its reader. A missing file counts as
// unchanged when unchanged accepts no bytes. On failure the file is
// untouched and no temporary file remains.
std::error_code replace_file_if_unchanged(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                          const ContentCheck& unchanged, ConditionalReplace& outcome);

}  // namespace kelvra2::platform
