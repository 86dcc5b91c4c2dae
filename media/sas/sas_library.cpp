/*
 * Answers the game's calls to the mixer library by turning guest registers into reads and writes
 * of one shared SasCore. A call enters through the lambda that register_sas installs for its table
 * row, which refuses it while the core has no address and otherwise runs the row's handler. A
 * handler reads its arguments from the context, checks them before it writes to the core or a
 * voice, and returns 0, a value or an error code, which the lambda stores as the guest's result.
 * Apart from init, no handler here looks at a0. The core must therefore be initialised first, and
 * a refused setter leaves the earlier settings in force.
 */
#include "media/sas/sas_library.hpp"

#include <cstdlib>

#include "runtime/hle_call.hpp"

namespace kelvra2::sas {
namespace {

using namespace sas_errors;
using quennivar::AllegrexContext;
using quennivar::arg;
using quennivar::Runtime;
using quennivar::signed_arg;

constexpr const char* kLibrary = "sceSasCore";
// The two envelope words are 16 bits wide; an argument with a higher bit set is refused, not cut
// down.
constexpr std::uint32_t kMaxEnvelopeWord = 0xFFFF;
constexpr std::uint32_t kMaxSwitch = 1;

// Error codes have the top bit set, so they turn negative in the handlers' signed return type
// while the bits stay the same: 0x80420100 becomes -2143158016 and reaches the guest as 0x80420100
// again.
std::int32_t error(std::uint32_t code) { return static_cast<std::int32_t>(code); }

// Accepts both ends, from -kVolumeUnity to kVolumeUnity. The value is widened first because the
// lowest 32-bit integer has no positive counterpart in 32 bits, so taking its absolute value there
// would overflow.
bool volume_in_range(std::int32_t volume) { return std::abs(static_cast<std::int64_t>(volume)) <= kVolumeUnity; }

// The voice named by a1, or null when a1 is no voice index.
SasVoice* voice_arg(SasCore& core, const AllegrexContext& ctx) {
    // Read as unsigned, so one comparison also refuses negative indices: -1 arrives as 0xFFFFFFFF.
    // Callers must test for null before they touch the voice.
    const std::uint32_t index = arg(ctx, 1);
    return index < kVoiceCount ? &core.voices[index] : nullptr;
}

// ---- Set-up and mixing ----

std::int32_t init(SasCore& core, Runtime&, AllegrexContext& ctx) {
    // The one handler that may run while core_address is 0. Its five arguments go to the core as
    // they stand, and the core's answer goes back unchanged.
    return core.init(arg(ctx, 0), arg(ctx, 1), arg(ctx, 2), arg(ctx, 3), arg(ctx, 4));
}

std::int32_t mix(SasCore& core, Runtime& runtime, AllegrexContext& ctx) {
    // Shares core.mix with mix_adding; the flag is false here, and zeros stand in the places where
    // that call passes its two signed arguments.
    return core.mix(runtime.memory, arg(ctx, 1), false, 0, 0);
}

std::int32_t mix_adding(SasCore& core, Runtime& runtime, AllegrexContext& ctx) {
    return core.mix(runtime.memory, arg(ctx, 1), true, signed_arg(ctx, 2), signed_arg(ctx, 3));
}

// Sets bit i for a voice that is not playing, so a voice that was never started counts as ended
// too. With only voices 0 and 2 playing, those two bits are clear and the bits of the other voices
// are set. The mask has room for 32 voices; a larger kVoiceCount would shift out of range.
std::int32_t end_flags(SasCore& core, Runtime&, AllegrexContext&) {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < kVoiceCount; ++i) {
        if (!core.voices[i].playing) mask |= 1u << i;
    }
    return static_cast<std::int32_t>(mask);
}

std::int32_t pause_flags(SasCore& core, Runtime&, AllegrexContext&) {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < kVoiceCount; ++i) {
        if (core.voices[i].paused) mask |= 1u << i;
    }
    return static_cast<std::int32_t>(mask);
}

