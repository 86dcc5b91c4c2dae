#include "tools/translator/jump_tables.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "tools/translator/analysis.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using Known = JumpTableFinder::Known;
using KnownKind = Known::Kind;

constexpr int kStepsPerQuestion = 4096;
constexpr int kMaxPathWords = 64;

Known constant(std::uint32_t value) { return {KnownKind::kConstant, value}; }
constexpr Known kVaries{KnownKind::kVaries, 0};

Known meet(const Known& a, const Known& b) {
    if (a.kind == KnownKind::kNothing) return b;
    if (b.kind == KnownKind::kNothing) return a;
    if (a.kind == KnownKind::kConstant && b.kind == KnownKind::kConstant && a.value == b.value) return a;
    return kVaries;
}

// The registers a callee may change under the calling convention: all but
// s0..s7, gp, sp and fp.
bool clobbered_by_calls(std::uint8_t reg) { return reg < 16 || reg == 24 || reg == 25 || reg == 31; }

// A register on the run into the jump: nothing known, a constant, four
// times an index plus a constant (an element's address, with the bound the
// index was checked against), or a word loaded from such an address.
struct Value {
    enum class Kind : std::uint8_t { kUnknown, kConstant, kElement, kLoaded };
    Kind kind = Kind::kUnknown;
    std::uint32_t constant = 0;  // kConstant: the value; kElement, kLoaded: the table's address
    std::optional<std::uint32_t> bound;

    static Value known(std::uint32_t v) { return {Kind::kConstant, v, std::nullopt}; }
    bool is(Kind k) const { return kind == k; }
};

Value add(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.is(K::kConstant) && b.is(K::kConstant)) return Value::known(a.constant + b.constant);
    if (a.is(K::kElement) && b.is(K::kConstant)) return {K::kElement, a.constant + b.constant, a.bound};
    if (a.is(K::kConstant) && b.is(K::kElement)) return {K::kElement, a.constant + b.constant, b.bound};
    return {};
}

}  // namespace

JumpTableFinder::JumpTableFinder(const Analysis& analysis, std::uint32_t unit) : analysis_(analysis), unit_(unit) {
    const AddressRange range = analysis.translated();
    const std::uint32_t begin = std::max(unit_start(unit), range.begin);
    const std::uint32_t end = std::min(unit_start(unit + 1), range.end);
    for (std::uint32_t at = begin; at < end; at += 4) {
        if (!analysis.is_lowered_transfer(at)) continue;
        const auto target = allegrex::static_target(analysis.word(at).instruction, at);
        if (target && in_unit(*target)) jumps_to_[*target].push_back(at);
    }
}

bool JumpTableFinder::in_unit(std::uint32_t address) const {
    return analysis_.translated().contains(address) && unit_of(address) == unit_;
}

// Every way into the word: the word before running on into it (through a
// transfer that was not taken, with its delay slot), and each transfer of
// the unit that jumps there. Entry points bring nothing.
Known JumpTableFinder::value_at(std::uint8_t reg, std::uint32_t at) {
    if (reg == 0) return constant(0);
    const std::pair key{reg, at};
    if (const auto found = known_.find(key); found != known_.end()) return found->second;
    if (visiting_.count(key) != 0) {
        ++cuts_;  // a loop: this way adds nothing that the others do not
        return {};
    }
    if (--budget_ < 0) return kVaries;
    const int cuts_before = cuts_;
    visiting_.insert(key);
    Known result;
    const std::uint32_t before = at - 4;
    if (in_unit(before)) {
        const std::uint32_t transfer = before - 4;
        if (in_unit(transfer) && analysis_.is_lowered_transfer(transfer)) {
            if (analysis_.continuation(transfer) == Continuation::kAfterDelay)
                result = meet(result, value_after_transfer(reg, transfer, false));
        } else if (analysis_.continuation(before) == Continuation::kNext) {
            result = meet(result, value_after(reg, before));
        }
    }
    if (const auto found = jumps_to_.find(at); found != jumps_to_.end()) {
        for (const std::uint32_t transfer : found->second)
            result = meet(result, value_after_transfer(reg, transfer, true));
    }
    visiting_.erase(key);
    // What was found inside a loop that is still being walked may lack
    // that loop's other ways in.
    if (cuts_ == cuts_before) known_.emplace(key, result);
    return result;
}

