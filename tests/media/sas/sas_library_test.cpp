// "sceSasCore" as the game calls it: every handler's checks and answers,
// and a voice set up, played and ended through the handlers alone.

#include "media/sas/sas_library.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/media/sas/support/vag_writer.hpp"

namespace kelvra2::sas {
namespace {

using namespace sas_errors;

// Calls the registered handlers the way guest code does: arguments go into registers, the import
// is called by its number, and the answer is taken from v0. The fixture owns both the runtime and
// the core, so a test can check a handler's answer and then look into the core to see what was
// stored. Calls build on the state left by earlier ones, so most tests initialise the core first,
// and the order of calls and table rows matters.
constexpr std::uint32_t kCore = 0x08800040;
constexpr std::uint32_t kVag = 0x08A00000;
constexpr std::uint32_t kOut = 0x08900000;
// Put into v0 before each call, so that a handler that returns without writing an answer is not
// mistaken for one that answered 0.
constexpr std::uint32_t kUnwritten = 0xDEADBEEF;
// Fewer than the core's 32 voices, which leaves indices 8 to 31 to show that settings are taken
// there but key on is refused.
constexpr std::uint32_t kVoices = 8;

namespace nid {
constexpr std::uint32_t kInit = 0x42778A9F;
constexpr std::uint32_t kMix = 0xA3589D81;
constexpr std::uint32_t kMixAdding = 0x50A14DFC;
constexpr std::uint32_t kEndFlags = 0x68A46B95;
constexpr std::uint32_t kPauseFlags = 0x2C8E6AB3;
constexpr std::uint32_t kSetPause = 0x787D04D5;
constexpr std::uint32_t kSetVag = 0x99944089;
constexpr std::uint32_t kSetNoise = 0xB7660A23;
constexpr std::uint32_t kSetPitch = 0xAD84D37F;
constexpr std::uint32_t kSetVolumes = 0x440CA7D8;
constexpr std::uint32_t kKeyOn = 0x76F01ACA;
constexpr std::uint32_t kKeyOff = 0xA0CF2FA4;
constexpr std::uint32_t kSetEnvelopeWords = 0xCBCD4F79;
constexpr std::uint32_t kSetEnvelopeRates = 0x019B25EB;
constexpr std::uint32_t kSetEnvelopeModes = 0x9EC3676A;
constexpr std::uint32_t kSetSustainLevel = 0x5F9529F6;
constexpr std::uint32_t kEnvelopeHeight = 0x74AE582A;
constexpr std::uint32_t kGetGrain = 0xBD11B7C2;
constexpr std::uint32_t kSetGrain = 0xD1E0A01E;
constexpr std::uint32_t kGetOutputMode = 0xE175EF66;
constexpr std::uint32_t kSetOutputMode = 0xE855BF76;
constexpr std::uint32_t kSetEffectType = 0x33D4AB37;
constexpr std::uint32_t kSetEffectParameters = 0x267A6DD2;
constexpr std::uint32_t kSetEffectVolumes = 0xD5A229C9;
constexpr std::uint32_t kSetEffectPaths = 0xF983B186;
}  // namespace nid

// Feeds the check on an uninitialised core; a handler added to the library is covered there once
// its number is listed here too.
constexpr std::uint32_t kEveryNid[] = {
    nid::kInit,
    nid::kMix,
    nid::kMixAdding,
    nid::kEndFlags,
    nid::kPauseFlags,
    nid::kSetPause,
    nid::kSetVag,
    nid::kSetNoise,
    nid::kSetPitch,
    nid::kSetVolumes,
    nid::kKeyOn,
    nid::kKeyOff,
    nid::kSetEnvelopeWords,
    nid::kSetEnvelopeRates,
    nid::kSetEnvelopeModes,
    nid::kSetSustainLevel,
    nid::kEnvelopeHeight,
    nid::kGetGrain,
    nid::kSetGrain,
    nid::kGetOutputMode,
    nid::kSetOutputMode,
    nid::kSetEffectType,
    nid::kSetEffectParameters,
    nid::kSetEffectVolumes,
    nid::kSetEffectPaths,
};

// Gives the register bits of a negative argument: minus(-1) is 0xFFFFFFFF and minus(-16) is
// 0xFFFFFFF0.
std::uint32_t minus(std::int32_t value) { return static_cast<std::uint32_t>(value); }

class SasLibraryTest : public ::testing::Test {
protected:
    SasLibraryTest() { register_sas(core, runtime); }

