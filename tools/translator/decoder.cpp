/*
 * Turns one 32-bit Allegrex word into an Instruction: operation, operand fields, VFPU size and
 * trap reason. decode first picks the operation from the primary opcode, going through a lookup
 * table or a selector for the opcode's group. The operation's form then says which bit fields to
 * extract, and a last check rejects field values that name nothing. A word that fails either step
 * comes back with only its bits and a trap reason derived from its primary opcode. All tables are
 * constant, so decoding keeps no state between words.
 */
#include "tools/translator/decoder.hpp"

#include <array>
#include <bit>

namespace kelvra2::allegrex {

namespace {

// ---------------------------------------------------------------- raw fields

constexpr std::uint32_t field(std::uint32_t word, unsigned low, unsigned width) {
    // Shifts the field down and masks it: field(0x03E00008, 21, 5) is 31. The width must stay
    // below 32, or the shift that builds the mask is undefined.
    return (word >> low) & ((1u << width) - 1);
}
// Also serves as a sub-opcode: the coprocessor selectors switch on these same bits.
constexpr std::uint8_t rs_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 21, 5)); }
constexpr std::uint8_t rt_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 16, 5)); }
constexpr std::uint8_t rd_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 11, 5)); }
// Holds a shift amount, a bit position, a sub-opcode or the FPU destination register, depending on
// the form.
constexpr std::uint8_t sa_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 6, 5)); }
constexpr std::uint8_t fn_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 0, 6)); }
// The cast through a signed 16-bit type extends the sign, so 0xFFFF becomes -1, where zimm_of
// gives 65535.
constexpr std::int32_t simm_of(std::uint32_t word) { return static_cast<std::int16_t>(word & 0xFFFF); }
constexpr std::int32_t zimm_of(std::uint32_t word) { return static_cast<std::int32_t>(word & 0xFFFF); }
// VFPU ALU register fields: d in bits 6..0, s in 14..8, t in 22..16.
constexpr std::uint8_t vd_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 0, 7)); }
// Starts at bit 8 because bit 7 belongs to the size; bit 15 above this field is the other size
// bit.
constexpr std::uint8_t vs_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 8, 7)); }
constexpr std::uint8_t vt_of(std::uint32_t word) { return static_cast<std::uint8_t>(field(word, 16, 7)); }
// VFPU size: (bit 15, bit 7) = 00 single, 01 pair, 10 triple, 11 quad.
constexpr VfpuSize size_of(std::uint32_t word) {
    // With both bits set this is 1 + 1 + 2 = 4, a quad. The cast depends on the enumerators'
    // values being their lane counts, 1 to 4.
    return static_cast<VfpuSize>(1 + field(word, 7, 1) + 2 * field(word, 15, 1));
}

// ---------------------------------------------------------------- selection
// Each group picks the operation (and the VFPU size where the encoding's
// meaning depends on it); the fields are extracted afterwards by form.

struct Selection {
    // A selector that returns an empty Selection therefore reports an invalid word, and one that
    // gives only an operation leaves the size at kNone.
    Op op = Op::kInvalid;
    VfpuSize size = VfpuSize::kNone;
};

constexpr std::array<Op, 64> kPrimaryOps = [] {
    std::array<Op, 64> ops{};
    // Value initialisation alone would leave every gap at whatever operation has the value 0, so
    // the gaps are set to kInvalid explicitly. The other tables do the same.
    ops.fill(Op::kInvalid);
    // clang-format off
    ops[0x02] = Op::kJ;     ops[0x03] = Op::kJal;   ops[0x04] = Op::kBeq;   ops[0x05] = Op::kBne;
    ops[0x06] = Op::kBlez;  ops[0x07] = Op::kBgtz;  ops[0x08] = Op::kAddi;  ops[0x09] = Op::kAddiu;
    ops[0x0A] = Op::kSlti;  ops[0x0B] = Op::kSltiu; ops[0x0C] = Op::kAndi;  ops[0x0D] = Op::kOri;
    ops[0x0E] = Op::kXori;  ops[0x0F] = Op::kLui;   ops[0x14] = Op::kBeql;  ops[0x15] = Op::kBnel;
    ops[0x16] = Op::kBlezl; ops[0x17] = Op::kBgtzl; ops[0x20] = Op::kLb;    ops[0x21] = Op::kLh;
    ops[0x22] = Op::kLwl;   ops[0x23] = Op::kLw;    ops[0x24] = Op::kLbu;   ops[0x25] = Op::kLhu;
    ops[0x26] = Op::kLwr;   ops[0x28] = Op::kSb;    ops[0x29] = Op::kSh;    ops[0x2A] = Op::kSwl;
    ops[0x2B] = Op::kSw;    ops[0x2E] = Op::kSwr;   ops[0x2F] = Op::kCache; ops[0x30] = Op::kLl;
    ops[0x31] = Op::kLwc1;  ops[0x32] = Op::kLvS;   ops[0x38] = Op::kSc;    ops[0x39] = Op::kSwc1;
    // Opcodes that lead to a group of their own, such as 0x00 or 0x10, stay invalid here;
    // select_operation handles them before it falls back to this table.
    ops[0x3A] = Op::kSvS;
    // clang-format on
    return ops;
}();

