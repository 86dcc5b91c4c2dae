/*
 * Renders one grain of sound: mix lets each playing voice add its samples to four wide
 * accumulators, dry and wet for left and right, runs the reverb over the wet pair, then clamps the
 * sums and writes them to guest memory. A voice needs init, a configured source and key_on first;
 * key_on rewinds it, and its blocks are decoded when mixing runs out of samples. Per output sample
 * a voice interpolates between current and next, advances by its pitch and steps its envelope. The
 * end of the data or of the release clears playing, which takes it out of the mix.
 */
#include "media/sas/sas_core.hpp"

#include <algorithm>
#include <vector>

namespace kelvra2::sas {
namespace {

using namespace sas_errors;

constexpr std::uint32_t kCoreAlignment = 64;
constexpr std::uint32_t kPhaseOne = 0x1000;
constexpr int kVolumeShift = 12;
constexpr int kEnvelopeShift = 30;
constexpr std::uint32_t kBytesPerStereoSample = 4;

// Prediction filters of VAG blocks, in 64ths: (f0, f1) applied to the last
// two decoded samples. Filter numbers above 4 use filter 4.
constexpr std::int32_t kVagFilters[][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
constexpr std::uint32_t kLastVagFilter = 4;

std::int64_t clamp16(std::int64_t value) { return std::clamp<std::int64_t>(value, -32768, 32767); }

std::int32_t error(std::uint32_t code) { return static_cast<std::int32_t>(code); }

bool valid_grain(std::uint32_t samples) {
    return samples >= kMinGrain && samples <= kMaxGrain && samples % kGrainStep == 0;
}

}  // namespace

// The checks come before the first assignment, so a failed init leaves the running state as it
// was. Address 0 is refused because a core_address of 0 marks an uninitialised core.
std::int32_t SasCore::init(std::uint32_t core, std::uint32_t grain_samples, std::uint32_t voice_count,
                           std::uint32_t mode, std::uint32_t sample_rate) {
    if (core == 0 || core % kCoreAlignment != 0) return error(kInvalidAddress);
    if (!valid_grain(grain_samples)) return error(kInvalidGrain);
    if (voice_count < 1 || voice_count > kVoiceCount) return error(kInvalidVoiceCount);
    if (mode > kMaxOutputMode) return error(kInvalidOutputMode);
    if (sample_rate != kSampleRate) return error(kInvalidSampleRate);

    core_address = core;
    grain = grain_samples;
    max_voices = voice_count;
    output_mode = mode;
    voices.fill(SasVoice{});
    effect.reset();
    effect_volume_left = 0;
    effect_volume_right = 0;
    dry_enabled = 1;
    wet_enabled = 0;
    return 0;
}

std::int32_t SasCore::key_on(std::uint32_t index) {
    // max_voices is 0 until init has run, so a key on before that ends here.
    if (index >= kVoiceCount || index >= max_voices) return error(kInvalidVoice);
    SasVoice& voice = voices[index];
    if (voice.paused) return error(kVoicePaused);
    if (!voice.configured) return error(kInvalidParameter);
    if (!voice.noise) {
        voice.read_address = voice.vag_address;
        voice.read_size = voice.vag_size;
        voice.loop_enabled = voice.vag_loop;
        voice.block_index = 0;
        voice.loop_block = 0;
        voice.has_loop_block = false;
        voice.ended = false;
        voice.end_after_block = false;
        voice.sample_index = kSamplesPerVagBlock;
        voice.history1 = 0;
        voice.history2 = 0;
    }
    voice.envelope_state = envelope_states::kAttack;
    voice.envelope_level = 0;
    voice.playing = true;
    // Leaves the first two samples for mix_voice to fetch, as key_on has no guest memory at hand.
    voice.primed = false;
    voice.phase = 0;
    return 0;
}

// ---- Sources ----

std::int16_t SasCore::next_noise_sample() {
    // An xorshift step: zero would stay zero, but a non-zero state never becomes zero. From the
    // seed 1 the state goes to 0x42021, so the first sample is 4. The state is shared, so one
    // noise voice's draw moves the sequence on for the others.
    noise_state ^= noise_state << 13;
    noise_state ^= noise_state >> 17;
    noise_state ^= noise_state << 5;
    return static_cast<std::int16_t>(noise_state >> 16);
}

bool SasCore::decode_vag_block(SasVoice& voice, const quennivar::GuestMemory& memory) {
    // Formed in 64 bits, so a large index cannot wrap past the size check. A block must fit whole:
    // of 40 bytes, blocks 0 and 1 can be played and the last 8 bytes are not.
    const std::uint64_t offset = std::uint64_t{voice.block_index} * kVagBlockBytes;
    const std::uint32_t address = voice.read_address + static_cast<std::uint32_t>(offset);
    if (offset + kVagBlockBytes > voice.read_size || !memory.valid_range(address, kVagBlockBytes)) {
        voice.ended = true;
        return false;
    }
    std::array<std::uint8_t, kVagBlockBytes> block;
    memory.copy_out(address, block);
    const std::uint8_t flags = block[1];
    // Compared as a whole byte before the single bits are tested, since 7 also contains loop
    // start, loop end and repeat. Such a block is not decoded.
    if (flags == vag_flags::kEndOfData) {
        voice.ended = true;
        return false;
    }
    if ((flags & vag_flags::kLoopStart) != 0) {
        voice.loop_block = voice.block_index;
        voice.has_loop_block = true;
    }

    const int shift = block[0] & 0xF;
    const std::int32_t* filter = kVagFilters[std::min<std::uint32_t>(block[0] >> 4, kLastVagFilter)];
    // The history lives in locals while the block decodes: stores into the
    // voice's samples could otherwise alias it.
    std::int32_t history1 = voice.history1;
    std::int32_t history2 = voice.history2;
    for (std::uint32_t i = 0; i < kSamplesPerVagBlock; ++i) {
        const std::uint8_t byte = block[2 + i / 2];
        // The low nibble comes first. Nibble 9 becomes 0x9000 = -28,672, and a block shift of 4
        // makes it -1,792.
        const std::uint32_t nibble = (i % 2 == 0) ? (byte & 0xF) : (byte >> 4);
        // The nibble sits in the top of a signed 16-bit value, scaled down by
        // the block's shift.
        const std::int32_t delta = static_cast<std::int16_t>(nibble << 12) >> shift;
        const std::int64_t predicted = (std::int64_t{filter[0]} * history1 + std::int64_t{filter[1]} * history2) >> 6;
        // The clamped value enters the history, so later predictions build on the sample as
        // played. With filter 1 and a history1 of 640, predicted is 60 * 640 / 64 = 600.
        const auto sample = static_cast<std::int32_t>(clamp16(predicted + delta));
        history2 = history1;
        history1 = sample;
        voice.block_samples[i] = static_cast<std::int16_t>(sample);
    }
    voice.history1 = history1;
    voice.history2 = history2;
    voice.sample_index = 0;

    // This chooses what follows; the block just decoded still plays out. A repeat jumps to the
    // last loop start seen, or to block 0 without one, and keeps the history, so prediction runs
    // on across the jump.
    if ((flags & vag_flags::kLoopEnd) != 0) {
        if (voice.loop_enabled && (flags & vag_flags::kRepeat) != 0) {
            voice.block_index = voice.has_loop_block ? voice.loop_block : 0;
        } else {
            voice.end_after_block = true;
        }
    } else {
        ++voice.block_index;
    }
    return true;
}

std::int16_t SasCore::next_vag_sample(SasVoice& voice, const quennivar::GuestMemory& memory) {
    if (voice.ended) {
        voice.playing = false;
        return 0;
    }
    // Must come before the end_after_block check, or the last block would be dropped unheard.
    if (voice.sample_index < kSamplesPerVagBlock) return voice.block_samples[voice.sample_index++];
    if (voice.end_after_block) {
        voice.ended = true;
        voice.playing = false;
        return 0;
    }
    if (!decode_vag_block(voice, memory)) {
        voice.playing = false;
        return 0;
    }
    voice.sample_index = 1;
    return voice.block_samples[0];
}

std::int16_t SasCore::source_sample(SasVoice& voice, const quennivar::GuestMemory& memory) {
    return voice.noise ? next_noise_sample() : next_vag_sample(voice, memory);
}

// ---- Envelope ----

void step_envelope(SasVoice& voice) {
    using namespace envelope_states;
    const EnvelopePhase* phase = nullptr;
    switch (voice.envelope_state) {
        case kAttack: phase = &voice.attack; break;
        case kDecay: phase = &voice.decay; break;
        case kSustain: phase = &voice.sustain; break;
        case kRelease: phase = &voice.release; break;
        default: return;
    }
    voice.envelope_level = step_envelope_level(*phase, voice.envelope_level);
    switch (voice.envelope_state) {
        case kAttack:
            if (voice.envelope_level >= kEnvelopeFullScale) voice.envelope_state = kDecay;
            break;
        case kDecay:
            // A step can go below the sustain level, so the level is set back to it exactly.
            if (voice.envelope_level <= voice.sustain_level) {
                voice.envelope_state = kSustain;
                voice.envelope_level = voice.sustain_level;
            }
            break;
        case kRelease:
            if (voice.envelope_level == 0) voice.envelope_state = kOff;
            break;
        // Sustain has no exit here: a voice whose level has sunk to 0 in sustain goes on playing.
        default: break;
    }
}

// ---- Mixing ----

void SasCore::mix_voice(SasVoice& voice, const quennivar::GuestMemory& memory, std::span<std::int64_t> dry_left,
                        std::span<std::int64_t> dry_right, std::span<std::int64_t> wet_left,
                        std::span<std::int64_t> wet_right) {
    if (!voice.primed) {
        voice.current = source_sample(voice, memory);
        voice.next = source_sample(voice, memory);
        voice.primed = true;
    }
    // Nothing below changes the sends; in locals they stay in registers
    // across the stores into the accumulators.
    const std::int64_t volume_left = voice.volume_left;
    const std::int64_t volume_right = voice.volume_right;
    const std::int64_t effect_left = voice.effect_left;
    const std::int64_t effect_right = voice.effect_right;
    for (std::size_t j = 0; j < dry_left.size() && voice.playing; ++j) {
        // Linear interpolation: current 100, next 300 and phase 0x800 give 100 + (200 * 2,048 >>
        // 12) = 200.
        const std::int64_t s =
            voice.current + ((static_cast<std::int64_t>(voice.next - voice.current) * voice.phase) >> 12);
        voice.phase += voice.pitch;
        // A pitch of 0x2000 takes two source samples per output sample, 0x800 one for every
        // second. Testing playing stops the fetching once the source has ended.
        while (voice.phase >= kPhaseOne && voice.playing) {
            voice.phase -= kPhaseOne;
            voice.current = voice.next;
            // Most samples come from the block already decoded.
            voice.next = !voice.noise && voice.sample_index < kSamplesPerVagBlock
                             ? voice.block_samples[voice.sample_index++]
                             : source_sample(voice, memory);
        }
        // Steps before the level is used, so the first output sample after key on already has one
        // attack step.
        step_envelope(voice);
        const std::int64_t v = (s * voice.envelope_level) >> kEnvelopeShift;
        dry_left[j] += (volume_left * v) >> kVolumeShift;
        dry_right[j] += (volume_right * v) >> kVolumeShift;
        wet_left[j] += (effect_left * v) >> kVolumeShift;
        wet_right[j] += (effect_right * v) >> kVolumeShift;
        if (voice.envelope_state == envelope_states::kOff) voice.playing = false;
    }
}

void SasCore::process_reverb(std::span<std::int64_t> wet_left, std::span<std::int64_t> wet_right,
                             std::int32_t volume_left, std::int32_t volume_right) {
    effect.process(wet_left, wet_right, volume_left, volume_right);
}

std::int32_t SasCore::mix(quennivar::GuestMemory& memory, std::uint32_t out, bool add, std::int32_t left_volume,
                          std::int32_t right_volume) {
    if (core_address == 0) return error(kNotInitialized);
    if (output_mode != kStereoOutput) return error(kInvalidOutputMode);
    if (out % 2 != 0 || !memory.valid_range(out, std::uint64_t{grain} * kBytesPerStereoSample)) {
        return error(kInvalidAddress);
    }

    // Zeroed for each call. 64 bits leave room for 32 voices to add up without clamping in
    // between.
    std::vector<std::int64_t> dry_left(grain), dry_right(grain), wet_left(grain), wet_right(grain);
    for (std::uint32_t i = 0; i < max_voices; ++i) {
        SasVoice& voice = voices[i];
        if (voice.playing && !voice.paused) mix_voice(voice, memory, dry_left, dry_right, wet_left, wet_right);
    }
    // Runs even when the wet path is off, so the ring keeps up with what the voices send;
    // wet_enabled decides below whether it is heard.
    process_reverb(wet_left, wet_right, effect_volume_left, effect_volume_right);

    for (std::uint32_t j = 0; j < grain; ++j) {
        const std::uint32_t address = out + j * kBytesPerStereoSample;
        const std::int64_t channels[2] = {
            (dry_enabled != 0 ? dry_left[j] : 0) + (wet_enabled != 0 ? wet_left[j] : 0),
            (dry_enabled != 0 ? dry_right[j] : 0) + (wet_enabled != 0 ? wet_right[j] : 0),
        };
        const std::int32_t volumes[2] = {left_volume, right_volume};
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            const std::uint32_t at = address + 2 * channel;
            std::int64_t value = channels[channel];
            if (add) {
                // The volumes scale the old samples, not the new mix. The cast makes the 16 bits
                // signed before they are scaled.
                const auto old = static_cast<std::int16_t>(memory.read16_checked(at));
                value += (std::int64_t{old} * volumes[channel]) >> kVolumeShift;
            }
            memory.write16_checked(at, static_cast<std::uint16_t>(clamp16(value)));
        }
    }
    return 0;
}

}  // namespace kelvra2::sas