// The mask in a1 picks the voices, and a2 gives them one common state: non-zero pauses, zero
// resumes. Mask 0x5 with a2 at 1 pauses voices 0 and 2 and leaves the others as they were. Bits
// from kVoiceCount up have no effect.
std::int32_t set_pause(SasCore& core, Runtime&, AllegrexContext& ctx) {
    const std::uint32_t mask = arg(ctx, 1);
    for (std::uint32_t i = 0; i < kVoiceCount; ++i) {
        if ((mask & (1u << i)) != 0) core.voices[i].paused = arg(ctx, 2) != 0;
    }
    return 0;
}

std::int32_t get_grain(SasCore& core, Runtime&, AllegrexContext&) { return static_cast<std::int32_t>(core.grain); }

std::int32_t set_grain(SasCore& core, Runtime&, AllegrexContext& ctx) {
    const std::uint32_t samples = arg(ctx, 1);
    // The length must lie within both bounds, which are themselves allowed, and be a multiple of
    // kGrainStep. A refused length leaves the current grain in place.
    if (samples < kMinGrain || samples > kMaxGrain || samples % kGrainStep != 0) return error(kInvalidGrain);
    core.grain = samples;
    return 0;
}

std::int32_t get_output_mode(SasCore& core, Runtime&, AllegrexContext&) {
    return static_cast<std::int32_t>(core.output_mode);
}

std::int32_t set_output_mode(SasCore& core, Runtime&, AllegrexContext& ctx) {
    if (arg(ctx, 1) > kMaxOutputMode) return error(kInvalidOutputMode);
    core.output_mode = arg(ctx, 1);
    return 0;
}

// ---- Voices ----

std::int32_t set_vag(SasCore& core, Runtime& runtime, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    const std::uint32_t address = arg(ctx, 2);
    const std::int32_t size = signed_arg(ctx, 3);
    const std::uint32_t loop = arg(ctx, 4);
    // The size is tested as a signed number so that zero and negative sizes fail here. What passes
    // is a whole, positive number of blocks, which makes the later casts to unsigned exact.
    if (size <= 0 || size % static_cast<std::int32_t>(kVagBlockBytes) != 0) return error(kInvalidParameter);
    if (loop > 1) return error(kInvalidLoop);
    // The order of the checks decides the answer when several arguments are bad: a wrong size is
    // reported before a wrong loop flag, and that before a wrong address.
    if (!runtime.memory.valid_range(address, static_cast<std::uint32_t>(size))) return error(kInvalidAddress);
    // Written only once every check has passed, so a refused call keeps the voice's former source.
    // Clearing noise makes the last of set_vag and set_noise decide the source. Only the address
    // and size are kept; no sample data is read here.
    voice->configured = true;
    voice->noise = false;
    voice->vag_address = address;
    voice->vag_size = static_cast<std::uint32_t>(size);
    voice->vag_loop = loop == 1;
    return 0;
}

std::int32_t set_noise(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    if (arg(ctx, 2) > kMaxNoiseClock) return error(kInvalidParameter);
    voice->configured = true;
    // Switches the voice's source without clearing the waveform fields, which set_vag overwrites
    // when it switches back.
    voice->noise = true;
    voice->noise_clock = arg(ctx, 2);
    return 0;
}

std::int32_t set_pitch(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    // The comparison is unsigned, so a negative pitch is refused as too large.
    if (arg(ctx, 2) > kMaxPitch) return error(kInvalidPitch);
    voice->pitch = arg(ctx, 2);
    return 0;
}

std::int32_t set_volumes(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    const std::int32_t left = signed_arg(ctx, 2);
    const std::int32_t right = signed_arg(ctx, 3);
    const std::int32_t effect_left = signed_arg(ctx, 4);
    const std::int32_t effect_right = signed_arg(ctx, 5);
    // One value out of range refuses all four, so a voice never ends up with a new left volume
    // beside an old right one.
    if (!volume_in_range(left) || !volume_in_range(right) || !volume_in_range(effect_left) ||
        !volume_in_range(effect_right)) {
        return error(kInvalidVolume);
    }
    voice->volume_left = left;
    voice->volume_right = right;
    voice->effect_left = effect_left;
    voice->effect_right = effect_right;
    return 0;
}

