// The reverb network on its own: ring sizes, the retuning of the two
// delay-driven presets, silence, where an impulse first comes out, the wrap
// of a tap behind the ring position, and a long noisy run across every
// preset (which the sanitizer build watches for stray ring accesses).

#include "media/sas/reverb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvra2::sas {
namespace {

constexpr std::size_t kGrain = 2048;
constexpr std::int32_t kUnitVolume = 4096;

struct Grain {
    std::vector<std::int64_t> left = std::vector<std::int64_t>(kGrain);
    std::vector<std::int64_t> right = std::vector<std::int64_t>(kGrain);
};

std::size_t first_nonzero(const std::vector<std::int64_t>& samples) {
    return static_cast<std::size_t>(
        std::find_if(samples.begin(), samples.end(), [](std::int64_t s) { return s != 0; }) - samples.begin());
}

TEST(Reverb, EachTypeAllocatesItsRingOfSixteenBitSamples) {
    const std::size_t samples[] = {4960, 4000, 9248, 14320, 22256, 31584, 49184, 49184, 7680};
    Reverb reverb;
    for (std::int32_t type = 0; type < kReverbTypeCount; ++type) {
        reverb.select_type(type);
        EXPECT_EQ(reverb.reverb_buffer.size(), samples[type]) << type;
        EXPECT_TRUE(
            std::all_of(reverb.reverb_buffer.begin(), reverb.reverb_buffer.end(), [](auto s) { return s == 0; }));
    }
    reverb.select_type(kReverbOff);
    EXPECT_TRUE(reverb.reverb_buffer.empty());
}

TEST(Reverb, DelayAndFeedbackRetuneTypesSixAndSevenOnly) {
    struct Case {
        std::int32_t type;
        std::int32_t delay;
        std::int32_t feedback;
        // Registers 10, 11, 12, 16, 26, 27 and 7.
        std::array<std::uint16_t, 7> expected;
    };
    const Case cases[] = {
        {6, 0, 0, {0x001F, 0x000F, 0x0015, 0x0015, 0x0014, 0x0012, 0x0000}},
        {6, 127, 127, {0x0FFF, 0x07FF, 0x0805, 0x0805, 0x0804, 0x0802, 0x8100}},
        {7, 0, 0, {0x001F, 0x000F, 0x0015, 0x0015, 0x0014, 0x0012, 0x0000}},
        {7, 1, 2, {0x003F, 0x001F, 0x0025, 0x0025, 0x0024, 0x0022, 0xFE00}},
    };
    constexpr std::size_t kRetuned[] = {10, 11, 12, 16, 26, 27, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " delay " << c.delay << " feedback " << c.feedback);
        // Either order of the two calls gives the same registers.
        Reverb type_first;
        type_first.select_type(c.type);
        type_first.set_delay_feedback(c.delay, c.feedback);
        Reverb parameters_first;
        parameters_first.set_delay_feedback(c.delay, c.feedback);
        parameters_first.select_type(c.type);
        for (std::size_t i = 0; i < std::size(kRetuned); ++i) {
            EXPECT_EQ(type_first.reverb_registers[kRetuned[i]], c.expected[i]) << kRetuned[i];
        }
        EXPECT_EQ(parameters_first.reverb_registers, type_first.reverb_registers);
    }

    Reverb plain;
    plain.select_type(3);
    plain.set_delay_feedback(100, 100);
    EXPECT_EQ(plain.reverb_registers, kReverbPresets[3].registers);
}

TEST(Reverb, OffOrSilentInputGivesSilence) {
    Reverb reverb;
    Grain grain;
    std::fill(grain.left.begin(), grain.left.end(), 1234);
    std::fill(grain.right.begin(), grain.right.end(), -1234);
    reverb.process(grain.left, grain.right, kUnitVolume, kUnitVolume);
    EXPECT_EQ(first_nonzero(grain.left), kGrain);
    EXPECT_EQ(first_nonzero(grain.right), kGrain);

    for (std::int32_t type = 0; type < kReverbTypeCount; ++type) {
        reverb.select_type(type);
        for (int repeat = 0; repeat < 30; ++repeat) {
            Grain silence;
            reverb.process(silence.left, silence.right, kUnitVolume, kUnitVolume);
            ASSERT_EQ(first_nonzero(silence.left), kGrain) << type;
            ASSERT_EQ(first_nonzero(silence.right), kGrain) << type;
        }
    }
}

