/*
 * Builds compressed frames and whole WAVE files in memory for the tests. BitWriter packs bit
 * fields into bytes, the frame functions fill one block with it, and the payload functions lay out
 * the bodies of the header chunks through the little-endian helpers. atrac_file ties these
 * together: it picks the chunks a sound needs, joins the frames into the data chunk and passes the
 * list to riff_file, which adds ids, sizes and padding.
 */
#include "tests/media/support/atrac_fixtures.hpp"

#include <algorithm>

namespace kelvra2::test {

// Appends a byte only when a bit needs it, so used_bits_ 0 means that the last byte is full or
// none exists. Bits of value above the asked count are ignored, and the count may be at most 32.
// Example: put(0, 1) then put(3, 2) sets 0x40 and 0x20, giving the byte 0x60.
void BitWriter::put(std::uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; --bit) {
        if (used_bits_ == 0) bytes_.push_back(0);
        if ((value >> bit) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_bits_);
        used_bits_ = (used_bits_ + 1) % 8;
    }
}

// Pads a copy, so the writer can go on adding bits. With three bytes written, a size of 2 still
// gives three.
std::vector<std::uint8_t> BitWriter::bytes(std::size_t size) const {
    std::vector<std::uint8_t> out = bytes_;
    out.resize(std::max(size, out.size()), 0);
    return out;
}

// The first byte comes out as 0x60 and the rest are zero. A block_align of 0 still gives that one
// byte.
std::vector<std::uint8_t> atrac3plus_silent_frame(std::size_t block_align) {
    BitWriter bits;
    bits.put(0, 1);  // start bit
    bits.put(3, 2);  // terminator: no channel unit follows
    return bits.bytes(block_align);
}

// The bytes 0x00, 0x10, 0, 0 are 4,096 in little-endian order. The mode needs its casts because a
// braced list refuses narrowing from 16 bits.
std::vector<std::uint8_t> atrac3_extradata(bool joint_stereo) {
    const std::uint16_t mode = joint_stereo ? 1 : 0;
    // le16 1, le32 samples per channel, le16 coding mode (twice), le16
    // frame factor 1, le16 0.
    return {1, 0, 0x00, 0x10, 0, 0, static_cast<std::uint8_t>(mode), 0, static_cast<std::uint8_t>(mode), 0, 1, 0, 0, 0};
}

namespace {

// Fields must follow in exactly this order, since nothing in the stream marks where one starts. A
// silent unit takes 25 bits (4 bytes), a sounding one 82 bits (11 bytes). The subband field holds
// the count less one: 0 is one subband, 1 is two.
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
    // Only subband 0 is coded, so one scale factor follows the two selectors.
    bits.put(45, 6);  // scale factor 2^10
    // One mantissa for each of the eight lines of subband 0. Six signed bits hold -32 to 31; -31
    // is written as 33, binary 100001.
    const std::int32_t mantissas[8] = {31, -20, 12, -5, 25, -31, 7, 18};
    for (std::int32_t m : mantissas) bits.put_signed(m, 6);
}

}  // namespace

// Expects at least one channel, and a share of block_align per channel that holds its unit:
// bytes() does not cut a longer one, and the next channel would then start too late.
std::vector<std::uint8_t> atrac3_frame(std::size_t block_align, int channels, std::vector<bool> sounding) {
    // Channels the list does not name are silent, and surplus entries are dropped.
    sounding.resize(static_cast<std::size_t>(channels), false);
    const std::size_t unit_bytes = block_align / static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> frame;
    for (int channel = 0; channel < channels; ++channel) {
        BitWriter bits;
        put_sound_unit(bits, sounding[static_cast<std::size_t>(channel)]);
        const std::vector<std::uint8_t> unit = bits.bytes(unit_bytes);
        frame.insert(frame.end(), unit.begin(), unit.end());
    }
    // Fills what the division left over: 385 bytes for two channels are two units of 192 and one
    // zero.
    frame.resize(block_align, 0);
    return frame;
}

// ---- RIFF/WAVE files ----

namespace {

void put_le16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Pads a short id with spaces, so "fmt" becomes "fmt ", and ignores what follows the fourth
// character.
void put_id(std::vector<std::uint8_t>& out, const std::string& id) {
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(i < id.size() ? id[i] : ' '));
}

}  // namespace

