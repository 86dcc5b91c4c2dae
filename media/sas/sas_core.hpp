#pragma once
// The PSP's SAS sound mixer: 32 voices, each playing a VAG ADPCM sample from
// guest memory or the shared noise generator at its own pitch, shaped by an
// ADSR envelope and sent with separate volumes to a dry stereo mix and to
// the reverb. Each mix renders one grain of 64 to 2,048 stereo samples at
// 44,100 Hz into a guest buffer of signed 16-bit pairs, optionally added to
// what the buffer holds. Everything is integer arithmetic: volumes, pitch
// and phase in 1/4,096 steps, the envelope as a 30-bit level.
//
// Nothing here depends on guest time; every call completes at once.

#include <array>
#include <cstdint>
#include <span>

#include "media/sas/envelope.hpp"
#include "media/sas/reverb.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::sas {

inline constexpr std::uint32_t kVoiceCount = 32;
inline constexpr std::uint32_t kSamplesPerVagBlock = 28;
inline constexpr std::uint32_t kVagBlockBytes = 16;
inline constexpr std::uint32_t kSampleRate = 44100;
inline constexpr std::uint32_t kMinGrain = 64;
inline constexpr std::uint32_t kMaxGrain = 2048;
inline constexpr std::uint32_t kGrainStep = 32;
inline constexpr std::uint32_t kPitchUnity = 0x1000;  // one source sample per output sample
inline constexpr std::uint32_t kMaxPitch = 0x4000;
inline constexpr std::int32_t kVolumeUnity = 0x1000;
inline constexpr std::uint32_t kMaxNoiseClock = 63;
inline constexpr std::uint32_t kStereoOutput = 0;
inline constexpr std::uint32_t kMaxOutputMode = 1;  // accepted, but cannot be mixed

// The mixer's answers to the guest.
namespace sas_errors {
inline constexpr std::uint32_t kInvalidGrain = 0x80420001;
inline constexpr std::uint32_t kInvalidVoiceCount = 0x80420002;
inline constexpr std::uint32_t kInvalidOutputMode = 0x80420003;
inline constexpr std::uint32_t kInvalidSampleRate = 0x80420004;
inline constexpr std::uint32_t kInvalidAddress = 0x80420005;
inline constexpr std::uint32_t kInvalidVoice = 0x80420010;
inline constexpr std::uint32_t kInvalidPitch = 0x80420011;
inline constexpr std::uint32_t kInvalidEnvelopeMode = 0x80420013;
inline constexpr std::uint32_t kInvalidParameter = 0x80420014;
inline constexpr std::uint32_t kInvalidLoop = 0x80420015;
inline constexpr std::uint32_t kVoicePaused = 0x80420016;
inline constexpr std::uint32_t kInvalidVolume = 0x80420018;
inline constexpr std::uint32_t kInvalidEnvelopeRate = 0x80420019;
inline constexpr std::uint32_t kInvalidEffectType = 0x80420020;
inline constexpr std::uint32_t kInvalidFeedback = 0x80420021;
inline constexpr std::uint32_t kInvalidDelay = 0x80420022;
inline constexpr std::uint32_t kInvalidEffectVolume = 0x80420023;
inline constexpr std::uint32_t kNotInitialized = 0x80420100;
}  // namespace sas_errors

// VAG block flags (byte 1).
namespace vag_flags {
inline constexpr std::uint8_t kLoopEnd = 0x01;
inline constexpr std::uint8_t kRepeat = 0x02;
inline constexpr std::uint8_t kLoopStart = 0x04;
inline constexpr std::uint8_t kEndOfData = 0x07;  // the whole byte
}  // namespace vag_flags

struct SasVoice {
    bool configured = false;
    bool playing = false;
    bool paused = false;
    bool noise = false;
    bool primed = false;  // current and next hold the first two source samples

    // The source as set, and the copy key on takes of it.
    std::uint32_t vag_address = 0;
    std::uint32_t vag_size = 0;
    bool vag_loop = false;
    std::uint32_t read_address = 0;
    std::uint32_t read_size = 0;
    bool loop_enabled = false;

