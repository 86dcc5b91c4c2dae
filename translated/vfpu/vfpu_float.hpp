#pragma once
// Bit-level single-precision helpers of the VFPU semantics. They work on
// the IEEE-754 encoding directly, so their results do not depend on how the
// compiler treats NaNs, signed zeros or signalling NaNs.

#include <bit>
#include <cstdint>

namespace quennivar {

inline constexpr std::uint32_t kFloatSignBit = 0x80000000;
inline constexpr std::uint32_t kFloatExponentMask = 0x7F800000;
inline constexpr std::uint32_t kFloatFractionMask = 0x007FFFFF;
inline constexpr std::uint32_t kFloatQuietBit = 0x00400000;

inline std::uint32_t vfpu_bits(float x) { return std::bit_cast<std::uint32_t>(x); }
inline float vfpu_from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Exponent field all ones: an infinity or a NaN.
inline bool vfpu_is_special(float x) { return (vfpu_bits(x) & kFloatExponentMask) == kFloatExponentMask; }
inline bool vfpu_is_nan(float x) { return vfpu_is_special(x) && (vfpu_bits(x) & kFloatFractionMask) != 0; }
inline bool vfpu_is_infinite(float x) { return vfpu_is_special(x) && (vfpu_bits(x) & kFloatFractionMask) == 0; }

inline float vfpu_flip_sign(float x) { return vfpu_from_bits(vfpu_bits(x) ^ kFloatSignBit); }
inline float vfpu_clear_sign(float x) { return vfpu_from_bits(vfpu_bits(x) & ~kFloatSignBit); }

// |x| as taken through double precision: the sign is cleared and a
// signalling NaN comes out quiet (the widening quiets it, the payload stays).
inline float vfpu_abs_through_double(float x) {
    std::uint32_t bits = vfpu_bits(x) & ~kFloatSignBit;
    if (vfpu_is_nan(vfpu_from_bits(bits))) bits |= kFloatQuietBit;
    return vfpu_from_bits(bits);
}

}  // namespace quennivar
