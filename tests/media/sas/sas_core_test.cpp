// The mixer's core: VAG blocks decoded with their filters, shifts and flags,
// voices played at a pitch through the envelope into a guest buffer, the
// noise generator, the add mode and the dry and wet paths.

#include "media/sas/sas_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tests/media/sas/support/vag_writer.hpp"

namespace kelvra2::sas {
namespace {

using test::append;
using test::vag_block;

// Drives the mixer core through its own fields and methods. A typical test copies encoded blocks
// to kVag, fills in a voice by hand, calls key_on, then mixes one or more grains into kOut and
// reads the frames back as signed pairs. Others go a level lower and call the block decoder, the
// sample source or the envelope step directly. A voice needs its source before key_on, and since
// all grains land in the same buffer, each is copied out before the next is mixed.
constexpr std::uint32_t kCore = 0x08800000;
constexpr std::uint32_t kOut = 0x08900000;
constexpr std::uint32_t kVag = 0x08A00000;
constexpr std::uint32_t kGrain = 256;

struct Stereo {
    std::int16_t left;
    std::int16_t right;
    bool operator==(const Stereo&) const = default;
};

class SasCoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.init(kCore, kGrain, kVoiceCount, kStereoOutput, kSampleRate), 0); }

    // A voice that plays VAG data from guest memory at unit volume on both
    // sides, with an envelope that is at full scale from its first step.
    SasVoice& vag_voice(std::uint32_t index, const std::vector<std::uint8_t>& data, bool loop = false,
                        std::uint32_t address = kVag) {
        memory.copy_in(address, data);
        SasVoice& voice = core.voices[index];
        voice.configured = true;
        voice.noise = false;
        voice.vag_address = address;
        voice.vag_size = static_cast<std::uint32_t>(data.size());
        voice.vag_loop = loop;
        full_envelope(voice);
        return voice;
    }

    SasVoice& noise_voice(std::uint32_t index) {
        SasVoice& voice = core.voices[index];
        voice.configured = true;
        voice.noise = true;
        full_envelope(voice);
        return voice;
    }

    // In direct mode the rate is the level itself, so the first envelope step lands on full scale
    // and the output shows the source samples unscaled. Tests that need another attack or release
    // overwrite it afterwards.
    static void full_envelope(SasVoice& voice) {
        voice.attack = {envelope_modes::kDirect, kEnvelopeFullScale};
        voice.volume_left = kVolumeUnity;
        voice.volume_right = kVolumeUnity;
    }

    // Gathers grains times core.grain frames in playing order. The checks inside are EXPECT
    // because a fatal assertion cannot be used in a function that returns a value.
    std::vector<Stereo> mix(std::uint32_t grains = 1) {
        std::vector<Stereo> samples;
        for (std::uint32_t g = 0; g < grains; ++g) {
            EXPECT_EQ(core.mix(memory, kOut, false, 0, 0), 0);
            append_output(samples);
        }
        return samples;
    }

    void append_output(std::vector<Stereo>& samples) {
        // Frame j starts at byte 4 * j: frame 3 has its left sample at kOut + 12 and its right at
        // kOut + 14. The casts turn the raw words back into signed samples.
        for (std::uint32_t j = 0; j < core.grain; ++j) {
            samples.push_back({static_cast<std::int16_t>(memory.read16_checked(kOut + 4 * j)),
                               static_cast<std::int16_t>(memory.read16_checked(kOut + 4 * j + 2))});
        }
    }

    std::vector<std::int16_t> left_of(const std::vector<Stereo>& samples) {
        std::vector<std::int16_t> left;
        for (const Stereo& s : samples) left.push_back(s.left);
        return left;
    }

    quennivar::GuestMemory memory{quennivar::kRamSize32};
    SasCore core;
};

// ---- VAG decoding ----

