#pragma once
// One decoded Allegrex instruction: the operation and its fields, already
// extracted, extended and normalised, so that the analysis, the emitter and
// the disassembler never look at raw bits again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/translator/trap_counter.hpp"

namespace kelvra2::allegrex {

enum class Op : std::uint16_t {
    kInvalid,  // no instruction is encoded by the word; `trap` says why it traps
#define ALLEGREX_OP(name, mnemonic, form, sizes, trap) k##name,
#include "tools/translator/ops.def"
#undef ALLEGREX_OP
};

// Number of Op values, kInvalid included.
inline constexpr std::size_t kOpCount = 1
#define ALLEGREX_OP(name, mnemonic, form, sizes, trap) +1
#include "tools/translator/ops.def"
#undef ALLEGREX_OP
    ;

// Operand layout of an operation: how it is printed and which registers it
// reads and writes.
enum class Form : std::uint8_t {
    kNone,  // no operands
    // integer
    kRdRsRt,       // rd, rs, rt
    kRdRtSa,       // rd, rt, sa
    kRdRtRs,       // rd, rt, rs
    kRs,           // rs
    kRd,           // rd
    kRsRt,         // rs, rt (HI/LO)
    kRdRs,         // rd, rs
    kRdRt,         // rd, rt
    kJalr,         // rd, rs (rd 31 is left out)
    kCode,         // 20-bit code
    kSync,         // optional stype
    kBranchRsRt,   // rs, rt, target
    kBranchRs,     // rs, target
    kBranch,       // target
    kJump,         // 26-bit region target
    kImmSigned,    // rt, rs, simm
    kImmUnsigned,  // rt, rs, zimm
    kLui,          // rt, imm16
    kMemory,       // rt, offset(rs)
    kCache,        // operation, offset(rs)
    kExt,          // rt, rs, pos, size
    kIns,          // rt, rs, pos, size
    kCop0,         // rt, $rd
    // FPU
    kFdFsFt,
    kFdFs,
    kFsFt,       // compare
    kGprFpr,     // rt, fs
    kGprFcr,     // rt, $fs (control register)
    kFpuMemory,  // ft, offset(rs)
    // VFPU, kept last: every form from kVfpuBranch on belongs to the vector unit
    kVfpuBranch,      // VCC bit, target
    kVfpuGpr,         // rt, single VFPU register
    kVfpuGprControl,  // rt, $control
    kVfpuMemory,      // register, offset(rs)[, wb]
    kVfpuPrefix,      // per-lane prefix fields
    kVfpuImmediate,   // single, immediate
    kVdVsVt,          // d, s, t of size n
    kVdVs,            // d, s of size n
    kVd,              // d of size n
    kVs,              // s of size n
    kVdScalarVsVt,    // d single; s, t of size n
    kVdScalarVs,      // d single; s of size n
    kVscl,            // d, s of size n; t single
    kVcmp,            // condition, s, t of size n (operands by condition)
    kVdHalfVs,        // d of size n/2, s of size n
    kVdDoubleVs,      // d of size 2n, s of size n
    kVdQuadVsSingle,  // d quad, s single
    kVdPairVsQuad,    // d pair, s quad
    kVdVsScale,       // d, s of size n, scale exponent
    kVcmov,           // d, s of size n, VCC selector
    kVcst,            // d of size n, constant index
    kVmfvc,           // d single, $control
    kVmtvc,           // $control, s single
    kVwbn,            // d, s single, 8-bit immediate
    kVmmul,           // d, s, t matrices of order n
    kVtfm,            // d vector n, s matrix n, t vector n
    kVhtfm,           // d vector n, s matrix n, t vector n - 1
    kVmscl,           // d, s matrices, t single
    kVmmov,           // d, s matrices
    kVminit,          // d matrix
    kVrot,            // d vector n, s single, rotation code
};

// The operand size of a VFPU operation: its mnemonic suffix (.s .p .t .q),
// which is also the matrix order of the matrix operations. kNone for every
// operation that has no suffix.
enum class VfpuSize : std::uint8_t { kNone = 0, kSingle = 1, kPair = 2, kTriple = 3, kQuad = 4 };

inline constexpr unsigned lanes(VfpuSize size) { return static_cast<unsigned>(size); }

// Field use by operation family. Fields an operation does not use are 0.
//
//   integer R form      rs, rt, rd; sa = shift amount (SYNC: stype)
//   EXT, INS            rs source, rt destination; sa = position (lsb);
//                       imm = field size in bits
//   I form              rs, rt; imm = simm (ADDIU, SLTI, SLTIU, ADDI) or zimm
//                       (ANDI, ORI, XORI); LUI: imm = the 16 bits, unshifted
//   loads and stores    rs base, rt value (FPU: ft, VFPU: vd for loads, vs
//                       for stores), imm = byte offset; CACHE: value = the
//                       cache operation
//   branches            imm = byte offset from the delay slot (simm << 2);
//                       BC1x: nothing else; bvf/bvt: cond = VCC bit (0..7)
//   J, JAL              value = the 26-bit target field
//   SYSCALL, BREAK      value = the 20-bit code (bits 25..6)
//   COP0 and system     rt, rd as encoded
//   FPU                 fs, ft, fd; C.cond.S: cond = condition 0..15;
//                       MFC1/MTC1: rt, fs; CFC1/CTC1: rt, value = fs = the
//                       control register
//   VFPU                vd = the register written, vs, vt = the registers
//                       read (7-bit numbers, wherever the word holds them);
//                       size = the suffix size. vmmul's vs is the raw field.
//     mfv, mtv          rt and vs (mfv) or vd (mtv)
//     mfvc, mtvc        rt; value = control register (128..143)
//     vmfvc, vmtvc      vd or vs; value = control register (128..143)
//     vcmp              cond = condition 0..15
//     vcmovt, vcmovf    cond = VCC selector (0..5: one bit, 6: per lane)
//     vf2i*, vi2f       value = scale exponent (0..31)
//     vcst              value = constant index (1..19)
//     vrot              value = rotation code (0..31)
//     vwbn              value = 8-bit immediate
//     vpfxs/t/d         value = the 24-bit prefix word
//     viim              imm = the signed 16-bit integer; value = its float bits
//     vfim              imm = the 16-bit half-float; value = its float bits
//     sv.q              write_back = bit 1 of the word
struct Instruction {
    std::uint32_t word = 0;
    Op op = Op::kInvalid;
    // The trap the translated units carry for this word; kNone when they
    // lower it. Never kNone for Op::kInvalid. The decoder gives the reason of
    // the encoding; the analysis adds the one that comes from where the word
    // stands (a transfer with another one in its delay slot).
    TrapReason trap = TrapReason::kNone;
    VfpuSize size = VfpuSize::kNone;

