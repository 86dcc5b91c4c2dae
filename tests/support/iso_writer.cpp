/*
 * Collects files and directories as a tree and lays them out as an ISO9660 image in memory, which
 * can then be altered in place and written to disk. The tree is kept as indices into nodes_, with
 * index_ mapping trimmed paths to them and node 0 as the root. build() first fixes positions,
 * extents and sizes and only then encodes records, because a parent's record needs the extent of a
 * child placed later. It also notes where each entry's record went, so that patch_record can
 * decode it, let the caller edit it and encode it back over the same place.
 */
#include "tests/support/iso_writer.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "runtime/bytes.hpp"

namespace kelvra2::test {
namespace {

constexpr std::uint64_t kVolumeDescriptorOffset = 16 * kIsoBlock;
// The root's record sits inside the descriptor, at 16 * 2048 + 156 = 32924.
constexpr std::uint64_t kRootRecordOffset = kVolumeDescriptorOffset + 156;
// Block 16 holds the descriptor and block 17 the terminator.
constexpr std::uint32_t kFirstDirectoryBlock = 18;

using quennivar::load_be16;
using quennivar::load_be32;
using quennivar::load_le16;
using quennivar::load_le32;
using quennivar::store_be16;
using quennivar::store_be32;
using quennivar::store_le16;
using quennivar::store_le32;

// Rounds up: 2048 bytes take 1 block, 2049 take (2049 + 2047) / 2048 = 2, and 0 take none.
std::uint32_t blocks_for(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + kIsoBlock - 1) / kIsoBlock);
}

// "/A/B/" becomes "A/B" and "/" becomes "", the key of the root; slashes in the middle stay. The
// result is a view of the caller's characters.
std::string_view trim_slashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

std::string last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path without a slash has the root, "", as its parent, which is where the recursion through
// ensure_directory ends.
std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

// An explicit length above the natural one pads the record with zeros; a smaller one changes only
// the length byte, and the whole name is still written.
std::vector<std::uint8_t> IsoRecord::encode() const {
    std::size_t natural = 33 + name.size();
    // An odd total gets a padding byte: a 2-byte name gives 35, then 36. The longest name that
    // fits has 221 bytes (254 in all); with 222 the total is 255, rounded to 256, and refused
    // below.
    natural += natural & 1;
    const std::size_t size = std::max<std::size_t>(natural, length.value_or(0));
    if (size > 255) throw std::invalid_argument("ISO record longer than 255 bytes: " + name);
    std::vector<std::uint8_t> out(size, 0);
    out[0] = length.value_or(static_cast<std::uint8_t>(natural));
    out[1] = extended_attribute_length;
    store_le32(&out[2], extent);
    store_be32(&out[6], extent_big_endian.value_or(extent));
    store_le32(&out[10], this->size);
    store_be32(&out[14], size_big_endian.value_or(this->size));
    // 2000-01-01 00:00:00 UTC: the reader ignores dates; fixed for identical bytes.
    out[18] = 100;
    out[19] = 1;
    out[20] = 1;
    out[25] = flags;
    out[26] = file_unit_size;
    out[27] = interleave_gap;
    store_le16(&out[28], volume_sequence);
    store_be16(&out[30], volume_sequence_big_endian.value_or(volume_sequence));
    out[32] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), out.begin() + 33);
    return out;
}

// Sets length and the big-endian halves in every case, so encoding the result again keeps the
// recorded length and any disagreement between halves. bytes must point to 33 readable bytes plus
// the name length found at byte 32.
IsoRecord IsoRecord::decode(const std::uint8_t* bytes) {
    IsoRecord record;
    record.length = bytes[0];
    record.extended_attribute_length = bytes[1];
    record.extent = load_le32(bytes + 2);
    record.extent_big_endian = load_be32(bytes + 6);
    record.size = load_le32(bytes + 10);
    record.size_big_endian = load_be32(bytes + 14);
    record.flags = bytes[25];
    record.file_unit_size = bytes[26];
    record.interleave_gap = bytes[27];
    record.volume_sequence = load_le16(bytes + 28);
    record.volume_sequence_big_endian = load_be16(bytes + 30);
    record.name.assign(reinterpret_cast<const char*>(bytes + 33), bytes[32]);
    return record;
}