// Type 7 with delay d: a left impulse enters the ring 8c - 4 samples ahead
// of the position (c = 16 (d + 1)), the first comb reads it 4c + 20 ahead,
// and the two all-pass stages add one ring step each before the output tap:
// it comes out at half-rate step 4c - 16, which is output sample 2 (4c - 16).
TEST(Reverb, AnImpulseReachesTheOutputAtItsFirstTap) {
    for (const std::int32_t delay : {0, 3, 10}) {
        SCOPED_TRACE(delay);
        Reverb reverb;
        reverb.select_type(7);
        reverb.set_delay_feedback(delay, 0);
        Grain grain;
        grain.left[0] = grain.left[1] = 10000;
        reverb.process(grain.left, grain.right, kUnitVolume, kUnitVolume);
        const std::size_t c = 16 * static_cast<std::size_t>(delay + 1);
        const std::size_t expected = 2 * (4 * c - 16);
        EXPECT_EQ(first_nonzero(grain.left), expected);
        // The in-between sample is half of the step's output.
        EXPECT_EQ(grain.left[expected], grain.left[expected + 1] / 2);
        EXPECT_GT(grain.left[expected + 1], 9000);
        EXPECT_GT(first_nonzero(grain.right), expected);
    }
}

// A write at ring offset 0 reads the sample just behind the position, which
// at position 0 is the ring's last sample.
TEST(Reverb, TapsBehindThePositionWrapToTheRingsEnd) {
    Reverb reverb;
    reverb.select_type(0);  // both cross-side writes at offset 0
    reverb.reverb_buffer.back() = 1000;
    reverb.step(0, 0);
    // Left cross write: 1000 + ((0x6D80 * (0 + 0 - 1000)) >> 15) = 144; the
    // right one then reads it through the wall gain 0xBA80:
    // 1000 + ((0x6D80 * (((144 * -0x4580) >> 15) - 1000)) >> 15) = 76.
    EXPECT_EQ(reverb.reverb_buffer[0], 76);
}

TEST(Reverb, SelectingATypeAgainClearsRingAndHistory) {
    Reverb reverb;
    reverb.select_type(2);
    Grain grain;
    std::fill(grain.left.begin(), grain.left.end(), 8000);
    reverb.process(grain.left, grain.right, kUnitVolume, kUnitVolume);
    ASSERT_NE(reverb.previous_left, 0);
    ASSERT_NE(reverb.reverb_position, 0u);
    reverb.select_type(2);
    EXPECT_EQ(reverb.previous_left, 0);
    EXPECT_EQ(reverb.previous_right, 0);
    EXPECT_EQ(reverb.reverb_position, 0u);
    EXPECT_TRUE(std::all_of(reverb.reverb_buffer.begin(), reverb.reverb_buffer.end(), [](auto s) { return s == 0; }));
}

TEST(Reverb, LongNoisyRunsStayInRange) {
    std::mt19937 random(25);
    std::uniform_int_distribution<std::int64_t> loud(-300000, 300000);
    std::uniform_int_distribution<std::int32_t> parameter(0, kMaxReverbDelay);
    for (std::int32_t type = 0; type < kReverbTypeCount; ++type) {
        SCOPED_TRACE(type);
        Reverb reverb;
        reverb.select_type(type);
        reverb.set_delay_feedback(parameter(random), parameter(random));
        // Past the largest ring several times over.
        for (int grains = 0; grains < 120; ++grains) {
            Grain grain;
            for (std::size_t j = 0; j < kGrain; ++j) {
                grain.left[j] = loud(random);
                grain.right[j] = loud(random);
            }
            reverb.process(grain.left, grain.right, -kUnitVolume, kUnitVolume);
            for (std::size_t j = 0; j < kGrain; ++j) {
                ASSERT_LE(std::abs(grain.left[j]), 32768);
                ASSERT_LE(std::abs(grain.right[j]), 32768);
            }
            ASSERT_LT(reverb.reverb_position, reverb.reverb_buffer.size());
        }
    }
}

}  // namespace
}  // namespace kelvra2::sas