// Indexed by the function number in bits 5..0. The rotates have no slot because they share the
// numbers of SRL and SRLV; select_special tells them apart before it looks here.
constexpr std::array<Op, 64> kSpecialOps = [] {
    std::array<Op, 64> ops{};
    ops.fill(Op::kInvalid);
    // clang-format off
    ops[0x00] = Op::kSll;   ops[0x02] = Op::kSrl;   ops[0x03] = Op::kSra;     ops[0x04] = Op::kSllv;
    ops[0x06] = Op::kSrlv;  ops[0x07] = Op::kSrav;  ops[0x08] = Op::kJr;      ops[0x09] = Op::kJalr;
    ops[0x0A] = Op::kMovz;  ops[0x0B] = Op::kMovn;  ops[0x0C] = Op::kSyscall; ops[0x0D] = Op::kBreak;
    ops[0x0F] = Op::kSync;  ops[0x10] = Op::kMfhi; ops[0x11] = Op::kMthi;    ops[0x12] = Op::kMflo;
    ops[0x13] = Op::kMtlo;  ops[0x16] = Op::kClz;   ops[0x17] = Op::kClo;     ops[0x18] = Op::kMult;
    ops[0x19] = Op::kMultu; ops[0x1A] = Op::kDiv;   ops[0x1B] = Op::kDivu;    ops[0x1C] = Op::kMadd;
    ops[0x1D] = Op::kMaddu; ops[0x20] = Op::kAdd;   ops[0x21] = Op::kAddu;    ops[0x22] = Op::kSub;
    ops[0x23] = Op::kSubu;  ops[0x24] = Op::kAnd;   ops[0x25] = Op::kOr;      ops[0x26] = Op::kXor;
    ops[0x27] = Op::kNor;   ops[0x2A] = Op::kSlt;   ops[0x2B] = Op::kSltu;    ops[0x2C] = Op::kMax;
    ops[0x2D] = Op::kMin;   ops[0x2E] = Op::kMsub;  ops[0x2F] = Op::kMsubu;
    // clang-format on
    return ops;
}();

constexpr std::array<Op, 64> kFpuSingleOps = [] {
    std::array<Op, 64> ops{};
    ops.fill(Op::kInvalid);
    // clang-format off
    ops[0x00] = Op::kAddS;    ops[0x01] = Op::kSubS;    ops[0x02] = Op::kMulS;   ops[0x03] = Op::kDivS;
    ops[0x04] = Op::kSqrtS;   ops[0x05] = Op::kAbsS;    ops[0x06] = Op::kMovS;   ops[0x07] = Op::kNegS;
    ops[0x0C] = Op::kRoundWS; ops[0x0D] = Op::kTruncWS; ops[0x0E] = Op::kCeilWS; ops[0x0F] = Op::kFloorWS;
    ops[0x24] = Op::kCvtWS;
    // The sixteen comparisons share one operation. Which one it is stays in the low four bits of
    // the function number, which extract_fields puts into cond: 0x3C gives condition 0xC.
    for (std::size_t c = 0x30; c <= 0x3F; ++c) ops[c] = Op::kCCondS;
    // clang-format on
    return ops;
}();

