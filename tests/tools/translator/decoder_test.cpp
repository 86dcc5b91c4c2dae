/*
 * Checks how 32-bit Allegrex words, integer, FPU and VFPU, are turned into an Instruction and then
 * into assembly text. Hand-picked words go through decode(); the worked examples compare the whole
 * result and its disassembly, while the other tests look only at the fields they are about. Trap
 * reasons are compared along with the fields, because an operation can decode with a proper name
 * and operands and still be marked to trap. VFPU register naming and half-float expansion are also
 * tested directly, without decode(). The tests share only constants and two helper functions, so
 * their order does not matter.
 */
#include "tools/translator/decoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/translator/disassembler.hpp"

namespace kelvra2::allegrex {
namespace {

// Addresses in the texts below are relative to this one.
constexpr std::uint32_t kAt = 0x08804000;

using R = TrapReason;
using V = VfpuSize;

// Every field, so that a mismatch shows which one and that unused fields stay 0.
std::string describe(const Instruction& in) {
    // std::hex and std::dec stick to the stream until the other is sent, so the order of the
    // pieces decides each number's base: words, VFPU registers and value print in hex, the other
    // numbers in decimal. The unary + promotes a field to int; without it a byte-sized one would
    // print as a character. A field added to Instruction must be added here too, or check() will
    // not notice when it differs.
    std::ostringstream out;
    out << std::hex << "word=" << in.word << " op=" << mnemonic(in.op) << " trap=\"" << trap_reason_text(in.trap)
        << "\" size=" << lanes(in.size) << std::dec << " rs=" << +in.rs << " rt=" << +in.rt << " rd=" << +in.rd
        << " sa=" << +in.sa << " fs=" << +in.fs << " ft=" << +in.ft << " fd=" << +in.fd << " cond=" << +in.cond
        << std::hex << " vd=" << +in.vd << " vs=" << +in.vs << " vt=" << +in.vt << " wb=" << in.write_back << std::dec
        << " imm=" << in.imm << std::hex << " value=" << in.value;
    return out.str();
}

// One row of a worked-example table. expected.word is both the input to decode() and part of the
// expected result. Fields a row leaves out keep the defaults of Instruction, so omitting .trap or
// .imm is itself a claim about the decoded value. The text views point at string literals, which
// outlive the table.
struct Example {
    Instruction expected;
    std::string_view text;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void check(const std::vector<Example>& examples) {
    for (const Example& example : examples) {
        // The word comes from the expected instruction, so a row cannot pair one encoding with the
        // fields of another.
        const Instruction decoded = decode(example.expected.word);
        // Comparing the two descriptions instead of the structs makes a failure print both sides
        // in readable form, field by field.
        EXPECT_EQ(describe(decoded), describe(example.expected));
        // The decoded instruction is disassembled, not the expected one, so this covers both steps
        // together. When the text is wrong, the appended description tells whether the fields were
        // already wrong.
        EXPECT_EQ(disassemble(decoded, kAt), example.text) << describe(decoded);
    }
}

// Covers the integer side: Allegrex-specific operations, neighbours that differ by one bit,
// operations that decode but trap, and the aliases the disassembler prefers. rotr and srl, for
// example, share everything but bit 21 (0x00294142 against 0x00094142).
TEST(Decoder, IntegerWorkedExamples) {
    // imm holds a computed value in several rows. For ext it is the width, the field in bits
    // 15..11 plus one: 7 + 1 = 8. For ins that field is the top bit, so the width is 11 - 4 + 1 =
    // 8. Branch offsets are already multiplied by 4 and count from the delay slot: 0x1000FFFF has
    // offset -1, so imm is -4 and the target is 0x08804000 + 4 - 4. andi keeps 0xFFFF as 65535,
    // while sltiu sign-extends it to -1. Jumps keep the raw 26-bit field in value: 0x2201000 times
    // 4 is 0x08804000.
    check({
        {{.word = 0x7C823900, .op = Op::kExt, .rs = 4, .rt = 2, .sa = 4, .imm = 8}, "ext v0, a0, 4, 8"},
        {{.word = 0x7C825904, .op = Op::kIns, .rs = 4, .rt = 2, .sa = 4, .imm = 8}, "ins v0, a0, 4, 8"},
        {{.word = 0x7C094420, .op = Op::kSeb, .rt = 9, .rd = 8}, "seb t0, t1"},
        {{.word = 0x7C094620, .op = Op::kSeh, .rt = 9, .rd = 8}, "seh t0, t1"},
        {{.word = 0x7C0940A0, .op = Op::kWsbh, .rt = 9, .rd = 8}, "wsbh t0, t1"},
        {{.word = 0x7C0940E0, .op = Op::kWsbw, .rt = 9, .rd = 8}, "wsbw t0, t1"},
        {{.word = 0x7C094520, .op = Op::kBitrev, .rt = 9, .rd = 8}, "bitrev t0, t1"},
        {{.word = 0x00294142, .op = Op::kRotr, .rt = 9, .rd = 8, .sa = 5}, "rotr t0, t1, 5"},
        {{.word = 0x00094142, .op = Op::kSrl, .rt = 9, .rd = 8, .sa = 5}, "srl t0, t1, 5"},
        {{.word = 0x01494046, .op = Op::kRotrv, .rs = 10, .rt = 9, .rd = 8}, "rotrv t0, t1, t2"},
        {{.word = 0x01494006, .op = Op::kSrlv, .rs = 10, .rt = 9, .rd = 8}, "srlv t0, t1, t2"},
        {{.word = 0x00801016, .op = Op::kClz, .rs = 4, .rd = 2}, "clz v0, a0"},
        {{.word = 0x00801017, .op = Op::kClo, .rs = 4, .rd = 2}, "clo v0, a0"},
        {{.word = 0x0085102C, .op = Op::kMax, .rs = 4, .rt = 5, .rd = 2}, "max v0, a0, a1"},
        {{.word = 0x0085102D, .op = Op::kMin, .rs = 4, .rt = 5, .rd = 2}, "min v0, a0, a1"},
        {{.word = 0x0085001C, .op = Op::kMadd, .trap = R::kSpecial, .rs = 4, .rt = 5}, "madd a0, a1"},
        {{.word = 0x0085001D, .op = Op::kMaddu, .trap = R::kSpecial, .rs = 4, .rt = 5}, "maddu a0, a1"},
        {{.word = 0x0085002E, .op = Op::kMsub, .trap = R::kSpecial, .rs = 4, .rt = 5}, "msub a0, a1"},
        {{.word = 0x0085002F, .op = Op::kMsubu, .trap = R::kSpecial, .rs = 4, .rt = 5}, "msubu a0, a1"},
        {{.word = 0x70000000, .op = Op::kHalt, .trap = R::kUnknown}, "halt"},
        {{.word = 0x70020024, .op = Op::kMfic, .trap = R::kUnknown, .rt = 2}, "mfic v0, $0"},
        {{.word = 0x70020026, .op = Op::kMtic, .trap = R::kUnknown, .rt = 2}, "mtic v0, $0"},
        {{.word = 0x0085100A, .op = Op::kMovz, .rs = 4, .rt = 5, .rd = 2}, "movz v0, a0, a1"},
        {{.word = 0x0000000F, .op = Op::kSync}, "sync"},
        {{.word = 0x0000040F, .op = Op::kSync, .sa = 0x10}, "sync 0x10"},
        {{.word = 0x00088A8C, .op = Op::kSyscall, .trap = R::kSyscall, .value = 0x222A}, "syscall 0x222A"},
        // The code is one 20-bit field: generic "break 7" is code 0x1C00 here.
        {{.word = 0x0007000D, .op = Op::kBreak, .trap = R::kSpecial, .value = 0x1C00}, "break 0x1C00"},
        {{.word = 0x000001CD, .op = Op::kBreak, .trap = R::kSpecial, .value = 7}, "break 0x7"},
        {{.word = 0x0300000D, .op = Op::kBreak, .trap = R::kSpecial, .value = 0xC0000}, "break 0xC0000"},
        {{.word = 0x04900001, .op = Op::kBltzal, .rs = 4, .imm = 4}, "bltzal a0, 0x08804008"},
        {{.word = 0xC0880004, .op = Op::kLl, .trap = R::kUnknown, .rs = 4, .rt = 8, .imm = 4}, "ll t0, 4(a0)"},
        {{.word = 0xE0880004, .op = Op::kSc, .trap = R::kUnknown, .rs = 4, .rt = 8, .imm = 4}, "sc t0, 4(a0)"},
        {{.word = 0xBC9A0000, .op = Op::kCache, .rs = 4, .rt = 0x1A, .value = 0x1A}, "cache 0x1A, 0(a0)"},
        // The MIPS II trap instructions raise an exception on the Allegrex.
        {{.word = 0x00800034, .trap = R::kSpecial}, ".word 0x00800034"},
        {{.word = 0x0320F809, .op = Op::kJalr, .rs = 25, .rd = 31}, "jalr t9"},
        {{.word = 0x0A201000, .op = Op::kJ, .value = 0x2201000}, "j 0x08804000"},
        // The shapes most generated code is made of, and the aliases.
        {{.word = 0x27BDFFE0, .op = Op::kAddiu, .rs = 29, .rt = 29, .imm = -32}, "addiu sp, sp, -32"},
        {{.word = 0x0E201284, .op = Op::kJal, .value = 0x2201284}, "jal 0x08804A10"},
        {{.word = 0x8FA40010, .op = Op::kLw, .rs = 29, .rt = 4, .imm = 16}, "lw a0, 16(sp)"},
        {{.word = 0x3C040880, .op = Op::kLui, .rt = 4, .imm = 0x880}, "lui a0, 0x880"},
        {{.word = 0x30A4FFFF, .op = Op::kAndi, .rs = 5, .rt = 4, .imm = 0xFFFF}, "andi a0, a1, 0xFFFF"},
        {{.word = 0x2CA4FFFF, .op = Op::kSltiu, .rs = 5, .rt = 4, .imm = -1}, "sltiu a0, a1, -1"},
        {{.word = 0x00000000, .op = Op::kSll}, "nop"},
        {{.word = 0x00A02021, .op = Op::kAddu, .rs = 5, .rt = 0, .rd = 4}, "move a0, a1"},
        {{.word = 0x24040005, .op = Op::kAddiu, .rt = 4, .imm = 5}, "li a0, 5"},
        {{.word = 0x00052023, .op = Op::kSubu, .rt = 5, .rd = 4}, "negu a0, a1"},
        {{.word = 0x1000FFFF, .op = Op::kBeq, .imm = -4}, "b 0x08804000"},
        {{.word = 0x14800004, .op = Op::kBne, .rs = 4, .imm = 16}, "bnez a0, 0x08804014"},
        {{.word = 0x03E00008, .op = Op::kJr, .rs = 31}, "jr ra"},
        {{.word = 0x03C0F809, .op = Op::kJalr, .rs = 30, .rd = 31}, "jalr fp"},
        {{.word = 0x0000F810, .op = Op::kMfhi, .rd = 31}, "mfhi ra"},
    });
}

// Covers single-precision arithmetic, conversions, moves between register files, FPU branches, and
// loads and stores. None of these rows sets a trap reason, so each word must decode with the
// default one.
TEST(Decoder, FpuWorkedExamples) {
    // In 0x46041000 ft is bits 20..16 (4), fs bits 15..11 (2) and fd bits 10..6 (0). Rows that
    // leave out .fd therefore mean f0. Loads and stores keep their FPU register in ft, not fd,
    // because it sits in bits 20..16. cfc1 and ctc1 give the control register twice, in fs and in
    // value. The four branches differ only in bits 17..16: 0 is bc1f, 1 bc1t, 2 bc1fl and 3 bc1tl.
    check({
        {{.word = 0x46041000, .op = Op::kAddS, .fs = 2, .ft = 4, .fd = 0}, "add.s f0, f2, f4"},
        {{.word = 0x4604103C, .op = Op::kCCondS, .fs = 2, .ft = 4, .cond = 12}, "c.lt.s f2, f4"},
        {{.word = 0x4600100C, .op = Op::kRoundWS, .fs = 2}, "round.w.s f0, f2"},
        {{.word = 0x4600100D, .op = Op::kTruncWS, .fs = 2}, "trunc.w.s f0, f2"},
        {{.word = 0x4600100E, .op = Op::kCeilWS, .fs = 2}, "ceil.w.s f0, f2"},
        {{.word = 0x4600100F, .op = Op::kFloorWS, .fs = 2}, "floor.w.s f0, f2"},
        {{.word = 0x46001024, .op = Op::kCvtWS, .fs = 2}, "cvt.w.s f0, f2"},
        {{.word = 0x46801020, .op = Op::kCvtSW, .fs = 2}, "cvt.s.w f0, f2"},
        {{.word = 0x44021000, .op = Op::kMfc1, .rt = 2, .fs = 2}, "mfc1 v0, f2"},
        {{.word = 0x44821000, .op = Op::kMtc1, .rt = 2, .fs = 2}, "mtc1 v0, f2"},
        {{.word = 0x4442F800, .op = Op::kCfc1, .rt = 2, .fs = 31, .value = 31}, "cfc1 v0, $31"},
        {{.word = 0x44C2F800, .op = Op::kCtc1, .rt = 2, .fs = 31, .value = 31}, "ctc1 v0, $31"},
        {{.word = 0x45000001, .op = Op::kBc1f, .imm = 4}, "bc1f 0x08804008"},
        {{.word = 0x45010001, .op = Op::kBc1t, .imm = 4}, "bc1t 0x08804008"},
        {{.word = 0x45020001, .op = Op::kBc1fl, .imm = 4}, "bc1fl 0x08804008"},
        {{.word = 0x45030001, .op = Op::kBc1tl, .imm = 4}, "bc1tl 0x08804008"},
        {{.word = 0xC7A20008, .op = Op::kLwc1, .rs = 29, .ft = 2, .imm = 8}, "lwc1 f2, 8(sp)"},
        {{.word = 0xE7A2FFF8, .op = Op::kSwc1, .rs = 29, .ft = 2, .imm = -8}, "swc1 f2, -8(sp)"},
        {{.word = 0x46003847, .op = Op::kNegS, .fs = 7, .fd = 1}, "neg.s f1, f7"},
    });
}

// Walks through the sixteen compare conditions, so that a swapped pair in the name table cannot go
// unnoticed.
TEST(Decoder, FpuCompareConditionsInOrder) {
    // The position in this array is the condition number, so the order must not change: index 12
    // is "lt", which matches c.lt.s in the worked examples.
    static constexpr std::string_view kNames[] = {"f",  "un",   "eq",  "ueq", "olt", "ult", "ole", "ule",
                                                  "sf", "ngle", "seq", "ngl", "lt",  "nge", "le",  "ngt"};
    for (std::uint32_t c = 0; c < 16; ++c) {
        // The base word has its low four bits clear, so adding c changes nothing but the
        // condition. c = 12 gives 0x4604103C.
        const Instruction in = decode(0x46041030 + c);
        EXPECT_EQ(in.op, Op::kCCondS);
        EXPECT_EQ(in.cond, c);
        EXPECT_EQ(in.trap, R::kNone);
        // The operands stay f2 and f4 throughout; a condition that leaked into a register field
        // would change the text.
        EXPECT_EQ(disassemble(in, kAt), "c." + std::string(kNames[c]) + ".s f2, f4");
    }
}

// Covers the vector unit: arithmetic, conversions, prefixes, immediates, matrix operations, loads
// and stores, and control-register moves. Rows with a trap reason still need a full set of fields
// and a readable text, since trapping does not make a word undecodable.
TEST(Decoder, VfpuWorkedExamples) {
    // The lane count is 1 + bit 7 + 2 * bit 15: 0x8480 has both bits set and is a quad, 0x8400
    // only bit 15 and is a triple. Loads split the register number: lv.s 0xC906FFFF has 6 in bits
    // 20..16 and 3 in bits 1..0, giving 6 + 3 * 32 = 0x66, and these low bits are cleared from the
    // offset, leaving -4. In sv.q bit 0 supplies the 0x20 of the register and bit 1 is the
    // write-back flag. For vrot, value 4 puts c in lane 0 and s in lane 1; value 0x10 puts both in
    // lane 0, so -s fills the others.
    check({
        {{.word = 0x60088480, .op = Op::kVadd, .size = V::kQuad, .vd = 0, .vs = 4, .vt = 8}, "vadd.q C000, C100, C200"},
        {{.word = 0x63888480, .op = Op::kVdiv, .trap = R::kVfpu0, .size = V::kQuad, .vs = 4, .vt = 8},
         "vdiv.q C000, C100, C200"},
        {{.word = 0x61040000, .op = Op::kVsbn, .trap = R::kVfpu0, .size = V::kSingle, .vt = 4},
         "vsbn.s S000, S000, S100"},
        {{.word = 0x64848080, .op = Op::kVdot, .size = V::kQuad, .vt = 4}, "vdot.q S000, C000, C100"},
        {{.word = 0x65088400, .op = Op::kVscl, .size = V::kTriple, .vs = 4, .vt = 8}, "vscl.t C000, C100, S200"},
        {{.word = 0x6C018002, .op = Op::kVcmp, .size = V::kTriple, .cond = 2, .vt = 1}, "vcmp.t LT, C000, C010"},
        {{.word = 0x6C008488, .op = Op::kVcmp, .size = V::kQuad, .cond = 8, .vs = 4}, "vcmp.q EZ, C100"},
        {{.word = 0xD03C8480, .op = Op::kVi2uc, .size = V::kQuad, .vs = 4}, "vi2uc.q S000, C100"},
        {{.word = 0xD0690000, .op = Op::kVcst, .trap = R::kVfpu4, .size = V::kSingle, .value = 9},
         "vcst.s S000, VFPU_PI"},
        {{.word = 0xD2088480, .op = Op::kVf2in, .size = V::kQuad, .vs = 4, .value = 8}, "vf2in.q C000, C100, 8"},
        {{.word = 0xD2248480, .op = Op::kVf2iz, .trap = R::kVfpu4, .size = V::kQuad, .vs = 4, .value = 4},
         "vf2iz.q C000, C100, 4"},
        {{.word = 0xD2858480, .op = Op::kVi2f, .trap = R::kVfpu4, .size = V::kQuad, .vs = 4, .value = 5},
         "vi2f.q C000, C100, 5"},
        {{.word = 0xD2A68480, .op = Op::kVcmovt, .size = V::kQuad, .cond = 6, .vs = 4}, "vcmovt.q C000, C100, 6"},
        {{.word = 0xD2A98480, .op = Op::kVcmovf, .size = V::kQuad, .cond = 1, .vs = 4}, "vcmovf.q C000, C100, 1"},
        {{.word = 0xD0508300, .op = Op::kVmfvc, .trap = R::kVfpu4, .value = 131}, "vmfvc S000, $131"},
        {{.word = 0xD0510083, .op = Op::kVmtvc, .trap = R::kVfpu4, .value = 131}, "vmtvc $131, S000"},
        {{.word = 0xDC028464, .op = Op::kVpfxs, .value = 0x028464}, "vpfxs x, -y, |z|, 1"},
        {{.word = 0xDE0002C1, .op = Op::kVpfxd, .value = 0x0002C1}, "vpfxd [0:1], m, _, [-1:1]"},
        {{.word = 0xDF00FFFF, .op = Op::kViim, .trap = R::kVfpu, .size = V::kSingle, .imm = -1, .value = 0xBF800000},
         "viim.s S000, -1"},
        {{.word = 0xDF813C00,
          .op = Op::kVfim,
          .trap = R::kVfpu,
          .size = V::kSingle,
          .vd = 1,
          .imm = 0x3C00,
          .value = 0x3F800000},
         "vfim.s S010, 1.0"},
        {{.word = 0xDF8C4000,
          .op = Op::kVfim,
          .trap = R::kVfpu,
          .size = V::kSingle,
          .vd = 12,
          .imm = 0x4000,
          .value = 0x40000000},
         "vfim.s S300, 2.0"},
        // vmmul's s is kept as encoded (0x24); the text flips bit 5 back.
        {{.word = 0xF008A480, .op = Op::kVmmul, .size = V::kQuad, .vs = 0x24, .vt = 8}, "vmmul.q M000, M100, M200"},
        {{.word = 0xF1888480, .op = Op::kVtfm4, .size = V::kQuad, .vs = 4, .vt = 8}, "vtfm4.q C000, M100, C200"},
        {{.word = 0xF1888400, .op = Op::kVhtfm4, .size = V::kQuad, .vs = 4, .vt = 8}, "vhtfm4.q C000, M100, C200"},
        {{.word = 0xF1088400, .op = Op::kVtfm3, .size = V::kTriple, .vs = 4, .vt = 8}, "vtfm3.t C000, M100, C200"},
        {{.word = 0xF1080480, .op = Op::kVhtfm3, .size = V::kTriple, .vs = 4, .vt = 8}, "vhtfm3.t C000, M100, C200"},
        {{.word = 0xF2888400, .op = Op::kVcrsp, .size = V::kTriple, .vs = 4, .vt = 8}, "vcrsp.t C000, C100, C200"},
        {{.word = 0xF2888480, .op = Op::kVqmul, .size = V::kQuad, .vs = 4, .vt = 8}, "vqmul.q C000, C100, C200"},
        {{.word = 0xF2088480, .op = Op::kVmscl, .size = V::kQuad, .vs = 4, .vt = 8}, "vmscl.q M000, M100, S200"},
        {{.word = 0xF3838080, .op = Op::kVmidt, .size = V::kQuad}, "vmidt.q M000"},
        {{.word = 0xF3868084, .op = Op::kVmzero, .size = V::kQuad, .vd = 4}, "vmzero.q M100"},
        {{.word = 0xF3808084, .op = Op::kVmmov, .trap = R::kVfpu, .size = V::kQuad, .vd = 4}, "vmmov.q M100, M000"},
        {{.word = 0xF3A48180, .op = Op::kVrot, .trap = R::kVfpu, .size = V::kQuad, .vs = 1, .value = 4},
         "vrot.q C000, S010, [c, s, 0, 0]"},
        {{.word = 0xF3B08080, .op = Op::kVrot, .trap = R::kVfpu, .size = V::kQuad, .value = 0x10},
         "vrot.q C000, S000, [c, -s, -s, -s]"},
        {{.word = 0xC906FFFF, .op = Op::kLvS, .rs = 8, .vd = 0x66, .imm = -4}, "lv.s S123, -4(t0)"},
        {{.word = 0xD8810010, .op = Op::kLvQ, .rs = 4, .vd = 1, .imm = 16}, "lv.q C010, 16(a0)"},
        {{.word = 0xFBA10003, .op = Op::kSvQ, .rs = 29, .vs = 0x21, .write_back = true}, "sv.q R001, 0(sp), wb"},
        {{.word = 0xD480000C, .op = Op::kLvlQ, .trap = R::kVfpu, .rs = 4, .imm = 12}, "lvl.q C000, 12(a0)"},
        {{.word = 0xD4800002, .op = Op::kLvrQ, .trap = R::kVfpu, .rs = 4}, "lvr.q C000, 0(a0)"},
        {{.word = 0xF480000C, .op = Op::kSvlQ, .rs = 4, .imm = 12}, "svl.q C000, 12(a0)"},
        {{.word = 0xF4800002, .op = Op::kSvrQ, .rs = 4}, "svr.q C000, 0(a0)"},
        {{.word = 0x48620083, .op = Op::kMfvc, .rt = 2, .value = 131}, "mfvc v0, $131"},
        {{.word = 0x48E20083, .op = Op::kMtvc, .rt = 2, .value = 131}, "mtvc v0, $131"},
        {{.word = 0x48E40000, .op = Op::kMtv, .rt = 4}, "mtv a0, S000"},
        {{.word = 0x4862003D, .op = Op::kMfv, .rt = 2, .vs = 0x3D}, "mfv v0, S711"},
        {{.word = 0x49150003, .op = Op::kBvt, .cond = 5, .imm = 12}, "bvt 5, 0x08804010"},
        {{.word = 0x49170004, .op = Op::kBvtl, .cond = 5, .imm = 16}, "bvtl 5, 0x08804014"},
        {{.word = 0xFFFF0000, .op = Op::kVnop, .trap = R::kVfpu}, "vnop"},
        {{.word = 0xFFFF0320, .op = Op::kVsync, .trap = R::kVfpu}, "vsync"},
        {{.word = 0xFFFF040D, .op = Op::kVflush, .trap = R::kVfpu}, "vflush"},
    });
}

// Encodings that look like instructions but name nothing: each is a trap
// with the reason of its primary opcode.
TEST(Decoder, EncodingsThatNameNothing) {
    // why describes the encoding and is printed on failure, since a bare hex word would say
    // little.
    struct Case {
        std::uint32_t word;
        TrapReason trap;
        const char* why;
    };
    // Several rows sit just outside a valid range or differ from a valid word in one detail. vcst
    // is tried with index 0 and 20, both ends of its table. vdot.s has bits 15 and 7 clear, a
    // single lane, and is refused. vcrs.q is refused for its size alone: the same operation as a
    // triple, 0x66808000, is listed as vcrs.t in the last test. The expected trap follows the
    // primary opcode, so mfvc gives kCop2Vfpu while vcst gives kVfpu4.
    const Case cases[] = {
        {0x486000FF, R::kCop2Vfpu, "mfvc of register 255"},
        {0x48600090, R::kCop2Vfpu, "mfvc of register 144, past the last control register"},
        {0xD0600000, R::kVfpu4, "vcst with constant index 0"},
        {0xD0740000, R::kVfpu4, "vcst with constant index 20"},
        {0xD2AF8480, R::kVfpu4, "vcmovf with selector 7"},
        {0xD2C08480, R::kVfpu4, "sub-operation 101 with bits 22..21 = 10"},
        {0x64800000, R::kVfpu1, "vdot.s"},
        {0x66808080, R::kVfpu1, "vcrs.q"},
        {0xD0030000, R::kVfpu4, "vidt.s"},
        {0xD3008080, R::kVfpu4, "vwbn.q"},
        {0xF1800000, R::kVfpu, "vtfm4 with a single size field"},
        {0xF2800000, R::kVfpu, "vcrsp/vqmul with a single size field"},
        {0xF3000000, R::kVfpu, "VFPU6 sub-operation 110"},
        {0xF3820080, R::kVfpu, "VFPU6 111 function 2"},
        {0xD8800002, R::kVfpu, "lv.q with bit 1 set"},
        {0xFFFE0000, R::kVfpu, "op 0x3F outside the three fixed words"},
        {0xD0518000, R::kVfpu4, "vmtvc of control register 0"},
        // Bit fields that run past bit 31 or end before they start.
        {0x7C000FC0, R::kSpecial3, "ext at position 31, two bits wide"},
        {0x7C0010C4, R::kSpecial3, "ins with msb 2 below lsb 3"},
    };
    // Each word must give no operation, the right trap reason, and a raw .word line. The three are
    // checked separately because a disassembler that guessed a name would still pass the first
    // two.
    for (const Case& c : cases) {
        const Instruction in = decode(c.word);
        EXPECT_EQ(in.op, Op::kInvalid) << c.why;
        EXPECT_EQ(in.trap, c.trap) << c.why;
        char word[16];
        // The text is "0x" plus eight digits and the terminator, 11 bytes, so it fits in the
        // buffer. The zero padding and upper-case digits must match what disassemble() prints.
        std::snprintf(word, sizeof word, "0x%08X", c.word);
        EXPECT_EQ(disassemble(in, kAt), ".word " + std::string(word)) << c.why;
    }
    // Their neighbours that fit are fine.
    EXPECT_EQ(decode(0x7C0007C0).op, Op::kExt);  // position 31, one bit
    // The width field is 31 and stands for 32 bits. Position plus width may reach 32 but not
    // exceed it: 0 + 32 and 31 + 1 pass, while 31 + 2 is refused above.
    EXPECT_EQ(decode(0x7C00F800).imm, 32);       // position 0, all 32 bits
    // ins requires msb >= lsb. Equality is the smallest legal case, 3 - 3 + 1 = 1 bit.
    EXPECT_EQ(decode(0x7C0018C4).op, Op::kIns);  // msb = lsb = 3, one bit
}

// Guards against a decoder that insists on zero in fields the instruction does not use. Being too
// strict would turn words that should decode into invalid ones.
TEST(Decoder, FieldsThatSelectNothingAreIgnored) {
    // JR with garbage in rt, rd and sa is still JR; BC1T with a condition-code
    // number is still BC1T; vcmp with bits 6..4 set still compares.
    EXPECT_EQ(decode(0x03E0F7C8).op, Op::kJr);
    // Bits 20..16 are 11101: the upper three are condition code 7, and the lower two, 01, pick
    // bc1t.
    EXPECT_EQ(decode(0x451D0001).op, Op::kBc1t);
    // The low byte 0xF2 holds size bit 7, the ignored bits 6..4, and condition 2.
    EXPECT_EQ(decode(0x6C0180F2).op, Op::kVcmp);
    // The condition is read from bits 3..0 alone; had bits 6..4 leaked in, it would not be 2.
    EXPECT_EQ(decode(0x6C0180F2).cond, 2);
    // ROTR is selected by bit 21 alone.
    EXPECT_EQ(decode(0x00E94142).op, Op::kRotr);
}

// The digits of a name are matrix, column and row of the first element. The same number can name
// different things depending on the operand's kind and lane count: 0x28 is R200 as a triple vector
// and E200 as a 4x4 matrix.
TEST(Decoder, RegisterNumbersNameTheirFirstElement) {
    struct Case {
        std::uint8_t reg;
        VfpuOperandKind kind;
        std::uint8_t n;
        std::string_view name;
    };
    // For a single, bits 4..2 are the matrix, bits 1..0 the column and bits 6..5 the row: 0x66
    // gives 1, 2, 3, so S123. For vectors bit 5 chooses a row (R) over a column (C), and bits 1..0
    // say which one. Bit 6 moves the start along it, by one element for a triple and by two for a
    // pair: 0x41 as a triple is C011, 0x40 as a pair is C002. In matrices bit 5 turns M into E.
    const Case cases[] = {
        {0x1D, VfpuOperandKind::kSingle, 1, "S710"},
        {0x3D, VfpuOperandKind::kSingle, 1, "S711"},
        {0x7D, VfpuOperandKind::kSingle, 1, "S713"},
        {0x66, VfpuOperandKind::kSingle, 1, "S123"},
        {0x2C, VfpuOperandKind::kVector, 4, "R300"},
        {0x37, VfpuOperandKind::kVector, 4, "R503"},
        {0x28, VfpuOperandKind::kVector, 3, "R200"},
        {0x41, VfpuOperandKind::kVector, 3, "C011"},
        {0x15, VfpuOperandKind::kVector, 2, "C510"},
        {0x40, VfpuOperandKind::kVector, 2, "C002"},
        {0x60, VfpuOperandKind::kVector, 2, "R020"},
        {0x61, VfpuOperandKind::kVector, 3, "R011"},
        {0x08, VfpuOperandKind::kMatrix, 4, "M200"},
        {0x28, VfpuOperandKind::kMatrix, 4, "E200"},
        {0x22, VfpuOperandKind::kMatrix, 2, "E002"},
        {0x41, VfpuOperandKind::kMatrix, 3, "M011"},
        // No assembler writes these; the name still gives the first element:
        // quad 0x70 starts at row 0, column 2 of matrix 4 (words 72, 76, 64, 68),
        // 2x2 matrix 0x63 at row 3, column 2 of matrix 0 (words 11, 15 ...).
        {0x70, VfpuOperandKind::kVector, 4, "R420"},
        {0x63, VfpuOperandKind::kMatrix, 2, "E023"},
    };
    // The operand is built directly, without decoding a word, so a failure here points at the
    // naming and not at the decoder.
    for (const Case& c : cases) {
        EXPECT_EQ(vfpu_register_name({c.kind, c.n, c.reg}), c.name) << std::hex << +c.reg;
    }
}

// Expansion works on bits, with no float arithmetic. A normal half has its exponent raised by 112
// (127 - 15) and its fraction shifted left by 13: 0x7BFF has exponent 30 and fraction 0x3FF,
// giving exponent 142 and fraction 0x7FE000, so 0x477FE000. The sign survives even when the value
// is flushed to zero. Exact bit patterns are compared because a float comparison would treat -0 as
// +0 and never match a NaN.
TEST(Decoder, HalfFloatImmediates) {
    struct Case {
        std::uint16_t half;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {0x3C00, 0x3F800000},  // 1.0
        {0xC000, 0xC0000000},  // -2.0
        {0x7BFF, 0x477FE000},  // 65504, the largest finite half
        {0x0001, 0x00000000},  // exponent 0: flushed to +0
        {0x8200, 0x80000000},  // exponent 0: flushed to -0
        {0x7C00, 0x7F800000},  // +infinity
        {0xFE00, 0xFF800200},  // a NaN: the fraction is copied unshifted
    };
    for (const Case& c : cases) EXPECT_EQ(half_to_float_bits(c.half), c.bits) << std::hex << c.half;
}

// The vector unit as the units carry it: the operations with semantics are
// lowered in every size, and the operations without semantics, lvl.q and
// lvr.q (opcode 0x35) among them, trap with the reason of their primary
// opcode.
TEST(Decoder, VectorUnitWordsTrapWhereTheUnitsDo) {
    struct Case {
        std::uint32_t word;
        TrapReason trap;
    };
    // The trap belongs to the operation, not to the whole opcode: vf2in.q and vmov.q share primary
    // opcode 0x34, yet only the second traps. The non-vector rows at the end show that the other
    // classes keep their own reasons.
    const Case cases[] = {
        {0x60088480, R::kNone},      // vadd.q
        {0x64848080, R::kNone},      // vdot.q
        {0x6C018002, R::kNone},      // vcmp.t
        {0xD2088480, R::kNone},      // vf2in.q
        {0xD2A98480, R::kNone},      // vcmovf.q
        {0x48E40000, R::kNone},      // mtv
        {0x48E20083, R::kNone},      // mtvc
        {0x49150003, R::kNone},      // bvt
        {0xD8810010, R::kNone},      // lv.q
        {0xFBA10003, R::kNone},      // sv.q with the write-back bit
        {0xDC028464, R::kNone},      // vpfxs
        {0xF008A480, R::kNone},      // vmmul.q
        {0xF1080480, R::kNone},      // vhtfm3.t
        {0xD480000C, R::kVfpu},      // lvl.q
        {0xD4800002, R::kVfpu},      // lvr.q
        {0x63888480, R::kVfpu0},     // vdiv.q
        {0x66808000, R::kVfpu1},     // vcrs.t
        {0xD0008080, R::kVfpu4},     // vmov.q
        {0xD0690000, R::kVfpu4},     // vcst.s
        {0xF3808084, R::kVfpu},      // vmmov.q
        {0xDF00FFFF, R::kVfpu},      // viim.s
        {0xFFFF0000, R::kVfpu},      // vnop
        {0x48000000, R::kCop2Vfpu},  // COP2 rs 0 names nothing
        {0x27BDFFE0, R::kNone},      // addiu
        {0x00088A8C, R::kSyscall},   // syscall
    };
    for (const Case& c : cases) {
        // Only the trap reason is compared here; names and operands of many of these words are
        // covered by the worked examples. The disassembly is added to the failure message to
        // identify the row.
        const Instruction in = decode(c.word);
        EXPECT_EQ(in.trap, c.trap) << disassemble(in, kAt);
    }
}

}  // namespace
}  // namespace kelvra2::allegrex
