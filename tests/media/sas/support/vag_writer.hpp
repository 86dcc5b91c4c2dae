#pragma once
// VAG ADPCM data made by the tests: single blocks with chosen fields, and a
// whole sample encoded from 16-bit PCM by trying every filter and shift per
// block against an exact model of the decoder.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kelvra2::sas::test {

inline constexpr std::size_t kBlockSamples = 28;
inline constexpr std::uint8_t kNoFlags = 0;

// One 16-byte block: the shift in the low nibble and the filter in the high
// nibble of byte 0, the flags in byte 1, then 28 signed nibbles (-8 to 7),
// low nibble first.
inline std::array<std::uint8_t, 16> vag_block(std::uint8_t shift, std::uint8_t filter, std::uint8_t flags,
                                              std::span<const int> nibbles) {
    std::array<std::uint8_t, 16> block{};
    block[0] = static_cast<std::uint8_t>(shift | filter << 4);
    block[1] = flags;
    for (std::size_t i = 0; i < nibbles.size() && i < kBlockSamples; ++i) {
        const auto nibble = static_cast<std::uint8_t>(nibbles[i] & 0xF);
        block[2 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? nibble : nibble << 4);
    }
    return block;
}

inline void append(std::vector<std::uint8_t>& data, const std::array<std::uint8_t, 16>& block) {
    data.insert(data.end(), block.begin(), block.end());
}

// What the decoder makes of a nibble, given the history (most recent first).
inline int decode_nibble(int nibble, int shift, int filter, int history1, int history2) {
    static constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    const int delta = static_cast<std::int16_t>(nibble << 12) >> shift;
    const int predicted = (kFilters[filter][0] * history1 + kFilters[filter][1] * history2) >> 6;
    return std::clamp(predicted + delta, -32768, 32767);
}

// Encodes whole blocks of samples (the last one padded with silence); the
// last block carries the loop-end flag, so the sample plays once and ends.
inline std::vector<std::uint8_t> encode_vag(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> data;
    int history1 = 0;
    int history2 = 0;
    const std::size_t blocks = (samples.size() + kBlockSamples - 1) / kBlockSamples;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::array<int, kBlockSamples> target{};
        for (std::size_t i = 0; i < kBlockSamples && b * kBlockSamples + i < samples.size(); ++i) {
            target[i] = samples[b * kBlockSamples + i];
        }
        double best_error = std::numeric_limits<double>::max();
        std::array<int, kBlockSamples> best_nibbles{};
        int best_shift = 0, best_filter = 0, best_h1 = 0, best_h2 = 0;
        for (int filter = 0; filter < 5; ++filter) {
            for (int shift = 0; shift <= 12; ++shift) {
                int h1 = history1, h2 = history2;
                double error = 0;
                std::array<int, kBlockSamples> nibbles{};
                const double step = std::ldexp(1.0, 12 - shift);
                for (std::size_t i = 0; i < kBlockSamples; ++i) {
                    static constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
                    const int predicted = (kFilters[filter][0] * h1 + kFilters[filter][1] * h2) >> 6;
                    nibbles[i] = std::clamp(static_cast<int>(std::lround((target[i] - predicted) / step)), -8, 7);
                    const int decoded = decode_nibble(nibbles[i], shift, filter, h1, h2);
                    error += std::pow(decoded - target[i], 2);
                    h2 = h1;
                    h1 = decoded;
                }
                if (error < best_error) {
                    best_error = error;
                    best_nibbles = nibbles;
                    best_shift = shift;
                    best_filter = filter;
                    best_h1 = h1;
                    best_h2 = h2;
                }
            }
        }
        history1 = best_h1;
        history2 = best_h2;
        const std::uint8_t flags = b + 1 == blocks ? 0x01 : kNoFlags;
        append(data, vag_block(static_cast<std::uint8_t>(best_shift), static_cast<std::uint8_t>(best_filter), flags,
                               best_nibbles));
    }
    return data;
}

}  // namespace kelvra2::sas::test
