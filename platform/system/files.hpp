#pragma once
// Host files the program reads, and atomic replacement: a file is either its
// old content or its new content, never a mix, even across a crash. A
// replacement can also depend on what the file still holds, for files that
// another program writes too: what that program wrote in the meantime is
// never overwritten.
//
// Every read here is of a regular file. Opening never blocks: a FIFO, a
// device or a socket is refused at once (FileError::not_regular) instead of
// being waited on or read without end, and a whole-file read refuses a file
// larger than its bound before it allocates anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace kelvra2::platform {

enum class FileError {
    not_regular = 1,  // the path names a directory, FIFO, device or socket
    not_writable,     // the path names what no file can be written to (see write_named_file)
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError error);

// A regular file open for reading at any offset.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Links in the path are followed (a loop fails with ELOOP); anything but
    // a regular file fails with FileError::not_regular.
    static std::error_code open(const std::filesystem::path& path, RegularFile& out);

    bool valid() const { return fd_ >= 0; }
    // The size when the file was opened.
    std::uint64_t size() const { return size_; }
    // Fills buffer from offset; got is short only at the end of the file.
    std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& got) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Reads the whole regular file into bytes. A file larger than max_size fails
// with EFBIG before anything is allocated for it. On failure (a short read
// included) returns an error and leaves bytes empty.
std::error_code read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                          std::uint64_t max_size = UINT64_MAX);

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
// it to disk, renames it over the target and flushes the folder (the flushes
// only on_disk). On failure the target is untouched (unless only the final
// folder flush failed) and the temporary file removed; failed_step, when
// given, tells which step failed.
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
// the other program wrote stays for its reader. A missing file is created
// when unchanged accepts its absence. On failure the file is untouched and
// no temporary file remains.
std::error_code replace_file_if_unchanged(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                          const ContentCheck& unchanged, ConditionalReplace& outcome);

// Writes bytes whole to a path the user named (a capture, the settings
// file, a diagnostics file), so that what the path names stays what it was:
// - a missing path or a regular file is replaced as replace_file_atomically
//   replaces it;
// - a FIFO or a character device, or a link to one (/dev/stdout into a pipe,
//   /dev/null), is opened without creating anything and written in place;
//   opening never waits (a FIFO without a reader fails with ENXIO), and a
//   reader that goes away fails the write with EPIPE, never with a signal;
// - a link to a regular file keeps the link: the file it leads to is
//   replaced, with the temporary file beside that file;
// - anything else (a folder, a socket, a block device, a link that leads
//   nowhere) fails with FileError::not_writable and nothing is written.
// Before a replacement, the temporary files of earlier replacements of the
// same file whose process has died are removed (remove_stale_temporaries).
std::error_code write_named_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 ReplaceStep* failed_step = nullptr, Durability durability = Durability::on_disk);

// Removes the temporary files beside path that replacements of it left
// behind when their process ended before the rename (killed, or the machine
// stopped). Files of live processes, this one included, stay: they may be
// in the middle of a replacement. Returns how many were removed; failures
// are skipped.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// A file the user named for output that grows while the program runs (a
// statistics file, a trace): truncated when opened, written in place
// (links are followed, a FIFO or a device is written as it is), opened
// without waiting as write_named_file opens one, and written in whole
// pieces, each write reporting its failure (a full disk, a reader gone).
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    static std::error_code create(const std::filesystem::path& path, OutputFile& out);

    bool is_open() const { return fd_ >= 0; }
    std::error_code write(std::span<const std::uint8_t> bytes);
    std::error_code write(std::string_view text);

private:
    int fd_ = -1;
};

}  // namespace kelvra2::platform

template <>
struct std::is_error_code_enum<kelvra2::platform::FileError> : std::true_type {};
