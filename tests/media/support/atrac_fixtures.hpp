#pragma once
// Compressed ATRAC frames built bit by bit. No ATRAC encoder exists here, so
// the fixtures are frames whose decoded sound is known from the bitstream
// alone: ATRAC3plus frames holding only the terminator decode to silence,
// and an ATRAC3 sound unit with one coded subband gives a sound on the
// channels that carry it.

#include <cstddef>
#include <cstdint>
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

}  // namespace kelvra2::test
