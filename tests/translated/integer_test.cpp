// Integer semantics: one table per instruction group, rows of operands in
// and results out.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/error.hpp"
#include "translated/integer.hpp"

namespace {

namespace allegrex = quennivar::allegrex;

// Checks the allegrex integer operations as plain functions: words go in, and the returned value
// is compared with a constant, with no Runtime or guest context involved. Operations that produce
// HI and LO pass through expect_hilo, which calls the operation and hands its packed result to
// expect_result; those with a single word result mostly go through run_rows as lambdas. Rows are
// filled by position, so member order matters: here lo comes before hi, while hilo_of takes hi
// first.
struct HiLoRow {
    std::uint32_t rs, rt;
    std::uint32_t lo, hi;
};

// Both halves use EXPECT, so a wrong LO still lets HI be reported. The operands go into the
// message because many rows share one loop and the source line alone would not tell them apart.
void expect_result(allegrex::HiLo result, const HiLoRow& row) {
    EXPECT_EQ(allegrex::lo(result), row.lo)
        << "lo for " << quennivar::format_hex32(row.rs) << ", " << quennivar::format_hex32(row.rt);
    EXPECT_EQ(allegrex::hi(result), row.hi)
        << "hi for " << quennivar::format_hex32(row.rs) << ", " << quennivar::format_hex32(row.rt);
}

// The function pointer's type takes part in overload resolution: a two-operand operation such as
// div fits only this form, an accumulating one such as madd only the form below.
void expect_hilo(allegrex::HiLo (*op)(std::uint32_t, std::uint32_t), const HiLoRow& row) {
    expect_result(op(row.rs, row.rt), row);
}

// The accumulating forms, from HI and LO as they were before.
void expect_hilo(allegrex::HiLo (*op)(allegrex::HiLo, std::uint32_t, std::uint32_t), const HiLoRow& row,
                 std::uint32_t hi_before, std::uint32_t lo_before) {
    // hilo_of takes HI first, the reverse of the lo, hi order in a row; swapping the two would go
    // unnoticed in cases where both start as all ones.
    expect_result(op(allegrex::hilo_of(hi_before, lo_before), row.rs, row.rt), row);
}

TEST(Division, NeverFaultsAndGivesTheAllegrexResults) {
    // With a zero divisor HI receives the dividend, and LO is 0xFFFFFFFF for a dividend of zero or
    // more but 1 for a negative one. 0x80000000 / -1 does not fit in 32 bits and is undefined as a
    // C++ signed division, so its row pins the wrapped quotient 0x80000000 with remainder 0.
    const HiLoRow div_rows[] = {
        {7, 0, 0xFFFFFFFF, 7},
        {0xFFFFFFF9, 0, 1, 0xFFFFFFF9},  // -7 / 0
        {0, 0, 0xFFFFFFFF, 0},
        {0x80000000, 0, 1, 0x80000000},
        {0x80000000, 0xFFFFFFFF, 0x80000000, 0},
        {0xFFFFFFF9, 2, 0xFFFFFFFD, 0xFFFFFFFF},  // -7 / 2: truncated, remainder has the dividend's sign
        {7, 0xFFFFFFFE, 0xFFFFFFFD, 1},           // 7 / -2
        {0x80000000, 1, 0x80000000, 0},
    };
    for (const HiLoRow& r : div_rows) expect_hilo(allegrex::div, r);

    // Unsigned division by zero gives LO all ones whatever the dividend. The last row repeats the
    // bits of the signed overflow case, but here the divisor is simply larger, so the quotient is
    // 0 and the whole dividend remains.
    const HiLoRow divu_rows[] = {
        {7, 0, 0xFFFFFFFF, 7},
        {0, 0, 0xFFFFFFFF, 0},
        {0xFFFFFFFF, 2, 0x7FFFFFFF, 1},
        {0x80000000, 0xFFFFFFFF, 0, 0x80000000},
    };
    for (const HiLoRow& r : divu_rows) expect_hilo(allegrex::divu, r);
}

TEST(Multiplication, WritesTheSixtyFourBitProduct) {
    // The same bits go through both forms because only HI tells them apart: signed, -1 * -1 is 1
    // with HI 0; unsigned, the product is 0xFFFFFFFE00000001.
    expect_hilo(allegrex::mult, {0xFFFFFFFF, 0xFFFFFFFF, 1, 0});
    expect_hilo(allegrex::multu, {0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFE});
    expect_hilo(allegrex::mult, {0x80000000, 2, 0, 0xFFFFFFFF});
    expect_hilo(allegrex::multu, {0x80000000, 2, 0, 1});
    // The product is 0x123456780, so the digit pushed out of LO must turn up in HI.
    expect_hilo(allegrex::mult, {0x12345678, 0x10, 0x23456780, 0x1});

    // The accumulating forms start from HI:LO all ones.
    expect_hilo(allegrex::madd, {1, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF}, 0xFFFFFFFF, 0xFFFFFFFF);
    // The sum wraps at 64 bits: all ones plus 0xFFFFFFFE00000001 leaves 0xFFFFFFFE00000000.
    expect_hilo(allegrex::maddu, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE}, 0xFFFFFFFF, 0xFFFFFFFF);
    // Signed, the product is -1, and -1 - (-1) clears both halves. Unsigned, in the next line, it
    // is 0x00000000FFFFFFFF, so only LO is cleared.
    expect_hilo(allegrex::msub, {1, 0xFFFFFFFF, 0, 0}, 0xFFFFFFFF, 0xFFFFFFFF);
    expect_hilo(allegrex::msubu, {1, 0xFFFFFFFF, 0, 0xFFFFFFFF}, 0xFFFFFFFF, 0xFFFFFFFF);
    // A carry out of LO reaches HI.
    expect_hilo(allegrex::maddu, {2, 1, 1, 1}, 0, 0xFFFFFFFF);