// Stated sizes change only the header fields; the payloads are written whole, so a test can make a
// file whose sizes disagree with its contents. Example: one chunk with 3 payload bytes has a body
// of 8 + 3 + 1 = 12, a RIFF size of 16 and a file length of 24.
std::vector<std::uint8_t> riff_file(const std::vector<RiffChunk>& chunks,
                                    std::optional<std::uint32_t> stated_riff_size) {
    std::vector<std::uint8_t> body;
    for (const RiffChunk& chunk : chunks) {
        put_id(body, chunk.id);
        put_le32(body, chunk.stated_size.value_or(static_cast<std::uint32_t>(chunk.payload.size())));
        body.insert(body.end(), chunk.payload.begin(), chunk.payload.end());
        // The padding byte counts in the RIFF size but not in the chunk's own size.
        if (chunk.payload.size() % 2 != 0) body.push_back(0);
    }
    std::vector<std::uint8_t> file;
    put_id(file, "RIFF");
    put_le32(file, stated_riff_size.value_or(static_cast<std::uint32_t>(body.size() + 4)));
    put_id(file, "WAVE");
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

std::vector<std::uint8_t> fmt_payload(std::uint16_t format_tag, std::uint16_t channels, std::uint16_t block_align,
                                      const std::vector<std::uint8_t>& extradata) {
    std::vector<std::uint8_t> out;
    put_le16(out, format_tag);
    put_le16(out, channels);
    put_le32(out, 44100);
    // Multiplies before dividing to keep precision: 376 gives 8,096. Even the largest block_align
    // stays within 32 unsigned bits.
    put_le32(out, 44100u * block_align / 2048);  // bytes per second, as near as it matters
    put_le16(out, block_align);
    put_le16(out, 0);  // bits per sample
    // Without set-up bytes their length field is left out too, which keeps the payload at 16
    // bytes.
    if (!extradata.empty()) {
        put_le16(out, static_cast<std::uint16_t>(extradata.size()));
        out.insert(out.end(), extradata.begin(), extradata.end());
    }
    return out;
}

std::vector<std::uint8_t> fact_payload(std::uint32_t total, std::optional<std::uint32_t> sample_offset) {
    std::vector<std::uint8_t> out;
    put_le32(out, total);
    // Tests presence, not value: an offset of 0 is still written and makes the payload 8 bytes.
    if (sample_offset) put_le32(out, *sample_offset);
    return out;
}

// The loop count sits at byte 28 of a 36-byte header. The loop record follows, with its start at
// byte 44 and its end at byte 48. Both are written even when the count is 0.
std::vector<std::uint8_t> smpl_payload(std::uint32_t loop_start, std::uint32_t loop_end, std::uint32_t loops) {
    std::vector<std::uint8_t> out(60, 0);
    std::vector<std::uint8_t> words;
    put_le32(words, loops);
    std::copy(words.begin(), words.end(), out.begin() + 28);
    words.clear();
    put_le32(words, loop_start);
    put_le32(words, loop_end);
    std::copy(words.begin(), words.end(), out.begin() + 44);
    return out;
}

// An offset without fact_total, or a loop_end without loop_start, is left out. Frame lengths are
// not compared with block_align.
std::vector<std::uint8_t> atrac_file(const AtracSound& sound) {
    std::vector<RiffChunk> chunks;
    const std::uint16_t tag = sound.atrac3plus ? 0xFFFE : 0x0270;
    chunks.push_back({"fmt ", fmt_payload(tag, sound.channels, sound.block_align,
                                          sound.atrac3plus ? std::vector<std::uint8_t>{} : atrac3_extradata())});
    if (sound.fact_total) chunks.push_back({"fact", fact_payload(*sound.fact_total, sound.fact_offset)});
    if (sound.loop_start) chunks.push_back({"smpl", smpl_payload(*sound.loop_start, sound.loop_end)});
    std::vector<std::uint8_t> data;
    for (const std::vector<std::uint8_t>& frame : sound.frames) data.insert(data.end(), frame.begin(), frame.end());
    chunks.push_back({"data", std::move(data)});
    return riff_file(chunks);
}

// Frame 258 starts 02 01 00 00 and is 0xEE from there on. Below four bytes only the low part of
// the index fits.
std::vector<std::vector<std::uint8_t>> numbered_frames(std::size_t count, std::size_t block_align) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> frame(block_align, 0xEE);
        for (std::size_t b = 0; b < 4 && b < block_align; ++b) frame[b] = static_cast<std::uint8_t>(i >> (8 * b));
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<std::vector<std::uint8_t>> silent_atrac3plus_frames(std::size_t count, std::size_t block_align) {
    return std::vector<std::vector<std::uint8_t>>(count, atrac3plus_silent_frame(block_align));
}

}  // namespace kelvra2::test
