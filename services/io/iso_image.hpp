#pragma once
// The read-only game disc: an ISO9660 image file with 2048-byte blocks.
//
// Only the subset a PSP game disc uses is accepted (one volume, plain extents,
// ASCII names); anything else throws quennivar::Error with a message at the
// first access, so a damaged or foreign image fails loudly instead of yielding
// wrong data. Every offset and length taken from the image is computed in 64
// bits and checked against the volume before any byte is read.
//
// The image must be a regular file: a FIFO or a device is refused when it is
// opened, never waited on. Nothing is cached: each lookup and listing reads
// the directories it needs again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/files.hpp"

namespace kelvra2::io {

class IsoImage {
public:
    struct Entry {
        std::string name;          // without its ";1" version suffix; "." for the root
        std::uint32_t extent = 0;  // first logical block of the data
        std::uint32_t size = 0;    // data length in bytes
        bool is_dir = false;
    };

    static constexpr std::uint32_t kBlockSize = 2048;
    static constexpr std::uint32_t kMaxDirectoryBytes = 0x400000;
    static constexpr std::size_t kMaxDirectoryEntries = 4096;
    static constexpr std::string_view kNotRegularMessage = "The disc image is not a regular file";

    // Opens the image and checks its primary volume descriptor and root.
    // Throws "Cannot open disc image <path>: <the system's reason>" when it
    // cannot be opened, kNotRegularMessage when it is no regular file, and
    // "ISO extent outside image: <path> is too small ..." when it cannot
    // hold the volume descriptor.
    explicit IsoImage(const std::filesystem::path& path);
    IsoImage(const IsoImage&) = delete;
    IsoImage& operator=(const IsoImage&) = delete;

    // A file or directory by its path from the root: '/' separators, leading
    // slashes ignored, ASCII letters compared without case. Nothing when it
    // does not exist; throws only when a directory on the way is malformed.
    std::optional<Entry> lookup(std::string_view path);

    // The children of a directory in record order, without "." and "..".
    std::vector<Entry> read_directory(const Entry& directory);

    // Up to buffer.size() bytes of a file from a byte offset; short only at
    // the end of the file, 0 from the end onward.
    std::uint64_t read_at(const Entry& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

    // The whole file, which must not be larger than limit bytes.
    std::vector<std::uint8_t> read_file(const Entry& file, std::uint64_t limit);

    const Entry& root() const { return root_; }
    // The readable extent of the image: the volume's block count times 2048.
    std::uint64_t volume_bytes() const { return volume_bytes_; }
    std::uint64_t volume_blocks() const { return volume_blocks_; }

private:
    void read_raw(std::uint64_t offset, std::span<std::uint8_t> buffer);
    Entry parse_record(std::span<const std::uint8_t> bytes) const;
    void read_volume(std::uint64_t file_size);

    platform::RegularFile file_;
    std::uint64_t volume_bytes_ = 0;
    std::uint64_t volume_blocks_ = 0;
    Entry root_;
};

}  // namespace kelvra2::io
