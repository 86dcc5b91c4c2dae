#pragma once
// Compressed ATRAC frames built bit by bit. No ATRAC encoder exists here, so
// the fixtures are frames whose decoded sound is known from the bitstream
// alone: ATRAC3plus frames holding only the terminator decode to silence,
// and an ATRAC3 sound unit with one coded subband gives a sound on the
// channels that carry it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvra2::test {

// Writes bits most significant first, as the decoders read them.
class BitWriter {
public:
    void put(std::uint32_t value, int bits);
    void put_signed(std::int32_t value, int bits) { put(static_cast<std::uint32_t>(value) & ((1u << bits) - 1), bits); }
    // The bytes so far, zero-padded to size (never cut).
    std::vector<std::uint8_t> bytes(std::size_t size) const;

private:
    std::vector<std::uint8_t> bytes_;
    int used_bits_ = 0;  // in the last byte
};

// An ATRAC3plus frame of block_align bytes: start bit 0, the terminator unit
// (binary 11), zeros. Decodes to 2,048 samples of silence per channel.
std::vector<std::uint8_t> atrac3plus_silent_frame(std::size_t block_align);

// The 14 set-up bytes of an ATRAC3 stream in a WAVE file: frame factor 1,
// single-channel coding unless joint stereo is asked for.
std::vector<std::uint8_t> atrac3_extradata(bool joint_stereo = false);

// An ATRAC3 frame of block_align bytes, one sound unit per channel in single
// coding: the units of the channels in `sounding` carry eight spectral lines
// in the lowest subband, the others no spectrum at all.
std::vector<std::uint8_t> atrac3_frame(std::size_t block_align, int channels, std::vector<bool> sounding);

// ---- RIFF/WAVE files ----

struct RiffChunk {
    std::string id;  // four characters
    std::vector<std::uint8_t> payload;
    // The size written in the chunk header when it is not the payload's.
    std::optional<std::uint32_t> stated_size = std::nullopt;
};

// "RIFF", the RIFF size (the file's length minus 8 unless stated), "WAVE"
// and the chunks, each padded to an even length.
std::vector<std::uint8_t> riff_file(const std::vector<RiffChunk>& chunks,
                                    std::optional<std::uint32_t> stated_riff_size = std::nullopt);

// A "fmt " payload: 16 bytes, or 32 with the 14 set-up bytes of ATRAC3.
std::vector<std::uint8_t> fmt_payload(std::uint16_t format_tag, std::uint16_t channels, std::uint16_t block_align,
                                      const std::vector<std::uint8_t>& extradata = {});
// A "fact" payload: total samples, and the sample offset when given.
std::vector<std::uint8_t> fact_payload(std::uint32_t total, std::optional<std::uint32_t> sample_offset);
// A "smpl" payload of 60 bytes with one loop (loop count 0: no loop).
std::vector<std::uint8_t> smpl_payload(std::uint32_t loop_start, std::uint32_t loop_end, std::uint32_t loops = 1);

// An ATRAC sound as the game keeps it on disc.
struct AtracSound {
    bool atrac3plus = true;
    std::uint16_t channels = 2;
    std::uint16_t block_align = 376;
    std::optional<std::uint32_t> fact_total = std::nullopt;
    std::optional<std::uint32_t> fact_offset = std::nullopt;  // only with fact_total
    std::optional<std::uint32_t> loop_start = std::nullopt;   // smpl, with loop_end
    std::uint32_t loop_end = 0;
    std::vector<std::vector<std::uint8_t>> frames;
};

std::vector<std::uint8_t> atrac_file(const AtracSound& sound);

// Frames that carry their own index in their first four bytes
// (little-endian), for decoders that tell frames apart by it.
std::vector<std::vector<std::uint8_t>> numbered_frames(std::size_t count, std::size_t block_align);

// ATRAC3plus frames that decode to silence.
std::vector<std::vector<std::uint8_t>> silent_atrac3plus_frames(std::size_t count, std::size_t block_align);

}  // namespace kelvra2::test