// Block 0 leaves a known history (its last two samples); block 1 then runs
// the filter under test on it. Sample values are worked out by hand.
TEST_F(SasCoreTest, VagFiltersPredictFromTheHistoryOfThePreviousBlock) {
    // One row: the two samples block 0 must leave behind, then the header and first nibbles of
    // block 1. With history_shift 4 a nibble is worth 256, so nibbles 2 and 4 leave 512 and 1024.
    struct Case {
        int history2_nibble;  // the last two nibbles of block 0
        int history1_nibble;
        std::uint8_t history_shift;
        std::uint8_t filter;
        std::uint8_t shift;
        std::array<int, 3> nibbles;
        std::array<std::int16_t, 3> expected;
    };
    // Filter 1 predicts 60/64 of the previous sample: after 1024 the nibble 1 gives 960 + 1 = 961,
    // then 961 * 60 / 64 rounds down to 900 and the nibble -2 makes 898. In the clamping row 26880
    // + 28672 is cut to 32767, and the next value, 30719 - 32768 = -2049, shows that the clamped
    // sample is what enters the history.
    const Case cases[] = {
        {2, 4, 4, 0, 12, {1, -2, 0}, {1, -2, 0}},
        {2, 4, 4, 1, 12, {1, -2, 0}, {961, 898, 841}},
        {2, 4, 4, 2, 12, {1, -2, 0}, {1425, 1726, 1943}},
        {2, 4, 4, 3, 12, {1, -2, 0}, {1129, 846, 325}},
        {2, 4, 4, 4, 12, {1, -2, 0}, {1473, 1845, 2136}},
        // Filter numbers above 4 use filter 4.
        {2, 4, 4, 5, 12, {1, -2, 0}, {1473, 1845, 2136}},
        {2, 4, 4, 15, 12, {1, -2, 0}, {1473, 1845, 2136}},
        // Predictions round toward minus infinity.
        {-2, -4, 4, 1, 12, {1, -2, 0}, {-959, -902, -846}},
        // Shift 0 puts the nibble in the top bits; sums clamp.
        {0, 7, 0, 1, 0, {7, -8, 0}, {32767, -2049, -1921}},
        {0, 0, 0, 0, 0, {7, -8, -1}, {28672, -32768, -4096}},
        // Shifts above 12 shrink the nibble below one step.
        {0, 0, 0, 0, 13, {7, -8, -1}, {3, -4, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int{c.filter} << " shift " << int{c.shift} << " history "
                                        << c.history2_nibble << ", " << c.history1_nibble);
        // Nibbles 26 and 27 are the last of the block's 28. Filter 0 makes this block's samples
        // independent of whatever the previous row left in the voice.
        std::array<int, 28> history_nibbles{};
        history_nibbles[26] = c.history2_nibble;
        history_nibbles[27] = c.history1_nibble;
        std::vector<std::uint8_t> data;
        append(data, vag_block(c.history_shift, 0, test::kNoFlags, history_nibbles));
        append(data, vag_block(c.shift, c.filter, test::kNoFlags, c.nibbles));
        SasVoice& voice = vag_voice(0, data);
        // key_on takes the voice back to its first block, which lets voice 0 serve each row in
        // turn.
        ASSERT_EQ(core.key_on(0), 0);
        ASSERT_TRUE(core.decode_vag_block(voice, memory));
        ASSERT_TRUE(core.decode_vag_block(voice, memory));
        EXPECT_EQ(voice.block_samples[0], c.expected[0]);
        EXPECT_EQ(voice.block_samples[1], c.expected[1]);
        EXPECT_EQ(voice.block_samples[2], c.expected[2]);
    }
}

// Each block's first nibble is its number (shift 12, filter 0: the sample
// is the nibble), so the first sample of every block delivered shows the
// order in which the voice walks its blocks.
TEST_F(SasCoreTest, LoopAndEndFlagsChooseTheNextBlock) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> flags;  // per block
        bool loop;
        std::vector<int> order;  // blocks delivered before the voice ends
        bool ends;
    };
    // Flag 7 ends the voice before its block is heard, while 1 lets the block play out first. Flag
    // 3 jumps back if the voice loops, to the block flagged 4 or, without one, to block 0: with
    // {0, 4, 0, 3} block 3 is followed by block 1.
    const Case cases[] = {
        {"end of data first", {7, 0}, true, {}, true},
        {"end of data later", {0, 0, 7}, false, {0, 1}, true},
        {"loop end without repeat", {0, 1, 0}, true, {0, 1}, true},
        {"repeat without loop flag", {0, 4, 3}, false, {0, 1, 2}, true},
        {"loop from the loop start", {0, 4, 0, 3}, true, {0, 1, 2, 3, 1, 2, 3, 1, 2}, false},
        {"loop with no loop start", {0, 0, 3}, true, {0, 1, 2, 0, 1, 2, 0, 1, 2}, false},
        {"loop start and loop end without repeat", {0, 5, 0}, true, {0, 1}, true},
        {"data ends without a flag", {0, 0}, false, {0, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> data;
        for (std::size_t b = 0; b < c.flags.size(); ++b) {
            const int nibbles[] = {static_cast<int>(b)};
            append(data, vag_block(12, 0, c.flags[b], nibbles));
        }
        SasVoice& voice = vag_voice(0, data, c.loop);
        ASSERT_EQ(core.key_on(0), 0);
        std::vector<int> order;
        // Stops the walk of a looping voice, which would otherwise go on for ever.
        const std::size_t limit = 9;
        while (order.size() < limit) {
            // The end shows only when the next block's first sample is asked for: playing goes
            // false, and the value returned with it is not a block number.
            const std::int16_t first = core.source_sample(voice, memory);
            if (!voice.playing) break;
            order.push_back(first);
            for (std::uint32_t i = 1; i < kSamplesPerVagBlock; ++i) core.source_sample(voice, memory);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(!voice.playing, c.ends);
    }
}

// All three blocks lie in memory and none carries a flag, so the byte count alone can stop the
// voice after the second.
TEST_F(SasCoreTest, AVoiceReadsNoFurtherThanItsSize) {
    std::vector<std::uint8_t> data;
    for (int b = 0; b < 3; ++b) {
        const int nibbles[] = {b + 1};
        append(data, vag_block(12, 0, test::kNoFlags, nibbles));
    }
    SasVoice& voice = vag_voice(0, data);
    voice.vag_size = 32;  // the third block lies beyond it
    ASSERT_EQ(core.key_on(0), 0);
    EXPECT_TRUE(core.decode_vag_block(voice, memory));
    EXPECT_TRUE(core.decode_vag_block(voice, memory));
    EXPECT_FALSE(core.decode_vag_block(voice, memory));
    EXPECT_TRUE(voice.ended);
}

// ---- Pitch ----

std::vector<std::uint8_t> ramp_vag(int blocks) {
    // Samples 4096 * (n mod 16 - 8): a saw with every step a multiple of 4096.
    std::vector<std::uint8_t> data;
    // The count runs on across block borders, so the saw has no break there: block 1 starts at 28
    // with nibble 28 % 16 - 8 = 4.
    for (int b = 0; b < blocks; ++b) {
        std::array<int, 28> nibbles;
        for (int i = 0; i < 28; ++i) nibbles[i] = (b * 28 + i) % 16 - 8;
        append(data, vag_block(0, 0, test::kNoFlags, nibbles));
    }
    return data;
}

std::int16_t ramp_sample(int n) { return static_cast<std::int16_t>(4096 * (n % 16 - 8)); }

TEST_F(SasCoreTest, PitchOneDeliversOneSourceSamplePerOutputSample) {
    // Twenty blocks hold 560 samples, enough for the 512 frames of two grains. The index j runs on
    // over the border between the grains, where the voice must not lose or repeat a sample.
    vag_voice(0, ramp_vag(20));
    ASSERT_EQ(core.key_on(0), 0);
    const std::vector<Stereo> out = mix(2);
    for (int j = 0; j < static_cast<int>(out.size()); ++j) {
        ASSERT_EQ(out[j], (Stereo{ramp_sample(j), ramp_sample(j)})) << j;
    }
}

// At 0x800 two output frames use up one source sample: even frames carry it as it is, odd ones lie
// halfway to the next. Between -32768 and -28672 comes -30720.
TEST_F(SasCoreTest, HalfPitchPutsTheMidpointBetweenSourceSamples) {
    SasVoice& voice = vag_voice(0, ramp_vag(20));
    voice.pitch = 0x800;
    ASSERT_EQ(core.key_on(0), 0);
    const std::vector<std::int16_t> out = left_of(mix(2));
    for (int k = 0; k + 1 < static_cast<int>(out.size()) / 2; ++k) {
        const int a = ramp_sample(k);
        const int b = ramp_sample(k + 1);
        ASSERT_EQ(out[2 * k], a) << k;
        // Rounded toward minus infinity, as the arithmetic shift does.
        ASSERT_EQ(out[2 * k + 1], a + static_cast<int>(std::floor((b - a) / 2.0))) << k;
    }
}

// ---- A whole sample ----

TEST_F(SasCoreTest, AnEncodedSampleComesBackAboveTheNoiseFloor) {
    std::vector<std::int16_t> pcm(3000);
    for (std::size_t n = 0; n < pcm.size(); ++n) {
        const double t = static_cast<double>(n) / kSampleRate;
        pcm[n] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                           6000 * std::sin(2 * std::numbers::pi * 1900 * t));
    }
    const std::vector<std::uint8_t> data = test::encode_vag(pcm);
    vag_voice(0, data);
    ASSERT_EQ(core.key_on(0), 0);
    const std::vector<std::int16_t> out = left_of(mix(14));
    // Counts whole blocks, so it can exceed pcm.size(): 3000 is no multiple of 28.
    const std::size_t encoded_samples = data.size() / kVagBlockBytes * kSamplesPerVagBlock;
    ASSERT_GT(out.size(), encoded_samples);

    double signal = 0;
    double noise = 0;
    // The voice ends when it asks for the sample after its last: that last
    // one is never mixed.
    for (std::size_t n = 0; n + 1 < pcm.size(); ++n) {
        signal += std::pow(pcm[n], 2);
        // Compares at equal indices, so output shifted by even one sample would count as noise
        // too.
        noise += std::pow(out[n] - pcm[n], 2);
    }
    const double snr_db = 10 * std::log10(signal / noise);
    // About 49.6 dB with this encoder; a wrong filter, shift or history in
    // the decoder falls far below.
    EXPECT_GT(snr_db, 40.0);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(encoded_samples - 1), out.end(),
                            [](std::int16_t s) { return s == 0; }));
    EXPECT_FALSE(core.voices[0].playing);
}

