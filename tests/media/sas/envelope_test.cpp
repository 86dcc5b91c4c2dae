// The envelope as the hardware manual tables it: one step of every mode, and
// the phases two packed envelope words select.

#include "media/sas/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelvra2::sas {
namespace {

using namespace envelope_modes;

constexpr std::int64_t kFull = kEnvelopeFullScale;

TEST(EnvelopeStep, EveryModeMovesTheLevelAsItsTableSays) {
    struct Case {
        std::uint32_t mode;
        std::int64_t rate;
        std::int64_t level;
        std::int64_t expected;
    };
    const Case cases[] = {
        {kLinearIncrease, 0x1000, 0x2000, 0x3000},
        {kLinearIncrease, 0x7FFFFFFF, 0x1000, kFull},  // clamped at full scale
        {kLinearIncrease, 0, 0, 0},
        {kLinearDecrease, 0x1000, 0x3000, 0x2000},
        {kLinearDecrease, 0x40000000, 0x1000, 0},  // clamped at 0
        // The bent increase is full speed up to three quarters, a quarter
        // (rounded toward zero) above.
        {kBentIncrease, 0x1000, 0x30000000, 0x30001000},
        {kBentIncrease, 0x1003, 0x30000001, 0x30000001 + 0x400},
        {kBentIncrease, 3, 0x38000000, 0x38000000},
        // Exponential: a fraction rate / 2^31 of the level (of the distance
        // to full scale), but at least 1.
        {kExponentialDecrease, 0x40000000, 0x20000000, 0x10000000},
        {kExponentialDecrease, 1, 0x20000000, 0x20000000 - 1},
        {kExponentialDecrease, 0x7FFFFFFF, kFull, 1},
        {kExponentialIncrease, 0x40000000, 0x20000000, 0x30000000},
        {kExponentialIncrease, 1, 0x20000000, 0x20000001},
        {kExponentialIncrease, 0x7FFFFFFF, 0, kFull - 1},
        {kDirect, 0x12345, 0x30000000, 0x12345},
        {kDirect, 0x7FFFFFFF, 0, kFull},
        // Unknown modes leave the level alone.
        {6, 0x1000, 0x2000, 0x2000},
        {0xFFFFFFFF, 0x1000, 0x2000, 0x2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " rate " << c.rate << " level " << c.level);
        EXPECT_EQ(step_envelope_level({c.mode, c.rate}, c.level), c.expected);
    }
}

TEST(EnvelopeWords, KnownWordPairsGiveTheirPhases) {
    struct Case {
        std::uint32_t word1;
        std::uint32_t word2;
        EnvelopeSettings expected;
    };
    const Case cases[] = {
        {0x8A21,
         0xC0FF,
         {.attack = {kBentIncrease, 0x5000000},
          .decay = {kExponentialDecrease, 0x20000000},
          .sustain = {kExponentialDecrease, 0x4000000},
          .release = {kExponentialDecrease, 1},
          .sustain_level = 0x8000000}},
        {0x000F,
         0x1FC0,
         {.attack = {kLinearIncrease, 0x1C000000},
          .decay = {kExponentialDecrease, 0x7FFFFFFF},
          .sustain = {kLinearIncrease, 0},
          .release = {kLinearDecrease, 0x10000000},
          .sustain_level = 0x40000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word1 << ' ' << c.word2);
        EXPECT_EQ(decode_envelope_words(c.word1, c.word2), c.expected);
    }
}

TEST(EnvelopeWords, SevenBitRatesNeverStallBelowOneExceptTheStopCode) {
    struct Case {
        std::uint32_t code;  // attack bits 14 to 8 of word 1
        std::int64_t rate;
    };
    const Case cases[] = {
        {0x00, 0x1C000000}, {0x01, 0x18000000}, {0x03, 0x10000000}, {0x04, 0x0E000000}, {0x6B, 4},
        {0x68, 7},          {0x6C, 3},          {0x78, 1},          {0x7E, 1},          {0x7F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(decode_envelope_words(c.code << 8, 0).attack, (EnvelopePhase{kLinearIncrease, c.rate}));
    }
    // The exponential sustain counts in a scale four times finer.
    EXPECT_EQ(decode_envelope_words(0, 0xC000 | 0x01 << 6).sustain, (EnvelopePhase{kExponentialDecrease, 0x6000000}));
    EXPECT_EQ(decode_envelope_words(0, 0x8000 | 0x01 << 6).sustain, (EnvelopePhase{kLinearDecrease, 0x18000000}));
}

TEST(EnvelopeWords, SustainAndReleaseFollowTheirTablesAsGiven) {
    // Bits 15 and 14 of word 2 select the sustain mode in this order.
    const std::uint32_t sustain_modes[] = {kLinearIncrease, kBentIncrease, kLinearDecrease, kExponentialDecrease};
    for (std::uint32_t bits = 0; bits < 4; ++bits) {
        EXPECT_EQ(decode_envelope_words(0, bits << 14).sustain.mode, sustain_modes[bits]) << bits;
    }

    struct Case {
        std::uint32_t word2;
        EnvelopePhase release;
    };
    const Case cases[] = {
        {0x20, {kExponentialDecrease, 0x7FFFFFFF}},
        {0x21, {kExponentialDecrease, 0x40000000}},
        {0x3F, {kExponentialDecrease, 1}},
        {0x00, {kLinearDecrease, 0x10000000}},
        {0x04, {kLinearDecrease, 0x01000000}},
        {0x1C, {kLinearDecrease, 1}},
        // The three highest linear codes are special.
        {0x1D, {kLinearDecrease, 1}},
        {0x1E, {kLinearDecrease, 0x40000000}},
        {0x1F, {kLinearDecrease, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word2);
        EXPECT_EQ(decode_envelope_words(0, c.word2).release, c.release);
    }
}

TEST(EnvelopeWords, SustainLevelIsTheLowNibblePlusOneInSixteenths) {
    EXPECT_EQ(decode_envelope_words(0x0000, 0).sustain_level, 0x4000000);
    EXPECT_EQ(decode_envelope_words(0x0007, 0).sustain_level, 0x20000000);
    EXPECT_EQ(decode_envelope_words(0xFFFF, 0).sustain_level, kFull);
}

}  // namespace
}  // namespace kelvra2::sas