    // MTHI and MTLO replace one half.
    const allegrex::HiLo both = allegrex::hilo_of(0x11111111, 0x22222222);
    // The two halves hold different values, so writing the wrong half or disturbing the other one
    // shows up.
    EXPECT_EQ(allegrex::with_hi(both, 0xAAAAAAAA), allegrex::hilo_of(0xAAAAAAAA, 0x22222222));
    EXPECT_EQ(allegrex::with_lo(both, 0xBBBBBBBB), allegrex::hilo_of(0x11111111, 0xBBBBBBBB));
}

// A nullary callable lets operations with one, two, three or four operands share a table, the
// operands being fixed inside the lambda. That hides them from a failure message, so the label has
// to identify the case.
struct Row {
    const char* what;
    std::function<std::uint32_t()> op;
    std::uint32_t expected;
};

void run_rows(std::initializer_list<Row> rows) {
    for (const Row& r : rows) EXPECT_EQ(r.op(), r.expected) << r.what;
}

// 0xFFFFFFFF is -1 when signed and the largest value when unsigned, which is why slt and sltu
// disagree on it. For movz and movn the first argument is the value kept, the second the value
// moved and the third the condition.
TEST(Alu, ComparisonsAndConditionalMoves) {
    run_rows({
        {"slt -1 < 0", [] { return allegrex::slt(0xFFFFFFFF, 0); }, 1},
        {"sltu 0xFFFFFFFF < 0", [] { return allegrex::sltu(0xFFFFFFFF, 0); }, 0},
        {"slti -2 < -1", [] { return allegrex::slti(0xFFFFFFFE, allegrex::simm(0xFFFF)); }, 1},
        {"slti 0 < -1", [] { return allegrex::slti(0, allegrex::simm(0xFFFF)); }, 0},
        // SLTIU's immediate 0xFFFF becomes 0xFFFFFFFF and compares unsigned.
        {"sltiu 0xFFFFFFFE", [] { return allegrex::sltiu(0xFFFFFFFE, allegrex::simm(0xFFFF)); }, 1},
        {"sltiu 0x7FFFFFFF", [] { return allegrex::sltiu(0x7FFFFFFF, allegrex::simm(0xFFFF)); }, 1},
        {"sltiu 0xFFFFFFFF", [] { return allegrex::sltiu(0xFFFFFFFF, allegrex::simm(0xFFFF)); }, 0},
        {"max 0, -1", [] { return allegrex::max(0, 0xFFFFFFFF); }, 0},
        {"min 0xFF000000, 0x80000000", [] { return allegrex::min(0xFF000000, 0x80000000); }, 0x80000000},
        {"max 5, 3", [] { return allegrex::max(5, 3); }, 5},
        {"min 5, 3", [] { return allegrex::min(5, 3); }, 3},
        {"movz moves on zero", [] { return allegrex::movz(1, 2, 0); }, 2},
        {"movz keeps otherwise", [] { return allegrex::movz(1, 2, 9); }, 1},
        {"movn moves on non-zero", [] { return allegrex::movn(1, 2, 9); }, 2},
        {"movn keeps on zero", [] { return allegrex::movn(1, 2, 0); }, 1},
        {"nor", [] { return allegrex::nor(0x0F0F0000, 0x00F0000F); }, 0xF000FFF0},
        {"lui", [] { return allegrex::lui(0x8765); }, 0x87650000},
    });
}

