#pragma once
// Builds ISO9660 images in memory for tests: valid ones with chosen files and
// directories, and broken ones. A valid image is laid out the usual way
// (system area, primary volume descriptor at block 16, terminator at block 17,
// then every directory breadth-first, then the file data); a test breaks it
// afterwards by rewriting the records or the descriptor in place, or by
// resizing the bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra2::test {

inline constexpr std::uint32_t kIsoBlock = 2048;

// One directory record with every field the reader checks. The optional
// "_big_endian" members give the second half of a both-endian field a value
// of its own; without them both halves agree.
struct IsoRecord {
    std::string name;  // the recorded bytes: "\0" for ".", "\1" for ".."
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;  // 0x02 directory, 0x80 multi-extent
    std::uint8_t extended_attribute_length = 0;
    std::uint8_t file_unit_size = 0;
    std::uint8_t interleave_gap = 0;
    std::uint16_t volume_sequence = 1;
    std::optional<std::uint32_t> extent_big_endian;
    std::optional<std::uint32_t> size_big_endian;
    std::optional<std::uint16_t> volume_sequence_big_endian;
    // The length byte as written; by default 33 + name length, made even.
    std::optional<std::uint8_t> length;

    static constexpr std::uint8_t kDirectory = 0x02;
    static constexpr std::uint8_t kMultiExtent = 0x80;

    // The record's bytes: the natural length (33 + name, made even), or more
    // when the length byte asks for it.
    std::vector<std::uint8_t> encode() const;
    // Reads back a record; the length byte is kept in `length`.
    static IsoRecord decode(const std::uint8_t* bytes);
};

// The fields of the primary volume descriptor the reader checks.
struct IsoVolume {
    std::uint8_t type = 1;
    std::string identifier = "CD001";
    std::uint8_t version = 1;
    std::uint32_t blocks = 0;
    std::optional<std::uint32_t> blocks_big_endian;
    std::uint16_t block_size = kIsoBlock;
    std::optional<std::uint16_t> block_size_big_endian;
    IsoRecord root;
};

// A built image and where everything went, by the path given to the writer
// ("" is the root).
class IsoBytes {
public:
    struct Placement {
        std::uint64_t record_offset = 0;  // the entry's record in its parent
        std::uint32_t extent = 0;
        std::uint32_t size = 0;
    };

    std::vector<std::uint8_t> bytes;
    std::map<std::string, Placement> placements;

    const Placement& at(const std::string& path) const;
    // Decodes the entry's record (the root's is in the volume descriptor),
    // lets change() edit it and writes it back in place. The record must keep
    // its length: a longer one would overwrite its neighbour.
    void patch_record(const std::string& path, const std::function<void(IsoRecord&)>& change);
    // The same for the primary volume descriptor's checked fields.
    void patch_volume(const std::function<void(IsoVolume&)>& change);
    void write_to(const std::filesystem::path& path) const;
};

// How the writer records one entry.
struct IsoEntryOptions {
    // The recorded name; by default the path's last component, followed by
    // ";1" for files.
    std::optional<std::string> recorded_name{};
    // Directories: start a new block after this many records ("." and ".."
    // included), leaving zero padding behind.
    std::optional<std::size_t> records_per_block{};
};

class IsoWriter {
public:
    using Options = IsoEntryOptions;

    // Missing parent directories are created on the way.
    IsoWriter& directory(std::string_view path, Options options = {});
    IsoWriter& file(std::string_view path, std::vector<std::uint8_t> data, Options options = {});
    IsoWriter& file(std::string_view path, std::string_view text, Options options = {});
    // Zero blocks added after the last file (a larger volume).
    IsoWriter& extra_blocks(std::uint32_t blocks);

    IsoBytes build() const;

private:
    struct Node {
        std::string path;
        std::string recorded_name;
        bool is_dir = false;
        std::vector<std::uint8_t> data;
        std::optional<std::size_t> records_per_block;
        std::vector<std::size_t> children;  // indices into nodes_
    };

    std::size_t ensure_directory(std::string_view path);
    std::size_t add_node(std::string_view path, bool is_dir, Options options);

    std::vector<Node> nodes_{Node{"", std::string(1, '\0'), true, {}, {}, {}}};
    std::map<std::string, std::size_t, std::less<>> index_{{"", 0}};
    std::uint32_t extra_blocks_ = 0;
};

}  // namespace kelvra2::test