// VFPU4 sub-operation 000: the function number in bits 22..16.
constexpr std::array<Op, 128> kVfpu4Ops = [] {
    std::array<Op, 128> ops{};
    ops.fill(Op::kInvalid);
    // clang-format off
    ops[0x00] = Op::kVmov;   ops[0x01] = Op::kVabs;    ops[0x02] = Op::kVneg;   ops[0x03] = Op::kVidt;
    ops[0x04] = Op::kVsat0;  ops[0x05] = Op::kVsat1;   ops[0x06] = Op::kVzero;  ops[0x07] = Op::kVone;
    ops[0x10] = Op::kVrcp;   ops[0x11] = Op::kVrsq;    ops[0x12] = Op::kVsin;   ops[0x13] = Op::kVcos;
    ops[0x14] = Op::kVexp2;  ops[0x15] = Op::kVlog2;   ops[0x16] = Op::kVsqrt;  ops[0x17] = Op::kVasin;
    ops[0x18] = Op::kVnrcp;  ops[0x1A] = Op::kVnsin;   ops[0x1C] = Op::kVrexp2; ops[0x20] = Op::kVrnds;
    ops[0x21] = Op::kVrndi;  ops[0x22] = Op::kVrndf1;  ops[0x23] = Op::kVrndf2; ops[0x32] = Op::kVf2h;
    ops[0x33] = Op::kVh2f;   ops[0x36] = Op::kVsbz;    ops[0x37] = Op::kVlgb;   ops[0x38] = Op::kVuc2ifs;
    ops[0x39] = Op::kVc2i;   ops[0x3A] = Op::kVus2i;   ops[0x3B] = Op::kVs2i;   ops[0x3C] = Op::kVi2uc;
    ops[0x3D] = Op::kVi2c;   ops[0x3E] = Op::kVi2us;   ops[0x3F] = Op::kVi2s;   ops[0x40] = Op::kVsrt1;
    ops[0x41] = Op::kVsrt2;  ops[0x42] = Op::kVbfy1;   ops[0x43] = Op::kVbfy2;  ops[0x44] = Op::kVocp;
    ops[0x45] = Op::kVsocp;  ops[0x46] = Op::kVfad;    ops[0x47] = Op::kVavg;   ops[0x48] = Op::kVsrt3;
    ops[0x49] = Op::kVsrt4;  ops[0x4A] = Op::kVsgn;    ops[0x50] = Op::kVmfvc;  ops[0x51] = Op::kVmtvc;
    ops[0x59] = Op::kVt4444; ops[0x5A] = Op::kVt5551;  ops[0x5B] = Op::kVt5650;
    // These slots differ only in the number of the constant, the low five bits: 0x63 asks for
    // constant 3. Numbers outside 1 to 19 are rejected later by fields_name_something.
    for (std::size_t f = 0x60; f <= 0x7F; ++f) ops[f] = Op::kVcst;
    // clang-format on
    return ops;
}();

Op select_special(std::uint32_t word) {
    const std::uint8_t fn = fn_of(word);
    // Bit 21 (rs bit 0) turns SRL into ROTR, bit 6 (sa bit 0) SRLV into ROTRV.
    if (fn == 0x02 && (rs_of(word) & 1)) return Op::kRotr;
    if (fn == 0x06 && (sa_of(word) & 1)) return Op::kRotrv;
    // The function number has six bits, so it cannot index past the 64 slots.
    return kSpecialOps[fn];
}

Op select_regimm(std::uint32_t word) {
    // In this group the rt bits choose the branch and name no register.
    switch (rt_of(word)) {
        case 0x00: return Op::kBltz;
        case 0x01: return Op::kBgez;
        case 0x02: return Op::kBltzl;
        case 0x03: return Op::kBgezl;
        case 0x10: return Op::kBltzal;
        case 0x11: return Op::kBgezal;
        case 0x12: return Op::kBltzall;
        case 0x13: return Op::kBgezall;
        default: return Op::kInvalid;
    }
}

Op select_cop0(std::uint32_t word) {
    // Must be compared before the switch: this word has 0x10 in its rs bits, which the switch
    // would call invalid.
    if (word == 0x42000018) return Op::kEret;
    switch (rs_of(word)) {
        case 0x00: return Op::kMfc0;
        case 0x02: return Op::kCfc0;
        case 0x04: return Op::kMtc0;
        case 0x06: return Op::kCtc0;
        default: return Op::kInvalid;
    }
}

Op select_special2(std::uint32_t word) {
    // These three are matched as whole words, so the same function number with any other bit set
    // falls through to the switch below and ends up invalid.
    switch (word) {
        case 0x70000000: return Op::kHalt;
        case 0x7000003E: return Op::kDret;
        case 0x7000003F: return Op::kDbreak;
        default: break;
    }
    switch (fn_of(word)) {
        case 0x24: return Op::kMfic;
        case 0x26: return Op::kMtic;
        // One function number covers both directions of the move; the rs bits decide, and values
        // other than 0 and 4 encode nothing.
        case 0x3D:
            if (rs_of(word) == 0) return Op::kMfdr;
            if (rs_of(word) == 4) return Op::kMtdr;
            return Op::kInvalid;
        default: return Op::kInvalid;
    }
}

