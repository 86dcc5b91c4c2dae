#include "tools/translator/emitter.hpp"

#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/disassembler.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using allegrex::TrapReason;

// ---------------------------------------------------------------- text helpers

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08Xu", value);
    return text;
}

std::string hex16(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04Xu", value & 0xFFFF);
    return text;
}

std::string unit_name(std::uint32_t unit) {
    char text[16];
    std::snprintf(text, sizeof text, "unit_%04u", static_cast<unsigned>(unit));
    return text;
}

std::string import_thunk_name(std::size_t index) {
    char text[40];
    std::snprintf(text, sizeof text, "import_thunk_%04zu", index);
    return text;
}

std::string label(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "L_%08X", address);
    return text;
}

std::string program_namespace(const EmitOptions& options) {
    return options.program_name.empty() ? "quennivar" : "quennivar::" + options.program_name;
}

// A C++ string literal for bytes read from the executable: anything but
// plain printable ASCII becomes an octal escape.
std::string string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        }
    }
    return out + "\"";
}

// The C++ names of the trap reasons in translated/traps.hpp.
std::string_view trap_constant(TrapReason reason) {
    switch (reason) {
        case TrapReason::kNone: break;
        case TrapReason::kInvalidEntry: return "kTrapInvalidEntry";
        case TrapReason::kDelaySlotControlFlow: return "kTrapDelaySlotControlFlow";
        case TrapReason::kSpecial: return "kTrapSpecial";
        case TrapReason::kSyscall: return "kTrapSyscall";
        case TrapReason::kRegimm: return "kTrapRegimm";
        case TrapReason::kCop1: return "kTrapCop1";
        case TrapReason::kCfc1Register: return "kTrapCfc1";
        case TrapReason::kCtc1Register: return "kTrapCtc1";
        case TrapReason::kCop2Vfpu: return "kTrapCop2";
        case TrapReason::kVfpu0: return "kTrapVfpu0";
        case TrapReason::kVfpu1: return "kTrapVfpu1";
        case TrapReason::kVfpu3: return "kTrapVfpu3";
        case TrapReason::kVfpu4: return "kTrapVfpu4";
        case TrapReason::kVfpu: return "kTrapVfpu";
        case TrapReason::kSpecial3: return "kTrapSpecial3";
        case TrapReason::kUnknown: return "kTrapUnknown";
    }
    throw quennivar::Error("No trap constant for a lowered instruction");
}

