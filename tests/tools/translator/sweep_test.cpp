// Decodes every combination of the fields that select an operation (primary
// opcode, rs, rt, function, and the shift-amount and size bits in between)
// and checks that each word is either a lowered instruction or carries
// exactly one trap, the one the translated units carry for its encoding.

#include <gtest/gtest.h>

#include <bitset>
#include <cstdio>
#include <set>
#include <string>

#include "tools/translator/decoder.hpp"
#include "tools/translator/disassembler.hpp"

namespace kelvra2::allegrex {
namespace {

using R = TrapReason;

constexpr std::uint32_t opcode(std::uint32_t word) { return word >> 26; }
constexpr std::uint32_t rs(std::uint32_t word) { return (word >> 21) & 31; }
constexpr std::uint32_t rt(std::uint32_t word) { return (word >> 16) & 31; }
constexpr std::uint32_t rd(std::uint32_t word) { return (word >> 11) & 31; }
constexpr std::uint32_t fn(std::uint32_t word) { return word & 63; }

bool in(std::uint32_t value, std::initializer_list<std::uint32_t> set) {
    for (std::uint32_t member : set) {
        if (member == value) return true;
    }
    return false;
}

// The translated units' trap reasons per encoding, written from their table
// independently of the decoder. Returns the reason a word must carry, kNone
// when it must be lowered, or nullopt where the table leaves the choice to
// the finer fields (VFPU groups, SPECIAL3).
std::optional<TrapReason> required_trap(std::uint32_t w) {
    const std::uint32_t op = opcode(w);
    if (in(op, {0x08, 0x10, 0x13, 0x1A, 0x1C, 0x1D, 0x1E, 0x27, 0x2C, 0x2D, 0x30, 0x33, 0x38, 0x3B}))
        return R::kUnknown;
    if (in(op, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x14, 0x15, 0x16,
                0x17, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x2E, 0x2F, 0x31, 0x39})) {
        return R::kNone;
    }
    switch (op) {
        case 0x00:
            if (fn(w) == 0x0C) return R::kSyscall;
            if (in(fn(w), {0x01, 0x05, 0x0D, 0x0E, 0x14, 0x15, 0x1C, 0x1D, 0x1E, 0x1F, 0x28, 0x29}) || fn(w) >= 0x2E) {
                return R::kSpecial;
            }
            return R::kNone;
        case 0x01: return in(rt(w), {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13}) ? R::kNone : R::kRegimm;
        case 0x11:
            switch (rs(w)) {
                case 0x00:
                case 0x04:
                case 0x08: return R::kNone;
                case 0x02: return rd(w) == 31 ? R::kNone : R::kCfc1Register;
                case 0x06: return rd(w) == 31 ? R::kNone : R::kCtc1Register;
                case 0x10:
                    return fn(w) <= 0x07 || (fn(w) >= 0x0C && fn(w) <= 0x0F) || fn(w) == 0x24 || fn(w) >= 0x30
                               ? R::kNone
                               : R::kCop1;
                case 0x14: return fn(w) == 0x20 ? R::kNone : R::kCop1;
                default: return R::kCop1;
            }
        case 0x1F:
            if (in(fn(w), {0x11, 0x2C, 0x3C, 0x3E})) return R::kSpecial3;
            return std::nullopt;
        case 0x35: return R::kVfpu;
        default: return std::nullopt;
    }
}

// The one reason a trapped word of each VFPU primary opcode may carry.
TrapReason vfpu_reason(std::uint32_t op) {
    switch (op) {
        case 0x12: return R::kCop2Vfpu;
        case 0x18: return R::kVfpu0;
        case 0x19: return R::kVfpu1;
        case 0x1B: return R::kVfpu3;
        case 0x34: return R::kVfpu4;
        default: return R::kVfpu;
    }
}

bool is_vfpu_opcode(std::uint32_t op) {
    return in(op, {0x12, 0x18, 0x19, 0x1B, 0x32, 0x34, 0x35, 0x36, 0x37, 0x3A, 0x3C, 0x3D, 0x3E, 0x3F});
}

// The vector-unit operations the units lower: those whose semantics the
// translated code carries, in every size they exist in. Every other VFPU
// operation, lvl.q and lvr.q (opcode 0x35) among them, traps with the reason
// of its opcode.
bool lowered_vfpu_operation(Op op) {
    switch (op) {
        case Op::kLvS:
        case Op::kLvQ:
        case Op::kSvS:
        case Op::kSvQ:
        case Op::kSvlQ:
        case Op::kSvrQ:
        case Op::kMtv:
        case Op::kMfv:
        case Op::kMtvc:
        case Op::kMfvc:
        case Op::kVpfxs:
        case Op::kVpfxt:
        case Op::kVpfxd:
        case Op::kBvf:
        case Op::kBvt:
        case Op::kBvfl:
        case Op::kBvtl:
        case Op::kVadd:
        case Op::kVsub:
        case Op::kVmul:
        case Op::kVneg:
        case Op::kVsqrt:
        case Op::kVrcp:
        case Op::kVrsq:
        case Op::kVsin:
        case Op::kVcos:
        case Op::kVasin:
        case Op::kVsat0:
        case Op::kVscl:
        case Op::kVmin:
        case Op::kVmax:
        case Op::kVscmp:
        case Op::kVsge:
        case Op::kVslt:
        case Op::kVocp:
        case Op::kVcmp:
        case Op::kVcmovt:
        case Op::kVcmovf:
        case Op::kVf2in:
        case Op::kVf2id:
        case Op::kVi2uc:
        case Op::kVi2c:
        case Op::kVi2us:
        case Op::kVi2s:
        case Op::kVt4444:
        case Op::kVt5551:
        case Op::kVt5650:
        case Op::kVdot:
        case Op::kVhdp:
        case Op::kVcrsp:
        case Op::kVqmul:
        case Op::kVtfm2:
        case Op::kVtfm3:
        case Op::kVtfm4:
        case Op::kVhtfm2:
        case Op::kVhtfm3:
        case Op::kVhtfm4:
        case Op::kVmmul:
        case Op::kVmscl:
        case Op::kVmidt:
        case Op::kVmzero:
        case Op::kVmone: return true;
        default: return false;
    }
}

// Bits 15..6 worth trying: zero, the SPECIAL3 and ROTRV selectors in sa, the
// VFPU size bits 15 and 7, rd = 31 (FCR31), VFPU control numbers in bits
// 15..8, vsync's bits, all ones.
constexpr std::uint32_t kMiddles[] = {0x000, 0x001, 0x002, 0x003, 0x00C, 0x010, 0x014, 0x018,
                                      0x01F, 0x200, 0x202, 0x20C, 0x23C, 0x240, 0x3E0, 0x3FF};

TEST(DecoderSweep, EveryWordIsLoweredOrTrapsForExactlyOneReason) {
    std::bitset<kOpCount> ops_seen;
    std::set<std::string> failures;
    const auto fail = [&](std::uint32_t word, const std::string& what) {
        if (failures.size() >= 20) return;
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", word);
        failures.insert(std::string(text) + ": " + what);
    };

    std::uint64_t words = 0;
    for (std::uint32_t high = 0; high < 0x10000; ++high) {
        for (std::uint32_t middle : kMiddles) {
            for (std::uint32_t low = 0; low < 64; ++low) {
                const std::uint32_t word = high << 16 | middle << 6 | low;
                ++words;
                const Instruction in = decode(word);
                ops_seen.set(static_cast<std::size_t>(in.op));

                if (in.word != word) fail(word, "word not kept");
                if (in.trap == R::kInvalidEntry || in.trap == R::kDelaySlotControlFlow) {
                    fail(word, "a context trap from a word alone");
                }
                // Exactly one classification: an operation the units lower, or
                // one trap whose reason comes from the operation or, for a word
                // that names nothing, from its opcode.
                if (in.op == Op::kInvalid) {
                    if (in.trap == R::kNone) fail(word, "names nothing yet has no trap");
                } else if (in.trap != op_info(in.op).units_trap) {
                    const bool control_register = (in.op == Op::kCfc1 && in.trap == R::kCfc1Register) ||
                                                  (in.op == Op::kCtc1 && in.trap == R::kCtc1Register);
                    if (!control_register) fail(word, "trap differs from its operation's");
                }

                const std::optional<TrapReason> required = required_trap(word);
                if (required && in.trap != *required) {
                    fail(word, "trap \"" + std::string(trap_reason_text(in.trap)) + "\" where \"" +
                                   std::string(trap_reason_text(*required)) + "\" is due");
                }
                if (opcode(word) == 0x1F && in.trap != R::kNone && in.trap != R::kSpecial3) {
                    fail(word, "SPECIAL3 trap with another reason");
                }

                if (is_vfpu_opcode(opcode(word))) {
                    if (in.trap != R::kNone && in.trap != vfpu_reason(opcode(word))) fail(word, "VFPU trap reason");
                    if ((in.trap == R::kNone) != lowered_vfpu_operation(in.op)) {
                        fail(word, in.trap == R::kNone ? "a VFPU operation lowered that the units trap"
                                                       : "a VFPU operation trapped that the units lower");
                    }
                } else if (is_vfpu(in.op)) {
                    fail(word, "a VFPU operation outside the VFPU opcodes");
                }

                const std::uint8_t sizes = op_info(in.op).sizes;
                if (sizes != 0 && (in.size == VfpuSize::kNone || !(sizes & (1u << (lanes(in.size) - 1))))) {
                    fail(word, "VFPU size outside the operation's sizes");
                }
            }
        }
    }
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    EXPECT_EQ(words, 0x10000u * std::size(kMiddles) * 64);

    // Every operation of the table is reachable from some word.
    for (std::size_t op = 0; op < kOpCount; ++op) {
        EXPECT_TRUE(ops_seen.test(op)) << "no word decodes to " << mnemonic(static_cast<Op>(op));
    }
}

// The disassembler prints every operation: the first word of each, in every
// size.
TEST(DecoderSweep, EveryDecodedWordHasText) {
    std::set<std::pair<Op, VfpuSize>> printed;
    for (std::uint32_t high = 0; high < 0x10000; ++high) {
        for (std::uint32_t middle : kMiddles) {
            for (std::uint32_t low = 0; low < 64; ++low) {
                const std::uint32_t word = high << 16 | middle << 6 | low;
                const Instruction in = decode(word);
                if (!printed.insert({in.op, in.size}).second) continue;
                const std::string text = disassemble(in, 0x08804000);
                EXPECT_FALSE(text.empty()) << std::hex << word;
                EXPECT_EQ(text.find("  "), std::string::npos) << text;
                EXPECT_EQ(text.starts_with(".word"), in.op == Op::kInvalid) << text;
            }
        }
    }
}

}  // namespace
}  // namespace kelvra2::allegrex
