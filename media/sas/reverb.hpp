#pragma once
// The SAS mixer's stereo reverb: a ring of signed 16-bit samples with two
// reflection stages, four comb taps per side and two all-pass stages, run at
// half the output rate and brought back to full rate by averaging with the
// previous step. Its shape is one of nine presets of 32 registers and a ring
// size; types 6 and 7 are retuned from a delay and a feedback value.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kelvra2::sas {

inline constexpr std::int32_t kReverbOff = -1;
inline constexpr std::int32_t kReverbTypeCount = 9;
inline constexpr std::int32_t kMaxReverbDelay = 127;
inline constexpr std::int32_t kMaxReverbFeedback = 127;
inline constexpr std::size_t kReverbRegisterCount = 32;

struct ReverbPreset {
    std::uint32_t buffer_bytes;
    std::array<std::uint16_t, kReverbRegisterCount> registers;
};

extern const std::array<ReverbPreset, kReverbTypeCount> kReverbPresets;

// The effect block of the mixer. Off after construction and reset.
class Reverb {
public:
    // Off, with delay, feedback, registers, ring and history cleared.
    void reset();
    // type is kReverbOff or 0 to 8 (the caller checks). Always starts from a
    // cleared ring and history, also for the type already selected.
    void select_type(std::int32_t type);
    // Both 0 to 127 (the caller checks); retunes types 6 and 7 only. The ring
    // and the history stay.
    void set_delay_feedback(std::int32_t delay, std::int32_t feedback);
    // Replaces the wet accumulators (one grain, an even number of samples)
    // with the reverb's output at the effect volumes (4,096 is unit gain);
    // with the reverb off, with zeros.
    void process(std::span<std::int64_t> wet_left, std::span<std::int64_t> wet_right, std::int32_t volume_left,
                 std::int32_t volume_right);
    // One step of the network at half rate; the ring position moves by one.
    std::pair<std::int32_t, std::int32_t> step(std::int32_t in_left, std::int32_t in_right);

    std::int32_t effect_type = kReverbOff;
    std::int32_t effect_delay = 0;
    std::int32_t effect_feedback = 0;
    std::array<std::uint16_t, kReverbRegisterCount> reverb_registers{};
    std::vector<std::int16_t> reverb_buffer;
    std::uint64_t reverb_position = 0;
    std::int32_t previous_left = 0;
    std::int32_t previous_right = 0;

private:
    void load_registers();
    std::int64_t gain(std::size_t index) const { return static_cast<std::int16_t>(reverb_registers[index]); }
    std::int64_t offset(std::size_t index) const { return reverb_registers[index]; }
    // Ring index of the sample delta ring steps (four samples each) from the
    // current position, minus extra single samples.
    std::size_t ring_index(std::int64_t delta, std::int64_t extra = 0) const;
    std::int64_t sample_at(std::int64_t offset_steps) const { return reverb_buffer[ring_index(offset_steps)]; }
    void store_at(std::int64_t offset_steps, std::int64_t value);
    void reflect(std::int64_t input, std::size_t write_register, std::size_t read_register);
    std::int32_t all_pass(std::int64_t comb, std::size_t first_register, std::size_t second_register);
};

}  // namespace kelvra2::sas
