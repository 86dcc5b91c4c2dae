// The overflow-checked ADD and SUB, and the trap messages.

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "translated/traps.hpp"

namespace {

using quennivar::Runtime;

// Both operations take the register numbers of the destination and the two sources, and return
// whether the signed 32-bit result fits.
TEST(CheckedArithmetic, OverflowLeavesTheDestinationAlone) {
    struct Row {
        bool add;
        std::uint32_t rs, rt;
        bool fits;
        // Compared only when fits is true; the overflowing rows leave it at 0.
        std::uint32_t result;
    };
    // The rows sit at the signed limits. 0xFFFFFFFF plus itself carries out of 32 bits yet fits,
    // as -1 + -1 = -2: a carry is not a signed overflow. 0 minus 0x80000000 overflows because the
    // minimum has no positive counterpart, while -1 minus 0x7FFFFFFF is exactly the minimum and
    // fits.
    const Row rows[] = {
        {true, 0x7FFFFFFF, 1, false, 0},
        {true, 0x7FFFFFFF, 0, true, 0x7FFFFFFF},
        {true, 0x80000000, 0xFFFFFFFF, false, 0},
        {true, 0x80000000, 0x7FFFFFFF, true, 0xFFFFFFFF},
        {true, 0xFFFFFFFF, 0xFFFFFFFF, true, 0xFFFFFFFE},
        {true, 0x40000000, 0x40000000, false, 0},
        {false, 0x80000000, 1, false, 0},
        {false, 0, 0x80000000, false, 0},
        {false, 0xFFFFFFFF, 0x7FFFFFFF, true, 0x80000000},
        {false, 0x7FFFFFFF, 0xFFFFFFFF, false, 0},
        {false, 5, 7, true, 0xFFFFFFFE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.add ? "add " : "sub ") + quennivar::format_hex32(r.rs) + ", " +
                     quennivar::format_hex32(r.rt));
        std::array<std::uint32_t, 32> gpr{};
        gpr[4] = r.rs;
        gpr[5] = r.rt;
        // No row has this pattern as its result, so an untouched destination can be told from a
        // written one.
        gpr[2] = 0xAAAAAAAA;
        const bool fits = r.add ? quennivar::checked_add32(gpr, 2, 4, 5) : quennivar::checked_sub32(gpr, 2, 4, 5);
        EXPECT_EQ(fits, r.fits);
        EXPECT_EQ(gpr[2], r.fits ? r.result : 0xAAAAAAAAu);
    }
}

TEST(CheckedArithmetic, RegisterZeroIsNeverWrittenAndReadsAsZero) {
    std::array<std::uint32_t, 32> gpr{};
    gpr[4] = 0x7FFFFFFF;
    gpr[5] = 1;
    // Destination 0: still checked, never written.
    EXPECT_FALSE(quennivar::checked_add32(gpr, 0, 4, 5));
    // Now the sum is 0x7FFFFFFF, which fits and is nonzero, so a stray write would show up in
    // register 0.
    gpr[5] = 0;
    EXPECT_TRUE(quennivar::checked_add32(gpr, 0, 4, 5));
    EXPECT_EQ(gpr[0], 0u);
    // A source of 0 reads 0 even after host code wrote register 0; the
    // source indices are taken modulo 32.
    gpr[0] = 0x7FFFFFFF;
    // Reading the raw register would add 0x7FFFFFFF to itself and report an overflow.
    EXPECT_TRUE(quennivar::checked_add32(gpr, 3, 4, 0));
    EXPECT_EQ(gpr[3], 0x7FFFFFFFu);
    // Index 36 is 4 modulo 32, so this computes 0 - 0x7FFFFFFF = 0x80000001; the raw register 0
    // would give 0.
    EXPECT_TRUE(quennivar::checked_sub32(gpr, 3, 0, 36));
    EXPECT_EQ(gpr[3], 0x80000001u);
}

TEST(Traps, EveryReasonStopsWithItsExactMessage) {
    const std::pair<std::string_view, const char*> reasons[] = {
        {quennivar::kTrapInvalidEntry, "invalid internal function entry"},
        {quennivar::kTrapSpecial, "special? not lowered yet"},
        {quennivar::kTrapSyscall, "syscall not lowered yet"},
        {quennivar::kTrapRegimm, "regimm? not lowered yet"},
        {quennivar::kTrapDelaySlotControlFlow, "control flow in delay slot"},
        {quennivar::kTrapCop1, "cop1? not lowered yet"},
        {quennivar::kTrapCfc1, "unsupported CFC1 control register"},
        {quennivar::kTrapCtc1, "unsupported CTC1 control register"},
        {quennivar::kTrapCop2, "cop2/vfpu not lowered yet"},
        {quennivar::kTrapVfpu0, "vfpu0 not lowered yet"},
        {quennivar::kTrapVfpu1, "vfpu1 not lowered yet"},
        {quennivar::kTrapVfpu3, "vfpu3 not lowered yet"},
        {quennivar::kTrapVfpu4, "vfpu4 not lowered yet"},
        {quennivar::kTrapVfpu, "vfpu not lowered yet"},
        {quennivar::kTrapSpecial3, "special3? not lowered yet"},
        {quennivar::kTrapUnknown, "unknown not lowered yet"},
    };
    Runtime runtime{quennivar::kRamSize32};
    // Differs from the trap address used below, so a trap that stored its address in pc would be
    // noticed.
    runtime.ctx.pc = 0x08804000;
    const quennivar::AllegrexContext before = runtime.ctx;
    // One runtime serves all the reasons and nothing here clears the stop in between. From the
    // second reason on, stop_requested() is already true, so it is the message that shows the
    // latest trap replaced the earlier one.
    for (const auto& [reason, text] : reasons) {
        SCOPED_TRACE(text);
        quennivar::trap(runtime, 0x0899CE34, 0x000001CD, reason);
        EXPECT_TRUE(runtime.stop_requested());
        EXPECT_EQ(runtime.stop_message(),
                  std::string("Unsupported Allegrex instruction 0x000001CD at 0x0899CE34: ") + text);
    }
    // A trap touches nothing but the stop state.
    EXPECT_EQ(runtime.ctx.pc, before.pc);
    EXPECT_EQ(runtime.ctx.gpr, before.gpr);
}

}  // namespace
