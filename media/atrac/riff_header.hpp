#pragma once
// The RIFF/WAVE header of an ATRAC3 or ATRAC3plus sound as the game hands it
// over: its codec and framing from "fmt ", its playable length from the data
// size and "fact", its loop from "smpl". Every size in it comes from the
// guest, so the walk and the sample arithmetic are done in 64 bits and the
// results bounded before they are kept.

#include <cstdint>
#include <span>
#include <vector>

namespace kelvra2::audio {

// At most this many bytes of the buffer are read for the header.
inline constexpr std::uint32_t kMaxHeaderBytes = 4096;

inline constexpr std::uint16_t kFormatTagAtrac3 = 0x0270;
inline constexpr std::uint16_t kFormatTagAtrac3plus = 0xFFFE;

// Decoded samples before playable sample 0, besides the file's own offset.
inline constexpr std::int64_t kAtrac3plusCodecDelay = 368;
inline constexpr std::int64_t kAtrac3CodecDelay = 69;

struct AtracHeader {
    bool atrac3plus = false;
    std::uint32_t channels = 0;
    std::uint32_t block_align = 0;  // never 0 in a parsed header
    std::vector<std::uint8_t> extradata;
    std::uint64_t file_size = 0;  // RIFF size plus 8
    std::uint32_t data_offset = 0;
    std::uint32_t data_size = 0;
    std::int64_t delay = 0;       // decoded samples before playable sample 0
    std::int32_t end_sample = 0;  // last playable sample
    std::int32_t loop_start = -1;
    std::int32_t loop_end = -1;

    // Samples per channel of one frame.
    std::int64_t frame_samples() const { return atrac3plus ? 2048 : 1024; }
};

// Parses the first bytes of the buffer (at most kMaxHeaderBytes of it; the
// whole buffer is buffer_size bytes). 0 on success, else the library's error
// code: 0x80630006 not a RIFF/WAVE file, no "fmt " or data chunk or nothing
// playable; 0x80630004 a format other than ATRAC3 and ATRAC3plus; 0x80630008
// an unusable channel count or block alignment; 0x80630011 a chunk before
// the data reaching past the bytes read.
std::uint32_t parse_atrac_header(std::span<const std::uint8_t> bytes, AtracHeader& header);

}  // namespace kelvra2::audio
