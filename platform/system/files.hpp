#pragma once
// Host files the program reads, and atomic replacement: a file is either its
// old content or its new content, never a mix, even across a crash.
//
// Every read here is of a regular file. Opening never blocks: a FIFO, a
// device or a socket is refused at once (FileError::not_regular) instead of
// being waited on or read without end, and a whole-file read refuses a file
// larger than its bound before it allocates anything.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace kelvra2::platform {

enum class FileError {
    not_regular = 1,  // the path names a directory, FIFO, device or socket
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

// Writes bytes to a new uniquely named file in the target's folder, flushes
// it to disk, renames it over the target and flushes the folder. On failure
// the target is untouched (unless only the final folder flush failed) and the
// temporary file removed; failed_step, when given, tells which step failed.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        ReplaceStep* failed_step = nullptr);

}  // namespace kelvra2::platform

template <>
struct std::is_error_code_enum<kelvra2::platform::FileError> : std::true_type {};
