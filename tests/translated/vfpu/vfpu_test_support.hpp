#pragma once
// Shared helpers of the VFPU tests: lanes are set and read by their word
// numbers through the register decode, values compared as bit patterns so
// that signed zeros and NaN payloads count.

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>

#include "runtime/context.hpp"
#include "translated/vfpu/vfpu.hpp"

namespace vfpu_test {

using quennivar::AllegrexContext;

// Register numbers used throughout: column vectors of matrices 0 to 3 and
// their first single values.
inline constexpr unsigned kC000 = 0x00;  // words 0..3
inline constexpr unsigned kC010 = 0x01;  // words 4..7
inline constexpr unsigned kC020 = 0x02;  // words 8..11
inline constexpr unsigned kC100 = 0x04;  // words 16..19
inline constexpr unsigned kC200 = 0x08;  // words 32..35
inline constexpr unsigned kC300 = 0x0C;  // words 48..51
inline constexpr unsigned kM000 = 0x00;  // matrix 0, plain
inline constexpr unsigned kM100 = 0x04;
inline constexpr unsigned kM200 = 0x08;
inline constexpr unsigned kM300 = 0x0C;

inline constexpr std::uint32_t kPositiveNaN = 0x7FC00000;
inline constexpr std::uint32_t kNegativeNaN = 0xFFC00000;
inline constexpr std::uint32_t kPositiveInf = 0x7F800000;
inline constexpr std::uint32_t kNegativeInf = 0xFF800000;
inline constexpr std::uint32_t kNegativeZero = 0x80000000;

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

inline void set_lanes(AllegrexContext& ctx, unsigned reg, unsigned n, std::initializer_list<float> lanes) {
    unsigned i = 0;
    for (float lane : lanes) ctx.vfpu[quennivar::vfpu_register_index(reg, n, i++)] = bits(lane);
}

inline void set_words(AllegrexContext& ctx, unsigned reg, unsigned n, std::initializer_list<std::uint32_t> words) {
    unsigned i = 0;
    for (std::uint32_t word : words) ctx.vfpu[quennivar::vfpu_register_index(reg, n, i++)] = word;
}

// The n lanes of a vector as bit patterns; lanes beyond n are 0.
inline std::array<std::uint32_t, 4> lane_bits(const AllegrexContext& ctx, unsigned reg, unsigned n) {
    std::array<std::uint32_t, 4> out{};
    for (unsigned i = 0; i < n; ++i) out[i] = ctx.vfpu[quennivar::vfpu_register_index(reg, n, i)];
    return out;
}

inline std::array<std::uint32_t, 4> float_bits(std::initializer_list<float> lanes) {
    std::array<std::uint32_t, 4> out{};
    unsigned i = 0;
    for (float lane : lanes) out[i++] = bits(lane);
    return out;
}

// A context whose prefixes are armed with the given words.
inline void arm(AllegrexContext& ctx, std::uint32_t s, std::uint32_t t, std::uint32_t d) {
    ctx.vfpu_control[quennivar::kVfpuPrefixS] = s;
    ctx.vfpu_control[quennivar::kVfpuPrefixT] = t;
    ctx.vfpu_control[quennivar::kVfpuPrefixD] = d;
}

inline bool prefixes_consumed(const AllegrexContext& ctx) {
    return ctx.vfpu_control[quennivar::kVfpuPrefixS] == 0xE4 && ctx.vfpu_control[quennivar::kVfpuPrefixT] == 0xE4 &&
           ctx.vfpu_control[quennivar::kVfpuPrefixD] == 0;
}

}  // namespace vfpu_test
