/*
 * Answers questions about one decoded instruction from its operation, operand form and extracted
 * fields; nothing is stored between calls, so they can come in any order. The control-flow
 * predicates switch on the operation and build on each other: branches and jumps together form the
 * control transfers, which decide about delay slots, static targets and link registers. The
 * register masks and VFPU operands switch on the form from the operation table instead, and look
 * at the operation where one form covers both directions. The jump table finder combines these
 * answers to follow register values backwards through a unit.
 */
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::allegrex {

// ---------------------------------------------------------------- control flow

bool is_branch(const Instruction& in) {
    // An operation in this list gets a delay slot through is_control_transfer and a target
    // computed from imm in static_target. A branch left out would fall to the default and be
    // treated as running straight on.
    switch (in.op) {
        case Op::kBeq:
        case Op::kBne:
        case Op::kBlez:
        case Op::kBgtz:
        case Op::kBeql:
        case Op::kBnel:
        case Op::kBlezl:
        case Op::kBgtzl:
        case Op::kBltz:
        case Op::kBgez:
        case Op::kBltzl:
        case Op::kBgezl:
        case Op::kBltzal:
        case Op::kBgezal:
        case Op::kBltzall:
        case Op::kBgezall:
        case Op::kBc1f:
        case Op::kBc1t:
        case Op::kBc1fl:
        case Op::kBc1tl:
        case Op::kBvf:
        case Op::kBvt:
        case Op::kBvfl:
        case Op::kBvtl: return true;
        default: return false;
    }
}

// Each operation here must also be listed in is_branch. The jump table finder relies on this to
// ignore what the delay slot writes on the path where the branch is not taken.
bool is_likely(const Instruction& in) {
    switch (in.op) {
        case Op::kBeql:
        case Op::kBnel:
        case Op::kBlezl:
        case Op::kBgtzl:
        case Op::kBltzl:
        case Op::kBgezl:
        case Op::kBltzall:
        case Op::kBgezall:
        case Op::kBc1fl:
        case Op::kBc1tl:
        case Op::kBvfl:
        case Op::kBvtl: return true;
        default: return false;
    }
}

bool is_jump(const Instruction& in) {
    return in.op == Op::kJ || in.op == Op::kJal || in.op == Op::kJr || in.op == Op::kJalr;
}

bool is_register_jump(const Instruction& in) { return in.op == Op::kJr || in.op == Op::kJalr; }

// Cuts across branches and jumps: JAL and JALR are jumps, the other four are REGIMM branches that
// link. gpr_writes and link_register depend on it to find the return address.
bool is_call(const Instruction& in) {
    switch (in.op) {
        case Op::kJal:
        case Op::kJalr:
        case Op::kBltzal:
        case Op::kBgezal:
        case Op::kBltzall:
        case Op::kBgezall: return true;
        default: return false;
    }
}

bool is_control_transfer(const Instruction& in) { return is_branch(in) || is_jump(in); }

bool has_delay_slot(const Instruction& in) { return is_control_transfer(in); }

bool is_unconditional(const Instruction& in) {
    switch (in.op) {
        case Op::kJ:
        case Op::kJal:
        case Op::kJr:
        case Op::kJalr: return true;
        case Op::kBeq:
        // A register always equals itself, so the comparison holds whatever its value; beq zero,
        // zero is the usual case.
        case Op::kBeql: return in.rs == in.rt;
        case Op::kBgez:
        case Op::kBgezl:
        case Op::kBgezal:
        case Op::kBgezall:
        case Op::kBlez:
        // Register 0 reads as 0, and both 0 >= 0 and 0 <= 0 hold. BLTZ and BGTZ on register 0 are
        // absent because their conditions are then false.
        case Op::kBlezl: return in.rs == 0;
        default: return false;
    }
}

std::optional<std::uint32_t> static_target(const Instruction& in, std::uint32_t address) {
    const std::uint32_t delay_slot = address + 4;
    // The 26-bit field gives a word index inside a 256 MB region, and the top four bits come from
    // the delay slot, not the jump. At 0x08804000 with value 0x2200040, the region bits are 0 and
    // the target is 0x08800100.
    if (in.op == Op::kJ || in.op == Op::kJal) return (delay_slot & 0xF0000000) | (in.value << 2);
    // imm is already in bytes, and the unsigned addition wraps, so a negative offset goes
    // backwards: a branch at 0x08804010 with imm -8 gives 0x08804014 - 8 = 0x0880400C.
    if (is_branch(in)) return delay_slot + static_cast<std::uint32_t>(in.imm);
    return std::nullopt;
}

TrapReason delay_slot_trap(const Instruction& transfer, const Instruction& delay_slot) {
    return has_delay_slot(transfer) && is_control_transfer(delay_slot) ? TrapReason::kDelaySlotControlFlow
                                                                       : TrapReason::kNone;
}

std::optional<std::uint8_t> link_register(const Instruction& in) {
    // Must come before the is_call test, which also accepts JALR and would report 31 instead of
    // the encoded rd.
    if (in.op == Op::kJalr) return in.rd;
    if (is_call(in)) return std::uint8_t{31};
    return std::nullopt;
}

// ---------------------------------------------------------------- registers

namespace {

// Mapping register 0 to an empty mask here keeps it out of both register sets without a test at
// each use. reg must be below 32 for the shift to be defined; register 4 gives 0x10.
constexpr std::uint32_t bit(std::uint8_t reg) { return reg == 0 ? 0 : 1u << reg; }

// Splits Form::kMemory into loads and the rest. SC is not listed, so gpr_reads counts its rt as a
// stored value, and gpr_writes has to name it separately.
bool is_gpr_load(Op op) {
    switch (op) {
        case Op::kLb:
        case Op::kLh:
        case Op::kLwl:
        case Op::kLw:
        case Op::kLbu:
        case Op::kLhu:
        case Op::kLwr:
        case Op::kLl: return true;
        default: return false;
    }
}

}  // namespace

std::uint32_t gpr_reads(const Instruction& in) {
    switch (op_info(in.op).form) {
        case Form::kRdRsRt:
            // MOVZ and MOVN leave rd unchanged when their condition fails, so the old rd can flow
            // into the result and must stay live.
            return bit(in.rs) | bit(in.rt) | (in.op == Op::kMovz || in.op == Op::kMovn ? bit(in.rd) : 0);
        case Form::kRdRtSa:
        case Form::kRdRt: return bit(in.rt);
        case Form::kRdRtRs:
        case Form::kRsRt:
        case Form::kBranchRsRt:
        // INS replaces a bit field of rt and keeps the other bits, hence rt is a source here as
        // well as the destination in gpr_writes.
        case Form::kIns: return bit(in.rs) | bit(in.rt);
        case Form::kRs:
        case Form::kRdRs:
        case Form::kJalr:
        case Form::kBranchRs:
        case Form::kImmSigned:
        case Form::kImmUnsigned:
        case Form::kCache:
        case Form::kExt:
        case Form::kFpuMemory:
        // For FPU and VFPU memory forms the transferred value is not in a general register, which
        // leaves the base as the sole general source.
        case Form::kVfpuMemory: return bit(in.rs);
        case Form::kMemory:
            // Stores read their value; LWL and LWR merge into theirs.
            if (!is_gpr_load(in.op) || in.op == Op::kLwl || in.op == Op::kLwr) return bit(in.rs) | bit(in.rt);
            return bit(in.rs);
        case Form::kCop0:
            return in.op == Op::kMtc0 || in.op == Op::kCtc0 || in.op == Op::kMtic || in.op == Op::kMtdr ? bit(in.rt)
                                                                                                        : 0;
        case Form::kGprFpr: return in.op == Op::kMtc1 ? bit(in.rt) : 0;
        case Form::kGprFcr: return in.op == Op::kCtc1 ? bit(in.rt) : 0;
        case Form::kVfpuGpr: return in.op == Op::kMtv ? bit(in.rt) : 0;
        case Form::kVfpuGprControl: return in.op == Op::kMtvc ? bit(in.rt) : 0;
        default: return 0;
    }
}

std::uint32_t gpr_writes(const Instruction& in) {
    switch (op_info(in.op).form) {
        case Form::kRdRsRt:
        case Form::kRdRtSa:
        case Form::kRdRtRs:
        case Form::kRd:
        case Form::kRdRs:
        case Form::kRdRt:
        case Form::kJalr: return bit(in.rd);
        case Form::kBranchRs:
        // J and JAL share a form, as do the plain and linking REGIMM branches, so is_call
        // separates them. A linking branch writes register 31 whether or not it is taken.
        case Form::kJump: return is_call(in) ? bit(31) : 0;
        case Form::kImmSigned:
        case Form::kImmUnsigned:
        case Form::kLui:
        case Form::kExt:
        case Form::kIns: return bit(in.rt);
        // SC is a store that also overwrites rt with its success flag, so rt appears in both
        // masks.
        case Form::kMemory: return is_gpr_load(in.op) || in.op == Op::kSc ? bit(in.rt) : 0;
        case Form::kCop0:
            return in.op == Op::kMfc0 || in.op == Op::kCfc0 || in.op == Op::kMfic || in.op == Op::kMfdr ? bit(in.rt)
                                                                                                        : 0;
        case Form::kGprFpr: return in.op == Op::kMfc1 ? bit(in.rt) : 0;
        case Form::kGprFcr: return in.op == Op::kCfc1 ? bit(in.rt) : 0;
        case Form::kVfpuGpr: return in.op == Op::kMfv ? bit(in.rt) : 0;
        case Form::kVfpuGprControl: return in.op == Op::kMfvc ? bit(in.rt) : 0;
        default: return 0;
    }
}

// ---------------------------------------------------------------- memory

std::optional<MemoryAccess> memory_access(const Instruction& in) {
    MemoryAccess access;
    access.base = in.rs;
    access.offset = in.imm;
    // Base and offset are filled in beforehand for any instruction; this adds the rest and returns
    // the result. For operations that access no memory the default discards them.
    const auto set = [&](bool store, std::uint8_t width, bool sign_extend = false,
                         AccessPart part = AccessPart::kWhole) {
        access.store = store;
        access.width = width;
        access.sign_extend = sign_extend;
        access.part = part;
        return access;
    };
    switch (in.op) {
        case Op::kLb: return set(false, 1, true);
        case Op::kLbu: return set(false, 1);
        case Op::kLh: return set(false, 2, true);
        case Op::kLhu: return set(false, 2);
        case Op::kLw:
        case Op::kLl:
        case Op::kLwc1:
        case Op::kLvS: return set(false, 4);
        // width stays that of the full word although fewer bytes may move; part tells which. At an
        // address ending in 1, the left part covers bytes 0 to 1 and the right part bytes 1 to 3.
        case Op::kLwl: return set(false, 4, false, AccessPart::kLeft);
        case Op::kLwr: return set(false, 4, false, AccessPart::kRight);
        case Op::kSb: return set(true, 1);
        case Op::kSh: return set(true, 2);
        case Op::kSw:
        case Op::kSc:
        case Op::kSwc1:
        case Op::kSvS: return set(true, 4);
        case Op::kSwl: return set(true, 4, false, AccessPart::kLeft);
        case Op::kSwr: return set(true, 4, false, AccessPart::kRight);
        case Op::kLvQ: return set(false, 16);
        case Op::kLvlQ: return set(false, 16, false, AccessPart::kLeft);
        case Op::kLvrQ: return set(false, 16, false, AccessPart::kRight);
        case Op::kSvQ: return set(true, 16);
        case Op::kSvlQ: return set(true, 16, false, AccessPart::kLeft);
        case Op::kSvrQ: return set(true, 16, false, AccessPart::kRight);
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------- VFPU operands

namespace {

VfpuOperand single(std::uint8_t reg) { return {VfpuOperandKind::kSingle, 1, reg}; }

// One lane becomes a kSingle, so a kVector from here has at least two lanes. Callers can therefore
// pass computed sizes such as n / 2 or n - 1 directly.
VfpuOperand vector(std::uint8_t reg, unsigned n) {
    if (n <= 1) return single(reg);
    return {VfpuOperandKind::kVector, static_cast<std::uint8_t>(n), reg};
}

VfpuOperand matrix(std::uint8_t reg, unsigned n) {
    return {VfpuOperandKind::kMatrix, static_cast<std::uint8_t>(n), reg};
}

// vcmp conditions FL and TR read nothing; EZ and above read s only.
constexpr std::uint8_t kVcmpFalse = 0;
constexpr std::uint8_t kVcmpTrue = 4;
constexpr std::uint8_t kVcmpFirstUnary = 8;

}  // namespace

VfpuOperands vfpu_operands(const Instruction& in) {
    // This is 0 for operations without a size suffix, which is why forms of fixed shape below
    // spell out their lane counts instead of using n.
    const unsigned n = lanes(in.size);
    VfpuOperands ops;
    switch (op_info(in.op).form) {
        case Form::kVdVsVt: ops = {vector(in.vd, n), vector(in.vs, n), vector(in.vt, n)}; break;
        case Form::kVdVs:
        case Form::kVdVsScale:
        case Form::kVcmov: ops = {vector(in.vd, n), vector(in.vs, n), {}}; break;
        case Form::kVd:
        case Form::kVcst: ops.d = vector(in.vd, n); break;
        case Form::kVs: ops.s = vector(in.vs, n); break;
        case Form::kVdScalarVsVt: ops = {single(in.vd), vector(in.vs, n), vector(in.vt, n)}; break;
        case Form::kVdScalarVs: ops = {single(in.vd), vector(in.vs, n), {}}; break;
        case Form::kVscl: ops = {vector(in.vd, n), vector(in.vs, n), single(in.vt)}; break;
        case Form::kVcmp:
            // Conditions 1 to 3 and 5 to 7 set both s and t, 8 to 15 set s alone, and 0 and 4
            // leave both as kNone. Reporting an unread operand would create a false dependency.
            if (in.cond != kVcmpFalse && in.cond != kVcmpTrue) ops.s = vector(in.vs, n);
            if (in.cond < kVcmpFirstUnary && in.cond != kVcmpFalse && in.cond != kVcmpTrue) ops.t = vector(in.vt, n);
            break;
        // A quad source gives a pair, and a pair source gives one lane, which vector() turns into
        // a single.
        case Form::kVdHalfVs: ops = {vector(in.vd, n / 2), vector(in.vs, n), {}}; break;
        case Form::kVdDoubleVs: ops = {vector(in.vd, n * 2), vector(in.vs, n), {}}; break;
        case Form::kVdQuadVsSingle: ops = {vector(in.vd, 4), single(in.vs), {}}; break;
        case Form::kVdPairVsQuad: ops = {vector(in.vd, 2), vector(in.vs, 4), {}}; break;
        case Form::kVmfvc: ops.d = single(in.vd); break;
        case Form::kVmtvc: ops.s = single(in.vs); break;
        case Form::kVwbn: ops = {single(in.vd), single(in.vs), {}}; break;
        case Form::kVmmul: ops = {matrix(in.vd, n), matrix(in.vs, n), matrix(in.vt, n)}; break;
        case Form::kVtfm: ops = {vector(in.vd, n), matrix(in.vs, n), vector(in.vt, n)}; break;
        // With n = 4 the matrix is 4x4 but t has three lanes; with n = 2, t shrinks to a single.
        case Form::kVhtfm: ops = {vector(in.vd, n), matrix(in.vs, n), vector(in.vt, n - 1)}; break;
        case Form::kVmscl: ops = {matrix(in.vd, n), matrix(in.vs, n), single(in.vt)}; break;
        case Form::kVmmov: ops = {matrix(in.vd, n), matrix(in.vs, n), {}}; break;
        case Form::kVminit: ops.d = matrix(in.vd, n); break;
        case Form::kVrot: ops = {vector(in.vd, n), single(in.vs), {}}; break;
        case Form::kVfpuGpr:
            // The form covers both directions: mfv reads the VFPU register, so it is s, while mtv
            // writes it, so it is d. The general register is reported by the gpr masks.
            if (in.op == Op::kMfv)
                ops.s = single(in.vs);
            else
                ops.d = single(in.vd);
            break;
        case Form::kVfpuImmediate: ops.d = single(in.vd); break;
        case Form::kVfpuMemory: {
            const bool single_word = in.op == Op::kLvS || in.op == Op::kSvS;
            // Loads keep their register in vd and stores in vs. The partial quad forms also get
            // four lanes here; memory_access tells which part of the quad they move.
            const VfpuOperand reg = single_word ? single(is_vfpu_load(in.op) ? in.vd : in.vs)
                                                : vector(is_vfpu_load(in.op) ? in.vd : in.vs, 4);
            (is_vfpu_load(in.op) ? ops.d : ops.s) = reg;
            break;
        }
        // Integer and FPU forms end here, as do the VFPU branch, prefix and rt-to-control forms;
        // their operands all keep kind kNone. Test kind before using reg, since 0 is also a
        // register number.
        default: break;
    }
    return ops;
}

}  // namespace kelvra2::allegrex