// The VFPU routine of an operation: vfpu_ and its mnemonic ("lv.q" gives
// vfpu_lv_q). The transforms have one routine per kind, taking the matrix
// order as their size.
std::string vfpu_function(Op op) {
    switch (allegrex::op_info(op).form) {
        case allegrex::Form::kVtfm: return "vfpu_vtfm";
        case allegrex::Form::kVhtfm: return "vfpu_vhtfm";
        default: break;
    }
    std::string name = "vfpu_" + std::string(allegrex::mnemonic(op));
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

// Register 0 reads as the constant 0.
std::string gpr(std::uint8_t reg) { return reg == 0 ? "0u" : "ctx.gpr[" + std::to_string(reg) + "]"; }
std::string fpr(std::uint8_t reg) { return "ctx.fpr[" + std::to_string(reg) + "]"; }
std::string fpr_bits(std::uint8_t reg) { return "allegrex::fpr_bits(ctx, " + std::to_string(reg) + ")"; }

// ---------------------------------------------------------------- one unit

class UnitWriter {
public:
    UnitWriter(const Analysis& analysis, std::uint32_t unit) : a_(analysis), unit_(unit) {}

    std::string body_code() {
        const AddressRange range = a_.translated();
        const std::uint32_t begin = std::max(unit_start(unit_), range.begin);
        const std::uint32_t end = std::min(unit_start(unit_ + 1), range.end);
        const auto& labels = a_.labels(unit_);
        std::optional<std::uint32_t> falls_to;
        for (std::uint32_t at = begin; at < end; at += 4) {
            const bool labelled = labels.count(at) != 0;
            // The unlabelled delay slot of a transfer was emitted inside it.
            if (!labelled && at > begin && a_.is_lowered_transfer(at - 4)) continue;
            if (falls_to && *falls_to != at) leave_for(*falls_to, "    ");
            if (labelled) body_ << label(at) << ":\n";
            if (a_.is_lowered_transfer(at)) {
                transfer(at);
            } else {
                comment(at, "    ");
                plain(at, "    ");
            }
            falls_to = next_address(at);
        }
        if (falls_to) body_ << "    ctx.pc = " << hex32(*falls_to) << ";\n";
        return body_.str();
    }

    bool uses_dispatch_label() const { return uses_dispatch_; }
    const std::set<std::uint32_t>& referenced_units() const { return referenced_units_; }

private:
    std::optional<std::uint32_t> next_address(std::uint32_t at) const {
        switch (a_.continuation(at)) {
            case Continuation::kNone: return std::nullopt;
            case Continuation::kNext: return at + 4;
            case Continuation::kAfterDelay: return at + 8;
        }
        return std::nullopt;
    }

    bool in_this_unit(std::uint32_t address) const {
        return a_.translated().contains(address) && unit_of(address) == unit_;
    }

    // Control goes on at address, which is not the next word emitted.
    void leave_for(std::uint32_t address, const std::string& indent) {
        if (in_this_unit(address)) {
            body_ << indent << "goto " << label(address) << ";\n";
        } else {
            body_ << indent << "ctx.pc = " << hex32(address) << ";\n" << indent << "return;\n";
        }
    }

    void comment(std::uint32_t at, const std::string& indent) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "// 0x%08X: ", at);
        body_ << indent << prefix << allegrex::disassemble(a_.word(at).instruction, at) << '\n';
    }

    void line(const std::string& indent, const std::string& code) { body_ << indent << code << '\n'; }

    // rd = value, or nothing for register 0.
    void set(const std::string& indent, std::uint8_t reg, const std::string& value) {
        if (reg != 0) line(indent, "ctx.gpr[" + std::to_string(reg) + "] = " + value + ";");
    }

    // ------------------------------------------------ instructions without a delay slot

    void plain(std::uint32_t at, const std::string& ind) {
        const Word& w = a_.word(at);
        const Instruction& in = w.instruction;
        if (w.trap != TrapReason::kNone) {
            line(ind, "return trap(runtime, " + hex32(at) + ", " + hex32(in.word) + ", " +
                          std::string(trap_constant(w.trap)) + ");");
            return;
        }
        const std::string rs = gpr(in.rs);
        const std::string rt = gpr(in.rt);
        const std::string rd = gpr(in.rd);
        const std::string imm = hex32(static_cast<std::uint32_t>(in.imm));
        const std::string address = rs + " + " + imm;
        const std::string sa = std::to_string(in.sa);
        const auto call = [&](std::string_view name, const std::string& args) {
            return "allegrex::" + std::string(name) + "(" + args + ")";
        };
        const std::string_view m = allegrex::mnemonic(in.op);
        switch (in.op) {
            case Op::kAddu: set(ind, in.rd, rs + " + " + rt); break;
            case Op::kSubu: set(ind, in.rd, rs + " - " + rt); break;
            case Op::kAnd: set(ind, in.rd, rs + " & " + rt); break;
            case Op::kOr: set(ind, in.rd, rs + " | " + rt); break;
            case Op::kXor: set(ind, in.rd, rs + " ^ " + rt); break;
            case Op::kAddiu: set(ind, in.rt, rs + " + " + imm); break;
            case Op::kAndi: set(ind, in.rt, rs + " & " + imm); break;
            case Op::kOri: set(ind, in.rt, rs + " | " + imm); break;
            case Op::kXori: set(ind, in.rt, rs + " ^ " + imm); break;
            case Op::kLui: set(ind, in.rt, call(m, hex16(static_cast<std::uint32_t>(in.imm)))); break;
            case Op::kNor:
            case Op::kSlt:
            case Op::kSltu:
            case Op::kMax:
            case Op::kMin: set(ind, in.rd, call(m, rs + ", " + rt)); break;
            case Op::kSlti:
            case Op::kSltiu: set(ind, in.rt, call(m, rs + ", " + imm)); break;
            case Op::kSll:
            case Op::kSrl:
            case Op::kSra:
            case Op::kRotr: set(ind, in.rd, call(m, rt + ", " + sa)); break;
            case Op::kSllv:
            case Op::kSrlv:
            case Op::kSrav:
            case Op::kRotrv: set(ind, in.rd, call(m, rt + ", " + rs)); break;
            case Op::kMovz:
            case Op::kMovn: set(ind, in.rd, call(m, rd + ", " + rs + ", " + rt)); break;
            case Op::kClz:
            case Op::kClo: set(ind, in.rd, call(m, rs)); break;
            case Op::kSeb:
            case Op::kSeh:
            case Op::kWsbh:
            case Op::kWsbw:
            case Op::kBitrev: set(ind, in.rd, call(m, rt)); break;
            case Op::kExt: set(ind, in.rt, call(m, rs + ", " + sa + ", " + std::to_string(in.imm - 1))); break;
            case Op::kIns:
                set(ind, in.rt, call(m, rt + ", " + rs + ", " + sa + ", " + std::to_string(in.sa + in.imm - 1)));
                break;
            case Op::kMult:
            case Op::kMultu:
            case Op::kDiv:
            case Op::kDivu: line(ind, call(m, "ctx, " + rs + ", " + rt) + ";"); break;
            case Op::kMfhi: set(ind, in.rd, "ctx.hi"); break;
            case Op::kMflo: set(ind, in.rd, "ctx.lo"); break;
            case Op::kMthi: line(ind, "ctx.hi = " + rs + ";"); break;
            case Op::kMtlo: line(ind, "ctx.lo = " + rs + ";"); break;
            case Op::kAdd:
            case Op::kSub:
                line(ind, "if (!checked_" + std::string(m) + "32(ctx.gpr, " + std::to_string(in.rd) + ", " +
                              std::to_string(in.rs) + ", " + std::to_string(in.rt) +
                              ")) return runtime.arithmetic_overflow(" + hex32(at) + ", " + hex32(in.word) + ");");
                break;
            case Op::kSync: line(ind, "runtime.memory.sync();"); break;
            case Op::kCache: break;  // guest memory has no cache model
            case Op::kLb:
            case Op::kLbu:
            case Op::kLh:
            case Op::kLhu:
            case Op::kLw:
                // A load into register 0 still makes its access, so that a bad address still throws.
                if (in.rt == 0)
                    line(ind, "(void)" + call(m, "view, " + address) + ";");
                else
                    set(ind, in.rt, call(m, "view, " + address));
                break;
            case Op::kLwl:
            case Op::kLwr:
                if (in.rt == 0)
                    line(ind, "(void)" + call(m, "view, " + address + ", 0u") + ";");
                else
                    set(ind, in.rt, call(m, "view, " + address + ", " + rt));
                break;
            case Op::kSb:
            case Op::kSh:
            case Op::kSw:
            case Op::kSwl:
            case Op::kSwr: line(ind, call(m, "view, " + address + ", " + rt) + ";"); break;
            default:
                if (allegrex::is_vfpu(in.op))
                    vfpu(at, in, ind);
                else
                    fpu(at, in, ind);
                break;
        }
    }

    void fpu(std::uint32_t at, const Instruction& in, const std::string& ind) {
        const std::string fd = std::to_string(in.fd);
        const std::string address = gpr(in.rs) + " + " + hex32(static_cast<std::uint32_t>(in.imm));
        const auto float_op = [&](std::string_view op) {
            line(ind, fpr(in.fd) + " = " + fpr(in.fs) + " " + std::string(op) + " " + fpr(in.ft) + ";");
        };
        const auto set_bits = [&](const std::string& reg, const std::string& bits) {
            line(ind, "allegrex::set_fpr_bits(ctx, " + reg + ", " + bits + ");");
        };
        const auto to_word = [&](std::string_view conversion) {
            set_bits(fd, "allegrex::" + std::string(conversion) + "(" + fpr(in.fs) + ")");
        };
        switch (in.op) {
            case Op::kAddS: float_op("+"); break;
            case Op::kSubS: float_op("-"); break;
            case Op::kDivS: float_op("/"); break;
            case Op::kMulS:
                line(ind, fpr(in.fd) + " = allegrex::mul_s(" + fpr(in.fs) + ", " + fpr(in.ft) + ");");
                break;
            case Op::kSqrtS: line(ind, fpr(in.fd) + " = allegrex::sqrt_s(" + fpr(in.fs) + ");"); break;
            case Op::kAbsS: set_bits(fd, "allegrex::abs_s(" + fpr_bits(in.fs) + ")"); break;
            case Op::kNegS: set_bits(fd, "allegrex::neg_s(" + fpr_bits(in.fs) + ")"); break;
            case Op::kMovS: set_bits(fd, fpr_bits(in.fs)); break;
            case Op::kCvtSW: line(ind, fpr(in.fd) + " = allegrex::cvt_s_w(" + fpr_bits(in.fs) + ");"); break;
            case Op::kTruncWS: to_word("trunc_w_s"); break;
            case Op::kRoundWS: to_word("round_w_s"); break;
            case Op::kCeilWS: to_word("ceil_w_s"); break;
            case Op::kFloorWS: to_word("floor_w_s"); break;
            case Op::kCvtWS: to_word("cvt_w_s"); break;
            case Op::kCCondS:
                line(ind, "allegrex::c_cond_s(ctx, " + std::to_string(in.cond) + ", " + fpr(in.fs) + ", " + fpr(in.ft) +
                              ");");
                break;
            case Op::kMfc1: set(ind, in.rt, fpr_bits(in.fs)); break;
            case Op::kMtc1: set_bits(std::to_string(in.fs), gpr(in.rt)); break;
            case Op::kCfc1: set(ind, in.rt, "allegrex::cfc1(ctx)"); break;
            case Op::kCtc1: line(ind, "allegrex::ctc1(ctx, " + gpr(in.rt) + ");"); break;
            case Op::kLwc1: set_bits(std::to_string(in.ft), "allegrex::lw(view, " + address + ")"); break;
            case Op::kSwc1: line(ind, "allegrex::sw(view, " + address + ", " + fpr_bits(in.ft) + ");"); break;
            default:
                // Every lowered operation is handled above; reaching here means
                // the decoder lowers something the emitter does not know.
                throw quennivar::Error("No translation for " + allegrex::disassemble(in, at) + " at " +
                                       quennivar::format_hex32(at));
        }
    }

    // One call into the VFPU semantics (translated/vfpu/vfpu.hpp) with the
    // decoded fields as constants: (ctx, size, d, s, t) for the computing
    // operations, (ctx, memory, register, address) for loads and stores.
    void vfpu(std::uint32_t at, const Instruction& in, const std::string& ind) {
        const std::string n = std::to_string(allegrex::lanes(in.size));
        const std::string d = std::to_string(in.vd);
        const std::string s = std::to_string(in.vs);
        const std::string t = std::to_string(in.vt);
        const std::string rt = std::to_string(in.rt);
        const std::string address = gpr(in.rs) + " + " + hex32(static_cast<std::uint32_t>(in.imm));
        const auto call = [&](const std::string& args) { line(ind, vfpu_function(in.op) + "(ctx, " + args + ");"); };
        switch (allegrex::op_info(in.op).form) {
            case allegrex::Form::kVfpuMemory:
                if (allegrex::memory_access(in)->store)
                    call("runtime.memory, " + s + ", " + address);
                else
                    call("runtime.memory, " + d + ", " + address);
                break;
            case allegrex::Form::kVfpuGpr: call(rt + ", " + (in.op == Op::kMfv ? s : d)); break;
            case allegrex::Form::kVfpuGprControl: call(rt + ", " + std::to_string(in.value)); break;
            case allegrex::Form::kVfpuPrefix: call(hex32(in.value)); break;
            case allegrex::Form::kVdVsVt:
            case allegrex::Form::kVdScalarVsVt:
            case allegrex::Form::kVscl:
            case allegrex::Form::kVmmul:
            case allegrex::Form::kVtfm:
            case allegrex::Form::kVhtfm:
            case allegrex::Form::kVmscl: call(n + ", " + d + ", " + s + ", " + t); break;
            case allegrex::Form::kVdVs:
            case allegrex::Form::kVdScalarVs:
            case allegrex::Form::kVdHalfVs: call(n + ", " + d + ", " + s); break;
            case allegrex::Form::kVdPairVsQuad: call(d + ", " + s); break;
            case allegrex::Form::kVdVsScale: call(n + ", " + d + ", " + s + ", " + std::to_string(in.value)); break;
            case allegrex::Form::kVcmov: call(n + ", " + d + ", " + s + ", " + std::to_string(in.cond)); break;
            case allegrex::Form::kVcmp: call(n + ", " + std::to_string(in.cond) + ", " + s + ", " + t); break;
            case allegrex::Form::kVminit: call(n + ", " + d); break;
            default:
                throw quennivar::Error("No translation for " + allegrex::disassemble(in, at) + " at " +
                                       quennivar::format_hex32(at));
        }
    }

    // ------------------------------------------------ transfers

    std::string condition(const Instruction& in) const {
        const std::string rs = gpr(in.rs);
        switch (in.op) {
            case Op::kBeq:
            case Op::kBeql: return "allegrex::beq(" + rs + ", " + gpr(in.rt) + ")";
            case Op::kBne:
            case Op::kBnel: return "allegrex::bne(" + rs + ", " + gpr(in.rt) + ")";
            case Op::kBlez:
            case Op::kBlezl: return "allegrex::blez(" + rs + ")";
            case Op::kBgtz:
            case Op::kBgtzl: return "allegrex::bgtz(" + rs + ")";
            case Op::kBltz:
            case Op::kBltzl:
            case Op::kBltzal:
            case Op::kBltzall: return "allegrex::bltz(" + rs + ")";
            case Op::kBgez:
            case Op::kBgezl:
            case Op::kBgezal:
            case Op::kBgezall: return "allegrex::bgez(" + rs + ")";
            case Op::kBc1t:
            case Op::kBc1tl: return "allegrex::fpu_condition(ctx)";
            case Op::kBc1f:
            case Op::kBc1fl: return "!allegrex::fpu_condition(ctx)";
            case Op::kBvt:
            case Op::kBvtl: return "vfpu_vcc_bit(ctx, " + std::to_string(in.cond) + ")";
            case Op::kBvf:
            case Op::kBvfl: return "!vfpu_vcc_bit(ctx, " + std::to_string(in.cond) + ")";
            default: throw quennivar::Error("Not a branch: " + std::string(allegrex::mnemonic(in.op)));
        }
    }

    // The statements that move control to a constant target.
    void go(std::uint32_t at, std::uint32_t target, bool call, const std::string& ind) {
        const AddressRange range = a_.translated();
        if (range.contains(target) && !a_.is_import_stub(target)) {
            const std::uint32_t unit = unit_of(target);
            if (unit == unit_) {
                line(ind, "goto " + label(target) + ";");
                return;
            }
            referenced_units_.insert(unit);
            const std::string args = "act, " + std::to_string(unit) + ", " + unit_name(unit) + "::unit_body, " +
                                     std::to_string(a_.entry_index(target)) + ", " + hex32(target);
            if (call) {
                line(ind, "if (!route_call(" + args + ", " + hex32(allegrex::return_site(at)) + ")) return;");
            } else {
                line(ind, "route_jump(" + args + ");");
                line(ind, "return;");
            }
            return;
        }
        // Import stubs and addresses outside the translation: the dispatch
        // loop finds what is registered there.
        line(ind, "ctx.pc = " + hex32(target) + ";");
        line(ind, "return;");
    }

    void delay_slot(std::uint32_t at, const std::string& ind) {
        comment(at + 4, ind);
        plain(at + 4, ind);
    }

    void transfer(std::uint32_t at) {
        const Instruction& in = a_.word(at).instruction;
        const std::string ind = "    ";
        const std::string inner = "        ";
        const std::string link = hex32(allegrex::return_site(at));
        comment(at, ind);
        const std::optional<std::uint8_t> link_register = allegrex::link_register(in);
        if (allegrex::is_register_jump(in)) {
            line(ind, "{");
            line(inner, "const std::uint32_t target = " + gpr(in.rs) + ";");
            if (link_register) {
                set(inner, *link_register, link);
                delay_slot(at, inner);
                line(inner, "if (!call_through_register(act, target, " + link + ")) return;");
            } else {
                uses_dispatch_ = true;
                delay_slot(at, inner);
                line(inner, "if ((k = internal_dispatch(act, entries, target)) == 0) return;");
                line(inner, "goto dispatch;");
            }
            line(ind, "}");
            return;
        }
        const std::uint32_t target = *allegrex::static_target(in, at);
        const bool call = link_register.has_value();
        if (in.op == Op::kJ || in.op == Op::kJal) {
            line(ind, "{");
            if (call) set(inner, *link_register, link);
            delay_slot(at, inner);
            go(at, target, call, inner);
            line(ind, "}");
            return;
        }
        if (allegrex::is_likely(in) && !call) {
            line(ind, "if (" + condition(in) + ") {");
            delay_slot(at, inner);
            go(at, target, call, inner);
            line(ind, "}");
            return;
        }
        const std::string deeper = inner + "    ";
        line(ind, "{");
        line(inner, "const bool taken = " + condition(in) + ";");
        if (call) set(inner, *link_register, link);
        if (allegrex::is_likely(in)) {
            line(inner, "if (taken) {");
            delay_slot(at, deeper);
            go(at, target, call, deeper);
            line(inner, "}");
        } else {
            delay_slot(at, inner);
            line(inner, "if (taken) {");
            go(at, target, call, deeper);
            line(inner, "}");
        }
        line(ind, "}");
    }

    const Analysis& a_;
    std::uint32_t unit_;
    std::ostringstream body_;
    bool uses_dispatch_ = false;
    std::set<std::uint32_t> referenced_units_;
};