Op select_special3(std::uint32_t word) {
    switch (fn_of(word)) {
        case 0x00: return Op::kExt;
        case 0x04: return Op::kIns;
        case 0x20:
            // The operations under this function number take no shift amount, so the sa bits
            // select among them: low bits 0x420 mean sa 0x10, which is kSeb.
            switch (sa_of(word)) {
                case 0x02: return Op::kWsbh;
                case 0x03: return Op::kWsbw;
                case 0x10: return Op::kSeb;
                case 0x14: return Op::kBitrev;
                case 0x18: return Op::kSeh;
                default: return Op::kInvalid;
            }
        default: return Op::kInvalid;
    }
}

Op select_cop1(std::uint32_t word) {
    switch (rs_of(word)) {
        case 0x00: return Op::kMfc1;
        case 0x02: return Op::kCfc1;
        case 0x04: return Op::kMtc1;
        case 0x06: return Op::kCtc1;
        case 0x08: {
            // Bits 17..16: true, likely. Bits 20..18 name a condition code on
            // cores with eight; the Allegrex has one and ignores them.
            static constexpr Op kBranches[] = {Op::kBc1f, Op::kBc1t, Op::kBc1fl, Op::kBc1tl};
            // The two bits index the table directly: 0b11 picks kBc1tl. A two-bit field cannot
            // leave the four entries.
            return kBranches[field(word, 16, 2)];
        }
        case 0x10: return kFpuSingleOps[fn_of(word)];
        // In this format only one function number, the conversion to single, is an instruction.
        case 0x14: return fn_of(word) == 0x20 ? Op::kCvtSW : Op::kInvalid;
        default: return Op::kInvalid;
    }
}

Op select_cop2(std::uint32_t word) {
    // Bit 7 separates control registers from ordinary VFPU registers in the moves. It stays part
    // of the control register number that extract_fields reads, so these numbers start at 128.
    const bool control = field(word, 7, 1) != 0;
    switch (rs_of(word)) {
        case 0x03: return control ? Op::kMfvc : Op::kMfv;
        case 0x07: return control ? Op::kMtvc : Op::kMtv;
        case 0x08: {
            // Bit 16: branch when the VCC bit is set; bit 17: likely.
            static constexpr Op kBranches[] = {Op::kBvf, Op::kBvt, Op::kBvfl, Op::kBvtl};
            return kBranches[field(word, 16, 2)];
        }
        default: return Op::kInvalid;
    }
}

Selection select_vfpu0(std::uint32_t word) {
    static constexpr Op kOps[] = {Op::kVadd,    Op::kVsub,    Op::kVsbn,    Op::kInvalid,
                                  Op::kInvalid, Op::kInvalid, Op::kInvalid, Op::kVdiv};
    // The size is filled in even when the slot is invalid; decode then discards the whole
    // selection. The same holds for the two groups below.
    return {kOps[field(word, 23, 3)], size_of(word)};
}

Selection select_vfpu1(std::uint32_t word) {
    static constexpr Op kOps[] = {Op::kVmul, Op::kVdot, Op::kVscl, Op::kInvalid,
                                  Op::kVhdp, Op::kVcrs, Op::kVdet, Op::kInvalid};
    return {kOps[field(word, 23, 3)], size_of(word)};
}

Selection select_vfpu3(std::uint32_t word) {
    static constexpr Op kOps[] = {Op::kVcmp,    Op::kInvalid, Op::kVmin, Op::kVmax,
                                  Op::kInvalid, Op::kVscmp,   Op::kVsge, Op::kVslt};
    return {kOps[field(word, 23, 3)], size_of(word)};
}

Selection select_vfpu4(std::uint32_t word) {
    const VfpuSize size = size_of(word);
    switch (field(word, 23, 3)) {
        case 0b000: {
            const Op op = kVfpu4Ops[field(word, 16, 7)];
            // The control moves keep a register number where the size sits.
            const bool sizeless = op == Op::kVmfvc || op == Op::kVmtvc;
            return {op, sizeless ? VfpuSize::kNone : size};
        }
        case 0b100: {
            static constexpr Op kOps[] = {Op::kVf2in, Op::kVf2iz, Op::kVf2iu, Op::kVf2id};
            // Bits 22..21 pick the rounding variant; the five bits below them are kept as the
            // scale by extract_fields.
            return {kOps[field(word, 21, 2)], size};
        }
        case 0b101:
            switch (field(word, 21, 2)) {
                case 0b00: return {Op::kVi2f, size};
                // Bit 19 picks the variant and the three bits below it hold the selector, which
                // ends up in cond.
                case 0b01: return {field(word, 19, 1) ? Op::kVcmovf : Op::kVcmovt, size};
                default: return {};
            }
        case 0b110:
        case 0b111:
            // Only bits 25..24 select vwbn; bit 23 belongs to its immediate.
            return {Op::kVwbn, size};
        default: return {};
    }
}

