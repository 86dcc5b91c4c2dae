/*
 * Reads an ISO9660 disc image from a host file: it finds entries by path, lists directories and
 * reads file bytes. The constructor opens the file, then read_volume checks the primary volume
 * descriptor and keeps the root entry, from which lookup walks down one directory at a time.
 * Directory records go through parse_record, which refuses extents outside the volume, and reads
 * of the image go through read_raw, which checks the bounds again. A malformed image ends in a
 * thrown Error, while a path that matches nothing gives an empty result.
 */
#include "services/io/iso_image.hpp"

#include <algorithm>
#include <unordered_set>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace kelvra2::io {
namespace {

using quennivar::Error;

constexpr std::uint64_t kVolumeDescriptorOffset = 16 * IsoImage::kBlockSize;
constexpr std::size_t kRootRecordOffset = 156;
constexpr std::size_t kRootRecordLength = 34;
// The fixed part of a record before its name; with the shortest name, one byte, a record has 34
// bytes, the root record's length.
constexpr std::size_t kRecordHeaderLength = 33;
constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagMultiExtent = 0x80;

// Both-endian fields carry the value twice; a disagreement means corruption.
std::uint16_t both_endian16(const std::uint8_t* p) {
    const std::uint16_t value = quennivar::load_le16(p);
    if (value != quennivar::load_be16(p + 2)) throw Error("Inconsistent ISO integer encoding");
    return value;
}
std::uint32_t both_endian32(const std::uint8_t* p) {
    const std::uint32_t value = quennivar::load_le32(p);
    if (value != quennivar::load_be32(p + 4)) throw Error("Inconsistent ISO integer encoding");
    return value;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), fold_ascii);
    return result;
}

bool equal_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

// Widened before the multiplication, as a high block number times the block size can exceed 32
// bits.
std::uint64_t byte_offset(std::uint32_t block) { return std::uint64_t{block} * IsoImage::kBlockSize; }

}  // namespace

IsoImage::IsoImage(const std::filesystem::path& path) {
    // The player gave the path: the messages name it.
    if (const std::error_code error = platform::RegularFile::open(path, file_)) {
        if (error == platform::FileError::not_regular) throw Error(std::string(kNotRegularMessage));
        throw Error("Cannot open disc image " + path.string() + ": " + error.message());
    }
    if (file_.size() < kVolumeDescriptorOffset + kBlockSize) {
        throw Error("ISO extent outside image: " + path.string() + " is too small to hold an ISO 9660 volume (" +
                    std::to_string(file_.size()) + " bytes)");
    }
    read_volume(file_.size());
}

void IsoImage::read_raw(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Two steps instead of offset plus size, whose sum could wrap: with 100 volume bytes and
    // offset 90, a buffer of 10 passes and one of 11 throws.
    if (volume_bytes_ < offset || volume_bytes_ - offset < buffer.size()) throw Error("ISO extent outside image");
    std::size_t got = 0;
    if (file_.read_at(offset, buffer, got) || got != buffer.size()) throw Error("Short ISO read");
}

void IsoImage::read_volume(std::uint64_t file_size) {
    // The whole file is the first bound, so read_raw can fetch the descriptor; the volume's own
    // size replaces it below, and bytes after the volume are then out of reach.
    volume_bytes_ = file_size;
    std::uint8_t descriptor[kBlockSize];
    read_raw(kVolumeDescriptorOffset, descriptor);

    static constexpr std::uint8_t kPrimaryHeader[] = {1, 'C', 'D', '0', '0', '1', 1};
    if (!std::equal(std::begin(kPrimaryHeader), std::end(kPrimaryHeader), descriptor))
        throw Error("Expected an ISO9660 primary volume descriptor");
    if (both_endian16(descriptor + 128) != kBlockSize) throw Error("Unsupported ISO block size");
    const std::uint32_t blocks = both_endian32(descriptor + 80);
    if (blocks <= 16 || file_size < byte_offset(blocks)) throw Error("Truncated or invalid ISO volume");
    volume_bytes_ = byte_offset(blocks);
    volume_blocks_ = blocks;

    // The span stays within the 34 bytes of the root record: a length byte of 40 gives a span of
    // 34, which parse_record refuses because the two differ.
    const std::size_t root_length = std::min<std::size_t>(descriptor[kRootRecordOffset], kRootRecordLength);
    // Needs volume_bytes_ as set above, because parse_record checks the extent against it.
    root_ = parse_record(std::span<const std::uint8_t>(descriptor + kRootRecordOffset, root_length));
    if (!root_.is_dir) throw Error("ISO root is not a directory");
}

