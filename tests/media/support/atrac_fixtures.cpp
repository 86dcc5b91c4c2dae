#include "tests/media/support/atrac_fixtures.hpp"

#include <algorithm>

namespace kelvra2::test {

void BitWriter::put(std::uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; --bit) {
        if (used_bits_ == 0) bytes_.push_back(0);
        if ((value >> bit) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_bits_);
        used_bits_ = (used_bits_ + 1) % 8;
    }
}

std::vector<std::uint8_t> BitWriter::bytes(std::size_t size) const {
    std::vector<std::uint8_t> out = bytes_;
    out.resize(std::max(size, out.size()), 0);
    return out;
}

std::vector<std::uint8_t> atrac3plus_silent_frame(std::size_t block_align) {
    BitWriter bits;
    bits.put(0, 1);  // start bit
    bits.put(3, 2);  // terminator: no channel unit follows
    return bits.bytes(block_align);
}

std::vector<std::uint8_t> atrac3_extradata(bool joint_stereo) {
    const std::uint16_t mode = joint_stereo ? 1 : 0;
    // le16 1, le32 samples per channel, le16 coding mode (twice), le16
    // frame factor 1, le16 0.
    return {1, 0, 0x00, 0x10, 0, 0, static_cast<std::uint8_t>(mode), 0, static_cast<std::uint8_t>(mode), 0, 1, 0, 0, 0};
}

namespace {

void put_sound_unit(BitWriter& bits, bool sounding) {
    bits.put(0x28, 6);  // sound unit id
    bits.put(0, 2);     // one coded band
    bits.put(0, 3);     // no gain points in it
    bits.put(0, 5);     // no tonal components
    if (!sounding) {
        bits.put(0, 5);  // one subband...
        bits.put(1, 1);  // ...with constant-length codes...
        bits.put(0, 3);  // ...and not coded: no spectrum
        return;
    }
    // Two subbands: the decoder counts the bands to transform from the end
    // of the last one, so a single coded subband would never be heard.
    bits.put(1, 5);
    bits.put(1, 1);   // constant-length codes
    bits.put(7, 3);   // subband 0: 6-bit signed mantissas
    bits.put(0, 3);   // subband 1: not coded
    bits.put(45, 6);  // scale factor 2^10
    const std::int32_t mantissas[8] = {31, -20, 12, -5, 25, -31, 7, 18};
    for (std::int32_t m : mantissas) bits.put_signed(m, 6);
}

}  // namespace

std::vector<std::uint8_t> atrac3_frame(std::size_t block_align, int channels, std::vector<bool> sounding) {
    sounding.resize(static_cast<std::size_t>(channels), false);
    const std::size_t unit_bytes = block_align / static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> frame;
    for (int channel = 0; channel < channels; ++channel) {
        BitWriter bits;
        put_sound_unit(bits, sounding[static_cast<std::size_t>(channel)]);
        const std::vector<std::uint8_t> unit = bits.bytes(unit_bytes);
        frame.insert(frame.end(), unit.begin(), unit.end());
    }
    frame.resize(block_align, 0);
    return frame;
}

}  // namespace kelvra2::test