std::int32_t key_on(SasCore& core, Runtime&, AllegrexContext& ctx) { return core.key_on(arg(ctx, 1)); }

// Moves the voice into its release phase and does not clear playing, so this call alone does not
// change what end_flags reports. A paused voice is refused. A voice whose envelope is already off
// stays off and still answers 0, since release would set it going again.
std::int32_t key_off(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    if (voice->paused) return error(kVoicePaused);
    if (voice->envelope_state != envelope_states::kOff) voice->envelope_state = envelope_states::kRelease;
    return 0;
}

// ---- Envelopes ----

std::int32_t set_envelope_words(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    if (arg(ctx, 2) > kMaxEnvelopeWord || arg(ctx, 3) > kMaxEnvelopeWord) return error(kInvalidParameter);
    // The two words describe the whole envelope: all four phases and the sustain level are
    // replaced, including whatever the separate rate, mode and level calls had set before.
    const EnvelopeSettings settings = decode_envelope_words(arg(ctx, 2), arg(ctx, 3));
    voice->attack = settings.attack;
    voice->decay = settings.decay;
    voice->sustain = settings.sustain;
    voice->release = settings.release;
    voice->sustain_level = settings.sustain_level;
    return 0;
}

// The phases that a mask selects: bit 0 attack to bit 3 release, with their
// arguments in a3 onward.
std::array<EnvelopePhase*, 4> phases_of(SasVoice& voice) {
    // The order must match the mask bits, as callers use the bit number as index. The pointers
    // lead into the voice itself, so writing through them changes it.
    return {&voice.attack, &voice.decay, &voice.sustain, &voice.release};
}

std::int32_t set_envelope_rates(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    const std::uint32_t mask = arg(ctx, 2);
    // A first pass checks and a second one writes, so a bad release rate cannot leave a new attack
    // rate behind. Each phase has a fixed argument place: mask 0x9 reads argument 3 for attack and
    // argument 6 for release, and ignores 4 and 5 even if they are negative.
    for (int phase = 0; phase < 4; ++phase) {
        if ((mask & (1u << phase)) != 0 && signed_arg(ctx, 3 + phase) < 0) return error(kInvalidEnvelopeRate);
    }
    const auto phases = phases_of(*voice);
    for (int phase = 0; phase < 4; ++phase) {
        if ((mask & (1u << phase)) != 0) phases[phase]->rate = signed_arg(ctx, 3 + phase);
    }
    return 0;
}

std::int32_t set_envelope_modes(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    const std::uint32_t mask = arg(ctx, 2);
    for (int phase = 0; phase < 4; ++phase) {
        // Checks all selected modes before the second loop writes one, as for the rates. The
        // unsigned comparison refuses negative modes as well.
        if ((mask & (1u << phase)) != 0 && arg(ctx, 3 + phase) > envelope_modes::kLast) {
            return error(kInvalidEnvelopeMode);
        }
    }
    const auto phases = phases_of(*voice);
    for (int phase = 0; phase < 4; ++phase) {
        if ((mask & (1u << phase)) != 0) phases[phase]->mode = arg(ctx, 3 + phase);
    }
    return 0;
}

std::int32_t set_sustain_level(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    if (signed_arg(ctx, 2) < 0) return error(kInvalidParameter);
    voice->sustain_level = signed_arg(ctx, 2);
    return 0;
}

std::int32_t envelope_height(SasCore& core, Runtime&, AllegrexContext& ctx) {
    SasVoice* voice = voice_arg(core, ctx);
    if (voice == nullptr) return error(kInvalidVoice);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(voice->envelope_level));
}

// ---- Effect ----

std::int32_t set_effect_type(SasCore& core, Runtime&, AllegrexContext& ctx) {
    const std::int32_t type = signed_arg(ctx, 1);
    // The type is signed, kReverbOff itself is accepted, and kReverbTypeCount is the first value
    // refused.
    if (type < kReverbOff || type >= kReverbTypeCount) return error(kInvalidEffectType);
    core.effect.select_type(type);
    return 0;
}

