// Runs that must end in a trap: a register jump or call to an address that
// is no entry point (the entry trap, never a wrong jump), the overflow
// checks of ADD and SUB, and a word of every reason the translation leaves a
// word untranslated for. Each stops the run with the message built from the
// word and the address the guest recorded, and runs no further guest code.

#include <gtest/gtest.h>

#include "guest_traps_translated/program.hpp"
#include "runtime/error.hpp"
#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test {
namespace {

const GuestProgram kTraps{"traps", GUEST_TRAPS_PRX, quennivar::guest_traps::register_translated_program};

struct TrapCase {
    const char* what;
    std::uint32_t scenario;
    // The reason of the trap; nullptr for the overflow message.
    const char* reason;
    // The entry trap names no word: it reports 0.
    bool entry_trap;
};

constexpr TrapCase kTrapCases[] = {
    {"call through a register into the middle of a function", 1, "invalid internal function entry", true},
    {"register jump into the middle of a function", 2, "invalid internal function entry", true},
    {"ADD overflow", 3, nullptr, false},
    {"SUB overflow into register 0", 4, nullptr, false},
    {"BREAK", 5, "special? not lowered yet", false},
    {"SYSCALL", 6, "syscall not lowered yet", false},
    {"MADD", 7, "special? not lowered yet", false},
    {"vector divide", 8, "vfpu0 not lowered yet", false},
    {"LL", 9, "unknown not lowered yet", false},
    {"branch in a delay slot", 10, "control flow in delay slot", false},
    {"unaligned quad load", 11, "vfpu not lowered yet", false},
    {"vector word after a taken vector branch", 12, "vfpu4 not lowered yet", false},
    {"REGIMM rt 0x04", 13, "regimm? not lowered yet", false},
    {"COP1 rs 0x01", 14, "cop1? not lowered yet", false},
    {"CFC1 of another control register", 15, "unsupported CFC1 control register", false},
    {"CTC1 of another control register", 16, "unsupported CTC1 control register", false},
    {"COP2 word that names nothing", 17, "cop2/vfpu not lowered yet", false},
    {"vcrs", 18, "vfpu1 not lowered yet", false},
    {"VFPU3 word that names nothing", 19, "vfpu3 not lowered yet", false},
    {"SPECIAL3 function 0x11", 20, "special3? not lowered yet", false},
};

TEST(GuestTraps, EachTrapStopsTheRunWithItsMessage) {
    // Scenario 0 returns at once, which tells where the result buffer lies.
    GuestRun probe(kTraps);
    ASSERT_EQ(probe.run(0), kReturnedMessage);
    const std::uint32_t buffer = probe.runtime().ctx.gpr[quennivar::kRegV0];

    for (const bool chained : {true, false}) {
        for (const TrapCase& c : kTrapCases) {
            SCOPED_TRACE(std::string(c.what) + (chained ? ", chained" : ", through dispatch"));
            GuestRun run(kTraps, chained);
            const std::string message = run.run(c.scenario);
            const std::vector<std::uint32_t> words = run.results(buffer);
            // The site and nothing after it: no guest code ran past the trap.
            ASSERT_EQ(words.size(), 1u);
            const std::uint32_t site = words[0];
            const std::uint32_t word = c.entry_trap ? 0 : run.runtime().memory.read32(site);
            const std::string expected = c.reason == nullptr
                                             ? "Allegrex arithmetic overflow for " + quennivar::format_hex32(word) +
                                                   " at " + quennivar::format_hex32(site)
                                             : "Unsupported Allegrex instruction " + quennivar::format_hex32(word) +
                                                   " at " + quennivar::format_hex32(site) + ": " + c.reason;
            EXPECT_EQ(message, expected);
            if (c.entry_trap) {
                EXPECT_EQ(run.runtime().ctx.pc, site);
            }
        }
    }
}

// A loop whose base runs from inside RAM to past its end: the test at the
// loop's head must not let the accesses skip theirs, so the first word past
// RAM ends the run with the access error.
TEST(GuestTraps, StridedLoadPastTheEndOfRamStopsThere) {
    GuestRun probe(kTraps);
    ASSERT_EQ(probe.run(0), kReturnedMessage);
    const std::uint32_t buffer = probe.runtime().ctx.gpr[quennivar::kRegV0];
    for (const bool chained : {true, false}) {
        GuestRun run(kTraps, chained);
        ASSERT_EQ(run.runtime().memory.ram_size(), 0x02000000u);
        try {
            run.run(21);
            ADD_FAILURE() << "the run went past the end of RAM";
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Guest memory access outside PSP RAM/EDRAM at 0x0A000000 ", 0),
                      0u)
                << error.what();
        }
        EXPECT_EQ(run.results(buffer).size(), 1u);
    }
}

TEST(GuestTraps, OverflowLeavesTheDestinationAlone) {
    GuestRun run(kTraps);
    run.run(3);
    // The program set v0 to 0x1234 right before the overflowing ADD into it.
    EXPECT_EQ(run.runtime().ctx.gpr[quennivar::kRegV0], 0x1234u);
}

}  // namespace
}  // namespace kelvra2::guest_test
