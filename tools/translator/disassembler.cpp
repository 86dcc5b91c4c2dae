/*
 * Turns a decoded Instruction and its address into one line of assembler text. The disassemble
 * function picks one of three paths: an invalid word becomes a .word line, VFPU operations go to
 * vfpu_text, and the rest go to integer_text. Both text functions choose the operand layout from
 * op_info(in.op).form, build each operand as its own string and let join put the line together.
 * The address matters only for branch and jump targets. Nothing is kept between calls, since the
 * tables are constant.
 */
#include "tools/translator/disassembler.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "runtime/context.hpp"
#include "runtime/error.hpp"

namespace kelvra2::allegrex {

namespace {

// ---------------------------------------------------------------- number and register text

// Appends instead of prepending to a temporary, which g++ 12 warns about
// wrongly (-Wrestrict).
std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// No zero padding: 0 gives "0x0". The longest result, "0xFFFFFFFF", takes 11 bytes with its
// terminator, so it fits the buffer.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string address_text(std::uint32_t address) { return quennivar::format_hex32(address); }

// The mask keeps the table index within 0 to 31 whatever the field holds.
std::string gpr(std::uint8_t reg) { return quennivar::kGprNames[reg & 31]; }

// The view of the std::to_string temporary is valid only until the end of the full expression, so
// the list must be passed straight to concat and not stored first.
std::string fpr(std::uint8_t reg) { return concat({"f", std::to_string(reg)}); }

std::string memory_operand(std::int32_t offset, std::uint8_t base) {
    return concat({std::to_string(offset), "(", gpr(base), ")"});
}

// Shortest text that reads back as the same float, always with a point.
std::string float_text(std::uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    char text[32];
    // to_chars writes no terminator, so the string has to be built from the range ending at
    // result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string out(text, result.ptr);
    // Only plain digits get the suffix: 0x3F800000 prints as "1" and becomes "1.0". The letters e,
    // n and i catch "1e+10", "inf" and "nan", which stay as they are.
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

// ---------------------------------------------------------------- VFPU text

constexpr std::array<std::string_view, 16> kVcmpConditions = {"FL", "EQ", "LT", "LE", "TR", "NE", "GE", "GT",
                                                              "EZ", "EN", "EI", "ES", "NZ", "NN", "NI", "NS"};

constexpr std::array<std::string_view, 20> kVcstNames = {
    "",          "VFPU_HUGE", "VFPU_SQRT2", "VFPU_SQRT1_2",  "VFPU_2_SQRTPI", "VFPU_2_PI",   "VFPU_1_PI",
    "VFPU_PI_4", "VFPU_PI_2", "VFPU_PI",    "VFPU_E",        "VFPU_LOG2E",    "VFPU_LOG10E", "VFPU_LN2",
    "VFPU_LN10", "VFPU_2PI",  "VFPU_PI_6",  "VFPU_LOG10TWO", "VFPU_LOG2TEN",  "VFPU_SQRT3_2"};

// Indexed by the low four bits of the condition and placed between "c." and ".s", so condition 2
// prints as c.eq.s.
constexpr std::array<std::string_view, 16> kFpuConditions = {"f",  "un",   "eq",  "ueq", "olt", "ult", "ole", "ule",
                                                             "sf", "ngle", "seq", "ngl", "lt",  "nge", "le",  "ngt"};

// The first four entries are used when a lane's absolute-value bit is clear, the last four when it
// is set; the swizzle field picks within the half.
constexpr std::array<std::string_view, 8> kPrefixConstants = {"0", "1", "2", "1/2", "3", "1/3", "1/4", "1/6"};

std::string size_suffix(VfpuSize size) {
    switch (size) {
        case VfpuSize::kSingle: return ".s";
        case VfpuSize::kPair: return ".p";
        case VfpuSize::kTriple: return ".t";
        case VfpuSize::kQuad: return ".q";
        // An operation without a size leaves the switch and gets an empty suffix, so its mnemonic
        // stays unchanged.
        case VfpuSize::kNone: break;
    }
    return {};
}

// S and T prefixes: per lane a swizzle, an absolute value, a constant and a
// negation.
std::string source_prefix_text(std::uint32_t prefix) {
    static constexpr char kLanes[] = "xyzw";
    std::string out;
    for (unsigned lane = 0; lane < 4; ++lane) {
        // Bits 0-7 hold four 2-bit swizzles, then come four bits each for absolute value, constant
        // and negation, with lane 0 lowest in each group. A prefix of 0xE4 therefore prints "x, y,
        // z, w".
        const unsigned swizzle = (prefix >> (2 * lane)) & 3;
        const bool abs = (prefix >> (8 + lane)) & 1;
        const bool constant = (prefix >> (12 + lane)) & 1;
        const bool negate = (prefix >> (16 + lane)) & 1;
        if (lane != 0) out += ", ";
        if (negate) out += '-';
        // The constant bit must be tested before abs, because it changes what the other fields
        // mean: abs no longer adds bars but adds 4 to the table index. Abs set with swizzle 1
        // reads entry 5, "1/3", or "-1/3" when negated.
        if (constant) {
            out += kPrefixConstants[(abs ? 4 : 0) + swizzle];
        } else if (abs) {
            out += '|';
            out += kLanes[swizzle];
            out += '|';
        } else {
            out += kLanes[swizzle];
        }
    }
    return out;
}

// D prefix: per lane a saturation and a write mask; "_" for a lane with
// neither.
std::string destination_prefix_text(std::uint32_t prefix) {
    std::string out;
    for (unsigned lane = 0; lane < 4; ++lane) {
        const unsigned saturation = (prefix >> (2 * lane)) & 3;
        const bool masked = (prefix >> (8 + lane)) & 1;
        std::string text;
        // Only 1 and 3 produce a range; 0 and 2 add no text. A prefix of 0x101 saturates and masks
        // lane 0 and prints "[0:1]m, _, _, _".
        if (saturation == 1) text = "[0:1]";
        if (saturation == 3) text = "[-1:1]";
        if (masked) text += "m";
        if (text.empty()) text = "_";
        if (lane != 0) out += ", ";
        out += text;
    }
    return out;
}

// The lanes vrot writes: c = cos, s = sin (negated with bit 4), 0.
std::string rotation_text(std::uint32_t code, unsigned n) {
    const unsigned cos_lane = code & 3;
    const unsigned sin_lane = (code >> 2) & 3;
    const std::string_view sin_text = (code & 0x10) ? "-s" : "s";
    std::string out = "[";
    for (unsigned lane = 0; lane < n; ++lane) {
        if (lane != 0) out += ", ";
        // The cosine test comes first, so it wins when both lane numbers are equal; every other
        // lane then shows the sine instead of 0. Code 0 with three lanes gives "[c, s, s]", while
        // code 0x11 with two lanes gives "[-s, c]".
        if (lane == cos_lane)
            out += "c";
        else if (lane == sin_lane || cos_lane == sin_lane)
            out += sin_text;
        else
            out += "0";
    }
    return out + "]";
}

std::string control_register(std::uint32_t number) { return concat({"$", std::to_string(number)}); }

// ---------------------------------------------------------------- assembly of the text

std::string join(std::string_view mnemonic, std::initializer_list<std::string> operands) {
    std::string out(mnemonic);
    bool first = true;
    for (const std::string& operand : operands) {
        // Skipping empty operands lets callers pass optional ones unconditionally. The first flag
        // is left alone here, so a skipped leading operand does not turn the space after the
        // mnemonic into a comma.
        if (operand.empty()) continue;
        out += first ? " " : ", ";
        out += operand;
        first = false;
    }
    return out;
}

// An absent operand must become an empty string so that join drops it; vfpu_register_name would
// give it a name in the single-register form.
std::string vreg(const VfpuOperand& operand) {
    return operand.kind == VfpuOperandKind::kNone ? std::string() : vfpu_register_name(operand);
}

std::string integer_text(const Instruction& in, std::uint32_t address) {
    const std::string_view m = mnemonic(in.op);
    // Evaluated only by the forms that print a target. An operation with no static target would
    // show address 0.
    const auto target = [&] { return address_text(static_target(in, address).value_or(0)); };
    switch (op_info(in.op).form) {
        case Form::kNone: return std::string(m);
        case Form::kRdRsRt:
            // Register 0 always reads as zero, so adding it or or-ing with it is a plain copy.
            if ((in.op == Op::kAddu || in.op == Op::kOr) && in.rt == 0) return join("move", {gpr(in.rd), gpr(in.rs)});
            if (in.op == Op::kSubu && in.rs == 0) return join("negu", {gpr(in.rd), gpr(in.rt)});
            return join(m, {gpr(in.rd), gpr(in.rs), gpr(in.rt)});
        case Form::kRdRtSa:
            // Tests the whole word, not the operation, so a shift with any nonzero field keeps its
            // own mnemonic.
            if (in.word == 0) return "nop";
            return join(m, {gpr(in.rd), gpr(in.rt), std::to_string(in.sa)});
        case Form::kRdRtRs: return join(m, {gpr(in.rd), gpr(in.rt), gpr(in.rs)});
        case Form::kRs: return join(m, {gpr(in.rs)});
        case Form::kRd: return join(m, {gpr(in.rd)});
        case Form::kRsRt: return join(m, {gpr(in.rs), gpr(in.rt)});
        case Form::kRdRs: return join(m, {gpr(in.rd), gpr(in.rs)});
        case Form::kRdRt: return join(m, {gpr(in.rd), gpr(in.rt)});
        // Register 31 is the usual link register, so it is left out and printed only when another
        // one is used.
        case Form::kJalr:
            if (in.rd == 31) return join(m, {gpr(in.rs)});
            return join(m, {gpr(in.rd), gpr(in.rs)});
        case Form::kCode: return in.value == 0 ? std::string(m) : join(m, {hex(in.value)});
        case Form::kSync: return in.sa == 0 ? std::string(m) : join(m, {hex(in.sa)});
        case Form::kBranchRsRt:
            if (in.rt == 0) {
                // Comparing register 0 with itself always branches. This test must precede the
                // beqz one, which would otherwise take the same instruction.
                if (in.op == Op::kBeq && in.rs == 0) return join("b", {target()});
                if (in.op == Op::kBeq) return join("beqz", {gpr(in.rs), target()});
                if (in.op == Op::kBne) return join("bnez", {gpr(in.rs), target()});
                if (in.op == Op::kBeql) return join("beqzl", {gpr(in.rs), target()});
                if (in.op == Op::kBnel) return join("bnezl", {gpr(in.rs), target()});
            }
            return join(m, {gpr(in.rs), gpr(in.rt), target()});
        case Form::kBranchRs:
            // Register 0 is never negative, so these branches are always taken.
            if (in.rs == 0 && in.op == Op::kBgez) return join("b", {target()});
            if (in.rs == 0 && in.op == Op::kBgezal) return join("bal", {target()});
            return join(m, {gpr(in.rs), target()});
        case Form::kBranch:
        case Form::kJump: return join(m, {target()});
        case Form::kImmSigned:
            if (in.op == Op::kAddiu && in.rs == 0) return join("li", {gpr(in.rt), std::to_string(in.imm)});
            return join(m, {gpr(in.rt), gpr(in.rs), std::to_string(in.imm)});
        case Form::kImmUnsigned:
            if (in.op == Op::kOri && in.rs == 0)
                return join("li", {gpr(in.rt), hex(static_cast<std::uint32_t>(in.imm))});
            return join(m, {gpr(in.rt), gpr(in.rs), hex(static_cast<std::uint32_t>(in.imm))});
        case Form::kLui: return join(m, {gpr(in.rt), hex(static_cast<std::uint32_t>(in.imm))});
        case Form::kMemory: return join(m, {gpr(in.rt), memory_operand(in.imm, in.rs)});
        case Form::kCache: return join(m, {hex(in.value), memory_operand(in.imm, in.rs)});
        case Form::kExt:
        case Form::kIns: return join(m, {gpr(in.rt), gpr(in.rs), std::to_string(in.sa), std::to_string(in.imm)});
        case Form::kCop0: return join(m, {gpr(in.rt), control_register(in.rd)});
        case Form::kFdFsFt: return join(m, {fpr(in.fd), fpr(in.fs), fpr(in.ft)});
        case Form::kFdFs: return join(m, {fpr(in.fd), fpr(in.fs)});
        case Form::kFsFt: return join(concat({"c.", kFpuConditions[in.cond & 15], ".s"}), {fpr(in.fs), fpr(in.ft)});
        case Form::kGprFpr: return join(m, {gpr(in.rt), fpr(in.fs)});
        case Form::kGprFcr: return join(m, {gpr(in.rt), control_register(in.fs)});
        case Form::kFpuMemory: return join(m, {fpr(in.ft), memory_operand(in.imm, in.rs)});
        // A form without a case above yields an empty line, so a new non-VFPU form needs its own
        // case here.
        default: return {};
    }
}

std::string vfpu_text(const Instruction& in, std::uint32_t address) {
    const std::string m = std::string(mnemonic(in.op)) + size_suffix(in.size);
    const VfpuOperands ops = vfpu_operands(in);
    switch (op_info(in.op).form) {
        case Form::kVfpuBranch:
            return join(m, {std::to_string(in.cond), address_text(static_target(in, address).value_or(0))});
        // mfv reads a VFPU register and so shows the source; the other operations of this form
        // show the destination.
        case Form::kVfpuGpr: return join(m, {gpr(in.rt), vreg(in.op == Op::kMfv ? ops.s : ops.d)});
        case Form::kVfpuGprControl: return join(m, {gpr(in.rt), control_register(in.value)});
        case Form::kVfpuMemory: {
            // Takes the destination if the operation has one, otherwise the source, so one case
            // serves both transfer directions.
            const VfpuOperand& reg = ops.d.kind != VfpuOperandKind::kNone ? ops.d : ops.s;
            return join(m, {vreg(reg), memory_operand(in.imm, in.rs), in.write_back ? "wb" : ""});
        }
        case Form::kVfpuPrefix:
            return join(m, {in.op == Op::kVpfxd ? destination_prefix_text(in.value) : source_prefix_text(in.value)});
        case Form::kVfpuImmediate:
            return join(m, {vreg(ops.d), in.op == Op::kViim ? std::to_string(in.imm) : float_text(in.value)});
        case Form::kVcmp: return join(m, {std::string(kVcmpConditions[in.cond & 15]), vreg(ops.s), vreg(ops.t)});
        case Form::kVdVsScale: return join(m, {vreg(ops.d), vreg(ops.s), std::to_string(in.value)});
        case Form::kVcmov: return join(m, {vreg(ops.d), vreg(ops.s), std::to_string(in.cond)});
        case Form::kVcst: return join(m, {vreg(ops.d), std::string(kVcstNames[in.value % kVcstNames.size()])});
        case Form::kVmfvc: return join(m, {vreg(ops.d), control_register(in.value)});
        case Form::kVmtvc: return join(m, {control_register(in.value), vreg(ops.s)});
        case Form::kVwbn: return join(m, {vreg(ops.d), vreg(ops.s), hex(in.value)});
        case Form::kVmmul: {
            // The assembler writes vmmul's first source with bit 5 flipped.
            VfpuOperand source = ops.s;
            // Changes only the local copy. Bit 5 is the transpose bit in vfpu_register_name, so a
            // matrix source with number 0 prints as E000 instead of M000.
            source.reg ^= 0x20;
            return join(m, {vreg(ops.d), vreg(source), vreg(ops.t)});
        }
        case Form::kVrot: return join(m, {vreg(ops.d), vreg(ops.s), rotation_text(in.value, lanes(in.size))});
        // Covers the plain one- to three-operand forms, as vreg and join drop whichever operands
        // are absent.
        default: return join(m, {vreg(ops.d), vreg(ops.s), vreg(ops.t)});
    }
}

}  // namespace

// Builds a letter followed by matrix, column and row digits from the 7-bit register number. Bits
// 0-1 and 2-4 give the low index and the matrix; the meaning of bits 5 and 6 depends on the
// operand kind.
std::string vfpu_register_name(const VfpuOperand& operand) {
    const unsigned n = operand.reg;
    const unsigned matrix = (n >> 2) & 7;
    const unsigned low = n & 3;
    const bool transposed = (n >> 5) & 1;
    // A non-zero start is 1 for triples and 3x3 matrices, 2 for the others.
    const unsigned start = (n >> 6) & 1 ? (operand.n == 3 ? 1 : 2) : 0;
    char letter = 'S';
    unsigned column = low;
    // For a single register bits 5-6 are simply the row: number 0x46 has low index 2, matrix 1 and
    // row 2, giving S122.
    unsigned row = (n >> 5) & 3;
    switch (operand.kind) {
        case VfpuOperandKind::kNone:
        case VfpuOperandKind::kSingle: break;
        case VfpuOperandKind::kVector:
        case VfpuOperandKind::kMatrix: {
            const bool is_matrix = operand.kind == VfpuOperandKind::kMatrix;
            letter = transposed ? (is_matrix ? 'E' : 'R') : (is_matrix ? 'M' : 'C');
            // Transposing swaps the roles of the two indexes. Number 0x65 as a vector is R111 with
            // three lanes, where the start is 1, and R121 with two, where it is 2.
            column = transposed ? start : low;
            row = transposed ? low : start;
            break;
        }
    }
    std::string name(1, letter);
    name += static_cast<char>('0' + matrix);
    name += static_cast<char>('0' + column);
    name += static_cast<char>('0' + row);
    return name;
}

std::string disassemble(const Instruction& in, std::uint32_t address) {
    // Checked first because an invalid word has no operation to format; its raw bits are printed
    // instead.
    if (in.op == Op::kInvalid) return concat({".word ", address_text(in.word)});
    if (is_vfpu(in.op)) return vfpu_text(in, address);
    return integer_text(in, address);
}

std::string disassemble(std::uint32_t word, std::uint32_t address) { return disassemble(decode(word), address); }

}  // namespace kelvra2::allegrex
