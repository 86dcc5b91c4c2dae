#include "tools/translator/trap_counter.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/translator/decoder.hpp"

namespace kelvra2::allegrex {
namespace {

using R = TrapReason;

// One word for each reason a word can carry, with the exact text the stop
// message quotes.
TEST(TrapReasons, EachReasonHasItsWordAndText) {
    struct Case {
        std::uint32_t word;
        TrapReason reason;
        std::string_view text;
    };
    const Case cases[] = {
        {0x0300000D, R::kSpecial, "special? not lowered yet"},                // break, as the game has it
        {0x00088A8C, R::kSyscall, "syscall not lowered yet"},                 // syscall 0x222A
        {0x04040000, R::kRegimm, "regimm? not lowered yet"},                  // REGIMM rt 0x04
        {0x44200000, R::kCop1, "cop1? not lowered yet"},                      // COP1 rs 0x01
        {0x44425000, R::kCfc1Register, "unsupported CFC1 control register"},  // cfc1 v0, $10
        {0x44C25800, R::kCtc1Register, "unsupported CTC1 control register"},  // ctc1 v0, $11
        {0x48000000, R::kCop2Vfpu, "cop2/vfpu not lowered yet"},              // COP2 rs 0
        {0x61800000, R::kVfpu0, "vfpu0 not lowered yet"},                     // VFPU0 sub-operation 011
        {0x65800000, R::kVfpu1, "vfpu1 not lowered yet"},                     // VFPU1 sub-operation 011
        {0x6C800000, R::kVfpu3, "vfpu3 not lowered yet"},                     // VFPU3 sub-operation 001
        {0xD0080000, R::kVfpu4, "vfpu4 not lowered yet"},                     // VFPU4 function 0x08
        {0xD480000C, R::kVfpu, "vfpu not lowered yet"},                       // lvl.q
        {0x7C000011, R::kSpecial3, "special3? not lowered yet"},              // SPECIAL3 function 0x11
        {0x20000000, R::kUnknown, "unknown not lowered yet"},                 // addi
    };
    for (const Case& c : cases) {
        const Instruction in = decode(c.word);
        EXPECT_EQ(in.trap, c.reason) << std::hex << c.word;
        EXPECT_EQ(trap_reason_text(in.trap), c.text) << std::hex << c.word;
    }
    // The two reasons that depend on where a word is, not on the word.
    EXPECT_EQ(trap_reason_text(R::kInvalidEntry), "invalid internal function entry");
    EXPECT_EQ(trap_reason_text(R::kDelaySlotControlFlow), "control flow in delay slot");
    EXPECT_EQ(trap_reason_text(R::kNone), "");
}

TEST(TrapReasons, CounterPrintsTheReasonsThatOccurredInOrder) {
    TrapCounter counter;
    std::ostringstream empty;
    counter.print(empty);
    EXPECT_EQ(empty.str(), "");

    counter.add(R::kUnknown, 3);
    counter.add(R::kSpecial);
    counter.add(R::kSpecial);
    counter.add(R::kNone, 7);  // not a trap: ignored
    counter.add(decode(0x00088A8C).trap);
    EXPECT_EQ(counter.count(R::kSpecial), 2u);
    EXPECT_EQ(counter.count(R::kUnknown), 3u);
    EXPECT_EQ(counter.count(R::kNone), 0u);
    EXPECT_EQ(counter.total(), 6u);

    std::ostringstream out;
    counter.print(out);
    EXPECT_EQ(out.str(),
              "       2  special? not lowered yet\n"
              "       1  syscall not lowered yet\n"
              "       3  unknown not lowered yet\n"
              "       6  traps in all\n");
}

}  // namespace
}  // namespace kelvra2::allegrex