    // Arguments go to a1 to a3 and t0 to t2; a0 is the core's address.
    std::uint32_t call(std::uint32_t nid, const std::vector<std::uint32_t>& args = {}, std::uint32_t core = kCore) {
        quennivar::AllegrexContext& ctx = runtime.ctx;
        // A fresh context for each call: arguments a test leaves out read as zero, and no register
        // carries over from the call before.
        ctx = quennivar::AllegrexContext{};
        ctx.gpr[quennivar::kRegA0] = core;
        int reg = quennivar::kRegA1;
        for (std::uint32_t value : args) ctx.gpr[reg++] = value;
        ctx.gpr[quennivar::kRegV0] = kUnwritten;
        // The first use of a function gives it the next free slot, and later uses find the same
        // one. The size is read before the insertion, so slots start at 0.
        const auto slot = slots_.try_emplace(nid, static_cast<std::uint32_t>(slots_.size())).first->second;
        runtime.call_import(slot, "sceSasCore", nid, ctx);
        EXPECT_FALSE(runtime.stop_requested()) << runtime.stop_message();
        return ctx.gpr[quennivar::kRegV0];
    }

    void initialise(std::uint32_t voices = kVoices) { ASSERT_EQ(call(nid::kInit, {256, voices, 0, 44100}), 0u); }