IsoImage::Entry IsoImage::parse_record(std::span<const std::uint8_t> bytes) const {
    const std::uint8_t* record = bytes.data();
    // The minimum is tested first, so the fixed fields can be read; bytes left over after the name
    // are allowed.
    if (bytes.size() < kRootRecordLength || bytes.size() != record[0] ||
        bytes.size() < std::size_t{record[32]} + kRecordHeaderLength)
        throw Error("Malformed directory record");

    const std::uint8_t flags = record[25];
    // An entry must be one contiguous run of blocks, since read_at simply adds the offset to the
    // start of the extent.
    if (record[1] != 0 || (flags & kFlagMultiExtent) != 0 || record[26] != 0 || record[27] != 0)
        throw Error("Extended attributes, multi-extent or interleaved files unsupported");
    if (both_endian16(record + 28) != 1) throw Error("Multi-volume ISO unsupported");

    Entry entry;
    entry.extent = both_endian32(record + 2);
    entry.size = both_endian32(record + 10);
    entry.is_dir = (flags & kFlagDirectory) != 0;
    if (volume_bytes_ < byte_offset(entry.extent) + entry.size) throw Error("Directory extent outside volume");

    const std::size_t name_length = record[32];
    const char* name = reinterpret_cast<const char*>(record + kRecordHeaderLength);
    if (name_length == 1 && (name[0] == 0x00 || name[0] == 0x01)) {
        entry.name = name[0] == 0x00 ? "." : "..";
        return entry;
    }
    if (std::any_of(name, name + name_length, [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; }))
        throw Error("Non-ASCII ISO filename");
    entry.name.assign(name, name_length);
    // FILE.BIN;1 becomes FILE.BIN, while FILE.BIN;2 keeps its semicolon and is refused below.
    if (entry.name.size() > 1 && entry.name.ends_with(";1")) entry.name.resize(entry.name.size() - 2);
    // The explicit length 4 puts the zero byte into the set; without it the view would stop before
    // that byte.
    if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
        entry.name.find_first_of(std::string_view("/\\;\0", 4)) != std::string::npos)
        throw Error("Unsafe ISO filename");
    return entry;
}

std::vector<IsoImage::Entry> IsoImage::read_directory(const Entry& directory) {
    // The size cap is applied before the buffer is allocated.
    if (!directory.is_dir || directory.size > kMaxDirectoryBytes) throw Error("Invalid or oversized directory");
    std::vector<std::uint8_t> data(directory.size);
    read_raw(byte_offset(directory.extent), data);

    std::vector<Entry> children;
    std::unordered_set<std::string> seen_names;
    std::size_t position = 0;
    while (position < data.size()) {
        const std::size_t length = data[position];
        if (length == 0) {
            // Records never cross a block; the rest of this block is padding.
            position = (position / kBlockSize + 1) * kBlockSize;
            continue;
        }
        if (position % kBlockSize + length > kBlockSize || position + length > data.size())
            throw Error("Directory record crosses block");
        Entry child = parse_record(std::span<const std::uint8_t>(data).subspan(position, length));
        position += length;
        if (child.name == "." || child.name == "..") continue;
        // Folded because lookup ignores case: A.BIN beside a.bin would make its match ambiguous.
        // The child keeps its own spelling.
        if (!seen_names.insert(folded(child.name)).second) throw Error("Duplicate ISO filename");
        children.push_back(std::move(child));
        if (children.size() > kMaxDirectoryEntries) throw Error("Too many directory entries");
    }
    return children;
}

std::optional<IsoImage::Entry> IsoImage::lookup(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    Entry current = root_;
    if (path.empty()) return current;

    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        // An empty component comes from a doubled or trailing slash, so a//b and a/ find nothing;
        // a file in the middle of the path fails on is_dir.
        if (component.empty() || component == "." || component == ".." || !current.is_dir) return std::nullopt;

        std::vector<Entry> children = read_directory(current);
        auto match = std::find_if(children.begin(), children.end(),
                                  [&](const Entry& child) { return equal_folded(child.name, component); });
        if (match == children.end()) return std::nullopt;
        current = std::move(*match);

        if (slash == std::string_view::npos) return current;
        path.remove_prefix(slash + 1);
    }
}

std::uint64_t IsoImage::read_at(const Entry& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (file.is_dir) throw Error("Cannot read a directory as a file");
    if (offset >= file.size) return 0;
    // Clipped at the end of the file: size 1000, offset 900 and a buffer of 300 give a count of
    // 100.
    const std::uint64_t count = std::min<std::uint64_t>(buffer.size(), file.size - offset);
    read_raw(byte_offset(file.extent) + offset, buffer.first(count));
    return count;
}

std::vector<std::uint8_t> IsoImage::read_file(const Entry& file, std::uint64_t limit) {
    if (file.is_dir || file.size > limit) throw Error("Invalid or oversized disc file: " + file.name);
    std::vector<std::uint8_t> bytes(file.size);
    // An empty file skips the read and gives an empty vector.
    if (!bytes.empty() && read_at(file, 0, bytes) != bytes.size()) throw Error("Short disc file read");
    return bytes;
}

}  // namespace kelvra2::io
