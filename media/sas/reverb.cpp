/*
 * Runs the wet sound through a network of delays that live in one ring. Selecting a type sizes and
 * clears the ring and loads the registers; process then averages the wet samples in pairs and
 * hands each pair to step. There four reflection stages write into the ring, comb taps are summed
 * from it, and all-pass stages turn each side's sum into output. Places in the ring are relative
 * to reverb_position, so moving that by one ages the whole network without copying. The ring must
 * not be empty when step runs, as indices are taken modulo its size.
 */
#include "media/sas/reverb.hpp"

#include <algorithm>

namespace kelvra2::sas {
namespace {

// Register roles: gains are signed fractions of 32,768; offsets count ring
// steps of four samples.
enum Register : std::size_t {
    kFirstAllPassSpan = 0,
    kSecondAllPassSpan = 1,
    kReflectionGain = 2,
    kComb1Gain = 3,
    kComb2Gain = 4,
    kComb3Gain = 5,
    kComb4Gain = 6,
    kWallGain = 7,
    kFirstAllPassGain = 8,
    kSecondAllPassGain = 9,
    kLeftSameWrite = 10,
    kRightSameWrite = 11,
    kLeftComb1 = 12,
    kRightComb1 = 13,
    kLeftComb2 = 14,
    kRightComb2 = 15,
    kLeftSameRead = 16,
    kRightSameRead = 17,
    kLeftCrossWrite = 18,
    kRightCrossWrite = 19,
    kLeftComb3 = 20,
    kRightComb3 = 21,
    kLeftComb4 = 22,
    kRightComb4 = 23,
    kLeftCrossRead = 24,
    kRightCrossRead = 25,
    kLeftFirstAllPass = 26,
    kRightFirstAllPass = 27,
    kLeftSecondAllPass = 28,
    kRightSecondAllPass = 29,
};

// The two presets whose taps follow the game's delay and feedback.
constexpr std::int32_t kTunableDelayTypes[] = {6, 7};
// A gain of 0x6000 is 24,576, or 0.75: a sample of 1,000 becomes 24,576,000 >> 15 = 750. The shift
// rounds negative products down, not towards zero.
constexpr int kGainShift = 15;
// The output volume is scaled by 8 and shifted by 15: 4,096 is unit gain.
constexpr std::int64_t kVolumeScale = 8;

std::int64_t clamp16(std::int64_t value) { return std::clamp<std::int64_t>(value, -32768, 32767); }

}  // namespace

// clang-format off
const std::array<ReverbPreset, kReverbTypeCount> kReverbPresets = {{
    {0x26C0, {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
              0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000}},
    {0x1F40, {0x0033, 0x0025, 0x70F0, 0x4FA8, 0xBCE0, 0x4410, 0xC0F0, 0x9C00, 0x5280, 0x4EC0, 0x03E4, 0x031B, 0x03A4, 0x02AF, 0x0372, 0x0266,
              0x031C, 0x025D, 0x025C, 0x018E, 0x022F, 0x0135, 0x01D2, 0x00B7, 0x018F, 0x00B5, 0x00B4, 0x0080, 0x004C, 0x0026, 0x8000, 0x8000}},
    {0x4840, {0x00B1, 0x007F, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
              0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000}},
    {0x6FE0, {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xA680, 0x5680, 0x52C0, 0x0DFB, 0x0B58, 0x0D09, 0x0A3C, 0x0BD9, 0x0973,
              0x0B59, 0x08DA, 0x08D9, 0x05E9, 0x07EC, 0x04B0, 0x06EF, 0x03D2, 0x05EA, 0x031D, 0x031C, 0x0238, 0x0154, 0x00AA, 0x8000, 0x8000}},
    {0xADE0, {0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA, 0x11BB, 0x14C2, 0x10BD, 0x11BC, 0x0DC1,
              0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1, 0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A, 0x0274, 0x013A, 0x8000, 0x8000}},
    {0xF6C0, {0x033D, 0x0231, 0x7E00, 0x5000, 0xB400, 0xB000, 0x4C00, 0xB000, 0x6000, 0x5400, 0x1ED6, 0x1A31, 0x1D14, 0x183B, 0x1BC2, 0x16B2,
              0x1A32, 0x15EF, 0x15EE, 0x1055, 0x1334, 0x0F2D, 0x11F6, 0x0C5D, 0x1056, 0x0AE1, 0x0AE0, 0x07A2, 0x0464, 0x0232, 0x8000, 0x8000}},
    {0x18040, {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x8100, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000,
               0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000}},
    {0x18040, {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000,
               0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000}},
    {0x3C00, {0x0017, 0x0013, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0x8500, 0x5F80, 0x54C0, 0x0371, 0x02AF, 0x02E5, 0x01DF, 0x02B0, 0x01D7,
              0x0358, 0x026A, 0x01D6, 0x011E, 0x012D, 0x00B1, 0x011F, 0x0059, 0x01A0, 0x00E3, 0x0058, 0x0040, 0x0028, 0x0014, 0x8000, 0x8000}},
}};
// clang-format on

void Reverb::reset() {
    effect_type = kReverbOff;
    effect_delay = 0;
    effect_feedback = 0;
    reverb_registers.fill(0);
    reverb_buffer.clear();
    reverb_buffer.shrink_to_fit();
    reverb_position = 0;
    previous_left = 0;
    previous_right = 0;
}

// Delay and feedback are kept, so types 6 and 7 start with the values last set, even if those were
// set while the reverb was off.
void Reverb::select_type(std::int32_t type) {
    effect_type = type;
    reverb_position = 0;
    previous_left = 0;
    previous_right = 0;
    if (type == kReverbOff) {
        reverb_buffer.clear();
        reverb_buffer.shrink_to_fit();
    } else {
        // The preset counts bytes, the ring 16-bit samples: type 0 has 0x26C0 = 9,920 bytes, so
        // 4,960 samples.
        reverb_buffer.assign(kReverbPresets[static_cast<std::size_t>(type)].buffer_bytes / 2, 0);
    }
    load_registers();
}

void Reverb::set_delay_feedback(std::int32_t delay, std::int32_t feedback) {
    effect_delay = delay;
    effect_feedback = feedback;
    load_registers();
}

// Begins from the untouched preset each time, so repeated retuning does not build on earlier
// results.
void Reverb::load_registers() {
    if (effect_type == kReverbOff) return;
    reverb_registers = kReverbPresets[static_cast<std::size_t>(effect_type)].registers;
    if (std::find(std::begin(kTunableDelayTypes), std::end(kTunableDelayTypes), effect_type) ==
        std::end(kTunableDelayTypes)) {
        return;
    }
    // Computed in 16 bits, as the registers hold them.
    std::array<std::uint16_t, kReverbRegisterCount>& r = reverb_registers;
    // A distance in ring steps: delay 0 gives 16, delay 127 gives 2,048. With 2,048 the left write
    // lands at 2 * 2,048 - 1 = 4,095 and the right one at 2,047. None of the registers read below
    // is also written here, so the assignments do not depend on their order.
    const auto c = static_cast<std::uint16_t>((effect_delay + 1) * 16);
    r[kLeftSameWrite] = static_cast<std::uint16_t>(2 * c - r[kFirstAllPassSpan]);
    r[kRightSameWrite] = static_cast<std::uint16_t>(c - r[kSecondAllPassSpan]);
    r[kLeftComb1] = static_cast<std::uint16_t>(c + r[kRightComb1]);
    r[kLeftSameRead] = static_cast<std::uint16_t>(c + r[kRightSameRead]);
    r[kLeftFirstAllPass] = static_cast<std::uint16_t>(c + r[kLeftSecondAllPass]);
    r[kRightFirstAllPass] = static_cast<std::uint16_t>((r[kLeftSecondAllPass] >> 1) + c);
    // Feedback becomes a negative gain: 127 gives -32,512, stored as 0x8100 and read back by gain
    // as about -0.99; 0 silences the wall's echo.
    r[kWallGain] = static_cast<std::uint16_t>(-(effect_feedback * 256));
}

std::size_t Reverb::ring_index(std::int64_t delta, std::int64_t extra) const {
    // Signed 64 bits throughout: a tap behind the position must wrap to the
    // ring's end, not to a huge unsigned value.
    const auto size = static_cast<std::int64_t>(reverb_buffer.size());
    std::int64_t index = (static_cast<std::int64_t>(reverb_position) + 4 * delta - extra) % size;
    // A C++ remainder takes the sign of the dividend. At position 0 with delta 0 and extra 1 it is
    // -1, which a ring of 4,960 samples turns into 4,959.
    if (index < 0) index += size;
    return static_cast<std::size_t>(index);
}

void Reverb::store_at(std::int64_t offset_steps, std::int64_t value) {
    reverb_buffer[ring_index(offset_steps)] = static_cast<std::int16_t>(clamp16(value));
}

// The input plus the wall's echo goes through a one-pole low-pass into the ring. The filter's last
// output is looked up one sample behind the write point, where the previous step's write point
// was.
void Reverb::reflect(std::int64_t input, std::size_t write_register, std::size_t read_register) {
    const std::int64_t write = offset(write_register);
    const std::int64_t previous = reverb_buffer[ring_index(write, 1)];
    const std::int64_t source = sample_at(offset(read_register));
    const std::int64_t wall = (source * gain(kWallGain)) >> kGainShift;
    // Moves from previous towards wall + input by the reflection gain: with 0.75, previous 100 and
    // a target of 500, the result is 100 + 300 = 400.
    store_at(write, previous + ((gain(kReflectionGain) * (wall + input - previous)) >> kGainShift));
}

// Two all-pass stages in series, each using its delayed value on the way in and again on the way
// out. With the gains of type 4, 0.75 and 0.71875, a comb of 1,000, t1 of 400 and t2 of 0 give a =
// 700, c = 400 + 525 = 925 and an output of 664.
std::int32_t Reverb::all_pass(std::int64_t comb, std::size_t first_register, std::size_t second_register) {
    const std::int64_t first = offset(first_register);
    const std::int64_t second = offset(second_register);
    const std::int64_t first_gain = gain(kFirstAllPassGain);
    const std::int64_t second_gain = gain(kSecondAllPassGain);
    // Each span is formed in signed 32 bits before it scales to the ring.
    const std::int64_t t1 = sample_at(static_cast<std::int32_t>(first - offset(kFirstAllPassSpan)));
    const std::int64_t a = comb - ((first_gain * t1) >> kGainShift);
    store_at(first, a);
    const std::int64_t t2 = sample_at(static_cast<std::int32_t>(second - offset(kSecondAllPassSpan)));
    const std::int64_t c = t1 + ((a * first_gain) >> kGainShift) - ((second_gain * t2) >> kGainShift);
    store_at(second, c);
    return static_cast<std::int32_t>(clamp16(t2 + ((second_gain * c) >> kGainShift)));
}

std::pair<std::int32_t, std::int32_t> Reverb::step(std::int32_t in_left, std::int32_t in_right) {
    // The stages work on the same ring one after another, so a later one can read what an earlier
    // one has just stored; reordering them can change the sound.
    reflect(in_left, kLeftSameWrite, kLeftSameRead);
    reflect(in_right, kRightSameWrite, kRightSameRead);
    reflect(in_left, kLeftCrossWrite, kRightCrossRead);
    reflect(in_right, kRightCrossWrite, kLeftCrossRead);

    auto tap = [this](std::size_t offset_register, std::size_t gain_register) {
        return (sample_at(offset(offset_register)) * gain(gain_register)) >> kGainShift;
    };
    const std::int64_t comb_left = tap(kLeftComb1, kComb1Gain) + tap(kLeftComb2, kComb2Gain) +
                                   tap(kLeftComb3, kComb3Gain) + tap(kLeftComb4, kComb4Gain);
    const std::int64_t comb_right = tap(kRightComb1, kComb1Gain) + tap(kRightComb2, kComb2Gain) +
                                    tap(kRightComb3, kComb3Gain) + tap(kRightComb4, kComb4Gain);

    const std::int32_t out_left = all_pass(comb_left, kLeftFirstAllPass, kLeftSecondAllPass);
    const std::int32_t out_right = all_pass(comb_right, kRightFirstAllPass, kRightSecondAllPass);
    // A value stored at offset w reaches a tap at offset r after 4 * (w - r) steps. The first
    // all-pass span of type 0, 125, is thus a delay of 500 steps, about 23 ms at 22,050 steps a
    // second.
    reverb_position = (reverb_position + 1) % reverb_buffer.size();
    return {out_left, out_right};
}

void Reverb::process(std::span<std::int64_t> wet_left, std::span<std::int64_t> wet_right, std::int32_t volume_left,
                     std::int32_t volume_right) {
    // The empty check also keeps ring_index from taking a remainder by zero.
    if (effect_type == kReverbOff || reverb_buffer.empty()) {
        std::fill(wet_left.begin(), wet_left.end(), 0);
        std::fill(wet_right.begin(), wet_right.end(), 0);
        return;
    }
    const std::int64_t scale_left = std::int64_t{volume_left} * kVolumeScale;
    const std::int64_t scale_right = std::int64_t{volume_right} * kVolumeScale;
    const std::size_t samples = std::min(wet_left.size(), wet_right.size());
    // j is the second sample of a pair, hence the start at 1. Both input means are taken before
    // the pair is overwritten, which lets input and output share the buffers.
    for (std::size_t j = 1; j < samples; j += 2) {
        const auto in_left = static_cast<std::int32_t>(clamp16((wet_left[j - 1] + wet_left[j]) / 2));
        const auto in_right = static_cast<std::int32_t>(clamp16((wet_right[j - 1] + wet_right[j]) / 2));
        const auto [out_left, out_right] = step(in_left, in_right);
        // The in-between sample is the mean with the previous step's output.
        wet_left[j - 1] = (std::int64_t{(previous_left + out_left) / 2} * scale_left) >> kGainShift;
        wet_right[j - 1] = (std::int64_t{(previous_right + out_right) / 2} * scale_right) >> kGainShift;
        wet_left[j] = (std::int64_t{out_left} * scale_left) >> kGainShift;
        wet_right[j] = (std::int64_t{out_right} * scale_right) >> kGainShift;
        // Kept before volume scaling and across calls, so the first pair of the next grain joins
        // on to this one.
        previous_left = out_left;
        previous_right = out_right;
    }
}

}  // namespace kelvra2::sas