Known JumpTableFinder::value_after(std::uint8_t reg, std::uint32_t at) {
    const Instruction& in = analysis_.word(at).instruction;
    if ((allegrex::gpr_writes(in) >> reg) & 1) return written_value(in, at);
    return value_at(reg, at);
}

Known JumpTableFinder::value_after_transfer(std::uint8_t reg, std::uint32_t transfer, bool taken) {
    const Instruction& in = analysis_.word(transfer).instruction;
    const bool returned = !taken && allegrex::is_call(in) && allegrex::is_unconditional(in);
    if (returned && clobbered_by_calls(reg)) return kVaries;
    if (!returned && allegrex::link_register(in) == reg) return constant(allegrex::return_site(transfer));
    if (taken || !allegrex::is_likely(in)) {
        const Instruction& slot = analysis_.word(transfer + 4).instruction;
        if ((allegrex::gpr_writes(slot) >> reg) & 1) return written_value(slot, transfer + 4);
    }
    return value_at(reg, transfer);
}

// The value an instruction writes to its destination, where its operands
// are known constants.
Known JumpTableFinder::written_value(const Instruction& in, std::uint32_t at) {
    const auto operand = [&](std::uint8_t reg) { return value_at(reg, at); };
    const auto both = [&](auto combine) -> Known {
        const Known a = operand(in.rs), b = operand(in.rt);
        if (a.kind != KnownKind::kConstant || b.kind != KnownKind::kConstant) return kVaries;
        return constant(combine(a.value, b.value));
    };
    const auto with_immediate = [&](auto combine) -> Known {
        const Known a = operand(in.rs);
        if (a.kind != KnownKind::kConstant) return kVaries;
        return constant(combine(a.value, static_cast<std::uint32_t>(in.imm)));
    };
    switch (in.op) {
        case Op::kLui: return constant(static_cast<std::uint32_t>(in.imm) << 16);
        case Op::kAddiu: return with_immediate([](std::uint32_t a, std::uint32_t b) { return a + b; });
        case Op::kOri: return with_immediate([](std::uint32_t a, std::uint32_t b) { return a | b; });
        case Op::kAddu: return both([](std::uint32_t a, std::uint32_t b) { return a + b; });
        case Op::kOr: return both([](std::uint32_t a, std::uint32_t b) { return a | b; });
        default: return kVaries;
    }
}

// The instructions that run on the one way into the register jump, in
// order: back from it as long as the word before runs on into it and nothing
// else can come in between (no label), through branches that were not
// taken, with their delay slots where those run. `start` gets the address
// of the first.
std::vector<Instruction> JumpTableFinder::path_into(std::uint32_t jump, std::uint32_t& start) const {
    const auto& labels = analysis_.labels(unit_);
    std::vector<Instruction> reversed = {analysis_.word(jump).instruction};
    std::uint32_t at = jump;
    for (int n = 0; n < kMaxPathWords && labels.count(at) == 0 && in_unit(at - 4); ++n) {
        const std::uint32_t before = at - 4;
        const bool in_delay_slot = in_unit(before - 4) && analysis_.is_lowered_transfer(before - 4);
        if (!in_delay_slot) {
            if (analysis_.continuation(before) != Continuation::kNext) break;
            reversed.push_back(analysis_.word(before).instruction);
            at = before;
            continue;
        }
        // The word before is a delay slot: the way in is the transfer's way
        // on when it is not taken, unless the slot has a label of its own.
        const std::uint32_t transfer = before - 4;
        const Instruction& branch = analysis_.word(transfer).instruction;
        if (labels.count(before) != 0 || analysis_.continuation(transfer) != Continuation::kAfterDelay ||
            allegrex::is_call(branch))
            break;
        if (!allegrex::is_likely(branch)) reversed.push_back(analysis_.word(before).instruction);
        reversed.push_back(branch);
        at = transfer;
    }
    start = at;
    return {reversed.rbegin(), reversed.rend()};
}