std::int32_t set_effect_parameters(SasCore& core, Runtime&, AllegrexContext& ctx) {
    // Unsigned comparisons refuse negative values too, so the signed reads passed on below lie
    // between 0 and their maximum.
    if (arg(ctx, 1) > static_cast<std::uint32_t>(kMaxReverbDelay)) return error(kInvalidDelay);
    if (arg(ctx, 2) > static_cast<std::uint32_t>(kMaxReverbFeedback)) return error(kInvalidFeedback);
    core.effect.set_delay_feedback(signed_arg(ctx, 1), signed_arg(ctx, 2));
    return 0;
}

std::int32_t set_effect_volumes(SasCore& core, Runtime&, AllegrexContext& ctx) {
    // The same range as for the voice volumes, but with an error code of its own.
    if (!volume_in_range(signed_arg(ctx, 1)) || !volume_in_range(signed_arg(ctx, 2))) {
        return error(kInvalidEffectVolume);
    }
    core.effect_volume_left = signed_arg(ctx, 1);
    core.effect_volume_right = signed_arg(ctx, 2);
    return 0;
}

std::int32_t set_effect_paths(SasCore& core, Runtime&, AllegrexContext& ctx) {
    if (arg(ctx, 1) > kMaxSwitch || arg(ctx, 2) > kMaxSwitch) return error(kInvalidParameter);
    core.dry_enabled = arg(ctx, 1);
    core.wet_enabled = arg(ctx, 2);
    return 0;
}

// ---- The table ----

struct SasRow {
    std::uint32_t nid;
    // One signature for all handlers lets the table hold plain function pointers; a handler leaves
    // unnamed what it does not need.
    std::int32_t (*handler)(SasCore&, Runtime&, AllegrexContext&);
    // Every call but initialisation answers 0x80420100 while the core is not
    // initialised, without running the handler.
    bool needs_core;
};

// Registered in this order, the library's own, rather than by NID.
constexpr SasRow kSasCore[] = {
    {0x42778A9F, init, false},
    {0xA3589D81, mix, true},
    {0x50A14DFC, mix_adding, true},
    {0x68A46B95, end_flags, true},
    {0x2C8E6AB3, pause_flags, true},
    {0x787D04D5, set_pause, true},
    {0x99944089, set_vag, true},
    {0xB7660A23, set_noise, true},
    {0xAD84D37F, set_pitch, true},
    {0x440CA7D8, set_volumes, true},
    {0x76F01ACA, key_on, true},
    {0xA0CF2FA4, key_off, true},
    {0xCBCD4F79, set_envelope_words, true},
    {0x019B25EB, set_envelope_rates, true},
    {0x9EC3676A, set_envelope_modes, true},
    {0x5F9529F6, set_sustain_level, true},
    {0x74AE582A, envelope_height, true},
    {0xBD11B7C2, get_grain, true},
    {0xD1E0A01E, set_grain, true},
    {0xE175EF66, get_output_mode, true},
    {0xE855BF76, set_output_mode, true},
    {0x33D4AB37, set_effect_type, true},
    {0x267A6DD2, set_effect_parameters, true},
    {0xD5A229C9, set_effect_volumes, true},
    {0xF983B186, set_effect_paths, true},
};

}  // namespace

void register_sas(SasCore& core, Runtime& runtime) {
    for (const SasRow& row : kSasCore) {
        // The core is captured by reference, so the handlers share one state, while the row is
        // copied into the lambda.
        runtime.register_hle(kLibrary, row.nid, [&core, row](Runtime& rt, AllegrexContext& ctx) {
            // Initialisation is tested at each call, not at registration, so a successful init
            // opens the other calls without registering them again.
            const std::int32_t result =
                row.needs_core && core.core_address == 0 ? error(kNotInitialized) : row.handler(core, rt, ctx);
            quennivar::set_result(ctx, result);
        });
    }
}

}  // namespace kelvra2::sas