Selection select_vfpu5(std::uint32_t word) {
    // Only two bits can be used for the choice, because for the prefixes bit 23 is already data.
    // In the fourth case bit 23 is free and separates the integer immediate from the half-float
    // one.
    switch (field(word, 24, 2)) {
        case 0: return {Op::kVpfxs, VfpuSize::kNone};
        case 1: return {Op::kVpfxt, VfpuSize::kNone};
        case 2: return {Op::kVpfxd, VfpuSize::kNone};
        default: return {field(word, 23, 1) ? Op::kVfim : Op::kViim, VfpuSize::kSingle};
    }
}

Selection select_vfpu6(std::uint32_t word) {
    const VfpuSize size = size_of(word);
    const unsigned n = lanes(size);
    switch (field(word, 23, 3)) {
        case 0b000: return {Op::kVmmul, size};
        case 0b001:
        case 0b010:
        case 0b011: {
            // The sub-operation gives the matrix order; the size field says the
            // order for vtfm and one less for vhtfm, whose t lacks the last lane.
            const unsigned order = field(word, 23, 3) + 1;
            static constexpr Op kTfm[] = {Op::kVtfm2, Op::kVtfm3, Op::kVtfm4};
            static constexpr Op kHtfm[] = {Op::kVhtfm2, Op::kVhtfm3, Op::kVhtfm4};
            // Both kinds report the matrix order as their size, so a kVhtfm4 encoded with a triple
            // size still comes out as quad.
            const auto order_size = static_cast<VfpuSize>(order);
            if (n == order) return {kTfm[order - 2], order_size};
            if (n + 1 == order) return {kHtfm[order - 2], order_size};
            return {};
        }
        case 0b100: return {Op::kVmscl, size};
        // Here the size bits select the operation itself: the same sub-operation is a cross
        // product for a triple and a quaternion product for a quad.
        case 0b101:
            if (size == VfpuSize::kTriple) return {Op::kVcrsp, size};
            if (size == VfpuSize::kQuad) return {Op::kVqmul, size};
            return {};
        case 0b111: {
            const std::uint32_t function = field(word, 16, 7);
            if (function == 0x00) return {Op::kVmmov, size};
            if (function == 0x03) return {Op::kVmidt, size};
            if (function == 0x06) return {Op::kVmzero, size};
            if (function == 0x07) return {Op::kVmone, size};
            // Accepts functions 0x20 to 0x3F. The low five bits are the rotation's immediate, not
            // part of the operation.
            if ((function >> 5) == 0b01) return {Op::kVrot, size};
            return {};
        }
        default: return {};
    }
}

Op select_vfpu7(std::uint32_t word) {
    switch (word) {
        case 0xFFFF0000: return Op::kVnop;
        case 0xFFFF0320: return Op::kVsync;
        case 0xFFFF040D: return Op::kVflush;
        default: return Op::kInvalid;
    }
}

// Braces around a plain Op leave the size at kNone. Primary opcodes with no case here go to
// kPrimaryOps, where a gap yields kInvalid.
Selection select_operation(std::uint32_t word) {
    switch (word >> 26) {
        case 0x00: return {select_special(word)};
        case 0x01: return {select_regimm(word)};
        case 0x10: return {select_cop0(word)};
        case 0x11: return {select_cop1(word)};
        case 0x12: return {select_cop2(word)};
        case 0x18: return select_vfpu0(word);
        case 0x19: return select_vfpu1(word);
        case 0x1B: return select_vfpu3(word);
        case 0x1C: return {select_special2(word)};
        case 0x1F: return {select_special3(word)};
        case 0x34: return select_vfpu4(word);
        case 0x35: return {field(word, 1, 1) ? Op::kLvrQ : Op::kLvlQ};
        // Bit 1 must be clear for this load. The matching store below accepts both values, because
        // there the bit is the write-back flag.
        case 0x36: return {field(word, 1, 1) ? Op::kInvalid : Op::kLvQ};
        case 0x37: return select_vfpu5(word);
        case 0x3C: return select_vfpu6(word);
        case 0x3D: return {field(word, 1, 1) ? Op::kSvrQ : Op::kSvlQ};
        case 0x3E: return {Op::kSvQ};
        case 0x3F: return {select_vfpu7(word)};
        default: return {kPrimaryOps[word >> 26]};
    }
}

