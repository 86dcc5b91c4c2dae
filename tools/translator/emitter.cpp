#include "tools/translator/emitter.hpp"

#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/constant_multiples.hpp"
#include "tools/translator/disassembler.hpp"
#include "tools/translator/float_facts.hpp"
#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/register_plan.hpp"
#include "tools/translator/strided_loops.hpp"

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

// Where the second and every later pass of a loop whose head tests its
// bases starts: after the test.
std::string pass_label(std::uint32_t head) { return label(head) + "_pass"; }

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

// ---------------------------------------------------------------- locals

// The local that holds a slot: the register's conventional name for the
// general registers, hilo, f0..f31 and fcr31.
std::string local_name(Slot slot) {
    const unsigned index = static_cast<unsigned>(slot);
    if (index >= 1 && index < 32) return quennivar::kGprNames[index];
    if (slot == kHiLoSlot) return "hilo";
    if (slot == kFcr31Slot) return "fcr31";
    return "f" + std::to_string(index - static_cast<unsigned>(fpr_slot(0)));
}

// ctx = local, as statements.
std::string store_statement(Slot slot) {
    const unsigned index = static_cast<unsigned>(slot);
    const std::string name = local_name(slot);
    if (slot == kHiLoSlot) return "ctx.hi = allegrex::hi(hilo); ctx.lo = allegrex::lo(hilo);";
    if (slot == kFcr31Slot) return "ctx.fcr31 = fcr31;";
    if (index < 32) return "ctx.gpr[" + std::to_string(index) + "] = " + name + ";";
    return "ctx.fpr[" + name.substr(1) + "] = " + name + ";";
}

// local = ctx, as statements.
std::string load_statement(Slot slot) {
    const unsigned index = static_cast<unsigned>(slot);
    const std::string name = local_name(slot);
    if (slot == kHiLoSlot) return "hilo = allegrex::hilo_of(ctx.hi, ctx.lo);";
    if (slot == kFcr31Slot) return "fcr31 = ctx.fcr31;";
    if (index < 32) return name + " = ctx.gpr[" + std::to_string(index) + "];";
    return name + " = ctx.fpr[" + name.substr(1) + "];";
}

// Statements packed into lines of at most about 110 columns.
void write_packed(std::ostream& out, const std::string& indent, const std::vector<std::string>& statements) {
    std::string current;
    for (const std::string& statement : statements) {
        if (!current.empty() && indent.size() + current.size() + 1 + statement.size() > 110) {
            out << indent << current << '\n';
            current.clear();
        }
        current += (current.empty() ? "" : " ") + statement;
    }
    if (!current.empty()) out << indent << current << '\n';
}