    std::uint8_t rs = 0;
    std::uint8_t rt = 0;
    std::uint8_t rd = 0;
    std::uint8_t sa = 0;

    std::uint8_t fs = 0;
    std::uint8_t ft = 0;
    std::uint8_t fd = 0;
    std::uint8_t cond = 0;

    std::uint8_t vd = 0;
    std::uint8_t vs = 0;
    std::uint8_t vt = 0;
    bool write_back = false;

    std::int32_t imm = 0;
    std::uint32_t value = 0;
};

// What is known about an operation regardless of its fields.
struct OpInfo {
    std::string_view mnemonic;  // without the VFPU size suffix
    Form form = Form::kNone;
    // VFPU: bit n - 1 set for each size n the encoding exists in.
    std::uint8_t sizes = 0;
    // The trap the units carry for the operation (kNone: lowered).
    TrapReason units_trap = TrapReason::kNone;
};

const OpInfo& op_info(Op op);

inline std::string_view mnemonic(Op op) { return op_info(op).mnemonic; }

// An operation of the vector unit: its form is one of the VFPU forms.
inline bool is_vfpu(Op op) { return op_info(op).form >= Form::kVfpuBranch; }

// The VFPU loads: lv.s, lv.q, lvl.q, lvr.q.
inline bool is_vfpu_load(Op op) { return op == Op::kLvS || op == Op::kLvQ || op == Op::kLvlQ || op == Op::kLvrQ; }

}  // namespace kelvra2::allegrex