// The trap of a word that encodes no instruction, by its primary opcode.
TrapReason invalid_reason(std::uint32_t word) {
    switch (word >> 26) {
        case 0x00: return TrapReason::kSpecial;
        case 0x01: return TrapReason::kRegimm;
        case 0x11: return TrapReason::kCop1;
        case 0x12: return TrapReason::kCop2Vfpu;
        case 0x18: return TrapReason::kVfpu0;
        case 0x19: return TrapReason::kVfpu1;
        case 0x1B: return TrapReason::kVfpu3;
        case 0x1F: return TrapReason::kSpecial3;
        case 0x34: return TrapReason::kVfpu4;
        // clang-format off
        case 0x32: case 0x35: case 0x36: case 0x37:
        case 0x3A: case 0x3C: case 0x3D: case 0x3E: case 0x3F:
            return TrapReason::kVfpu;
        // clang-format on
        default: return TrapReason::kUnknown;
    }
}

// ---------------------------------------------------------------- fields

// clang-format off
void extract_fields(Instruction& in) {
    const std::uint32_t w = in.word;
    switch (op_info(in.op).form) {
        case Form::kNone: break;
        case Form::kRdRsRt: in.rd = rd_of(w); in.rs = rs_of(w); in.rt = rt_of(w); break;
        case Form::kRdRtSa: in.rd = rd_of(w); in.rt = rt_of(w); in.sa = sa_of(w); break;
        case Form::kRdRtRs: in.rd = rd_of(w); in.rt = rt_of(w); in.rs = rs_of(w); break;
        case Form::kRs: in.rs = rs_of(w); break;
        case Form::kRd: in.rd = rd_of(w); break;
        case Form::kRsRt: in.rs = rs_of(w); in.rt = rt_of(w); break;
        case Form::kRdRs: in.rd = rd_of(w); in.rs = rs_of(w); break;
        case Form::kRdRt: in.rd = rd_of(w); in.rt = rt_of(w); break;
        case Form::kJalr: in.rd = rd_of(w); in.rs = rs_of(w); break;
        case Form::kCode: in.value = field(w, 6, 20); break;
        case Form::kSync: in.sa = sa_of(w); break;
        // The offset is turned from words into bytes, so 0xFFFF gives -4. By the MIPS rule it
        // counts from the delay slot, which makes that a branch to itself.
        case Form::kBranchRsRt: in.rs = rs_of(w); in.rt = rt_of(w); in.imm = simm_of(w) * 4; break;
        case Form::kBranchRs: in.rs = rs_of(w); in.imm = simm_of(w) * 4; break;
        case Form::kBranch: in.imm = simm_of(w) * 4; break;
        // The 26-bit target stays a word index here; it is neither shifted nor joined with the
        // upper address bits.
        case Form::kJump: in.value = field(w, 0, 26); break;
        case Form::kImmSigned: in.rt = rt_of(w); in.rs = rs_of(w); in.imm = simm_of(w); break;
        case Form::kImmUnsigned: in.rt = rt_of(w); in.rs = rs_of(w); in.imm = zimm_of(w); break;
        case Form::kLui: in.rt = rt_of(w); in.imm = zimm_of(w); break;
        case Form::kMemory: in.rt = rt_of(w); in.rs = rs_of(w); in.imm = simm_of(w); break;
        case Form::kCache:
            // The rt bits carry the cache function rather than a register, so they are copied to
            // value as well.
            in.rt = rt_of(w); in.rs = rs_of(w); in.imm = simm_of(w); in.value = in.rt;
            break;
        case Form::kExt:
            // EXT stores its width less one in the rd bits: a width of 8 is encoded as 7. sa is
            // the lowest bit taken.
            in.rt = rt_of(w); in.rs = rs_of(w); in.sa = sa_of(w); in.imm = rd_of(w) + 1;
            break;
        case Form::kIns:
            // INS stores the highest bit instead of a width: from bit 8 up to bit 15 gives 15 - 8
            // + 1 = 8. A highest bit below the lowest gives zero or less, which
            // fields_name_something refuses.
            in.rt = rt_of(w); in.rs = rs_of(w); in.sa = sa_of(w); in.imm = rd_of(w) - sa_of(w) + 1;
            break;
        case Form::kCop0: in.rt = rt_of(w); in.rd = rd_of(w); break;
        // The FPU registers sit in the integer fields: fd where sa is, fs where rd is and ft where
        // rt is.
        case Form::kFdFsFt: in.fd = sa_of(w); in.fs = rd_of(w); in.ft = rt_of(w); break;
        case Form::kFdFs: in.fd = sa_of(w); in.fs = rd_of(w); break;
        case Form::kFsFt: in.fs = rd_of(w); in.ft = rt_of(w); in.cond = fn_of(w) & 0xF; break;
        case Form::kGprFpr: in.rt = rt_of(w); in.fs = rd_of(w); break;
        case Form::kGprFcr: in.rt = rt_of(w); in.fs = rd_of(w); in.value = in.fs; break;
        case Form::kFpuMemory: in.ft = rt_of(w); in.rs = rs_of(w); in.imm = simm_of(w); break;
        case Form::kVfpuBranch:
            // The number of the condition bit that the branch tests; whether it must be set was
            // already settled by the choice of operation.
            in.cond = static_cast<std::uint8_t>(field(w, 18, 3));
            in.imm = simm_of(w) * 4;
            break;
        case Form::kVfpuGpr:
            // The VFPU register is in bits 6..0 for both directions, but kMfv reads it and kMtv
            // writes it, so it has to land in vs for one and vd for the other.
            in.rt = rt_of(w);
            (in.op == Op::kMfv ? in.vs : in.vd) = vd_of(w);
            break;
        case Form::kVfpuGprControl: in.rt = rt_of(w); in.value = field(w, 0, 8); break;
        case Form::kVfpuMemory: {
            in.rs = rs_of(w);
            // The two lowest bits carry register or flag bits, so they are masked out of the
            // offset, which is a multiple of 4: 0xFFFE gives -4.
            in.imm = static_cast<std::int16_t>(w & 0xFFFC);
            // The register number is split: bits 4..0 in 20..16, the rest at
            // the bottom (bits 6..5 for a single, bit 5 for a quad).
            const bool single = in.op == Op::kLvS || in.op == Op::kSvS;
            // A quad takes just one bit from the bottom, because bit 1 has another use there. For
            // a single with 3 in bits 20..16 and 2 at the bottom, the register is 3 + 2 * 32 = 67.
            const std::uint32_t high = single ? field(w, 0, 2) : field(w, 0, 1);
            const auto reg = static_cast<std::uint8_t>(field(w, 16, 5) | high << 5);
            (is_vfpu_load(in.op) ? in.vd : in.vs) = reg;
            // Read for the quad store alone; in the unaligned quad loads and stores the same bit
            // chooses between left and right.
            if (in.op == Op::kSvQ) in.write_back = field(w, 1, 1) != 0;
            break;
        }
        case Form::kVfpuPrefix: in.value = field(w, 0, 24); break;
        case Form::kVfpuImmediate:
            // The destination is in the t position because the immediate fills the low 16 bits.
            in.vd = vt_of(w);
            if (in.op == Op::kViim) {
                in.imm = simm_of(w);
                // imm keeps the integer as written, and value holds the bits of the float it
                // becomes: 1 gives 0x3F800000.
                const float value = static_cast<float>(in.imm);
                in.value = std::bit_cast<std::uint32_t>(value);
            } else {
                in.imm = zimm_of(w);
                // The immediate is a half-precision number, widened once here: 0x3C00 also gives
                // 0x3F800000.
                in.value = half_to_float_bits(static_cast<std::uint16_t>(in.imm));
            }
            break;
        case Form::kVdVsVt:
        case Form::kVdScalarVsVt:
        case Form::kVscl:
        case Form::kVmmul:
        case Form::kVtfm:
        case Form::kVhtfm:
        case Form::kVmscl:
            in.vd = vd_of(w); in.vs = vs_of(w); in.vt = vt_of(w);
            break;
        case Form::kVdVs:
        case Form::kVdScalarVs:
        case Form::kVdHalfVs:
        case Form::kVdDoubleVs:
        case Form::kVdQuadVsSingle:
        case Form::kVdPairVsQuad:
        case Form::kVmmov:
            in.vd = vd_of(w); in.vs = vs_of(w);
            break;
        case Form::kVd:
        case Form::kVminit: in.vd = vd_of(w); break;
        case Form::kVs: in.vs = vs_of(w); break;
        // The condition takes the place of a destination register, so vd is not set for this form.
        case Form::kVcmp: in.vs = vs_of(w); in.vt = vt_of(w); in.cond = static_cast<std::uint8_t>(field(w, 0, 4)); break;
        case Form::kVdVsScale:
        case Form::kVrot:
            in.vd = vd_of(w); in.vs = vs_of(w); in.value = field(w, 16, 5);
            break;
        case Form::kVcmov:
            in.vd = vd_of(w); in.vs = vs_of(w); in.cond = static_cast<std::uint8_t>(field(w, 16, 3));
            break;
        case Form::kVcst: in.vd = vd_of(w); in.value = field(w, 16, 5); break;
        case Form::kVmfvc: in.vd = vd_of(w); in.value = field(w, 8, 8); break;
        // The register number is at the bottom here but in bits 15..8 for kVmfvc, since each move
        // puts it where its missing operand would be.
        case Form::kVmtvc: in.vs = vs_of(w); in.value = field(w, 0, 8); break;
        // Eight bits, 23..16, which is why select_vfpu4 must ignore bit 23 when it recognises this
        // operation.
        case Form::kVwbn: in.vd = vd_of(w); in.vs = vs_of(w); in.value = field(w, 16, 8); break;
    }
}
// clang-format on