void write_entry_table(std::ostream& out, const Analysis& analysis, std::uint32_t unit) {
    const auto& entries = analysis.entries(unit);
    if (entries.empty()) {
        out << "constexpr EntryTable entries{};\n";
        return;
    }
    const std::uint32_t first = entries.front();
    const std::uint32_t words = (entries.back() - first) / 4 + 1;
    std::vector<std::uint16_t> indices(words, 0);
    for (std::size_t k = 0; k < entries.size(); ++k)
        indices[(entries[k] - first) / 4] = static_cast<std::uint16_t>(k + 1);
    out << "constexpr std::uint16_t entry_index_table[] = {";
    for (std::uint32_t i = 0; i < words; ++i) {
        if (i % 16 == 0) out << "\n    ";
        out << indices[i] << (i + 1 < words ? "," : "");
        if (i + 1 < words && i % 16 != 15) out << ' ';
    }
    out << "\n};\n";
    out << "constexpr EntryTable entries{" << quennivar::format_hex32(first) << ", entry_index_table, "
        << entries.size() << "};\n";
}

}  // namespace

std::string unit_file_name(std::uint32_t unit) { return unit_name(unit) + ".cpp"; }

std::string emit_unit(const Analysis& analysis, std::uint32_t unit, const EmitOptions& options) {
    const std::string ns = program_namespace(options);
    UnitWriter writer(analysis, unit);
    const std::string body = writer.body_code();

    std::ostringstream out;
    char title[96];
    std::snprintf(title, sizeof title, "// Translated unit %04u: guest 0x%08X to 0x%08X.\n",
                  static_cast<unsigned>(unit), unit_start(unit), unit_start(unit + 1) - 1);
    out << title << "// Generated by the translator; do not edit.\n\n#include \"translated/translated.hpp\"\n\n";
    for (const std::uint32_t other : writer.referenced_units()) {
        out << "namespace " << ns << "::" << unit_name(other)
            << " {\nvoid unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* "
               "view);\n}\n";
    }
    if (!writer.referenced_units().empty()) out << '\n';

    out << "namespace " << ns << "::" << unit_name(unit) << " {\n\n";
    write_entry_table(out, analysis, unit);
    out << "\nvoid unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view) {\n"
           "    [[maybe_unused]] UnitActivation act{runtime, ctx, view};\n"
           "    std::uint16_t k = entries.enter(entry, ctx.pc);\n";
    if (writer.uses_dispatch_label()) out << "dispatch:\n";
    out << "    switch (k) {\n";
    const auto& entries = analysis.entries(unit);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        out << "    case " << k + 1 << ": goto " << label(entries[k]) << ";\n";
    }
    out << "    default: return entry_trap(runtime, ctx);\n    }\n" << body << "}\n\n";
    out << "void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); "
           "}\n\n"
           "void unit_registration(Runtime& runtime) {\n"
           "    register_translated_unit(runtime, "
        << unit << ", unit_entry_thunk, unit_body, entries);\n}\n\n}  // namespace " << ns << "::" << unit_name(unit)
        << '\n';
    return out.str();
}