// ---- Noise ----

TEST_F(SasCoreTest, NoiseVoicesShareOneGenerator) {
    // The generator's first values from its seed 1.
    const std::int16_t first[] = {4, 1032, -25140, 4693, -28935, 11375};
    // Muting one side of each voice separates them: the left channel is voice 0 alone, the right
    // voice 1 alone.
    noise_voice(0).volume_right = 0;
    noise_voice(1).volume_left = 0;
    ASSERT_EQ(core.key_on(0), 0);
    ASSERT_EQ(core.key_on(1), 0);
    const std::vector<Stereo> out = mix();
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out[j].left, first[j]) << j;
    // Voice 0 primed with two values and took one more per output sample;
    // voice 1
    // continues the same sequence.
    SasCore fresh;
    SasVoice reference;
    reference.noise = true;
    std::vector<std::int16_t> sequence;
    // A second core starts from the same seed and gives the plain sequence. Voice 0 is mixed first
    // and uses 2 + 256 = 258 values for its grain, so voice 1's first output must be
    // sequence[258].
    for (std::uint32_t i = 0; i < kGrain + 2 + 6; ++i) sequence.push_back(fresh.source_sample(reference, memory));
    for (int j = 0; j < 6; ++j) EXPECT_EQ(out[j].right, sequence[kGrain + 2 + j]) << j;

    // A second initialisation does not reseed it.
    const std::uint32_t state = core.noise_state;
    ASSERT_EQ(core.init(kCore, kGrain, kVoiceCount, kStereoOutput, kSampleRate), 0);
    EXPECT_EQ(core.noise_state, state);
}