constexpr std::uint32_t kFirstVfpuControl = 128;
// Numbers 128 to 143 leave sixteen control registers.
constexpr std::uint32_t kLastVfpuControl = 143;
constexpr std::uint32_t kLastVcstConstant = 19;
constexpr std::uint8_t kUnspecifiedVcmovSelector = 7;

// Field values that name nothing: the word encodes no instruction.
bool fields_name_something(const Instruction& in) {
    // sizes is a mask with bit n - 1 set when n lanes are allowed, so a triple tests bit 2. A mask
    // of 0 means the operation has no size to check.
    const OpInfo& info = op_info(in.op);
    if (info.sizes != 0) {
        if (in.size == VfpuSize::kNone || (info.sizes & (1u << (lanes(in.size) - 1))) == 0) return false;
    }
    switch (in.op) {
        case Op::kMfvc:
        case Op::kMtvc:
        case Op::kVmfvc:
        case Op::kVmtvc: return in.value >= kFirstVfpuControl && in.value <= kLastVfpuControl;
        case Op::kVcst: return in.value >= 1 && in.value <= kLastVcstConstant;
        case Op::kVcmovt:
        case Op::kVcmovf: return in.cond != kUnspecifiedVcmovSelector;
        // A field that runs past bit 31 or ends before it starts is
        // unpredictable on the hardware; nothing can be lowered for it.
        case Op::kExt: return in.sa + in.imm <= 32;
        // The lower bound catches a highest bit below the lowest, for which extract_fields
        // computed a width of zero or less.
        case Op::kIns: return in.imm >= 1 && in.sa + in.imm <= 32;
        default: return true;
    }
}