// The locals that code refers to, found by name outside comments.
SlotSet locals_in(const std::string& code) {
    std::map<std::string, Slot, std::less<>> by_name;
    for (unsigned i = 1; i < kSlotCount; ++i) by_name.emplace(local_name(static_cast<Slot>(i)), static_cast<Slot>(i));
    SlotSet found;
    std::istringstream lines(code);
    for (std::string text; std::getline(lines, text);) {
        text = text.substr(0, text.find("//"));
        std::size_t at = 0;
        while (at < text.size()) {
            if (!std::isalpha(static_cast<unsigned char>(text[at])) && text[at] != '_') {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            // Members (ctx.hi, hilo.lo) are not locals.
            const bool member = at > 0 && text[at - 1] == '.';
            if (const auto it = by_name.find(std::string_view(text).substr(at, end - at));
                !member && it != by_name.end()) {
                found.add(it->second);
            }
            at = end;
        }
    }
    return found;
}

// ---------------------------------------------------------------- one unit

// Writes a unit's body. Guest state lives in locals (register_plan.hpp): the
// entry switch loads what each entry point needs, every place where the
// context becomes visible writes back what may be unsaved there, and a call
// out of the body is followed by a reload of what the code after it needs.
// The writer checks, word by word, that the code reads and writes what the
// plan says, so that the plan's sets hold for the code.
class UnitWriter {
public:
    UnitWriter(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan, const FloatFacts& products,
               const StridedLoops& loops, const ConstantMultiples& multiples)
        : a_(analysis), unit_(unit), plan_(plan), products_(products), loops_(loops), multiples_(multiples) {}

    std::string body_code() {
        const AddressRange range = a_.translated();
        const std::uint32_t begin = std::max(unit_start(unit_), range.begin);
        const std::uint32_t end = std::min(unit_start(unit_ + 1), range.end);
        const auto& labels = a_.labels(unit_);
        std::optional<std::uint32_t> falls_to;
        std::uint32_t last_site = 0;
        for (std::uint32_t at = begin; at < end; at += 4) {
            const bool labelled = labels.count(at) != 0;
            // The unlabelled delay slot of a transfer was emitted inside it.
            if (!labelled && at > begin && a_.is_lowered_transfer(at - 4)) continue;
            if (falls_to && *falls_to != at) leave_for(last_site, *falls_to, base_);
            // Running on into an entry point writes back first (register_plan.hpp).
            if (falls_to && *falls_to == at && plan_.writes_back_on_the_way(last_site, at)) write_back(base_);
            const StridedLoop* loop = loops_.at_head(at);
            // A loop's own branch goes to the label after its head's test.
            if (labelled && (loop == nullptr || loop->jumped_to)) body_ << label(at) << ":\n";
            if (loop != nullptr) test_bases(*loop);
            unsaved_ = plan_.unsaved_before(at);
            site_reads_ = SlotSet{};
            site_writes_ = SlotSet{};
            if (a_.is_lowered_transfer(at)) {
                in_transfer_ = true;
                transfer(at);
                in_transfer_ = false;
            } else {
                comment(at, base_);
                plain(at, base_);
            }
            check_site(at);
            falls_to = next_address(at);
            last_site = at;
        }
        if (falls_to) {
            line(base_, "ctx.pc = " + hex32(*falls_to) + ";");
            write_back(base_);
        }
        return body_.str();
    }

    bool uses_dispatch_label() const { return uses_dispatch_; }
    bool uses_product_pairs() const { return uses_product_pairs_; }
    bool tests_loop_bases() const { return !loops_.empty(); }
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

    // The plan and the code must agree on what a word reads and writes, or a
    // load or a write-back somewhere would miss it.
    void check_site(std::uint32_t at) const {
        const char* what = nullptr;
        if (!plan_.reads_of(at).contains(site_reads_)) what = "reads";
        if (!(site_writes_ == plan_.writes_of(at))) what = "writes";
        if (what == nullptr) return;
        throw quennivar::Error("Register plan and code disagree on what " +
                               allegrex::disassemble(a_.word(at).instruction, at) + " at " +
                               quennivar::format_hex32(at) + " " + what);
    }

    // ------------------------------------------------ locals

    // The local of a slot the code reads.
    std::string use(Slot slot) {
        site_reads_.add(slot);
        return local_name(slot);
    }
    // Register 0 reads as the constant 0.
    std::string gpr(std::uint8_t reg) { return reg == 0 ? "0u" : use(gpr_slot(reg)); }
    std::string fpr(std::uint8_t reg) { return use(fpr_slot(reg)); }

    void wrote(Slot slot) {
        unsaved_.add(slot);
        site_writes_.add(slot);
    }

    // rd = value, or nothing for register 0.
    void set(const std::string& indent, std::uint8_t reg, const std::string& value) {
        if (reg == 0) return;
        line(indent, local_name(gpr_slot(reg)) + " = " + value + ";");
        wrote(gpr_slot(reg));
    }

    // A step of a product by a constant written the long way, as the
    // multiple of one register that it makes (constant_multiples.hpp); an
    // empty string for any other word, and inside a delay slot, which the
    // flow does not see on its own.
    std::string as_product(std::uint32_t at) const {
        if (in_transfer_) return {};
        const std::optional<ConstantMultiples::Multiple> product = multiples_.product_at(at);
        if (!product) return {};
        return local_name(gpr_slot(product->of)) + " * " + hex32(product->factor);
    }

    void set_fpr(const std::string& indent, std::uint8_t reg, const std::string& value) {
        line(indent, local_name(fpr_slot(reg)) + " = " + value + ";");
        wrote(fpr_slot(reg));
    }
    void set_state(const std::string& indent, Slot slot, const std::string& value) {
        line(indent, local_name(slot) + " = " + value + ";");
        wrote(slot);
    }

    // The context gets what may be unsaved here.
    void write_back(const std::string& indent) {
        std::vector<std::string> statements;
        for (const Slot slot : unsaved_.slots()) statements.push_back(store_statement(slot));
        write_packed(body_, indent, statements);
    }
    // After a call that may have changed the context: the locals that the
    // code from `next` on needs read it again.
    void reload(std::uint32_t next, const std::string& indent) {
        std::vector<std::string> statements;
        for (const Slot slot : plan_.needed_at(next).slots()) statements.push_back(load_statement(slot));
        write_packed(body_, indent, statements);
    }

    // After a call out of the body that gave true, at its return site R.
    void after_call(std::uint32_t at, const std::string& indent) {
        const std::uint32_t return_site = allegrex::return_site(at);
        if (!in_this_unit(return_site)) {
            // ctx.pc holds R, and the context is the callee's: nothing to store.
            line(indent, "return;");
            return;
        }
        reload(return_site, indent);
        // The body wrote everything back before the call, and the callee's
        // context is the guest's now.
        unsaved_ = SlotSet{};
        // A call that was taken conditionally goes past what the way on without
        // the call writes back before the return site.
        if (!plan_.call_resynchronises(at)) line(indent, "goto " + label(return_site) + ";");
    }

    // The head of a loop whose bases can be tested once: every time control
    // comes to the head from elsewhere, whether each base stays in the
    // window for all the passes the loop can make from here. The loop's own
    // branch goes back past the test. The plan holds the registers read here
    // at the head (StridedLoops takes no loop where it does not).
    void test_bases(const StridedLoop& loop) {
        const auto name = [](std::uint8_t reg) { return reg == 0 ? std::string("0u") : local_name(gpr_slot(reg)); };
        line(base_, "{");
        const std::string inner = base_ + "    ";
        line(inner, "const std::uint64_t passes = allegrex::loop_passes(" + name(loop.counter) + ", " + name(loop.end) +
                        ", " + std::to_string(loop.step) + ", " + (loop.steps_first ? "true" : "false") + ");");
        std::string tests;
        for (const StridedLoop::Base& b : loop.bases) {
            if (!tests.empty()) tests += " &&\n" + inner + "                  ";
            tests += "allegrex::stays_in_window(ram, " + name(b.reg) + ", " + std::to_string(b.stride) + ", passes, " +
                     (b.stored_through ? "true" : "false") + ")";
        }
        line(inner, "bases_in_window = " + tests + ";");
        line(base_, "}");
        body_ << pass_label(loop.head) << ":\n";
    }

    // ", bases_in_window" for a load or store whose base its loop's head tested.
    std::string base_test(std::uint32_t at) const { return loops_.base_tested_at_head(at) ? ", bases_in_window" : ""; }

    // ------------------------------------------------ text

    // Control goes on at address, which is not the next word emitted.
    void leave_for(std::uint32_t from, std::uint32_t address, const std::string& indent) {
        if (in_this_unit(address)) {
            if (plan_.writes_back_on_the_way(from, address)) write_back(indent);
            body_ << indent << "goto " << label(address) << ";\n";
        } else {
            leave(hex32(address), indent);
        }
    }
    // Returns from the body with pc = target.
    void leave(const std::string& target, const std::string& indent) {
        line(indent, "ctx.pc = " + target + ";");
        write_back(indent);
        line(indent, "return;");
    }

    void comment(std::uint32_t at, const std::string& indent) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "// 0x%08X: ", at);
        body_ << indent << prefix << allegrex::disassemble(a_.word(at).instruction, at) << '\n';
    }

    void line(const std::string& indent, const std::string& code) { body_ << indent << code << '\n'; }

    // ------------------------------------------------ instructions without a delay slot

    void plain(std::uint32_t at, const std::string& ind) {
        const Word& w = a_.word(at);
        const Instruction& in = w.instruction;
        if (w.trap() != TrapReason::kNone) {
            write_back(ind);
            line(ind, "return trap(runtime, " + hex32(at) + ", " + hex32(in.word) + ", " +
                          std::string(trap_constant(w.trap())) + ");");
            return;
        }
        // Operands by name, each marked as read only where the code reads it.
        const auto rs = [&] { return gpr(in.rs); };
        const auto rt = [&] { return gpr(in.rt); };
        const std::string imm = hex32(static_cast<std::uint32_t>(in.imm));
        const auto access = [&] { return rs() + ", " + imm; };  // base and offset of a memory access
        const std::string sa = std::to_string(in.sa);
        const auto call = [&](std::string_view name, const std::string& args) {
            return "allegrex::" + std::string(name) + "(" + args + ")";
        };
        const std::string_view m = allegrex::mnemonic(in.op);
        switch (in.op) {
            case Op::kAddu:
            case Op::kSubu:
                if (const std::string product = as_product(at); !product.empty()) {
                    // What the step reads, as the plan sees it; the product
                    // reads the register multiplied, whose local still holds
                    // that value.
                    if (in.rs != 0) site_reads_.add(gpr_slot(in.rs));
                    if (in.rt != 0) site_reads_.add(gpr_slot(in.rt));
                    set(ind, in.rd, product);
                } else {
                    set(ind, in.rd, rs() + (in.op == Op::kAddu ? " + " : " - ") + rt());
                }
                break;
            case Op::kAnd: set(ind, in.rd, rs() + " & " + rt()); break;
            case Op::kOr: set(ind, in.rd, rs() + " | " + rt()); break;
            case Op::kXor: set(ind, in.rd, rs() + " ^ " + rt()); break;
            case Op::kAddiu: set(ind, in.rt, rs() + " + " + imm); break;
            case Op::kAndi: set(ind, in.rt, rs() + " & " + imm); break;
            case Op::kOri: set(ind, in.rt, rs() + " | " + imm); break;
            case Op::kXori: set(ind, in.rt, rs() + " ^ " + imm); break;
            case Op::kLui: set(ind, in.rt, call(m, hex16(static_cast<std::uint32_t>(in.imm)))); break;
            case Op::kNor:
            case Op::kSlt:
            case Op::kSltu:
            case Op::kMax:
            case Op::kMin: set(ind, in.rd, call(m, rs() + ", " + rt())); break;
            case Op::kSlti:
            case Op::kSltiu: set(ind, in.rt, call(m, rs() + ", " + imm)); break;
            case Op::kSll:
                if (const std::string product = as_product(at); !product.empty()) {
                    site_reads_.add(gpr_slot(in.rt));
                    set(ind, in.rd, product);
                } else {
                    set(ind, in.rd, call(m, rt() + ", " + sa));
                }
                break;
            case Op::kSrl:
            case Op::kSra:
            case Op::kRotr: set(ind, in.rd, call(m, rt() + ", " + sa)); break;
            case Op::kSllv:
            case Op::kSrlv:
            case Op::kSrav:
            case Op::kRotrv: set(ind, in.rd, call(m, rt() + ", " + rs())); break;
            case Op::kMovz:
            case Op::kMovn:
                if (in.rd != 0) set(ind, in.rd, call(m, gpr(in.rd) + ", " + rs() + ", " + rt()));
                break;
            case Op::kClz:
            case Op::kClo: set(ind, in.rd, call(m, rs())); break;
            case Op::kSeb:
            case Op::kSeh:
            case Op::kWsbh:
            case Op::kWsbw:
            case Op::kBitrev: set(ind, in.rd, call(m, rt())); break;
            case Op::kExt: set(ind, in.rt, call(m, rs() + ", " + sa + ", " + std::to_string(in.imm - 1))); break;
            case Op::kIns:
                if (in.rt != 0)
                    set(ind, in.rt,
                        call(m, rt() + ", " + rs() + ", " + sa + ", " + std::to_string(in.sa + in.imm - 1)));
                break;
            case Op::kMult:
            case Op::kMultu:
            case Op::kDiv:
            case Op::kDivu: set_state(ind, kHiLoSlot, call(m, rs() + ", " + rt())); break;
            case Op::kMfhi: set(ind, in.rd, "allegrex::hi(" + use(kHiLoSlot) + ")"); break;
            case Op::kMflo: set(ind, in.rd, "allegrex::lo(" + use(kHiLoSlot) + ")"); break;
            case Op::kMthi: set_state(ind, kHiLoSlot, "allegrex::with_hi(" + use(kHiLoSlot) + ", " + rs() + ")"); break;
            case Op::kMtlo: set_state(ind, kHiLoSlot, "allegrex::with_lo(" + use(kHiLoSlot) + ", " + rs() + ")"); break;
            case Op::kAdd:
            case Op::kSub: {
                // The destination is written only when the result fits.
                const std::string a = rs(), b = rt();
                line(ind, "if (allegrex::" + std::string(m) + "_overflows(" + a + ", " + b + ")) {");
                write_back(ind + "    ");
                line(ind + "    ", "return runtime.arithmetic_overflow(" + hex32(at) + ", " + hex32(in.word) + ");");
                line(ind, "}");
                set(ind, in.rd, a + (in.op == Op::kAdd ? " + " : " - ") + b);
                break;
            }
            case Op::kSync: line(ind, "runtime.memory.sync();"); break;
            case Op::kCache: break;  // guest memory has no cache model
            case Op::kLb:
            case Op::kLbu:
            case Op::kLh:
            case Op::kLhu:
            case Op::kLw:
                // A load into register 0 still makes its access, so that a bad address still throws.
                if (in.rt == 0)
                    line(ind, "(void)" + call(m, "ram, " + access() + base_test(at)) + ";");
                else
                    set(ind, in.rt, call(m, "ram, " + access() + base_test(at)));
                break;
            case Op::kLwl:
            case Op::kLwr:
                if (in.rt == 0)
                    line(ind, "(void)" + call(m, "ram, " + access() + ", 0u") + ";");
                else
                    set(ind, in.rt, call(m, "ram, " + access() + ", " + rt()));
                break;
            case Op::kSb:
            case Op::kSh:
            case Op::kSw:
            case Op::kSwl:
            case Op::kSwr: line(ind, call(m, "ram, " + access() + ", " + rt() + base_test(at)) + ";"); break;
            default:
                if (allegrex::is_vfpu(in.op))
                    vfpu(at, in, ind);
                else
                    fpu(at, in, ind);
                break;
        }
    }

    void fpu(std::uint32_t at, const Instruction& in, const std::string& ind) {
        const auto access = [&] { return gpr(in.rs) + ", " + hex32(static_cast<std::uint32_t>(in.imm)); };
        const auto float_op = [&](std::string_view op) {
            const std::string a = fpr(in.fs), b = fpr(in.ft);
            set_fpr(ind, in.fd, a + " " + std::string(op) + " " + b);
        };
        const auto to_word = [&](std::string_view conversion) {
            set_fpr(ind, in.fd, "allegrex::bits_float(allegrex::" + std::string(conversion) + "(" + fpr(in.fs) + "))");
        };
        switch (in.op) {
            case Op::kAddS: float_op("+"); break;
            case Op::kSubS: float_op("-"); break;
            case Op::kDivS: float_op("/"); break;
            case Op::kMulS: {
                const std::string a = fpr(in.fs), b = fpr(in.ft);
                if (products_.checked_later(at)) {
                    uses_product_pairs_ = true;
                    line(ind, "first_fs = " + a + "; first_ft = " + b + ";");
                    set_fpr(ind, in.fd, "allegrex::mul_s_checked_later(" + a + ", " + b + ")");
                } else if (const unsigned earlier = products_.earlier_product_operands(at)) {
                    set_fpr(ind, in.fd,
                            "allegrex::mul_s_after_product(" + a + ", " + b + ", first_fs, first_ft, " +
                                std::to_string(earlier) + "u)");
                } else {
                    const char* product = products_.plain_product(at) ? "allegrex::mul_s_plain(" : "allegrex::mul_s(";
                    set_fpr(ind, in.fd, product + a + ", " + b + ")");
                }
                break;
            }
            case Op::kSqrtS: set_fpr(ind, in.fd, "allegrex::sqrt_s(" + fpr(in.fs) + ")"); break;
            case Op::kAbsS: set_fpr(ind, in.fd, "allegrex::abs_s(" + fpr(in.fs) + ")"); break;
            case Op::kNegS: set_fpr(ind, in.fd, "allegrex::neg_s(" + fpr(in.fs) + ")"); break;
            case Op::kMovS: set_fpr(ind, in.fd, fpr(in.fs)); break;
            case Op::kCvtSW: set_fpr(ind, in.fd, "allegrex::cvt_s_w(allegrex::float_bits(" + fpr(in.fs) + "))"); break;
            case Op::kTruncWS: to_word("trunc_w_s"); break;
            case Op::kRoundWS: to_word("round_w_s"); break;
            case Op::kCeilWS: to_word("ceil_w_s"); break;
            case Op::kFloorWS: to_word("floor_w_s"); break;
            case Op::kCvtWS: to_word("cvt_w_s"); break;
            case Op::kCCondS: {
                const std::string control = use(kFcr31Slot), a = fpr(in.fs), b = fpr(in.ft);
                set_state(ind, kFcr31Slot,
                          "allegrex::c_cond_s(" + control + ", " + std::to_string(in.cond) + ", " + a + ", " + b + ")");
                break;
            }
            case Op::kMfc1: set(ind, in.rt, "allegrex::float_bits(" + fpr(in.fs) + ")"); break;
            case Op::kMtc1: set_fpr(ind, in.fs, "allegrex::bits_float(" + gpr(in.rt) + ")"); break;
            case Op::kCfc1: set(ind, in.rt, use(kFcr31Slot)); break;
            case Op::kCtc1: set_state(ind, kFcr31Slot, gpr(in.rt)); break;
            case Op::kLwc1: set_fpr(ind, in.ft, "allegrex::lwc1(ram, " + access() + base_test(at) + ")"); break;
            case Op::kSwc1: {
                const std::string where = access();
                line(ind, "allegrex::swc1(ram, " + where + ", " + fpr(in.ft) + base_test(at) + ");");
                break;
            }
            default:
                // Every lowered operation is handled above; reaching here means
                // the decoder lowers something the emitter does not know.
                throw quennivar::Error("No translation for " + allegrex::disassemble(in, at) + " at " +
                                       quennivar::format_hex32(at));
        }
    }

    // One call into the VFPU semantics (translated/vfpu/vfpu.hpp) with the
    // decoded fields as constants: (ctx, size, d, s, t) for the computing
    // operations, (ctx, ram, register, base, offset) for loads and stores. The
    // VFPU state stays in the context; general registers go in and out as
    // values.
    void vfpu(std::uint32_t at, const Instruction& in, const std::string& ind) {
        const std::string n = std::to_string(allegrex::lanes(in.size));
        const std::string d = std::to_string(in.vd);
        const std::string s = std::to_string(in.vs);
        const std::string t = std::to_string(in.vt);
        const std::string function = vfpu_function(in.op);
        const auto call = [&](const std::string& args) { line(ind, function + "(ctx, " + args + ");"); };
        switch (allegrex::op_info(in.op).form) {
            case allegrex::Form::kVfpuMemory: {
                const std::string access = gpr(in.rs) + ", " + hex32(static_cast<std::uint32_t>(in.imm));
                call("ram, " + (allegrex::memory_access(in)->store ? s : d) + ", " + access);
                break;
            }
            case allegrex::Form::kVfpuGpr:
                if (in.op == Op::kMfv)
                    set(ind, in.rt, function + "(ctx, " + s + ")");
                else
                    call(gpr(in.rt) + ", " + d);
                break;
            case allegrex::Form::kVfpuGprControl:
                if (in.op == Op::kMfvc) {
                    if (in.rt != 0)
                        set(ind, in.rt, function + "(ctx, " + std::to_string(in.value) + ", " + gpr(in.rt) + ")");
                } else {
                    call(gpr(in.rt) + ", " + std::to_string(in.value));
                }
                break;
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

    std::string condition(const Instruction& in) {
        switch (in.op) {
            case Op::kBeq:
            case Op::kBeql: {
                const std::string a = gpr(in.rs), b = gpr(in.rt);
                return "allegrex::beq(" + a + ", " + b + ")";
            }
            case Op::kBne:
            case Op::kBnel: {
                const std::string a = gpr(in.rs), b = gpr(in.rt);
                return "allegrex::bne(" + a + ", " + b + ")";
            }
            case Op::kBlez:
            case Op::kBlezl: return "allegrex::blez(" + gpr(in.rs) + ")";
            case Op::kBgtz:
            case Op::kBgtzl: return "allegrex::bgtz(" + gpr(in.rs) + ")";
            case Op::kBltz:
            case Op::kBltzl:
            case Op::kBltzal:
            case Op::kBltzall: return "allegrex::bltz(" + gpr(in.rs) + ")";
            case Op::kBgez:
            case Op::kBgezl:
            case Op::kBgezal:
            case Op::kBgezall: return "allegrex::bgez(" + gpr(in.rs) + ")";
            case Op::kBc1t:
            case Op::kBc1tl: return "allegrex::fpu_condition(" + use(kFcr31Slot) + ")";
            case Op::kBc1f:
            case Op::kBc1fl: return "!allegrex::fpu_condition(" + use(kFcr31Slot) + ")";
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
                if (!call && a_.entry_index(target) != 0) write_back(ind);
                line(ind, "goto " + (loops_.closes_loop(at) ? pass_label(target) : label(target)) + ";");
                return;
            }
            referenced_units_.insert(unit);
            const std::string args = "act, " + std::to_string(unit) + ", " + unit_name(unit) + "::unit_body, " +
                                     std::to_string(a_.entry_index(target)) + ", " + hex32(target);
            write_back(ind);
            if (call) {
                line(ind, "if (!route_call(" + args + ", " + hex32(allegrex::return_site(at)) + ")) return;");
                after_call(at, ind);
            } else {
                line(ind, "route_jump(" + args + ");");
                line(ind, "return;");
            }
            return;
        }
        // Import stubs and addresses outside the translation: the dispatch
        // loop finds what is registered there.
        leave(hex32(target), ind);
    }

    void delay_slot(std::uint32_t at, const std::string& ind) {
        comment(at + 4, ind);
        plain(at + 4, ind);
    }

    // JR: a known target (a known return site, a jump table's target in
    // this unit) goes on in the body as it is; any other entry point after a
    // write-back through the entry switch, which loads what that entry point
    // needs; anything else, or the activation's last register jump, leaves
    // the body.
    void register_jump(std::uint32_t at, const std::string& ind) {
        uses_dispatch_ = true;
        const std::string inner = ind + "    ";
        line(ind, "const bool within = ++jumps < kMaxInternalDispatches;");
        const std::vector<std::uint32_t> known = a_.known_jump_targets(at);
        if (a_.word(at).instruction.rs == 31) {
            // A return goes to its known return sites with the locals as they
            // are.
            if (!known.empty()) {
                line(ind, "if (within) {");
                for (const std::uint32_t site : known)
                    line(inner, "if (target == " + hex32(site) + ") goto " + label(site) + ";");
                line(ind, "}");
            }
            write_back(ind);
            line(ind, "if (within && (k = entries.lookup(target)) != 0) goto dispatch;");
        } else {
            // Every other way on writes back first: a table's cases are entry
            // points, and so is anything the entry lookup finds. The cases are
            // found by their entry index, which the entry lookup gives at the
            // cost of one table read, and go on without the loads of the entry
            // switch.
            write_back(ind);
            if (!known.empty()) {
                line(ind, "if (within) {");
                std::vector<std::uint32_t> by_index;
                for (const std::uint32_t site : known) {
                    if (a_.entry_index(site) != 0)
                        by_index.push_back(site);
                    else
                        line(inner, "if (target == " + hex32(site) + ") goto " + label(site) + ";");
                }
                line(inner, "k = entries.lookup(target);");
                if (!by_index.empty()) {
                    line(inner, "switch (k) {");
                    for (const std::uint32_t site : by_index)
                        line(inner, "case " + std::to_string(a_.entry_index(site)) + ": goto " + label(site) + ";");
                    line(inner, "default: break;");
                    line(inner, "}");
                }
                line(inner, "if (k != 0) goto dispatch;");
                line(ind, "}");
            } else {
                line(ind, "if (within && (k = entries.lookup(target)) != 0) goto dispatch;");
            }
        }
        line(ind, "ctx.pc = target;");
        line(ind, "return;");
    }

    void transfer(std::uint32_t at) {
        const Instruction& in = a_.word(at).instruction;
        const std::string ind = base_;
        const std::string inner = ind + "    ";
        const std::string link = hex32(allegrex::return_site(at));
        comment(at, ind);
        const std::optional<std::uint8_t> link_register = allegrex::link_register(in);
        if (allegrex::is_register_jump(in)) {
            line(ind, "{");
            line(inner, "const std::uint32_t target = " + gpr(in.rs) + ";");
            if (link_register) {
                set(inner, *link_register, link);
                delay_slot(at, inner);
                write_back(inner);
                line(inner, "if (!call_through_register(act, target, " + link + ")) return;");
                after_call(at, inner);
            } else {
                delay_slot(at, inner);
                register_jump(at, inner);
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
        // What the way on without the branch has unsaved is what it had
        // before the taken block, whatever that block stores or calls.
        if (allegrex::is_likely(in) && !call) {
            const SlotSet not_taken = unsaved_;
            line(ind, "if (" + condition(in) + ") {");
            delay_slot(at, inner);
            go(at, target, call, inner);
            line(ind, "}");
            unsaved_ = not_taken;
            return;
        }
        const std::string deeper = inner + "    ";
        line(ind, "{");
        line(inner, "const bool taken = " + condition(in) + ";");
        if (call) set(inner, *link_register, link);
        if (allegrex::is_likely(in)) {
            const SlotSet not_taken = unsaved_;
            line(inner, "if (taken) {");
            delay_slot(at, deeper);
            go(at, target, call, deeper);
            line(inner, "}");
            unsaved_ = not_taken;
        } else {
            delay_slot(at, inner);
            const SlotSet not_taken = unsaved_;
            line(inner, "if (taken) {");
            go(at, target, call, deeper);
            line(inner, "}");
            unsaved_ = not_taken;
        }
        line(ind, "}");
    }

    const Analysis& a_;
    std::uint32_t unit_;
    const RegisterPlan& plan_;
    const FloatFacts& products_;
    const StridedLoops& loops_;
    const ConstantMultiples& multiples_;
    const std::string base_ = "    ";
    std::ostringstream body_;
    SlotSet unsaved_;
    SlotSet site_reads_;
    SlotSet site_writes_;
    bool uses_dispatch_ = false;
    bool uses_product_pairs_ = false;
    bool in_transfer_ = false;  // writing a transfer and its delay slot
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

// The declaration of a local: zero until a load or the code gives it the
// guest's value (the plan loads every local before code reads it).
std::string declaration(Slot slot) {
    const std::string name = local_name(slot);
    if (slot == kHiLoSlot) return "allegrex::HiLo hilo{};";
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(fpr_slot(0)) && slot != kFcr31Slot)
        return "float " + name + " = 0.0f;";
    return "std::uint32_t " + name + " = 0;";
}

std::string emit_unit(const Analysis& analysis, std::uint32_t unit, const EmitOptions& options) {
    const std::string ns = program_namespace(options);
    const RegisterPlan plan(analysis, unit);
    const FloatFacts products(analysis, unit, plan);
    const StridedLoops loops(analysis, unit, plan);
    const ConstantMultiples multiples(analysis, unit, plan);
    UnitWriter writer(analysis, unit, plan, products, loops, multiples);
    const std::string body = writer.body_code();
    // The locals the code names, and what the entry switch loads (what the
    // plan takes an instruction to read may be more than its code names).
    SlotSet locals = locals_in(body);
    for (const std::uint32_t entry : analysis.entries(unit)) locals.add(plan.needed_at(entry));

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
           "    [[maybe_unused]] const RamWindow ram = RamWindow::of(runtime, view);\n"
           "    std::uint16_t k = entries.enter(entry, ctx.pc);\n";
    if (writer.uses_dispatch_label()) out << "    std::uint32_t jumps = 0;\n";
    if (!locals.empty()) {
        out << "    // Guest state: loaded where the code needs it, written back to ctx wherever\n"
               "    // something else can see it.\n";
        std::vector<std::string> declarations;
        for (const Slot slot : locals.slots()) declarations.push_back(declaration(slot));
        write_packed(out, "    ", declarations);
    }
    // The operands of a product whose test a later product makes.
    if (writer.uses_product_pairs()) out << "    float first_fs = 0.0f; float first_ft = 0.0f;\n";
    // What the head of the loop being run found about its bases.
    if (writer.tests_loop_bases()) out << "    bool bases_in_window = false;\n";
    if (writer.uses_dispatch_label()) out << "dispatch:\n";
    out << "    switch (k) {\n";
    const auto& entries = analysis.entries(unit);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        std::string loads;
        for (const Slot slot : plan.needed_at(entries[k]).slots()) loads += load_statement(slot) + " ";
        out << "    case " << k + 1 << ": " << loads << "goto " << label(entries[k]) << ";\n";
    }
    out << "    default: return entry_trap(runtime, ctx);\n    }\n" << body << "}\n\n";
    out << "void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx) { enter_unit_body(runtime, ctx, unit_body); "
           "}\n\n"
           "void unit_registration(Runtime& runtime) {\n"
           "    register_translated_unit(runtime, "
        << unit << ", unit_entry_thunk, unit_body, entries";
    if (!entries.empty()) out << ",\n                             entry_functions<unit_body, " << entries.size() << ">";
    out << ");\n}\n\n}  // namespace " << ns << "::" << unit_name(unit) << '\n';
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