// ---- Envelope and voice lifetime ----

TEST_F(SasCoreTest, KeyOnRightAfterInitialisationStaysSilentInAttack) {
    SasVoice& voice = vag_voice(0, ramp_vag(40));
    // A linear attack at rate 0 keeps the level at 0. The first source sample is -32768, so the
    // silence comes from the envelope and not from the data.
    voice.attack = {envelope_modes::kLinearIncrease, 0};
    ASSERT_EQ(core.key_on(0), 0);
    const std::vector<Stereo> out = mix(2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const Stereo& s) { return s == Stereo{0, 0}; }));
    EXPECT_TRUE(voice.playing);
    EXPECT_EQ(voice.envelope_state, envelope_states::kAttack);
    EXPECT_EQ(voice.envelope_level, 0);
}

TEST_F(SasCoreTest, EnvelopeWalksItsPhasesAndReleaseEndsTheVoice) {
    SasVoice voice;
    voice.attack = {envelope_modes::kLinearIncrease, 0x10000000};
    voice.decay = {envelope_modes::kExponentialDecrease, 0x40000000};
    voice.sustain = {envelope_modes::kLinearDecrease, 0};
    voice.release = {envelope_modes::kLinearDecrease, 0x10000000};
    voice.sustain_level = 0x18000000;
    voice.envelope_state = envelope_states::kAttack;

    struct Step {
        std::uint32_t state;
        std::int64_t level;
    };
    using namespace envelope_states;
    // Attack adds 0x10000000 a step, and the fourth step reaches full scale, where the state
    // already reads decay. A second halving would give 0x10000000, below the sustain level, so the
    // level is set to 0x18000000 and stays there with a sustain rate of 0.
    const Step story[] = {
        {kAttack, 0x10000000},  {kAttack, 0x20000000}, {kAttack, 0x30000000},
        {kDecay, 0x40000000},   {kDecay, 0x20000000},  // halves the level each step
        {kSustain, 0x18000000},                        // at or below the sustain level: held there
        {kSustain, 0x18000000},
    };
    for (const Step& expected : story) {
        step_envelope(voice);
        EXPECT_EQ(voice.envelope_state, expected.state);
        EXPECT_EQ(voice.envelope_level, expected.level);
    }
    voice.envelope_state = kRelease;  // key off
    // Release goes on from the held level: 0x18000000 less 0x10000000 leaves 0x08000000. The next
    // step would pass below zero, so the level stops at 0 and the voice is off.
    const Step release[] = {{kRelease, 0x08000000}, {kOff, 0}, {kOff, 0}};
    for (const Step& expected : release) {
        step_envelope(voice);
        EXPECT_EQ(voice.envelope_state, expected.state);
        EXPECT_EQ(voice.envelope_level, expected.level);
    }
}

