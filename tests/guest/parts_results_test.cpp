// The results where the translated Allegrex differs from a MIPS CPU, in one
// table: the Allegrex-only instructions, division by zero, conversions to
// integer (saturation, non-finite values, halves), infinity times zero, sign
// operations on NaNs, and word and halfword accesses at unaligned addresses.
// A MIPS CPU gives other values or faults here, so no oracle runs them; the
// guest program fixed.c records the values in the order of this table.

#include <gtest/gtest.h>

#include "guest_fixed_translated/program.hpp"
#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test {
namespace {

struct Expected {
    const char* what;
    std::uint32_t value;
};

constexpr Expected kPartsResults[] = {
    // Allegrex-only instructions (MIPS32 has CLZ and CLO under other encodings).
    {"CLZ 0x00000000", 32},
    {"CLZ 0x00000001", 31},
    {"CLZ 0x00000FFF", 20},
    {"CLO 0xFFFFFFFF", 32},
    {"CLO 0xFFF00000", 12},
    {"CLO 0x00000000", 0},
    {"MAX 0, -1", 0x00000000},
    {"MIN 0xFF000000, 0x80000000", 0x80000000},
    {"MAX 0x7FFFFFFF, 0x80000000", 0x7FFFFFFF},
    {"MIN 5, 7", 5},
    {"WSBW 0x11223344", 0x44332211},
    {"BITREV 0x12345678", 0x1E6A2C48},
    {"BITREV 0x13570000", 0x0000EAC8},
    {"BITREV 0x00001357", 0xEAC80000},
    // Division never faults.
    {"DIV 7 / 0: LO", 0xFFFFFFFF},
    {"DIV 7 / 0: HI", 7},
    {"DIV -7 / 0: LO", 1},
    {"DIV -7 / 0: HI", 0xFFFFFFF9},
    {"DIV 0 / 0: LO", 0xFFFFFFFF},
    {"DIV 0 / 0: HI", 0},
    {"DIV 0x80000000 / -1: LO", 0x80000000},
    {"DIV 0x80000000 / -1: HI", 0},
    {"DIVU 7 / 0: LO", 0xFFFFFFFF},
    {"DIVU 7 / 0: HI", 7},
    {"DIVU 0xFFFFFFFF / 0: LO", 0xFFFFFFFF},
    {"DIVU 0xFFFFFFFF / 0: HI", 0xFFFFFFFF},
    // Conversions to integer saturate, and halves round up.
    {"TRUNC.W.S 2147483648.0", 0x7FFFFFFF},
    {"TRUNC.W.S 2147483520.0", 0x7FFFFF80},
    {"TRUNC.W.S -2147483648.0", 0x80000000},
    {"TRUNC.W.S -3000000000.0", 0x80000000},
    {"TRUNC.W.S NaN", 0x7FFFFFFF},
    {"TRUNC.W.S +infinity", 0x7FFFFFFF},
    {"TRUNC.W.S -infinity", 0x80000000},
    {"FLOOR.W.S NaN", 0x7FFFFFFF},
    {"CEIL.W.S -infinity", 0x80000000},
    {"ROUND.W.S 0.5", 1},
    {"ROUND.W.S -0.5", 0},
    {"ROUND.W.S 1.5", 2},
    {"ROUND.W.S 2.5", 3},
    {"ROUND.W.S -2.5", 0xFFFFFFFE},
    {"ROUND.W.S 0.49999997", 0},
    {"CVT.W.S 2.5 (rounds as ROUND.W.S)", 3},
    {"CVT.W.S -2.5", 0xFFFFFFFE},
    {"FLOOR.W.S -0.5", 0xFFFFFFFF},
    {"CEIL.W.S -0.5", 0},
    {"CEIL.W.S 2147483520.0", 0x7FFFFF80},
    // Infinity times zero is the positive quiet NaN; ABS.S and NEG.S work on the sign bit of NaNs.
    {"MUL.S +infinity * +0", 0x7FC00000},
    {"MUL.S -infinity * +0", 0x7FC00000},
    {"MUL.S +infinity * -0", 0x7FC00000},
    {"MUL.S +0 * -infinity", 0x7FC00000},
    {"ABS.S 0xFFC00000", 0x7FC00000},
    {"NEG.S 0x7FC00000", 0xFFC00000},
    {"NEG.S +0", 0x80000000},
    {"MOV.S keeps a signalling NaN", 0x7F800001},
    // The rule also where the translator knows an operand: it drops the test only where it cannot apply.
    {"MUL.S constant +0 * +infinity", 0x7FC00000},
    {"MUL.S -0 * read-only +infinity", 0x7FC00000},
    {"MUL.S read-only 2.0 * converted 3", 0x40C00000},
    {"MUL.S read-only 2.0 * converted 0", 0x00000000},
    {"MUL.S changed writable data -infinity * +0", 0x7FC00000},
    {"MUL.S changed writable data 2.0 * 3.0", 0x40C00000},
    {"MUL.S converted 0 * +infinity", 0x7FC00000},
    {"MUL.S +infinity on one way in * +0", 0x7FC00000},
    {"MUL.S read-only 2.0 on the other way in * 3.0", 0x40C00000},
    {"MUL.S +infinity * +0 in a delay slot reached as a branch target", 0x7FC00000},
    {"MUL.S 2.0 * 2.0 in the same delay slot reached through its branch", 0x40800000},
    // Two products that share one test give what each would give alone.
    {"MUL.S (+infinity * +0) * 2.0", 0x7FC00000},
    {"MUL.S -0 * (2.0 * +infinity)", 0x7FC00000},
    {"MUL.S 0.5 * (3.0 * 2.0)", 0x40400000},
    {"MUL.S (+0 * -infinity) squared", 0x7FC00000},
    {"MUL.S (3.0 * -2.0) squared", 0x42100000},
    {"MUL.S -infinity * -0 stored before its product is multiplied", 0x7FC00000},
    // Loops whose head tests their bases once give what the loops give.
    {"sum of six words", 654321},
    {"sum of one word", 600000},
    {"sum of every other word, head reached by a jump", 50301},
    {"sum of six words, the base moving twice a pass", 654321},
    {"sum of six words, the loop's head in a jump's delay slot", 654321},
    {"halfwords copied reversed: the destination's end", 5},
    {"copied halfwords 0 and 1", 0x44445555},
    {"copied halfword 4 and the untouched one after", 0x00001111},
    // Products by a constant written the long way give the guest's values.
    {"100 steps of x * 1103515245 + 12345 from 7", 0xD6780943},
    {"a middle step of the last product", 0xFAA613C0},
    {"3 * 40 - (5 * -9), the register multiplied changing", 0xA5},
    {"7 * 3 * 2 on the branch's way", 0x2A},
    {"7 * 5 * 2 on the way past it", 0x46},
    // Unaligned word and halfword accesses read and write the addressed bytes.
    {"LW at offset 1", 0x14131211},
    {"LW at offset 3", 0x16151413},
    {"LH at offset 1", 0x00001211},
    {"LHU at offset 5", 0x00001615},
    {"buffer word 0 after SW at 9 and SH at 3", 0xFF121110},
    {"buffer word 1", 0x171615EE},
    {"buffer word 2", 0xB2C3D418},
    {"buffer word 3", 0x1F1E1DA1},
};

TEST(PartsResults, TranslatedCodeGivesTheFixedResults) {
    for (const bool chained : {true, false}) {
        GuestRun run({"fixed", GUEST_FIXED_PRX, quennivar::guest_fixed::register_translated_program}, chained);
        ASSERT_EQ(run.run(0), kReturnedMessage);
        const std::vector<std::uint32_t> words = run.returned_results();
        ASSERT_EQ(words.size(), std::size(kPartsResults));
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i], kPartsResults[i].value)
                << kPartsResults[i].what << ": " << quennivar::format_hex32(words[i]);
        }
    }
}

}  // namespace
}  // namespace kelvra2::guest_test