const IsoBytes::Placement& IsoBytes::at(const std::string& path) const {
    const auto found = placements.find(std::string(trim_slashes(path)));
    if (found == placements.end()) throw std::invalid_argument("No such entry in the test image: " + path);
    return found->second;
}

// placements stays as build() set it, so an extent or size edited here does not show in at().
void IsoBytes::patch_record(const std::string& path, const std::function<void(IsoRecord&)>& change) {
    const std::uint64_t offset = at(path).record_offset;
    IsoRecord record = IsoRecord::decode(&bytes.at(offset));
    // Measured before change() as the room available. A 7-character name gives a 40-byte record;
    // renaming it to 8 characters needs 42 and throws. A shorter name is still padded to 40 as
    // long as length is left alone, because decode() filled it in.
    const std::size_t old_size = record.encode().size();
    // Halves that agreed follow the edited value unless the edit splits them.
    if (record.extent_big_endian == record.extent) record.extent_big_endian.reset();
    if (record.size_big_endian == record.size) record.size_big_endian.reset();
    if (record.volume_sequence_big_endian == record.volume_sequence) record.volume_sequence_big_endian.reset();
    change(record);
    const std::vector<std::uint8_t> encoded = record.encode();
    if (encoded.size() > old_size) throw std::invalid_argument("Patched record grew: " + path);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void IsoBytes::patch_volume(const std::function<void(IsoVolume&)>& change) {
    std::uint8_t* d = &bytes.at(kVolumeDescriptorOffset);
    IsoVolume volume;
    volume.type = d[0];
    volume.identifier.assign(reinterpret_cast<const char*>(d + 1), 5);
    volume.version = d[6];
    volume.blocks = load_le32(d + 80);
    // Only a half that differs is kept, so an edit of blocks alone reaches both halves when they
    // agreed before.
    if (load_be32(d + 84) != volume.blocks) volume.blocks_big_endian = load_be32(d + 84);
    volume.block_size = load_le16(d + 128);
    if (load_be16(d + 130) != volume.block_size) volume.block_size_big_endian = load_be16(d + 130);
    volume.root = IsoRecord::decode(d + 156);
    // decode() has set these; once cleared, the root's halves are written equal unless change()
    // splits them.
    volume.root.extent_big_endian.reset();
    volume.root.size_big_endian.reset();
    volume.root.volume_sequence_big_endian.reset();
    change(volume);

    d[0] = volume.type;
    // Exactly five bytes are written: "CD" is filled up with three spaces, and a longer text is
    // cut.
    volume.identifier.resize(5, ' ');
    std::copy(volume.identifier.begin(), volume.identifier.end(), d + 1);
    d[6] = volume.version;
    store_le32(d + 80, volume.blocks);
    store_be32(d + 84, volume.blocks_big_endian.value_or(volume.blocks));
    store_le16(d + 128, volume.block_size);
    store_be16(d + 130, volume.block_size_big_endian.value_or(volume.block_size));
    const std::vector<std::uint8_t> root = volume.root.encode();
    // The root's field holds 34 bytes, 33 plus a one-byte name; a longer record would run into the
    // descriptor fields behind it.
    if (root.size() > 34) throw std::invalid_argument("Patched root record longer than 34 bytes");
    std::copy(root.begin(), root.end(), d + 156);
}

void IsoBytes::write_to(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one check after the
    // flush covers both.
    if (!out.flush()) throw std::runtime_error("Cannot write test image " + path.string());
}

// Finds the directory or adds it. add_node calls back here for the parent, so "A/B/C" creates A,
// then A/B, then itself; the recursion stops at "", which index_ holds from the start. A file
// found under the path throws.
std::size_t IsoWriter::ensure_directory(std::string_view path) {
    path = trim_slashes(path);
    if (const auto found = index_.find(path); found != index_.end()) {
        if (!nodes_[found->second].is_dir)
            throw std::invalid_argument("Not a directory in the test image: " + found->first);
        return found->second;
    }
    return add_node(path, true, {});
}

// A directory created on the way to a file counts as present, so adding it explicitly afterwards
// throws.
std::size_t IsoWriter::add_node(std::string_view path, bool is_dir, Options options) {
    path = trim_slashes(path);
    if (index_.contains(path)) throw std::invalid_argument("Added twice to the test image: " + std::string(path));
    // Resolved before the new node is pushed, since creating parents also grows nodes_. An index
    // stays valid through that growth, where a reference would not.
    const std::size_t parent = ensure_directory(parent_of(path));
    Node node;
    node.path = std::string(path);
    node.is_dir = is_dir;
    node.recorded_name = options.recorded_name.value_or(last_component(path) + (is_dir ? "" : ";1"));
    node.records_per_block = options.records_per_block;
    nodes_.push_back(std::move(node));
    nodes_[parent].children.push_back(nodes_.size() - 1);
    index_.emplace(std::string(path), nodes_.size() - 1);
    return nodes_.size() - 1;
}

IsoWriter& IsoWriter::directory(std::string_view path, Options options) {
    const std::string_view trimmed = trim_slashes(path);
    if (trimmed.empty()) {
        // The root exists from the start, so only its block limit is taken; recorded_name is
        // ignored, and a repeated call replaces the limit.
        nodes_[0].records_per_block = options.records_per_block;
        return *this;
    }
    add_node(trimmed, true, std::move(options));
    return *this;
}

IsoWriter& IsoWriter::file(std::string_view path, std::vector<std::uint8_t> data, Options options) {
    const std::size_t index = add_node(path, false, std::move(options));
    nodes_[index].data = std::move(data);
    return *this;
}

IsoWriter& IsoWriter::file(std::string_view path, std::string_view text, Options options) {
    return file(path, std::vector<std::uint8_t>(text.begin(), text.end()), std::move(options));
}

IsoWriter& IsoWriter::extra_blocks(std::uint32_t blocks) {
    // Repeated calls add up.
    extra_blocks_ += blocks;
    return *this;
}

IsoBytes IsoWriter::build() const {
    // Directories breadth-first, so that every parent comes before its children.
    std::vector<std::size_t> directories{0};
    std::vector<std::size_t> parents(nodes_.size(), 0);
    // Goes by index because push_back may reallocate the list being walked. parents[0] stays 0, so
    // the root's ".." points to the root itself.
    for (std::size_t i = 0; i < directories.size(); ++i)
        for (std::size_t child : nodes_[directories[i]].children) {
            parents[child] = directories[i];
            if (nodes_[child].is_dir) directories.push_back(child);
        }

    // A directory's records, each with its byte position in the directory.
    struct Slot {
        std::size_t node;  // the entry the record describes
        std::string name;
        std::uint64_t position;
    };
    // Places "." and "..", then the children in the order they were added. Returns the size in
    // whole blocks, which becomes the directory's recorded size.
    auto lay_out = [&](std::size_t directory, std::vector<Slot>& slots) {
        const Node& node = nodes_[directory];
        std::vector<std::pair<std::size_t, std::string>> records{{directory, std::string(1, '\0')},
                                                                 {parents[directory], std::string(1, '\1')}};
        for (std::size_t child : node.children) records.emplace_back(child, nodes_[child].recorded_name);
        std::uint64_t position = 0;
        std::size_t in_block = 0;
        for (auto& [target, name] : records) {
            // Only the name affects the length here, so a probe can be measured before extents are
            // known.
            IsoRecord probe;
            probe.name = name;
            const std::uint64_t length = probe.encode().size();
            const bool block_full = node.records_per_block && in_block == *node.records_per_block;
            // A record must not cross a block boundary: at position 2040 a 40-byte record would
            // end at 2080, so it moves to 2048. With a limit of 2 records, "." and ".." end at 68
            // and the next record starts at 2048 as well.
            if (block_full || position % kIsoBlock + length > kIsoBlock) {
                position = (position / kIsoBlock + 1) * kIsoBlock;
                in_block = 0;
            }
            slots.push_back({target, name, position});
            position += length;
            ++in_block;
        }
        return std::max<std::uint64_t>(blocks_for(position), 1) * kIsoBlock;
    };

    std::vector<std::vector<Slot>> slots(nodes_.size());
    std::vector<std::uint32_t> extents(nodes_.size(), 0);
    std::vector<std::uint32_t> sizes(nodes_.size(), 0);
    std::uint32_t next_block = kFirstDirectoryBlock;
    for (std::size_t directory : directories) {
        sizes[directory] = static_cast<std::uint32_t>(lay_out(directory, slots[directory]));
        extents[directory] = next_block;
        next_block += sizes[directory] / kIsoBlock;
    }
    // Files follow the directories in the order they were added. An empty file takes no block, so
    // the next file gets the same extent.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!nodes_[i].is_dir) {
            sizes[i] = static_cast<std::uint32_t>(nodes_[i].data.size());
            extents[i] = next_block;
            next_block += blocks_for(sizes[i]);
        }
    const std::uint32_t total_blocks = next_block + extra_blocks_;

    IsoBytes image;
    // The zero fill provides the system area, the padding behind records and file data, and the
    // extra blocks.
    image.bytes.assign(std::uint64_t{total_blocks} * kIsoBlock, 0);
    auto record_for = [&](std::size_t node, const std::string& name) {
        IsoRecord record;
        record.name = name;
        record.extent = extents[node];
        record.size = sizes[node];
        record.flags = nodes_[node].is_dir ? IsoRecord::kDirectory : 0;
        return record;
    };

    std::uint8_t* descriptor = &image.bytes[kVolumeDescriptorOffset];
    descriptor[0] = 1;
    std::copy_n("CD001", 5, descriptor + 1);
    descriptor[6] = 1;
    store_le32(descriptor + 80, total_blocks);
    store_be32(descriptor + 84, total_blocks);
    store_le16(descriptor + 120, 1);  // volume set size
    store_be16(descriptor + 122, 1);
    store_le16(descriptor + 124, 1);  // volume sequence number
    store_be16(descriptor + 126, 1);
    store_le16(descriptor + 128, kIsoBlock);
    store_be16(descriptor + 130, kIsoBlock);
    const std::vector<std::uint8_t> root = record_for(0, std::string(1, '\0')).encode();
    std::copy(root.begin(), root.end(), descriptor + 156);
    descriptor[881] = 1;  // file structure version
    // Points at the copy in the descriptor, so patching "" leaves the root's own "." record
    // unchanged.
    image.placements[""] = {kRootRecordOffset, extents[0], sizes[0]};

    std::uint8_t* terminator = &image.bytes[kVolumeDescriptorOffset + kIsoBlock];
    terminator[0] = 255;
    std::copy_n("CD001", 5, terminator + 1);
    terminator[6] = 1;

    for (std::size_t directory : directories) {
        const std::uint64_t base = std::uint64_t{extents[directory]} * kIsoBlock;
        for (const Slot& slot : slots[directory]) {
            const std::vector<std::uint8_t> record = record_for(slot.node, slot.name).encode();
            std::copy(record.begin(), record.end(),
                      image.bytes.begin() + static_cast<std::ptrdiff_t>(base + slot.position));
            // Skips "." and "..", the single bytes 0 and 1. Noting them would replace a
            // directory's placement, its record in the parent, with one of these.
            if (slot.name.size() != 1 || static_cast<std::uint8_t>(slot.name[0]) > 1)
                image.placements[nodes_[slot.node].path] = {base + slot.position, extents[slot.node], sizes[slot.node]};
        }
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (!nodes_[i].is_dir)
            std::copy(nodes_[i].data.begin(), nodes_[i].data.end(),
                      image.bytes.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{extents[i]} * kIsoBlock));
    return image;
}

}  // namespace kelvra2::test
