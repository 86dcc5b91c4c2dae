#pragma once
// The ADSR envelope of a SAS voice: a 30-bit level (0x40000000 is full scale)
// moved once per output sample by the mode and rate of its current phase,
// and the two packed 16-bit words from which a game sets all four phases at
// once.

#include <algorithm>
#include <cstdint>

namespace kelvra2::sas {

inline constexpr std::int64_t kEnvelopeFullScale = 0x40000000;

// How one step moves the level.
namespace envelope_modes {
inline constexpr std::uint32_t kLinearIncrease = 0;
inline constexpr std::uint32_t kLinearDecrease = 1;
inline constexpr std::uint32_t kBentIncrease = 2;  // slower in the top quarter
inline constexpr std::uint32_t kExponentialDecrease = 3;
inline constexpr std::uint32_t kExponentialIncrease = 4;
inline constexpr std::uint32_t kDirect = 5;  // the rate is the level
inline constexpr std::uint32_t kLast = kDirect;
}  // namespace envelope_modes

// The phase a voice's envelope is in.
namespace envelope_states {
inline constexpr std::uint32_t kOff = 0;
inline constexpr std::uint32_t kAttack = 1;
inline constexpr std::uint32_t kDecay = 2;
inline constexpr std::uint32_t kSustain = 3;
inline constexpr std::uint32_t kRelease = 4;
}  // namespace envelope_states

struct EnvelopePhase {
    std::uint32_t mode = 0;
    std::int64_t rate = 0;
    bool operator==(const EnvelopePhase&) const = default;
};

// The four phases and the sustain level that two envelope words describe.
struct EnvelopeSettings {
    EnvelopePhase attack;
    EnvelopePhase decay;
    EnvelopePhase sustain;
    EnvelopePhase release;
    std::int64_t sustain_level = 0;
    bool operator==(const EnvelopeSettings&) const = default;
};

// One step of a phase applied to a level, clamped to 0 .. full scale.
// Unknown modes leave the level as it is. Inline: the mixer runs it once per
// voice and output sample.
inline std::int64_t step_envelope_level(const EnvelopePhase& phase, std::int64_t level) {
    using namespace envelope_modes;
    constexpr std::int64_t kBentKnee = 0x30000000;  // above it the bent increase runs at a quarter
    const std::int64_t rate = phase.rate;
    switch (phase.mode) {
        case kLinearIncrease: level += rate; break;
        case kLinearDecrease: level -= rate; break;
        case kBentIncrease: level += level <= kBentKnee ? rate : rate / 4; break;
        case kExponentialDecrease: level -= std::max<std::int64_t>((level * rate) >> 31, 1); break;
        case kExponentialIncrease:
            level += std::max<std::int64_t>(((kEnvelopeFullScale - level) * rate) >> 31, 1);
            break;
        case kDirect: level = rate; break;
        default: break;
    }
    return std::clamp<std::int64_t>(level, 0, kEnvelopeFullScale);
}

// Word 1 holds the attack, the decay and the sustain level; word 2 the
// sustain and the release. Only the low 16 bits of each are read.
EnvelopeSettings decode_envelope_words(std::uint32_t word1, std::uint32_t word2);

}  // namespace kelvra2::sas