// Variable shifts use only the low five bits of the amount: 33 acts as 1, 36 and 0xFFFFFFE4 as 4.
// Shifting a 32-bit value by 32 or more is undefined in C++, so the amount must be reduced first;
// a rotate by 0 needs the same care, since its complementary shift would be 32.
TEST(Alu, ShiftsAndRotations) {
    run_rows({
        {"sll 31", [] { return allegrex::sll(3, 31); }, 0x80000000},
        {"srl 0x80000000 by 31", [] { return allegrex::srl(0x80000000, 31); }, 1},
        {"sra 0x80000000 by 31", [] { return allegrex::sra(0x80000000, 31); }, 0xFFFFFFFF},
        {"sra positive", [] { return allegrex::sra(0x40000000, 30); }, 1},
        {"sllv by 33 shifts by 1", [] { return allegrex::sllv(1, 33); }, 2},
        {"srlv by 0xFFFFFFE4 shifts by 4", [] { return allegrex::srlv(0xF0, 0xFFFFFFE4); }, 0xF},
        {"srav by 36 shifts by 4", [] { return allegrex::srav(0x80000000, 36); }, 0xF8000000},
        {"rotr 8", [] { return allegrex::rotr(0x12345678, 8); }, 0x78123456},
        {"rotr 0", [] { return allegrex::rotr(0x12345678, 0); }, 0x12345678},
        {"rotrv by 36", [] { return allegrex::rotrv(0x12345678, 36); }, 0x81234567},
    });
}

// Counting zero bits of 0, or one bits of all ones, must give 32, an input for which some compiler
// intrinsics are undefined. The seb and seh rows carry junk above the field to show that only its
// own top bit decides the sign.
TEST(Alu, BitCountsAndShuffles) {
    run_rows({
        {"clz 0", [] { return allegrex::clz(0); }, 32},
        {"clz 1", [] { return allegrex::clz(1); }, 31},
        {"clz 0x00000FFF", [] { return allegrex::clz(0x00000FFF); }, 20},
        {"clo 0xFFFFFFFF", [] { return allegrex::clo(0xFFFFFFFF); }, 32},
        {"clo 0xFFF00000", [] { return allegrex::clo(0xFFF00000); }, 12},
        {"clo 0", [] { return allegrex::clo(0); }, 0},
        {"seb 0x01230080", [] { return allegrex::seb(0x01230080); }, 0xFFFFFF80},
        {"seb 0xF0000100", [] { return allegrex::seb(0xF0000100); }, 0},
        {"seh 0x12308000", [] { return allegrex::seh(0x12308000); }, 0xFFFF8000},
        {"seh 0xFFFF7FFF", [] { return allegrex::seh(0xFFFF7FFF); }, 0x00007FFF},
        {"wsbh", [] { return allegrex::wsbh(0x11223344); }, 0x22114433},
        {"wsbw", [] { return allegrex::wsbw(0x11223344); }, 0x44332211},
        {"bitrev 0x12345678", [] { return allegrex::bitrev(0x12345678); }, 0x1E6A2C48},
        {"bitrev 0x13570000", [] { return allegrex::bitrev(0x13570000); }, 0x0000EAC8},
        {"bitrev 0x00001357", [] { return allegrex::bitrev(0x00001357); }, 0xEAC80000},
        {"bitrev 1", [] { return allegrex::bitrev(1); }, 0x80000000},
    });
}

