/*
 * Reads the RIFF chunks of a sound in file order up to its data chunk and turns them into an
 * AtracHeader. apply_chunk only gathers the raw numbers in Chunks. The delay, playable length and
 * loop are worked out after the walk, because they depend on one another and the chunks before the
 * data may come in any order. A failed parse can leave the header partly filled, so its fields
 * count only when the result is 0.
 */
#include "media/atrac/riff_header.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "media/atrac/atrac_errors.hpp"
#include "runtime/bytes.hpp"

namespace kelvra2::audio {
namespace {

using quennivar::load_le16;
using quennivar::load_le32;

constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kFirstChunk = 12;
// The 12 bytes of "RIFF", size and "WAVE", plus one chunk header of 8.
constexpr std::size_t kMinimumFileBytes = 20;
constexpr std::uint32_t kFmtMinimum = 16;
constexpr std::uint32_t kFmtWithExtradata = 32;
constexpr std::size_t kExtradataOffset = 18;
constexpr std::size_t kExtradataBytes = 14;
constexpr std::uint32_t kFactMinimum = 4;
constexpr std::uint32_t kFactWithOffset = 8;
// The fixed 36 bytes of a "smpl" chunk plus one loop record of 24, so the reads at 28, 44 and 48
// stay inside the payload.
constexpr std::uint32_t kSmplMinimum = 60;
constexpr std::int64_t kMaxPlayableSamples = std::numeric_limits<std::int32_t>::max();

bool is_id(const std::uint8_t* at, const char (&id)[5]) { return std::memcmp(at, id, 4) == 0; }

// What the chunks before the data chunk said.
struct Chunks {
    bool has_fmt = false;
    // Kept apart from fact_total because a stated total of 0 makes the sound unplayable, while a
    // missing "fact" leaves the length to the data size.
    bool has_fact = false;
    bool has_loop = false;
    std::uint32_t fact_total = 0;
    std::uint32_t fact_offset = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
};

// Applies one chunk before the data chunk; an error code, or 0.
std::uint32_t apply_chunk(const std::uint8_t* id, const std::uint8_t* payload, std::uint32_t size, Chunks& chunks,
                          AtracHeader& header) {
    // A known chunk below its minimum size matches no branch and is skipped like an unknown one; a
    // short "fmt " therefore ends as a missing one.
    if (is_id(id, "fmt ") && size >= kFmtMinimum) {
        const std::uint16_t tag = load_le16(payload);
        if (tag != kFormatTagAtrac3 && tag != kFormatTagAtrac3plus) return kAtracErrorUnknownFormat;
        chunks.has_fmt = true;
        header.atrac3plus = tag == kFormatTagAtrac3plus;
        header.channels = load_le16(payload + 2);
        header.block_align = load_le16(payload + 12);
        // A second "fmt " replaces the first, so extradata from the earlier one must not survive.
        header.extradata.clear();
        if (tag == kFormatTagAtrac3 && size >= kFmtWithExtradata) {
            header.extradata.assign(payload + kExtradataOffset, payload + kExtradataOffset + kExtradataBytes);
        }
    } else if (is_id(id, "fact") && size >= kFactMinimum) {
        chunks.has_fact = true;
        chunks.fact_total = load_le32(payload);
        chunks.fact_offset = size >= kFactWithOffset ? load_le32(payload + 4) : 0;
    } else if (is_id(id, "smpl") && size >= kSmplMinimum && !chunks.has_loop && load_le32(payload + 28) != 0) {
        chunks.has_loop = true;
        chunks.loop_start = load_le32(payload + 44);
        chunks.loop_end = load_le32(payload + 48);
    }
    return 0;
}

}  // namespace

std::uint32_t parse_atrac_header(std::span<const std::uint8_t> bytes, AtracHeader& header) {
    header = AtracHeader{};
    const std::uint64_t n = bytes.size();
    if (n < kFirstChunk) return kAtracErrorShortHeader;
    if (!is_id(bytes.data(), "RIFF") || !is_id(bytes.data() + 8, "WAVE")) return kAtracErrorNotAtracFile;
    header.file_size = std::uint64_t{load_le32(bytes.data() + 4)} + 8;
    if (n < kMinimumFileBytes) return kAtracErrorNotAtracFile;

    // Offsets are 64-bit: a chunk size near 4 GiB moves the walk past the
    // end instead of wrapping it round to an earlier chunk.
    Chunks chunks;
    bool has_data = false;
    for (std::uint64_t offset = kFirstChunk; offset + kChunkHeaderBytes <= n;) {
        const std::uint8_t* id = bytes.data() + offset;
        const std::uint32_t size = load_le32(id + 4);
        if (is_id(id, "data")) {
            header.data_offset = static_cast<std::uint32_t>(offset + kChunkHeaderBytes);
            header.data_size = size;
            has_data = true;
            break;
        }
        // Keeps the payload reads of apply_chunk inside the bytes given. The data chunk leaves the
        // loop before this check, since its samples may reach past them.
        if (offset + kChunkHeaderBytes + size > n) return kAtracErrorShortHeader;
        if (const std::uint32_t error = apply_chunk(id, id + kChunkHeaderBytes, size, chunks, header)) return error;
        // RIFF pads chunks to even length: a size of 5 advances by 8 + 5 + 1 = 14.
        offset += kChunkHeaderBytes + size + (size & 1);
    }
    if (!chunks.has_fmt || !has_data) return kAtracErrorNotAtracFile;
    // Must come before the division by block_align below.
    if (header.channels == 0 || header.channels > 2 || header.block_align == 0) return kAtracErrorUnusableFormat;

    header.delay = (header.atrac3plus ? kAtrac3plusCodecDelay : kAtrac3CodecDelay) + chunks.fact_offset;
    const std::int64_t frames = header.data_size / header.block_align;
    // Only whole frames count. ATRAC3plus with 3760 data bytes, block_align 376 and a "fact"
    // offset of 2048 gives 10 * 2048 - (368 + 2048) = 18064 samples, so end_sample is 18063. The
    // "fact" total can shorten this but not lengthen it.
    std::int64_t total = std::max<std::int64_t>(frames * header.frame_samples() - header.delay, 0);
    if (chunks.has_fact) total = std::min<std::int64_t>(total, chunks.fact_total);
    // Sample positions are signed 32-bit: a longer sound cannot be played.
    if (total == 0 || total > kMaxPlayableSamples) return kAtracErrorNotAtracFile;
    header.end_sample = static_cast<std::int32_t>(total - 1);

    // Loop points in the file include the "fact" offset: with an offset of 2048, a start of 4096
    // becomes playable sample 2048. A loop that begins before the offset or ends before its start
    // is dropped, and the sound still parses.
    if (chunks.has_loop && chunks.fact_offset <= chunks.loop_start && chunks.loop_start <= chunks.loop_end) {
        const std::int64_t start = std::int64_t{chunks.loop_start} - chunks.fact_offset;
        const std::int64_t end = std::int64_t{chunks.loop_end} - chunks.fact_offset;
        // A loop that starts beyond every sample position is never reached.
        if (start <= kMaxPlayableSamples) {
            header.loop_start = static_cast<std::int32_t>(start);
            header.loop_end = static_cast<std::int32_t>(std::min<std::int64_t>(header.end_sample, end));
        }
    }
    return 0;
}

}  // namespace kelvra2::audio
