#include "media/sas/envelope.hpp"

#include <array>

namespace kelvra2::sas {
namespace {

using namespace envelope_modes;

constexpr std::int64_t kSlowestDecay = 0x7FFFFFFF;
constexpr std::uint32_t kNeverRate7 = 0x7F;  // a 7-bit rate that never moves

// The 7-bit rates of attack and sustain: a mantissa of 7, 6, 5 or 4 in the
// low two bits, shifted right by the upper five; never below 1 unless the
// rate is "never".
std::int64_t seven_bit_rate(std::uint32_t code, int scale) {
    if (code == kNeverRate7) return 0;
    const std::int64_t rate = (std::int64_t{7 - static_cast<std::int64_t>(code & 3)} << scale) >> (code >> 2);
    return rate == 0 ? 1 : rate;
}

// The release of word 2: exponential with bit 5 set, else linear, with the
// special codes as the table has them.
EnvelopePhase release_phase(std::uint32_t word2) {
    const std::uint32_t code = word2 & 0x1F;
    if ((word2 & 0x20) != 0) {
        return {kExponentialDecrease, code == 0 ? kSlowestDecay : std::int64_t{0x80000000} >> code};
    }
    switch (code) {
        case 0x1F: return {kLinearDecrease, 0};
        case 0x1E: return {kLinearDecrease, 0x40000000};
        case 0x1D: return {kLinearDecrease, 1};
        default: return {kLinearDecrease, std::int64_t{0x10000000} >> code};
    }
}

}  // namespace

EnvelopeSettings decode_envelope_words(std::uint32_t word1, std::uint32_t word2) {
    // Sustain modes by bits 15 and 14 of word 2, in the order the system
    // assigns them.
    static constexpr std::array<std::uint32_t, 4> kSustainModes = {kLinearIncrease, kBentIncrease, kLinearDecrease,
                                                                   kExponentialDecrease};
    EnvelopeSettings settings;
    settings.attack.mode = (word1 & 0x8000) != 0 ? kBentIncrease : kLinearIncrease;
    settings.attack.rate = seven_bit_rate((word1 >> 8) & 0x7F, 26);

    const std::uint32_t decay = (word1 >> 4) & 0xF;
    settings.decay = {kExponentialDecrease, decay == 0 ? kSlowestDecay : std::int64_t{0x80000000} >> decay};
    settings.sustain_level = static_cast<std::int64_t>((word1 & 0xF) + 1) << 26;

    settings.sustain.mode = kSustainModes[(word2 >> 14) & 3];
    const int sustain_scale = settings.sustain.mode == kExponentialDecrease ? 24 : 26;
    settings.sustain.rate = seven_bit_rate((word2 >> 6) & 0x7F, sustain_scale);
    settings.release = release_phase(word2);
    return settings;
}

}  // namespace kelvra2::sas