TEST_F(SasCoreTest, AVoiceWhoseEnvelopeEndsStopsMixing) {
    SasVoice& voice = vag_voice(0, ramp_vag(40));
    // A direct release to 0 drops the level in one step, so the second grain must be silent from
    // its first frame.
    voice.release = {envelope_modes::kDirect, 0};
    ASSERT_EQ(core.key_on(0), 0);
    mix();
    voice.envelope_state = envelope_states::kRelease;
    const std::vector<Stereo> out = mix();
    EXPECT_FALSE(voice.playing);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](const Stereo& s) { return s == Stereo{0, 0}; }));
}

// ---- Output ----

TEST_F(SasCoreTest, AddModeScalesWhatTheBufferHeld) {
    // A constant voice of 4096 on both sides.
    std::vector<std::uint8_t> data;
    for (int b = 0; b < 20; ++b) {
        std::array<int, 28> ones;
        ones.fill(1);
        append(data, vag_block(0, 0, test::kNoFlags, ones));
    }
    struct Case {
        std::int16_t old_left;
        std::int16_t old_right;
        std::int32_t volume_left;
        std::int32_t volume_right;
        Stereo expected;
    };
    // The two volumes scale the old buffer contents, with 0x1000 as one, and leave the voice
    // alone: at volume 0 its 4096 remains. Halves round down, 1001 to 500 and -1001 to -501,
    // giving 4596 and 3595. Sums are clamped, so 30000 + 4096 gives 32767.
    const Case cases[] = {
        {1000, -1000, 0x1000, 0x1000, {5096, 3096}},      {1000, -1000, 0, 0, {4096, 4096}},
        {1001, -1001, 0x800, 0x800, {4596, 3595}},        {30000, -32768, 0x1000, 0x1000, {32767, -28672}},
        {-32768, 20000, -0x1000, 0x1000, {32767, 24096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.old_left << ' ' << c.old_right << ' ' << c.volume_left << ' '
                                        << c.volume_right);
        vag_voice(0, data);
        ASSERT_EQ(core.key_on(0), 0);
        for (std::uint32_t j = 0; j < kGrain; ++j) {
            memory.write16_checked(kOut + 4 * j, static_cast<std::uint16_t>(c.old_left));
            memory.write16_checked(kOut + 4 * j + 2, static_cast<std::uint16_t>(c.old_right));
        }
        ASSERT_EQ(core.mix(memory, kOut, true, c.volume_left, c.volume_right), 0);
        std::vector<Stereo> out;
        append_output(out);
        EXPECT_EQ(out.front(), c.expected);
        EXPECT_EQ(out.back(), c.expected);
    }
}

TEST_F(SasCoreTest, MixRefusesWhatItCannotWriteAndWritesNothing) {
    memory.write32_checked(kOut, 0x12345678);
    noise_voice(0);
    ASSERT_EQ(core.key_on(0), 0);
    EXPECT_EQ(core.mix(memory, kOut + 1, false, 0, 0), static_cast<std::int32_t>(sas_errors::kInvalidAddress));
    // A grain takes 256 * 4 = 1024 bytes, so this one would start inside guest memory and run past
    // its end.
    EXPECT_EQ(core.mix(memory, 0x09FFFF00, false, 0, 0), static_cast<std::int32_t>(sas_errors::kInvalidAddress));
    core.output_mode = 1;
    EXPECT_EQ(core.mix(memory, kOut, false, 0, 0), static_cast<std::int32_t>(sas_errors::kInvalidOutputMode));
    SasCore uninitialised;
    EXPECT_EQ(uninitialised.mix(memory, kOut, false, 0, 0), static_cast<std::int32_t>(sas_errors::kNotInitialized));
    EXPECT_EQ(memory.read32_checked(kOut), 0x12345678u);
    // A voice is primed when it is first mixed, so the refused calls drew no samples from it
    // either.
    EXPECT_FALSE(core.voices[0].primed);
}

TEST_F(SasCoreTest, DryAndWetPathsReachTheOutputWhenEnabled) {
    // Mixes eight grains of a noise voice with the given paths and effect type and counts the
    // frames that are not silent. Each run starts with init and sets the switches anew.
    auto run = [this](std::uint32_t dry, std::uint32_t wet, std::int32_t type) {
        core.init(kCore, kGrain, kVoiceCount, kStereoOutput, kSampleRate);
        SasVoice& voice = noise_voice(0);
        voice.effect_left = kVolumeUnity;
        voice.effect_right = kVolumeUnity;
        core.effect.select_type(type);
        core.effect_volume_left = kVolumeUnity;
        core.effect_volume_right = kVolumeUnity;
        core.dry_enabled = dry;
        core.wet_enabled = wet;
        core.key_on(0);
        const std::vector<Stereo> out = mix(8);
        return std::count_if(out.begin(), out.end(), [](const Stereo& s) { return s != Stereo{0, 0}; });
    };
    const auto samples = static_cast<std::ptrdiff_t>(8 * kGrain);
    // Noise is rarely exactly zero.
    EXPECT_GT(run(1, 0, 0), samples * 99 / 100);
    EXPECT_EQ(run(0, 0, 0), 0);
    EXPECT_EQ(run(0, 1, kReverbOff), 0);
    // The reverb's first reflections come out after a while.
    const auto wet = run(0, 1, 1);
    EXPECT_GT(wet, 0);
    EXPECT_LT(wet, samples);
}

}  // namespace
}  // namespace kelvra2::sas
