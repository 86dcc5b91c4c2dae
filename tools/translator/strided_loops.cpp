#include "tools/translator/strided_loops.hpp"

#include <algorithm>
#include <optional>

#include "tools/translator/analysis.hpp"
#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using allegrex::TrapReason;

// The accesses with an inline path that can skip its test.
bool has_testable_access(const Instruction& in) {
    switch (in.op) {
        case Op::kLb:
        case Op::kLbu:
        case Op::kLh:
        case Op::kLhu:
        case Op::kLw:
        case Op::kSb:
        case Op::kSh:
        case Op::kSw:
        case Op::kLwc1:
        case Op::kSwc1: return true;
        default: return false;
    }
}

// How each general register is written in a run of words: the stride of its
// one ADDIU of itself, or nothing when it is written otherwise or more than
// once. Registers the run never writes have no entry.
struct Writes {
    std::map<std::uint8_t, std::optional<std::int32_t>> strides;
    std::map<std::uint8_t, std::uint32_t> stepped_at;  // where the ADDIU of a strided register is

    void note(std::uint32_t address, const Instruction& in) {
        const std::uint32_t written = allegrex::gpr_writes(in);
        for (std::uint8_t reg = 1; reg < 32; ++reg) {
            if ((written >> reg & 1) == 0) continue;
            const bool steps_itself = in.op == Op::kAddiu && in.rs == reg && in.rt == reg && in.imm != 0;
            if (strides.count(reg) == 0 && steps_itself) {
                strides[reg] = in.imm;
                stepped_at[reg] = address;
            } else {
                strides[reg] = std::nullopt;
            }
        }
    }
    bool written(std::uint8_t reg) const { return strides.count(reg) != 0; }
    std::optional<std::int32_t> stride(std::uint8_t reg) const {
        const auto found = strides.find(reg);
        return found == strides.end() ? std::nullopt : found->second;
    }
};

// The run from head to the branch's delay slot, when it qualifies: control
// enters it only at its head and leaves it only through its closing branch
// (or by falling out of it after the delay slot).
std::optional<StridedLoop> loop_closed_by(const Analysis& a, std::uint32_t unit, const RegisterPlan& plan,
                                          std::uint32_t branch) {
    const Instruction& closing = a.word(branch).instruction;
    if (closing.op != Op::kBne || !a.is_lowered_transfer(branch) || closing.rs == closing.rt) return std::nullopt;
    const std::optional<std::uint32_t> target = allegrex::static_target(closing, branch);
    const std::uint32_t delay_slot = branch + 4;
    if (!target || *target > branch || *target < unit_start(unit) || !a.translated().contains(*target) ||
        unit_of(delay_slot) != unit || !a.translated().contains(delay_slot))
        return std::nullopt;

    const std::uint32_t head = *target;
    // A head that is also the delay slot of a transfer before it runs there
    // too, inside that transfer and outside the loop.
    if (head > unit_start(unit) && a.translated().contains(head - 4) && a.is_lowered_transfer(head - 4))
        return std::nullopt;
    const auto& labels = a.labels(unit);
    Writes writes;
    StridedLoop loop;
    loop.head = head;
    loop.branch = branch;
    for (std::uint32_t at = head; at <= delay_slot; at += 4) {
        const Instruction& in = a.word(at).instruction;
        if (a.word(at).trap() != TrapReason::kNone) return std::nullopt;
        if (at != head && labels.count(at) != 0) return std::nullopt;
        if (at != branch && allegrex::is_control_transfer(in)) return std::nullopt;
        writes.note(at, in);
    }

    // The counter is the strided one of the two registers the branch compares.
    for (const auto& [counter, end] : {std::pair{closing.rs, closing.rt}, std::pair{closing.rt, closing.rs}}) {
        if (counter == 0 || !writes.stride(counter) || writes.written(end)) continue;
        loop.counter = counter;
        loop.end = end;
        loop.step = *writes.stride(counter);
        loop.steps_first = writes.stepped_at.at(counter) < branch;
    }
    if (loop.counter == 0) return std::nullopt;

    for (std::uint32_t at = head; at <= delay_slot; at += 4) {
        const Instruction& in = a.word(at).instruction;
        if (!has_testable_access(in)) continue;
        const allegrex::MemoryAccess access = *allegrex::memory_access(in);
        const std::optional<std::int32_t> stride = writes.stride(access.base);
        if (access.base == 0 || !stride) continue;
        loop.tested_accesses.push_back(at);
        const auto known = std::find_if(loop.bases.begin(), loop.bases.end(),
                                        [&](const StridedLoop::Base& b) { return b.reg == access.base; });
        if (known == loop.bases.end()) {
            loop.bases.push_back({access.base, *stride, access.store});
        } else {
            known->stored_through = known->stored_through || access.store;
        }
    }
    if (loop.bases.empty()) return std::nullopt;
    std::sort(loop.bases.begin(), loop.bases.end(),
              [](const StridedLoop::Base& x, const StridedLoop::Base& y) { return x.reg < y.reg; });

    // The head's test reads these before any word of the loop does.
    SlotSet read_at_head;
    read_at_head.add(gpr_slot(loop.counter));
    if (loop.end != 0) read_at_head.add(gpr_slot(loop.end));
    for (const StridedLoop::Base& b : loop.bases) read_at_head.add(gpr_slot(b.reg));
    if (!plan.needed_at(head).contains(read_at_head)) return std::nullopt;
    return loop;
}

// Whether anything but the closing branch and the word before the head
// moves control to the head: an entry point, another transfer that targets
// it, or the jump over a delay slot's standalone copy that lands on it.
bool jumped_to(const Analysis& a, std::uint32_t unit, const StridedLoop& loop) {
    if (a.entry_index(loop.head) != 0) return true;
    const AddressRange range = a.translated();
    const std::uint32_t begin = std::max(unit_start(unit), range.begin);
    const std::uint32_t end = std::min(unit_start(unit + 1), range.end);
    const auto& labels = a.labels(unit);
    for (std::uint32_t at = begin; at < end; at += 4) {
        if (at == loop.branch || !a.is_lowered_transfer(at)) continue;
        if (allegrex::static_target(a.word(at).instruction, at) == loop.head) return true;
        const std::vector<std::uint32_t> known = a.known_jump_targets(at);
        if (std::binary_search(known.begin(), known.end(), loop.head)) return true;
        if (at + 8 == loop.head && labels.count(at + 4) != 0 && a.continuation(at) == Continuation::kAfterDelay)
            return true;
    }
    return false;
}

}  // namespace

StridedLoops::StridedLoops(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan) {
    const AddressRange range = analysis.translated();
    const std::uint32_t begin = std::max(unit_start(unit), range.begin);
    const std::uint32_t end = std::min(unit_start(unit + 1), range.end);
    for (std::uint32_t at = begin; at < end; at += 4) {
        // (A second branch back to one head closes no loop: the first lies in its run.)
        std::optional<StridedLoop> loop = loop_closed_by(analysis, unit, plan, at);
        if (!loop) continue;
        tested_.insert(loop->tested_accesses.begin(), loop->tested_accesses.end());
        loop->jumped_to = jumped_to(analysis, unit, *loop);
        closing_branches_.insert(at);
        loops_.emplace(loop->head, std::move(*loop));
    }
}

const StridedLoop* StridedLoops::at_head(std::uint32_t address) const {
    const auto found = loops_.find(address);
    return found == loops_.end() ? nullptr : &found->second;
}

}  // namespace kelvra2::translator