constexpr std::uint8_t kFcr31 = 31;

}  // namespace

// Accepts every 32-bit value. A non-encoding is reported through trap and not as an error, so
// callers have to look at trap before relying on the operation.
Instruction decode(std::uint32_t word) {
    Instruction in;
    in.word = word;
    const Selection selection = select_operation(word);
    in.op = selection.op;
    in.size = selection.size;
    if (in.op != Op::kInvalid) extract_fields(in);
    if (in.op == Op::kInvalid || !fields_name_something(in)) {
        // Starts from a fresh Instruction, so that no operation, size or half-extracted field of
        // the refused word reaches a caller.
        Instruction invalid;
        invalid.word = word;
        invalid.trap = invalid_reason(word);
        return invalid;
    }
    // A valid instruction can still carry a trap, namely the one op_info lists for its operation.
    // Its fields stay filled in, so it can be printed as usual.
    in.trap = op_info(in.op).units_trap;
    // FCR31 is the only FPU control word the context holds.
    if (in.op == Op::kCfc1 && in.fs != kFcr31) in.trap = TrapReason::kCfc1Register;
    // Like the CFC1 check above, this runs after the general trap is set and replaces it with the
    // more specific reason.
    if (in.op == Op::kCtc1 && in.fs != kFcr31) in.trap = TrapReason::kCtc1Register;
    return in;
}

// Widens a half to the bits of a float using integer steps only, so the host's floating-point
// settings cannot alter the result.
std::uint32_t half_to_float_bits(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half >> 15) << 31;
    const std::uint32_t exponent = (half >> 10) & 0x1F;
    const std::uint32_t fraction = half & 0x3FF;
    // An exponent of 0 covers subnormals too: their fraction is dropped and a zero of the same
    // sign comes out.
    if (exponent == 0) return sign;
    // Infinities and NaNs keep the ten fraction bits at the bottom, unshifted: 0x7C01 becomes
    // 0x7F800001.
    if (exponent == 0x1F) return sign | 0xFFu << 23 | fraction;
    // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the fraction widths,
    // 23 - 10. For 0xC200, which is -3, exponent 16 becomes 128 and the result is 0xC0400000.
    return sign | (exponent + 112) << 23 | fraction << 13;
}

}  // namespace kelvra2::allegrex