    // VAG decoding.
    std::uint32_t block_index = 0;
    std::uint32_t loop_block = 0;
    bool has_loop_block = false;
    bool ended = true;
    bool end_after_block = false;
    std::array<std::int16_t, kSamplesPerVagBlock> block_samples{};
    std::uint32_t sample_index = kSamplesPerVagBlock;  // 28: a new block is needed
    std::int32_t history1 = 0;                         // most recent decoded sample
    std::int32_t history2 = 0;

    std::uint32_t pitch = kPitchUnity;
    std::uint32_t noise_clock = 0;  // kept, not used by the generator
    std::int32_t volume_left = 0;
    std::int32_t volume_right = 0;
    std::int32_t effect_left = 0;
    std::int32_t effect_right = 0;

    EnvelopePhase attack{envelope_modes::kLinearIncrease, 0};
    EnvelopePhase decay{envelope_modes::kExponentialDecrease, 0};
    EnvelopePhase sustain{envelope_modes::kLinearDecrease, 0};
    EnvelopePhase release{envelope_modes::kLinearDecrease, 0};
    std::int64_t sustain_level = kEnvelopeFullScale;
    std::uint32_t envelope_state = envelope_states::kOff;
    std::int64_t envelope_level = 0;

    std::uint32_t phase = 0;  // 0 to 0xFFF between current and next
    std::int16_t current = 0;
    std::int16_t next = 0;
};

class SasCore {
public:
    // Not initialised, every voice at its defaults, the noise generator
    // seeded, the reverb off, the dry path on and the wet path off.
    SasCore() = default;

    // 0, or the first failed check's error code. Resets every voice and the
    // reverb, never the noise generator.
    std::int32_t init(std::uint32_t core, std::uint32_t grain_samples, std::uint32_t voices, std::uint32_t mode,
                      std::uint32_t sample_rate);
    // Renders one grain into the buffer at out; with add, the buffer's old
    // samples scaled by the volumes (4,096 = unity) are added first. 0 or an
    // error code; nothing is written on an error.
    std::int32_t mix(quennivar::GuestMemory& memory, std::uint32_t out, bool add, std::int32_t left_volume,
                     std::int32_t right_volume);
    // Decodes the voice's next 16-byte block into block_samples; false (and
    // the voice ended) when none is left or its bytes are not guest memory.
    bool decode_vag_block(SasVoice& voice, const quennivar::GuestMemory& memory);
    // Runs the reverb over one grain's wet accumulators.
    void process_reverb(std::span<std::int64_t> wet_left, std::span<std::int64_t> wet_right, std::int32_t volume_left,
                        std::int32_t volume_right);

    // Key on: 0 or an error code.
    std::int32_t key_on(std::uint32_t voice);
    // The next source sample of a voice (noise, or VAG data on demand).
    std::int16_t source_sample(SasVoice& voice, const quennivar::GuestMemory& memory);

    std::uint32_t core_address = 0;  // 0: not initialised
    std::uint32_t grain = 0;
    std::uint32_t max_voices = 0;
    std::uint32_t output_mode = kStereoOutput;
    std::array<SasVoice, kVoiceCount> voices{};
    std::uint32_t noise_state = 1;
    Reverb effect;
    std::int32_t effect_volume_left = 0;
    std::int32_t effect_volume_right = 0;
    std::uint32_t dry_enabled = 1;
    std::uint32_t wet_enabled = 0;

private:
    std::int16_t next_noise_sample();
    std::int16_t next_vag_sample(SasVoice& voice, const quennivar::GuestMemory& memory);
    void mix_voice(SasVoice& voice, const quennivar::GuestMemory& memory, std::span<std::int64_t> dry_left,
                   std::span<std::int64_t> dry_right, std::span<std::int64_t> wet_left,
                   std::span<std::int64_t> wet_right);
};

// Advances the voice's envelope by one output sample in its current phase
// and moves it to the next phase when the level says so.
void step_envelope(SasVoice& voice);

}  // namespace kelvra2::sas