    quennivar::Runtime runtime{quennivar::kRamSize32};
    SasCore core;

private:
    std::map<std::uint32_t, std::uint32_t> slots_;
};

TEST_F(SasLibraryTest, EveryCallButInitialisationNeedsAnInitialisedCore) {
    for (const std::uint32_t n : kEveryNid) {
        // Skipped because a successful initialisation would make the core valid for the calls that
        // follow.
        if (n == nid::kInit) continue;
        // Zeros are bad arguments for some handlers, such as a VAG size of 0, so this also shows
        // that initialisation is checked before the arguments.
        EXPECT_EQ(call(n, {0, 0, 0, 0, 0, 0}), kNotInitialized) << std::hex << n;
    }
    EXPECT_EQ(core.grain, 0u);
    EXPECT_FALSE(core.voices[0].configured);
}

TEST_F(SasLibraryTest, InitialisationChecksEachArgumentInTurn) {
    struct Case {
        std::uint32_t core;
        std::uint32_t grain;
        std::uint32_t voices;
        std::uint32_t mode;
        std::uint32_t rate;
        std::uint32_t expected;
    };
    // Rows with several bad values fix the order of the checks: address, grain, voices, mode,
    // rate. The second row's address is 32 bytes off an accepted one and fails on alignment. For
    // the grain, 64 and 2048 are accepted, while 48 and 2080 lie outside and 100 falls between the
    // steps.
    const Case cases[] = {
        {0, 0, 0, 9, 0, kInvalidAddress},
        {kCore + 32, 256, 8, 0, 44100, kInvalidAddress},
        {kCore, 48, 0, 9, 0, kInvalidGrain},
        {kCore, 2080, 8, 0, 44100, kInvalidGrain},
        {kCore, 100, 8, 0, 44100, kInvalidGrain},
        {kCore, 64, 0, 9, 0, kInvalidVoiceCount},
        {kCore, 64, 33, 0, 44100, kInvalidVoiceCount},
        {kCore, 2048, 32, 2, 0, kInvalidOutputMode},
        {kCore, 2048, 32, 1, 48000, kInvalidSampleRate},
        {kCore, 2048, 32, 1, 44100, 0},
        {kCore, 64, 1, 0, 44100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.core << ' ' << std::dec << c.grain << ' ' << c.voices << ' '
                                        << c.mode << ' ' << c.rate);
        EXPECT_EQ(call(nid::kInit, {c.grain, c.voices, c.mode, c.rate}, c.core), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(core.core_address, c.core);
            EXPECT_EQ(core.grain, c.grain);
            EXPECT_EQ(core.max_voices, c.voices);
            EXPECT_EQ(core.output_mode, c.mode);
        }
    }
}

TEST_F(SasLibraryTest, EachHandlerAnswersItsErrors) {
    initialise();
    runtime.memory.zero(kVag, 64);
    struct Case {
        const char* name;
        std::uint32_t nid;
        std::vector<std::uint32_t> args;  // from a1
        std::uint32_t expected;
    };
    // The rows share one core, so accepted ones prepare later ones: voice 0 has its VAG source
    // before it is keyed on, while voice 2 has none when it is refused. Rows with two bad values
    // show which is checked first: size before loop, delay before feedback. In the envelope rate
    // and mode rows the second argument is a mask, 1 for attack, 2 for decay, 4 for sustain and 8
    // for release; a value outside the mask is neither checked nor stored.
    const Case cases[] = {
        {"mix at an odd address", nid::kMix, {kOut + 1}, kInvalidAddress},
        {"mix past memory", nid::kMix, {0x09FFFF00}, kInvalidAddress},
        {"mix adding at an odd address", nid::kMixAdding, {kOut + 3, 0x1000, 0x1000}, kInvalidAddress},
        {"mix", nid::kMix, {kOut}, 0},
        {"VAG voice 32", nid::kSetVag, {32, kVag, 16, 0}, kInvalidVoice},
        {"VAG voice -1", nid::kSetVag, {minus(-1), kVag, 16, 0}, kInvalidVoice},
        {"VAG size 0", nid::kSetVag, {0, kVag, 0, 0}, kInvalidParameter},
        {"VAG size negative", nid::kSetVag, {0, kVag, minus(-16), 0}, kInvalidParameter},
        {"VAG size not blocks", nid::kSetVag, {0, kVag, 20, 2}, kInvalidParameter},
        {"VAG loop 2", nid::kSetVag, {0, kVag, 16, 2}, kInvalidLoop},
        {"VAG outside memory", nid::kSetVag, {0, 0x09FFFFF0, 32, 0}, kInvalidAddress},
        {"VAG", nid::kSetVag, {0, kVag, 64, 1}, 0},
        {"noise voice 32", nid::kSetNoise, {32, 0}, kInvalidVoice},
        {"noise clock 64", nid::kSetNoise, {1, 64}, kInvalidParameter},
        {"noise", nid::kSetNoise, {1, 63}, 0},
        {"pitch above 0x4000", nid::kSetPitch, {0, 0x4001}, kInvalidPitch},
        {"pitch 0x4000", nid::kSetPitch, {0, 0x4000}, 0},
        {"volume left", nid::kSetVolumes, {0, 4097, 0, 0, 0}, kInvalidVolume},
        {"volume right", nid::kSetVolumes, {0, 0, minus(-4097), 0, 0}, kInvalidVolume},
        {"effect send left", nid::kSetVolumes, {0, 0, 0, 5000, 0}, kInvalidVolume},
        {"effect send right", nid::kSetVolumes, {0, 0, 0, 0, minus(-5000)}, kInvalidVolume},
        {"volumes", nid::kSetVolumes, {0, 4096, minus(-4096), 4096, minus(-4096)}, 0},
        {"key on voice 32", nid::kKeyOn, {32}, kInvalidVoice},
        {"key on beyond the voices", nid::kKeyOn, {kVoices}, kInvalidVoice},
        {"key on without a source", nid::kKeyOn, {2}, kInvalidParameter},
        {"key on", nid::kKeyOn, {0}, 0},
        {"key off voice 32", nid::kKeyOff, {32}, kInvalidVoice},
        {"key off a silent voice", nid::kKeyOff, {5}, 0},
        {"envelope word 1", nid::kSetEnvelopeWords, {0, 0x10000, 0}, kInvalidParameter},
        {"envelope word 2", nid::kSetEnvelopeWords, {0, 0, 0x10000}, kInvalidParameter},
        {"envelope words", nid::kSetEnvelopeWords, {0, 0xFFFF, 0xFFFF}, 0},
        {"negative attack rate", nid::kSetEnvelopeRates, {0, 1, minus(-1), 0, 0, 0}, kInvalidEnvelopeRate},
        {"negative release rate", nid::kSetEnvelopeRates, {0, 8, 0, 0, 0, minus(-1)}, kInvalidEnvelopeRate},
        {"negative rate not selected", nid::kSetEnvelopeRates, {0, 7, 1, 2, 3, minus(-1)}, 0},
        {"attack mode 6", nid::kSetEnvelopeModes, {0, 1, 6, 0, 0, 0}, kInvalidEnvelopeMode},
        {"release mode 6", nid::kSetEnvelopeModes, {0, 8, 0, 0, 0, 6}, kInvalidEnvelopeMode},
        {"mode 6 not selected", nid::kSetEnvelopeModes, {0, 7, 5, 4, 3, 6}, 0},
        {"negative sustain level", nid::kSetSustainLevel, {0, minus(-1)}, kInvalidParameter},
        {"sustain level", nid::kSetSustainLevel, {0, 0x20000000}, 0},
        {"height of voice 32", nid::kEnvelopeHeight, {32}, kInvalidVoice},
        {"grain 32", nid::kSetGrain, {32}, kInvalidGrain},
        {"grain 2080", nid::kSetGrain, {2080}, kInvalidGrain},
        {"grain not in steps", nid::kSetGrain, {80}, kInvalidGrain},
        {"output mode 2", nid::kSetOutputMode, {2}, kInvalidOutputMode},
        {"effect type 9", nid::kSetEffectType, {9}, kInvalidEffectType},
        {"effect type -2", nid::kSetEffectType, {minus(-2)}, kInvalidEffectType},
        {"effect type -1", nid::kSetEffectType, {minus(-1)}, 0},
        {"delay 128", nid::kSetEffectParameters, {128, 0}, kInvalidDelay},
        {"delay -1", nid::kSetEffectParameters, {minus(-1), 0}, kInvalidDelay},
        {"delay before feedback", nid::kSetEffectParameters, {128, 128}, kInvalidDelay},
        {"feedback 128", nid::kSetEffectParameters, {127, 128}, kInvalidFeedback},
        {"effect volume left", nid::kSetEffectVolumes, {4097, 0}, kInvalidEffectVolume},
        {"effect volume right", nid::kSetEffectVolumes, {0, minus(-4097)}, kInvalidEffectVolume},
        {"dry switch 2", nid::kSetEffectPaths, {2, 0}, kInvalidParameter},
        {"wet switch 2", nid::kSetEffectPaths, {0, 2}, kInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.nid, c.args), c.expected);
    }
    // Refused values were not stored.
    EXPECT_EQ(core.voices[0].pitch, 0x4000u);
    // From here on, each expected value comes from an accepted row, or from initialisation where
    // the rows for it were refused, as with the effect volume.
    EXPECT_EQ(core.voices[0].volume_right, -4096);
    EXPECT_EQ(core.voices[1].noise_clock, 63u);
    EXPECT_EQ(core.voices[0].sustain_level, 0x20000000);
    EXPECT_EQ(core.grain, 256u);
    EXPECT_EQ(core.output_mode, 0u);
    EXPECT_EQ(core.effect.effect_type, kReverbOff);
    EXPECT_EQ(core.effect_volume_left, 0);
    EXPECT_EQ(core.dry_enabled, 1u);
    // The rates and modes not selected kept what they had.
    EXPECT_EQ(core.voices[0].attack, (EnvelopePhase{5, 1}));
    EXPECT_EQ(core.voices[0].decay, (EnvelopePhase{4, 2}));
    EXPECT_EQ(core.voices[0].sustain, (EnvelopePhase{3, 3}));
    // Mask 7 leaves out the release, so this phase still dates from the envelope words row, and
    // the same decoder supplies the expected value.
    EXPECT_EQ(core.voices[0].release.rate, decode_envelope_words(0xFFFF, 0xFFFF).release.rate);
    EXPECT_EQ(core.voices[0].release.mode, decode_envelope_words(0xFFFF, 0xFFFF).release.mode);
}

TEST_F(SasLibraryTest, QueriesReportTheCoreAndItsVoices) {
    initialise();
    // A voice that is not playing counts as ended, and all 32 bits are reported though eight
    // voices are mixed.
    EXPECT_EQ(call(nid::kEndFlags), 0xFFFFFFFFu);
    EXPECT_EQ(call(nid::kPauseFlags), 0u);
    EXPECT_EQ(call(nid::kGetGrain), 256u);
    EXPECT_EQ(call(nid::kSetGrain, {2048}), 0u);
    EXPECT_EQ(call(nid::kGetGrain), 2048u);
    EXPECT_EQ(call(nid::kSetOutputMode, {1}), 0u);
    EXPECT_EQ(call(nid::kGetOutputMode), 1u);
    // Output mode 1 is accepted but cannot be mixed.
    EXPECT_EQ(call(nid::kMix, {kOut}), kInvalidOutputMode);

    // The mask has one bit per voice, here 0, 2 and 31, and the second argument says whether to
    // pause or resume them. Resuming 0x4 then takes out voice 2 and leaves 0x80000001.
    EXPECT_EQ(call(nid::kSetPause, {0x80000005, 1}), 0u);
    EXPECT_EQ(call(nid::kPauseFlags), 0x80000005u);
    EXPECT_EQ(call(nid::kSetPause, {0x00000004, 0}), 0u);
    EXPECT_EQ(call(nid::kPauseFlags), 0x80000001u);
    // Gives voice 0 a source, so that the refusal of key on comes from the pause and not from a
    // missing source.
    EXPECT_EQ(call(nid::kSetNoise, {0, 0}), 0u);
    EXPECT_EQ(call(nid::kKeyOn, {0}), kVoicePaused);
    EXPECT_EQ(call(nid::kKeyOff, {0}), kVoicePaused);

    // The level is wider than a register; the handler answers with its low 32 bits, so the leading
    // 1 is dropped.
    core.voices[3].envelope_level = 0x1'2345'6789;
    EXPECT_EQ(call(nid::kEnvelopeHeight, {3}), 0x23456789u);
}

TEST_F(SasLibraryTest, EnvelopeWordsSetAllFourPhases) {
    initialise();
    // Two words fill the mode and rate of all four phases and the sustain level as well.
    ASSERT_EQ(call(nid::kSetEnvelopeWords, {2, 0x8A21, 0xC0FF}), 0u);
    const SasVoice& voice = core.voices[2];
    EXPECT_EQ(voice.attack, (EnvelopePhase{envelope_modes::kBentIncrease, 0x5000000}));
    EXPECT_EQ(voice.decay, (EnvelopePhase{envelope_modes::kExponentialDecrease, 0x20000000}));
    EXPECT_EQ(voice.sustain, (EnvelopePhase{envelope_modes::kExponentialDecrease, 0x4000000}));
    EXPECT_EQ(voice.release, (EnvelopePhase{envelope_modes::kExponentialDecrease, 1}));
    EXPECT_EQ(voice.sustain_level, 0x8000000);

    // Rates are stored sign-extended, modes as given.
    ASSERT_EQ(call(nid::kSetEnvelopeRates, {2, 0xF, 0x7FFFFFFF, 0, 0x10, 0x20}), 0u);
    // Mask 0x5 selects attack and sustain. Mode 9, given for decay and release, is therefore
    // neither refused nor stored, and both keep the exponential mode from the envelope words.
    ASSERT_EQ(call(nid::kSetEnvelopeModes, {2, 0x5, 5, 9, 0, 9}), 0u);
    EXPECT_EQ(voice.attack, (EnvelopePhase{5, 0x7FFFFFFF}));
    EXPECT_EQ(voice.decay, (EnvelopePhase{envelope_modes::kExponentialDecrease, 0}));
    EXPECT_EQ(voice.sustain, (EnvelopePhase{0, 0x10}));
    EXPECT_EQ(voice.release, (EnvelopePhase{envelope_modes::kExponentialDecrease, 0x20}));
}

// Noise gives voice 31 a valid source, so key on is refused for its index alone: within the core's
// 32 voices, but beyond the 8 given at initialisation.
TEST_F(SasLibraryTest, VoicesBeyondTheMixedOnesTakeSettingsButNoKeyOn) {
    initialise();
    EXPECT_EQ(call(nid::kSetNoise, {31, 5}), 0u);
    EXPECT_EQ(call(nid::kSetPitch, {31, 0x800}), 0u);
    EXPECT_EQ(call(nid::kKeyOn, {31}), kInvalidVoice);
    EXPECT_FALSE(core.voices[31].playing);
    EXPECT_EQ(core.voices[31].pitch, 0x800u);
}

// A game's whole use of one voice: a sample, a pitch, volumes, an envelope,
// key on, mixing until it ends, and the end flag.
TEST_F(SasLibraryTest, AVoicePlaysThroughTheHandlersAndEnds) {
    initialise();
    std::vector<std::uint8_t> data;
    // Four blocks of a constant 2 * 4096 = 8192, 112 samples in all. Flag 1 on the last block ends
    // the voice after it.
    for (int b = 0; b < 4; ++b) {
        std::array<int, 28> nibbles;
        nibbles.fill(2);
        test::append(data, test::vag_block(0, 0, b == 3 ? 1 : 0, nibbles));
    }
    runtime.memory.copy_in(kVag, data);
    ASSERT_EQ(call(nid::kSetVag, {4, kVag, static_cast<std::uint32_t>(data.size()), 0}), 0u);
    ASSERT_EQ(call(nid::kSetPitch, {4, 0x1000}), 0u);
    // 0x1000 is full volume and 0x800 half, hence 8192 on the left and 4096 on the right below.
    ASSERT_EQ(call(nid::kSetVolumes, {4, 0x1000, 0x800, 0, 0}), 0u);
    ASSERT_EQ(call(nid::kSetEnvelopeModes, {4, 0x1, envelope_modes::kDirect}), 0u);
    // In direct mode this rate is the level itself, full scale, so the first frame already sounds
    // at full strength.
    ASSERT_EQ(call(nid::kSetEnvelopeRates, {4, 0x1, 0x40000000}), 0u);
    ASSERT_EQ(call(nid::kKeyOn, {4}), 0u);
    // Bit 4 is clear while voice 4 plays; the other 31 voices still count as ended.
    EXPECT_EQ(call(nid::kEndFlags), 0xFFFFFFEFu);

    ASSERT_EQ(call(nid::kMix, {kOut}), 0u);
    EXPECT_EQ(runtime.memory.read16_checked(kOut), 8192u);
    EXPECT_EQ(runtime.memory.read16_checked(kOut + 2), 4096u);
    // 112 samples less the last one, then silence.
    EXPECT_EQ(runtime.memory.read16_checked(kOut + 4 * 110), 8192u);
    // Frame 110 carries the 111th sample. To mix the 112th the voice would need the one after it,
    // so it ends there and the rest of the grain is silent.
    EXPECT_EQ(runtime.memory.read16_checked(kOut + 4 * 111), 0u);
    EXPECT_EQ(call(nid::kEndFlags), 0xFFFFFFFFu);
    EXPECT_EQ(call(nid::kKeyOff, {4}), 0u);
}

}  // namespace
}  // namespace kelvra2::sas
