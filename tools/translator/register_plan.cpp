#include "tools/translator/register_plan.hpp"

#include <algorithm>

#include "runtime/error.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Form;
using allegrex::Instruction;
using allegrex::Op;
using allegrex::TrapReason;

bool writes_hilo(Op op) {
    switch (op) {
        case Op::kMult:
        case Op::kMultu:
        case Op::kDiv:
        case Op::kDivu:
        case Op::kMadd:
        case Op::kMaddu:
        case Op::kMsub:
        case Op::kMsubu:
        case Op::kMthi:
        case Op::kMtlo: return true;
        default: return false;
    }
}

// The FPU state an instruction writes, by its operand form.
void add_fpu_writes(const Instruction& in, SlotSet& writes) {
    switch (allegrex::op_info(in.op).form) {
        case Form::kFdFsFt:
        case Form::kFdFs: writes.add(fpr_slot(in.fd)); break;
        case Form::kFsFt: writes.add(kFcr31Slot); break;  // C.cond.S
        case Form::kGprFpr:
            if (in.op == Op::kMtc1) writes.add(fpr_slot(in.fs));
            break;
        case Form::kGprFcr:
            if (in.op == Op::kCtc1) writes.add(kFcr31Slot);
            break;
        case Form::kFpuMemory:
            if (in.op == Op::kLwc1) writes.add(fpr_slot(in.ft));
            break;
        default: break;
    }
}

}  // namespace

void SlotSet::add_gprs(std::uint32_t mask) {
    for (unsigned reg = 1; reg < 32; ++reg) {
        if ((mask >> reg) & 1) add(gpr_slot(reg));
    }
}

std::vector<Slot> SlotSet::slots() const {
    std::vector<Slot> list;
    for (unsigned i = 0; i < kSlotCount; ++i) {
        if (bits_.test(i)) list.push_back(static_cast<Slot>(i));
    }
    return list;
}

SlotSet slot_writes(const Instruction& in) {
    SlotSet writes;
    if (in.trap != TrapReason::kNone) return writes;
    writes.add_gprs(allegrex::gpr_writes(in));
    if (writes_hilo(in.op)) writes.add(kHiLoSlot);
    add_fpu_writes(in, writes);
    return writes;
}

RegisterPlan::RegisterPlan(const Analysis& analysis, std::uint32_t unit) : unit_(unit) {
    build_sites(analysis);
    flow(analysis.entries(unit));
    for (const auto& [address, site] : sites_) written_.add(site.writes);
}

// The sites are the words the emitter writes out on their own, in the same
// walk: every word but the delay slots that only their transfer reaches.
void RegisterPlan::build_sites(const Analysis& analysis) {
    const AddressRange range = analysis.translated();
    const std::uint32_t begin = std::max(unit_start(unit_), range.begin);
    const std::uint32_t end = std::min(unit_start(unit_ + 1), range.end);
    const auto& labels = analysis.labels(unit_);
    const auto here = [&](std::uint32_t address) { return range.contains(address) && unit_of(address) == unit_; };
    for (std::uint32_t at = begin; at < end; at += 4) {
        if (labels.count(at) == 0 && at > begin && analysis.is_lowered_transfer(at - 4)) continue;
        const Word& w = analysis.word(at);
        Site site;
        site.writes = slot_writes(w.instruction);
        if (analysis.is_lowered_transfer(at)) {
            site.dispatches = w.instruction.op == Op::kJr;
            site.writes.add(slot_writes(analysis.word(at + 4).instruction));
            const auto target = allegrex::static_target(w.instruction, at);
            if (target && here(*target) && !analysis.is_import_stub(*target)) site.successors.push_back(*target);
        }
        switch (analysis.continuation(at)) {
            case Continuation::kNone: break;
            case Continuation::kNext:
                if (here(at + 4)) site.successors.push_back(at + 4);
                break;
            case Continuation::kAfterDelay:
                if (here(at + 8)) site.successors.push_back(at + 8);
                break;
        }
        sites_.emplace(at, std::move(site));
    }
    for (const auto& [address, site] : sites_) {
        for (const std::uint32_t next : site.successors) {
            if (sites_.count(next) == 0) {
                throw quennivar::Error("Register plan: no site at " + quennivar::format_hex32(next) + " after " +
                                       quennivar::format_hex32(address));
            }
        }
    }
}

// Forward flow to a fixed point: what leaves a site (what reached it plus
// what it writes) reaches its successors, and what leaves a register jump
// reaches every entry point. A body entered from outside starts with
// nothing unsaved: it has just loaded its locals.
void RegisterPlan::flow(const std::vector<std::uint32_t>& entries) {
    for (bool changed = true; changed;) {
        changed = false;
        SlotSet dispatched;
        for (auto& [address, site] : sites_) {
            SlotSet out = site.in;
            out.add(site.writes);
            for (const std::uint32_t next : site.successors) {
                Site& successor = sites_.at(next);
                if (!successor.in.contains(out)) {
                    successor.in.add(out);
                    changed = true;
                }
            }
            if (site.dispatches) dispatched.add(out);
        }
        for (const std::uint32_t entry : entries) {
            Site& site = sites_.at(entry);
            if (!site.in.contains(dispatched)) {
                site.in.add(dispatched);
                changed = true;
            }
        }
    }
}

const SlotSet& RegisterPlan::writes_of(std::uint32_t address) const {
    const auto it = sites_.find(address);
    if (it == sites_.end()) throw quennivar::Error("Register plan: no site at " + quennivar::format_hex32(address));
    return it->second.writes;
}

const SlotSet& RegisterPlan::unsaved_before(std::uint32_t address) const {
    const auto it = sites_.find(address);
    if (it == sites_.end()) throw quennivar::Error("Register plan: no site at " + quennivar::format_hex32(address));
    return it->second.in;
}

}  // namespace kelvra2::translator
