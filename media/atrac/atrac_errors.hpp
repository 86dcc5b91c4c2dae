#pragma once
// The ATRAC3plus library's error codes, as the guest sees them in v0.

#include <cstdint>

namespace kelvra2::audio {

inline constexpr std::uint32_t kAtracErrorBadAddress = 0x80630001;  // also more stream bytes than writable
inline constexpr std::uint32_t kAtracErrorNoFreeId = 0x80630003;
inline constexpr std::uint32_t kAtracErrorUnknownFormat = 0x80630004;
inline constexpr std::uint32_t kAtracErrorBadId = 0x80630005;
inline constexpr std::uint32_t kAtracErrorNotAtracFile = 0x80630006;
inline constexpr std::uint32_t kAtracErrorUnusableFormat = 0x80630008;
inline constexpr std::uint32_t kAtracErrorNoData = 0x80630010;
inline constexpr std::uint32_t kAtracErrorShortHeader = 0x80630011;
inline constexpr std::uint32_t kAtracErrorNoLoop = 0x80630021;
inline constexpr std::uint32_t kAtracErrorFrameNotQueued = 0x80630023;
inline constexpr std::uint32_t kAtracErrorAllDecoded = 0x80630024;

}  // namespace kelvra2::audio