std::vector<std::uint32_t> JumpTableFinder::targets(std::uint32_t jump) {
    const Instruction& in = analysis_.word(jump).instruction;
    if (!analysis_.is_lowered_transfer(jump) || in.op != Op::kJr) return {};
    budget_ = kStepsPerQuestion;
    std::uint32_t start = 0;
    const std::vector<Instruction> path = path_into(jump, start);

    // Registers the run sets, and per register the bound test it made
    // (SLTIU t, x, N) and the bound a test not taken showed.
    std::array<std::optional<Value>, 32> set{};
    std::array<std::optional<std::pair<std::uint8_t, std::uint32_t>>, 32> bound_tests{};
    std::array<std::optional<std::uint32_t>, 32> bounds{};
    const auto get = [&](std::uint8_t reg) -> Value {
        if (reg == 0) return Value::known(0);
        if (set[reg]) return *set[reg];
        const Known known = value_at(reg, start);
        return known.kind == KnownKind::kConstant ? Value::known(known.value) : Value{};
    };
    const auto put = [&](std::uint8_t reg, Value value) {
        if (reg == 0) return;
        set[reg] = value;
        bounds[reg].reset();
        bound_tests[reg].reset();
        for (auto& test : bound_tests) {
            if (test && test->first == reg) test.reset();
        }
    };
    using K = Value::Kind;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const Instruction& step = path[i];
        switch (step.op) {
            case Op::kLui: put(step.rt, Value::known(static_cast<std::uint32_t>(step.imm) << 16)); continue;
            case Op::kAddiu:
                put(step.rt, add(get(step.rs), Value::known(static_cast<std::uint32_t>(step.imm))));
                continue;
            case Op::kAddu: put(step.rd, add(get(step.rs), get(step.rt))); continue;
            case Op::kSll: {
                const Value v = get(step.rt);
                if (v.is(K::kConstant))
                    put(step.rd, Value::known(v.constant << step.sa));
                else if (step.sa == 2 && step.rt != 0)
                    put(step.rd, {K::kElement, 0, bounds[step.rt]});
                else
                    put(step.rd, {});
                continue;
            }
            case Op::kSltiu:
                put(step.rt, {});
                if (step.rt != 0 && step.rs != 0 && step.rt != step.rs)
                    bound_tests[step.rt] = std::pair{step.rs, static_cast<std::uint32_t>(step.imm)};
                continue;
            case Op::kBeq:
                // Not taken: the tested register is not zero, so the index is below the bound.
                for (const std::uint8_t reg : {step.rs, step.rt}) {
                    const std::uint8_t other = reg == step.rs ? step.rt : step.rs;
                    if (other == 0 && reg != 0 && bound_tests[reg])
                        bounds[bound_tests[reg]->first] = bound_tests[reg]->second;
                }
                continue;
            case Op::kLw: {
                const Value base = get(step.rs);
                put(step.rt, base.is(K::kElement)
                                 ? Value{K::kLoaded, base.constant + static_cast<std::uint32_t>(step.imm), base.bound}
                                 : Value{});
                continue;
            }
            default: break;
        }
        const std::uint32_t written = allegrex::gpr_writes(step);
        for (std::uint8_t reg = 1; reg < 32; ++reg) {
            if ((written >> reg) & 1) put(reg, {});
        }
    }
    const Value target = get(in.rs);
    if (!target.is(K::kLoaded)) return {};

    const ProgramImage& image = analysis_.image();
    const std::size_t limit = std::min<std::size_t>(target.bound.value_or(kMaxJumpTableTargets), kMaxJumpTableTargets);
    std::vector<std::uint32_t> targets;
    for (std::size_t k = 0; k < limit; ++k) {
        const std::uint32_t at = target.constant + static_cast<std::uint32_t>(4 * k);
        if (!image.is_read_only_word(at)) break;
        const std::uint32_t address = image.word(at);
        if (address % 4 != 0 || !analysis_.translated().contains(address) || !image.is_code(address)) break;
        targets.push_back(address);
    }
    return targets;
}

}  // namespace kelvra2::translator