// The last argument differs between the two: ext gets the width less one, ins the position of the
// top bit. For ext 3,9, 0x12345678 >> 3 is 0x02468ACF, and its low nine bits are 0xCF. For ins
// 3,9, the source's low nine bits, 0x121, land at bit 3 as 0x908 and replace bits 3 to 11 of the
// old value.
TEST(Alu, BitFieldsTakeTheEncodedFields) {
    run_rows({
        // ext rt, rs, pos, size: lsb = pos, msbd = size - 1.
        {"ext 3,9 of 0x12345678", [] { return allegrex::ext(0x12345678, 3, 8); }, 0x000000CF},
        {"ext 8,11 of 0xABCDABCD", [] { return allegrex::ext(0xABCDABCD, 8, 10); }, 0x000005AB},
        {"ext 0,32", [] { return allegrex::ext(0xDEADBEEF, 0, 31); }, 0xDEADBEEF},
        {"ext 31,1", [] { return allegrex::ext(0x80000000, 31, 0); }, 1},
        {"ext past bit 31 takes the bits there are", [] { return allegrex::ext(0xF0000000, 28, 7); }, 0xF},
        // ins rt, rs, pos, size: lsb = pos, msb = pos + size - 1.
        {"ins 3,9", [] { return allegrex::ins(0x5A5A5A5A, 0x87654321, 3, 11); }, 0x5A5A590A},
        {"ins 8,11", [] { return allegrex::ins(0x12345678, 0x0ABCDEF9, 8, 18); }, 0x1236F978},
        {"ins 0,32", [] { return allegrex::ins(0x12345678, 0x9ABCDEF0, 0, 31); }, 0x9ABCDEF0},
        {"ins 31,1", [] { return allegrex::ins(0x00000000, 0xFFFFFFFF, 31, 31); }, 0x80000000},
        {"ins with msb below lsb keeps rt", [] { return allegrex::ins(0x12345678, 0xFFFFFFFF, 8, 4); }, 0x12345678},
    });
}

TEST(Branches, ConditionsAndTargets) {
    struct Cond {
        std::uint32_t rs;
        bool blez, bgtz, bltz, bgez;
    };
    // Values on both sides of each sign boundary. Zero is the one that separates the pairs: blez
    // and bgez hold, bgtz and bltz do not.
    const Cond conds[] = {
        {0, true, false, false, true},          {1, false, true, false, true},
        {0x7FFFFFFF, false, true, false, true}, {0x80000000, true, false, true, false},
        {0xFFFFFFFF, true, false, true, false},
    };
    for (const Cond& c : conds) {
        // Adds the operand to failures in this iteration, as the checks themselves would print
        // only the expression c.rs.
        SCOPED_TRACE(quennivar::format_hex32(c.rs));
        EXPECT_EQ(allegrex::blez(c.rs), c.blez);
        EXPECT_EQ(allegrex::bgtz(c.rs), c.bgtz);
        EXPECT_EQ(allegrex::bltz(c.rs), c.bltz);
        EXPECT_EQ(allegrex::bgez(c.rs), c.bgez);
    }
    EXPECT_TRUE(allegrex::beq(5, 5));
    EXPECT_FALSE(allegrex::bne(5, 5));

    // bltzal a0, +8 at 0x08804000: delay slot + 4.
    EXPECT_EQ(allegrex::branch_target(0x08804000, 0x04900001), 0x08804008u);
    // A backward branch: offset -1 is the branch itself.
    EXPECT_EQ(allegrex::branch_target(0x08804010, 0x1000FFFF), 0x08804010u);
    // The low 26 bits, 0x2201000, times 4 give 0x08804000; the top four bits come from the delay
    // slot at 0x08900004 and are zero here.
    EXPECT_EQ(allegrex::jump_target(0x08900000, 0x0A201000), 0x08804000u);
    // The region comes from the delay slot's address.
    EXPECT_EQ(allegrex::jump_target(0x0FFFFFFC, 0x08000000), 0x10000000u);
    // The return address skips the delay slot, hence the jump's own address plus 8.
    EXPECT_EQ(allegrex::return_site(0x08804008), 0x08804010u);
    // simm copies bit 15 upwards, while zimm keeps the low half and drops whatever lies above it.
    EXPECT_EQ(allegrex::simm(0x8000), 0xFFFF8000u);
    EXPECT_EQ(allegrex::zimm(0xFFFF8000), 0x8000u);
}

}  // namespace
