/*
 * Checks the replacement of the game's timing getter when the engine rate is raised. The fixture
 * writes the getter's four words into guest memory; install_timing_patch compares them with the
 * expected words and then registers its own function at the same address. The tests look at the
 * registered name to see which function stands there, and call the replacement to check the
 * registers and memory it leaves. The rate is a global, so each test sets it before installing.
 */
#include "host/timing_patch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "kernel/engine_rate.hpp"
#include "runtime/error.hpp"

namespace kelvra2::host {
namespace {

constexpr TimingGetterWords kGetter = {0x3C0408A3, 0x2484FA14, 0x03E00008, 0xC4800048};
constexpr std::uint32_t kReturnAddress = 0x08812340;

class TimingPatch : public ::testing::Test {
protected:
    TimingPatch() {
        for (std::uint32_t i = 0; i < kGetter.size(); ++i) {
            runtime_.memory.write32_checked(kTimingGetterAddress + 4 * i, kGetter[i]);
        }
    }
    // engine_rate_hz outlives the fixture, so a raised rate would otherwise carry over into later
    // tests.
    ~TimingPatch() override { engine_rate_hz = 0; }

    void translated_getter_stands() {
        runtime_.register_function(kTimingGetterAddress, translated, "recomp_unit_0307");
    }

    // Only the name it is registered under matters here; no test calls it.
    static void translated(quennivar::Runtime&, quennivar::AllegrexContext& ctx) { ctx.pc = 0xDEAD0000; }

    quennivar::Runtime runtime_{0x2000000};
};

TEST_F(TimingPatch, NativeRateKeepsTheGamesGetter) {
    translated_getter_stands();
    engine_rate_hz = 0;
    // Nothing is even read: a mismatch would go unnoticed.
    runtime_.memory.write32_checked(kTimingGetterAddress, 0);
    install_timing_patch(runtime_, kGetter);
    EXPECT_EQ(runtime_.function_name(kTimingGetterAddress), "recomp_unit_0307");
}

TEST_F(TimingPatch, RaisedRatesAnswerWithTheirFrameTime) {
    struct Case {
        std::uint32_t rate;
        float frame_time;
    };
    // The frame time is one second divided by the rate: 1/120 is 0.008333334 and 1/240 is
    // 0.004166667. The second pass installs over the first replacement, which works because the
    // guest words in memory are still the game's.
    for (const Case c : {Case{120, 0.008333334f}, Case{240, 0.004166667f}}) {
        SCOPED_TRACE(c.rate);
        engine_rate_hz = c.rate;
        install_timing_patch(runtime_, kGetter);
        EXPECT_EQ(runtime_.function_name(kTimingGetterAddress), kTimingReplacementName);

        quennivar::AllegrexContext& ctx = runtime_.context();
        ctx.gpr[quennivar::kRegRa] = kReturnAddress;
        // The game's own write between calls is overwritten.
        runtime_.memory.write32_checked(kFrameTimeAddress, 0x12345678);
        ASSERT_TRUE(runtime_.call_function(kTimingGetterAddress, ctx));
        EXPECT_EQ(runtime_.memory.read32_checked(kDisplayRateAddress), std::bit_cast<std::uint32_t>(float(c.rate)));
        // Comparing the bits demands the exact float, where a tolerance would let a rounding
        // difference through.
        EXPECT_EQ(runtime_.memory.read32_checked(kFrameTimeAddress), std::bit_cast<std::uint32_t>(c.frame_time));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ctx.fpr[0]), std::bit_cast<std::uint32_t>(c.frame_time));
        EXPECT_EQ(ctx.gpr[quennivar::kRegA0], kTimingBlockAddress);
        EXPECT_EQ(ctx.pc, kReturnAddress);
    }
}

TEST_F(TimingPatch, RefusesAnyOtherGuestCode) {
    engine_rate_hz = 120;
    for (std::uint32_t word = 0; word < kGetter.size(); ++word) {
        SCOPED_TRACE(word);
        translated_getter_stands();
        // Flips one bit in one word per pass, so each of the four words is shown to be compared.
        // The word is put back at the end of the pass, leaving a single mismatch in the next.
        runtime_.memory.write32_checked(kTimingGetterAddress + 4 * word, kGetter[word] ^ 0x100);
        EXPECT_THROW(
            {
                try {
                    install_timing_patch(runtime_, kGetter);
                } catch (const quennivar::Error& error) {
                    EXPECT_STREQ(error.what(), "Regional timing getter signature mismatch");
                    // Thrown again so that EXPECT_THROW sees the exception and its type after the
                    // text was checked.
                    throw;
                }
            },
            quennivar::Error);
        // A refused patch must leave the game's function registered.
        EXPECT_EQ(runtime_.function_name(kTimingGetterAddress), "recomp_unit_0307");
        runtime_.memory.write32_checked(kTimingGetterAddress + 4 * word, kGetter[word]);
    }
    // A build that does not know the words cannot patch at all.
    EXPECT_THROW(install_timing_patch(runtime_, std::nullopt), quennivar::Error);
    EXPECT_EQ(runtime_.function_name(kTimingGetterAddress), "recomp_unit_0307");
}

}  // namespace
}  // namespace kelvra2::host