std::string emit_unused_unit(std::uint32_t unit) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "// Translated unit %04u: the executable has no code here; the unit is not registered.\n",
                  static_cast<unsigned>(unit));
    return text;
}

std::string emit_program(const Analysis* analysis, const EmitOptions& options) {
    const std::string ns = program_namespace(options);
    const std::uint32_t units = analysis ? analysis->unit_count() : 0;
    const std::vector<ImportStub> no_imports;
    const std::vector<ImportStub>& imports = analysis ? analysis->image().imports() : no_imports;

    std::ostringstream out;
    out << "// The translated program: " << units << " units and " << imports.size()
        << " imports.\n// Generated by the translator; do not edit.\n\n#include \"" << kProgramHeaderName << "\"\n\n";
    for (std::uint32_t unit = 0; unit < units; ++unit) {
        out << "namespace " << ns << "::" << unit_name(unit) << " {\nvoid unit_registration(Runtime& runtime);\n}\n";
    }
    if (units != 0) out << '\n';
    out << "namespace " << ns << " {\nnamespace {\n\n";
    for (std::size_t i = 0; i < imports.size(); ++i) {
        out << "void " << import_thunk_name(i)
            << "(Runtime& runtime, AllegrexContext& ctx) {\n    run_import_thunk(runtime, ctx, " << i << ", "
            << string_literal(imports[i].module) << ", " << hex32(imports[i].nid) << ");\n}\n\n";
    }
    if (units != 0) {
        out << "constexpr UnitRegistration kUnits[] = {\n";
        for (std::uint32_t unit = 0; unit < units; ++unit) out << "    " << unit_name(unit) << "::unit_registration,\n";
        out << "};\n\n";
    }
    if (!imports.empty()) {
        out << "// Module, NID, stub address and thunk, in import-index order.\nconstexpr ImportBinding kImports[] = "
               "{\n";
        for (std::size_t i = 0; i < imports.size(); ++i) {
            out << "    {" << string_literal(imports[i].module) << ", " << hex32(imports[i].nid) << ", "
                << hex32(imports[i].stub_address) << ", " << import_thunk_name(i) << "},\n";
        }
        out << "};\n\n";
    }
    out << "}  // namespace\n\nconst TranslatedProgram& translated_program() {\n    static const TranslatedProgram "
           "program{"
        << (units != 0 ? "kUnits" : "{}") << ", " << (imports.empty() ? "{}" : "kImports")
        << "};\n    return program;\n}\n\n"
           "void register_translated_program(Runtime& runtime) {\n"
           "    quennivar::register_translated_program(runtime, translated_program());\n}\n\n}  // namespace "
        << ns << '\n';
    return out.str();
}

std::string emit_program_header(const EmitOptions& options) {
    const std::string ns = program_namespace(options);
    return "// The translated program and its registration.\n// Generated by the translator; do not edit.\n\n"
           "#pragma once\n\n#include \"runtime/imports.hpp\"\n\nnamespace " +
           ns +
           " {\n\n// The units and the import table; both are empty in a build without the\n"
           "// game's executable.\nconst TranslatedProgram& translated_program();\n\n"
           "// Registers every unit, then binds every import stub to its thunk.\n"
           "void register_translated_program(Runtime& runtime);\n\n}  // namespace " +
           ns + "\n";
}

}  // namespace kelvra2::translator
