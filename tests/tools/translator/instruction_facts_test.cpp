/*
 * Checks the questions asked about an instruction after decoding: the shape of its VFPU operands,
 * how it moves control, which general registers it reads and writes, and what memory it touches.
 * Table words go through decode() first, so a decoder mistake can show up here as a wrong fact.
 * The facts are functions of the instruction alone, except that branch and jump targets also need
 * its address and the delay-slot check takes a pair of instructions.
 */
#include "tools/translator/instruction_facts.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

#include "tools/translator/decoder.hpp"
#include "tools/translator/disassembler.hpp"

namespace kelvra2::allegrex {
namespace {

// Addresses in the tables below are relative to this one.
constexpr std::uint32_t kAt = 0x08804000;

using R = TrapReason;

// Each operand is a kind, a lane count and a register number. The lane count often differs from
// the size in the word, and deriving it from the size alone would break the conversions and
// transforms listed here.
TEST(InstructionFacts, VfpuOperandShapes) {
    using K = VfpuOperandKind;
    // An empty {} stands for an operand the instruction does not have, and must come back as a
    // default operand.
    struct Case {
        std::uint32_t word;
        VfpuOperand d, s, t;
    };
    // Conversions change the width: vi2us.q packs four lanes into two, vh2f.p spreads two over
    // four, and vuc2ifs.s turns one into four. vhtfm4.q has a 4x4 matrix and a four-lane result
    // but takes only three lanes from t. For vcmp the condition decides what is read: LT uses s
    // and t, EZ only s, TR neither. vmmul keeps s as encoded, 0x24, and does not flip bit 5.
    const Case cases[] = {
        {0x64848080, {K::kSingle, 1, 0}, {K::kVector, 4, 0}, {K::kVector, 4, 4}},     // vdot.q
        {0x65088400, {K::kVector, 3, 0}, {K::kVector, 3, 4}, {K::kSingle, 1, 8}},     // vscl.t
        {0xF1888400, {K::kVector, 4, 0}, {K::kMatrix, 4, 4}, {K::kVector, 3, 8}},     // vhtfm4.q
        {0xF1088400, {K::kVector, 3, 0}, {K::kMatrix, 3, 4}, {K::kVector, 3, 8}},     // vtfm3.t
        {0xF008A480, {K::kMatrix, 4, 0}, {K::kMatrix, 4, 0x24}, {K::kMatrix, 4, 8}},  // vmmul.q, raw s
        {0xF2088480, {K::kMatrix, 4, 0}, {K::kMatrix, 4, 4}, {K::kSingle, 1, 8}},     // vmscl.q
        {0xD03E8480, {K::kVector, 2, 0}, {K::kVector, 4, 4}, {}},                     // vi2us.q: d half
        {0xD03E0480, {K::kSingle, 1, 0}, {K::kVector, 2, 4}, {}},                     // vi2us.p
        {0xD0330480, {K::kVector, 4, 0}, {K::kVector, 2, 4}, {}},                     // vh2f.p: d double
        {0xD0598480, {K::kVector, 2, 0}, {K::kVector, 4, 4}, {}},                     // vt4444.q
        {0xD0380400, {K::kVector, 4, 0}, {K::kSingle, 1, 4}, {}},                     // vuc2ifs.s
        {0x6C008488, {}, {K::kVector, 4, 4}, {}},                                     // vcmp.q EZ
        {0x6C008484, {}, {}, {}},                                                     // vcmp.q TR
        {0x6C018002, {}, {K::kVector, 3, 0}, {K::kVector, 3, 1}},                     // vcmp.t LT
        {0xF3A48180, {K::kVector, 4, 0}, {K::kSingle, 1, 1}, {}},                     // vrot.q
        {0xC906FFFF, {K::kSingle, 1, 0x66}, {}, {}},                                  // lv.s
        {0xFBA10003, {}, {K::kVector, 4, 0x21}, {}},                                  // sv.q
        {0x4862003D, {}, {K::kSingle, 1, 0x3D}, {}},                                  // mfv
        {0xDF813C00, {K::kSingle, 1, 1}, {}, {}},                                     // vfim.s
    };
    // Comparing the lane count and register as well as the kind means that a vector of the wrong
    // length or place fails too.
    const auto same = [](const VfpuOperand& a, const VfpuOperand& b) {
        return a.kind == b.kind && a.n == b.n && a.reg == b.reg;
    };
    for (const Case& c : cases) {
        const VfpuOperands ops = vfpu_operands(decode(c.word));
        EXPECT_TRUE(same(ops.d, c.d)) << std::hex << c.word << " d";
        EXPECT_TRUE(same(ops.s, c.s)) << std::hex << c.word << " s";
        EXPECT_TRUE(same(ops.t, c.t)) << std::hex << c.word << " t";
    }
}

// A jump and a branch are separate kinds here, and a control transfer is either one. Unconditional
// means that the outcome is fixed by the encoding, so it includes branches that compare a register
// with itself or test register 0.
TEST(InstructionFacts, ControlFlowProperties) {
    struct Case {
        std::uint32_t word;
        std::uint32_t address;
        bool branch, likely, jump, register_jump, call, unconditional;
        std::optional<std::uint32_t> target;
        std::optional<std::uint8_t> link;
    };
    // A branch target is address + 4 + offset: an offset field of 3 gives 4 + 12 = 16, and 4 gives
    // 20. A jump takes its top four bits from the delay slot's address, so j at 0x0FFFFFFC lands
    // in the region of 0x10000000. Register jumps have no static target. The link register comes
    // from the encoding for jalr, hence 4 in "jalr a0, t9", and is 31 for jal, bal and bgezall.
    // syscall is not a control transfer.
    const Case cases[] = {
        {0x10850003, kAt, true, false, false, false, false, false, kAt + 16, {}},          // beq a0, a1
        {0x50850003, kAt, true, true, false, false, false, false, kAt + 16, {}},           // beql a0, a1
        {0x10840003, kAt, true, false, false, false, false, true, kAt + 16, {}},           // beq a0, a0
        {0x1000FFFF, kAt, true, false, false, false, false, true, kAt, {}},                // b to itself
        {0x04010003, kAt, true, false, false, false, false, true, kAt + 16, {}},           // bgez zero
        {0x18000003, kAt, true, false, false, false, false, true, kAt + 16, {}},           // blez zero
        {0x04110003, kAt, true, false, false, false, true, true, kAt + 16, 31},            // bal
        {0x04930003, kAt, true, true, false, false, true, false, kAt + 16, 31},            // bgezall a0
        {0x45010003, kAt, true, false, false, false, false, false, kAt + 16, {}},          // bc1t
        {0x49170004, kAt, true, true, false, false, false, false, kAt + 20, {}},           // bvtl
        {0x0E201284, kAt, false, false, true, false, true, true, 0x08804A10, 31},          // jal
        {0x08000000, 0x0FFFFFFC, false, false, true, false, false, true, 0x10000000, {}},  // j: delay slot's region
        {0x03E00008, kAt, false, false, true, true, false, true, {}, {}},                  // jr ra
        {0x0320F809, kAt, false, false, true, true, true, true, {}, 31},                   // jalr t9
        {0x03202009, kAt, false, false, true, true, true, true, {}, 4},                    // jalr a0, t9
        {0x27BDFFE0, kAt, false, false, false, false, false, false, {}, {}},               // addiu
        {0x0000000C, kAt, false, false, false, false, false, false, {}, {}},               // syscall
    };
    for (const Case& c : cases) {
        const Instruction in = decode(c.word);
        // The checks below do not name the row themselves; the trace adds the disassembly to any
        // failure inside this iteration.
        SCOPED_TRACE(disassemble(in, c.address));
        EXPECT_EQ(is_branch(in), c.branch);
        EXPECT_EQ(is_likely(in), c.likely);
        EXPECT_EQ(is_jump(in), c.jump);
        EXPECT_EQ(is_register_jump(in), c.register_jump);
        EXPECT_EQ(is_call(in), c.call);
        EXPECT_EQ(is_unconditional(in), c.unconditional);
        // These two answers follow from the columns for branch and jump, so the table has no
        // columns of its own for them. Likely branches have a delay slot too.
        EXPECT_EQ(is_control_transfer(in), c.branch || c.jump);
        EXPECT_EQ(has_delay_slot(in), c.branch || c.jump);
        EXPECT_EQ(static_target(in, c.address), c.target);
        EXPECT_EQ(link_register(in), c.link);
    }
    // A call returns past its delay slot, 8 bytes on, not 4.
    EXPECT_EQ(return_site(0x08804A10), 0x08804A18u);
}

// The trap needs both halves: the first instruction must have a delay slot and the second must
// itself transfer control. A syscall in the slot gives no trap here because it carries its own
// reason, and addiu followed by a branch is an ordinary sequence.
TEST(InstructionFacts, ControlFlowInADelaySlotTrapsTheOuterTransfer) {
    struct Case {
        std::uint32_t transfer, delay_slot;
        TrapReason trap;
    };
    const Case cases[] = {
        {0x0E201284, 0x10850003, R::kDelaySlotControlFlow},  // jal, beq
        {0x03E00008, 0x08000000, R::kDelaySlotControlFlow},  // jr, j
        {0x10850003, 0x49150003, R::kDelaySlotControlFlow},  // beq, bvt
        {0x45010003, 0x0320F809, R::kDelaySlotControlFlow},  // bc1t, jalr
        {0x0E201284, 0x27BDFFE0, R::kNone},                  // jal, addiu
        {0x0E201284, 0x0000000C, R::kNone},                  // jal, syscall: traps on its own
        {0x27BDFFE0, 0x10850003, R::kNone},                  // addiu before a branch
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delay_slot_trap(decode(c.transfer), decode(c.delay_slot)), c.trap)
            << std::hex << c.transfer << " " << c.delay_slot;
    }
}

// Builds a mask with bit n set for register n, so regs({4, 5}) is 0x30. The shifted 1 is unsigned
// so that register 31 reaches the top bit without overflowing a signed int. Numbers must be in
// 0..31.
constexpr std::uint32_t regs(std::initializer_list<int> numbers) {
    std::uint32_t mask = 0;
    for (int n : numbers) mask |= 1u << n;
    return mask;
}

// Masks cover the general registers only: mult writes none because its result goes to HI and LO,
// and lwc1 reads just its base. Register 0 is left out on both sides, as "addiu zero, zero, 5"
// shows.
TEST(InstructionFacts, RegistersReadAndWritten) {
    struct Case {
        std::uint32_t word;
        std::uint32_t reads, writes;
    };
    // Instructions that may keep part or all of their old destination must report it as read: movz
    // when its condition fails, lwl and ins because they merge. Missing that would let a caller
    // treat the old value as dead. sc both stores t0 and overwrites it with the success flag, so
    // t0 is in both masks.
    const Case cases[] = {
        {0x00851021, regs({4, 5}), regs({2})},     // addu v0, a0, a1
        {0x0085100A, regs({2, 4, 5}), regs({2})},  // movz v0, a0, a1: may keep v0
        {0x8FA40010, regs({29}), regs({4})},       // lw a0, 16(sp)
        {0x8BA40010, regs({4, 29}), regs({4})},    // lwl a0, 16(sp): merges into a0
        {0xAFBF001C, regs({29, 31}), 0},           // sw ra, 28(sp)
        {0xE0880004, regs({4, 8}), regs({8})},     // sc t0, 4(a0)
        {0x0E201284, 0, regs({31})},               // jal
        {0x04900001, regs({4}), regs({31})},       // bltzal a0
        {0x0320F809, regs({25}), regs({31})},      // jalr t9
        {0x24000005, 0, 0},                        // addiu zero, zero, 5: register 0 is never written
        {0x00850018, regs({4, 5}), 0},             // mult a0, a1
        {0x7C825904, regs({2, 4}), regs({2})},     // ins v0, a0: keeps the other bits of v0
        {0x7C823900, regs({4}), regs({2})},        // ext v0, a0
        {0x44021000, 0, regs({2})},                // mfc1 v0
        {0x44821000, regs({2}), 0},                // mtc1 v0
        {0xC7A20008, regs({29}), 0},               // lwc1 f2, 8(sp)
        {0x48E40000, regs({4}), 0},                // mtv a0
        {0x48620083, 0, regs({2})},                // mfvc v0
        {0xD8810010, regs({4}), 0},                // lv.q
        {0x3C040880, 0, regs({4})},                // lui a0
        {0x60088480, 0, 0},                        // vadd.q
    };
    for (const Case& c : cases) {
        const Instruction in = decode(c.word);
        EXPECT_EQ(gpr_reads(in), c.reads) << disassemble(in, kAt);
        EXPECT_EQ(gpr_writes(in), c.writes) << disassemble(in, kAt);
    }
}

// Width is in bytes and offset is the signed displacement from the base register. kLeft and kRight
// mark the halves of an unaligned access; their width is that of the full word or quad, although
// they may transfer fewer bytes.
TEST(InstructionFacts, MemoryAccesses) {
    struct Case {
        std::uint32_t word;
        bool store;
        std::uint8_t width;
        bool sign_extend;
        AccessPart part;
        std::uint8_t base;
        std::int32_t offset;
    };
    // For sv.q the low two bits of 0x0003 are the register's high bit and the write-back flag, so
    // the offset is 0. Only lb is marked as sign-extending among these rows; a full word such as
    // lwl or ll is not, since nothing is left to extend in a 32-bit register.
    const Case cases[] = {
        {0x80A4FFFF, false, 1, true, AccessPart::kWhole, 5, -1},   // lb a0, -1(a1)
        {0x94A40002, false, 2, false, AccessPart::kWhole, 5, 2},   // lhu a0, 2(a1)
        {0x8BA40010, false, 4, false, AccessPart::kLeft, 29, 16},  // lwl
        {0xBBA40010, true, 4, false, AccessPart::kRight, 29, 16},  // swr
        {0xA3A40003, true, 1, false, AccessPart::kWhole, 29, 3},   // sb
        {0xC7A20008, false, 4, false, AccessPart::kWhole, 29, 8},  // lwc1
        {0xE7A2FFF8, true, 4, false, AccessPart::kWhole, 29, -8},  // swc1
        {0xC906FFFF, false, 4, false, AccessPart::kWhole, 8, -4},  // lv.s
        {0xFBA10003, true, 16, false, AccessPart::kWhole, 29, 0},  // sv.q, wb
        {0xF480000C, true, 16, false, AccessPart::kLeft, 4, 12},   // svl.q
        {0xD4800002, false, 16, false, AccessPart::kRight, 4, 0},  // lvr.q
        {0xC0880004, false, 4, false, AccessPart::kWhole, 4, 4},   // ll
    };
    for (const Case& c : cases) {
        const Instruction in = decode(c.word);
        SCOPED_TRACE(disassemble(in, kAt));
        const std::optional<MemoryAccess> access = memory_access(in);
        // ASSERT leaves the test here when there is no access, because the lines below dereference
        // the optional. Later rows are then not run.
        ASSERT_TRUE(access.has_value());
        EXPECT_EQ(access->store, c.store);
        EXPECT_EQ(access->width, c.width);
        EXPECT_EQ(access->sign_extend, c.sign_extend);
        EXPECT_EQ(access->part, c.part);
        EXPECT_EQ(access->base, c.base);
        EXPECT_EQ(access->offset, c.offset);
    }
    EXPECT_FALSE(memory_access(decode(0xBC9A0000)).has_value()) << "cache touches no data";
    EXPECT_FALSE(memory_access(decode(0x27BDFFE0)).has_value());
}

}  // namespace
}  // namespace kelvra2::allegrex
