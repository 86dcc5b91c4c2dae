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

// MTHI and MTLO keep the other half; the accumulating products add to both.
bool reads_hilo(Op op) {
    switch (op) {
        case Op::kMfhi:
        case Op::kMflo:
        case Op::kMthi:
        case Op::kMtlo:
        case Op::kMadd:
        case Op::kMaddu:
        case Op::kMsub:
        case Op::kMsubu: return true;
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

// The FPU state an instruction reads, by its operand form.
void add_fpu_reads(const Instruction& in, SlotSet& reads) {
    switch (allegrex::op_info(in.op).form) {
        case Form::kFdFsFt:
            reads.add(fpr_slot(in.fs));
            reads.add(fpr_slot(in.ft));
            break;
        case Form::kFdFs: reads.add(fpr_slot(in.fs)); break;
        case Form::kFsFt:  // C.cond.S keeps every other bit of FCR31
            reads.add(fpr_slot(in.fs));
            reads.add(fpr_slot(in.ft));
            reads.add(kFcr31Slot);
            break;
        case Form::kGprFpr:
            if (in.op == Op::kMfc1) reads.add(fpr_slot(in.fs));
            break;
        case Form::kGprFcr:
            if (in.op == Op::kCfc1) reads.add(kFcr31Slot);
            break;
        case Form::kFpuMemory:
            if (in.op == Op::kSwc1) reads.add(fpr_slot(in.ft));
            break;
        case Form::kBranch: reads.add(kFcr31Slot); break;  // BC1T, BC1F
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

SlotSet slot_reads(const Instruction& in) {
    SlotSet reads;
    // CACHE has no effect in translated code: guest memory has no cache.
    if (in.trap != TrapReason::kNone || in.op == Op::kCache) return reads;
    reads.add_gprs(allegrex::gpr_reads(in));
    // MFVC gives rt back unchanged for a control register that does not exist.
    if (in.op == Op::kMfvc && in.rt != 0) reads.add(gpr_slot(in.rt));
    if (reads_hilo(in.op)) reads.add(kHiLoSlot);
    add_fpu_reads(in, reads);
    return reads;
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
    flow_unsaved();
    flow_needed();
}

const RegisterPlan::Site& RegisterPlan::site(std::uint32_t address) const {
    const auto it = sites_.find(address);
    if (it == sites_.end()) throw quennivar::Error("Register plan: no site at " + quennivar::format_hex32(address));
    return it->second;
}

bool RegisterPlan::writes_back_on_the_way(std::uint32_t from, std::uint32_t to) const {
    const std::vector<std::uint32_t>& synced = site(from).synced_successors;
    return std::find(synced.begin(), synced.end(), to) != synced.end();
}

std::vector<std::uint32_t> RegisterPlan::site_addresses() const {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(sites_.size());
    for (const auto& entry : sites_) addresses.push_back(entry.first);
    return addresses;
}

// The sites are the words the emitter writes out on their own, in the same
// walk, and their edges are the ways the emitted code goes on from one to
// another with its locals (unit_form.hpp gives the code of each).
void RegisterPlan::build_sites(const Analysis& analysis) {
    const AddressRange range = analysis.translated();
    const std::uint32_t begin = std::max(unit_start(unit_), range.begin);
    const std::uint32_t end = std::min(unit_start(unit_ + 1), range.end);
    const auto& labels = analysis.labels(unit_);
    const auto here = [&](std::uint32_t address) { return range.contains(address) && unit_of(address) == unit_; };
    for (std::uint32_t at = begin; at < end; at += 4) {
        if (labels.count(at) == 0 && at > begin && analysis.is_lowered_transfer(at - 4)) continue;
        const Instruction& in = analysis.word(at).instruction;
        Site site;
        site.reads = slot_reads(in);
        site.writes = slot_writes(in);
        site.kills = site.writes;
        // A way on to an entry point writes back first, except a call's and
        // a return's (see synced_successors).
        const auto to_entry_synced = [&](std::uint32_t next) {
            if (analysis.entry_index(next) == 0) return;
            site.synced_successors.push_back(next);
            site.writes_back = true;
        };
        const auto go_on = [&](std::uint32_t next) {
            if (here(next)) {
                site.successors.push_back(next);
                to_entry_synced(next);
            } else {
                site.writes_back = true;  // the body leaves for the next unit
            }
        };
        if (!analysis.is_lowered_transfer(at)) {
            const bool trapped = analysis.word(at).trap() != TrapReason::kNone;
            site.writes_back = trapped || in.op == Op::kAdd || in.op == Op::kSub;
            if (!trapped) go_on(at + 4);
            sites_.emplace(at, std::move(site));
            continue;
        }
        const Word& delay = analysis.word(at + 4);
        site.reads.add(slot_reads(delay.instruction));
        site.writes.add(slot_writes(delay.instruction));
        if (!allegrex::is_likely(in)) site.kills.add(slot_writes(delay.instruction));
        if (delay.trap() != TrapReason::kNone || delay.instruction.op == Op::kAdd || delay.instruction.op == Op::kSub)
            site.writes_back = true;
        const bool call = allegrex::link_register(in).has_value();
        const bool always = allegrex::is_unconditional(in);
        if (allegrex::is_register_jump(in)) {
            site.writes_back = true;
            if (call) {
                site.resyncs = true;
                if (here(at + 8)) site.resync_successor = at + 8;
            } else {
                for (const std::uint32_t known : analysis.known_jump_targets(at)) {
                    site.successors.push_back(known);
                    if (in.rs != 31) to_entry_synced(known);
                }
            }
            sites_.emplace(at, std::move(site));
            continue;
        }
        const std::uint32_t target = *allegrex::static_target(in, at);
        const bool into_unit = range.contains(target) && !analysis.is_import_stub(target);
        if (into_unit && here(target)) {
            site.successors.push_back(target);
            if (!call) to_entry_synced(target);
        } else {
            site.writes_back = true;
            // A call into another unit comes back through a reload; one to an
            // import stub or outside the program leaves the body.
            if (call && into_unit && always) {
                site.resyncs = true;
                if (here(at + 8)) site.resync_successor = at + 8;
            }
        }
        if (!always) go_on(at + 8);  // not taken
        sites_.emplace(at, std::move(site));
    }
    for (const auto& [address, site] : sites_) {
        std::vector<std::uint32_t> next = site.successors;
        if (site.resync_successor != 0) next.push_back(site.resync_successor);
        for (const std::uint32_t to : next) {
            if (sites_.count(to) == 0) {
                throw quennivar::Error("Register plan: no site at " + quennivar::format_hex32(to) + " after " +
                                       quennivar::format_hex32(address));
            }
        }
    }
}

// Forward to a fixed point: what leaves a site (what reached it plus what it
// may write) reaches its successors. The entry switch and the reload after a
// call bring nothing unsaved.
void RegisterPlan::flow_unsaved() {
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& [address, site] : sites_) {
            SlotSet out = site.unsaved;
            out.add(site.writes);
            for (const std::uint32_t next : site.successors) {
                if (writes_back_on_the_way(address, next)) continue;
                Site& successor = sites_.at(next);
                if (!successor.unsaved.contains(out)) {
                    successor.unsaved.add(out);
                    changed = true;
                }
            }
        }
    }
}

// Backward to a fixed point: a site needs what it reads, what its
// write-backs store (it may not have written it on every path), and what its
// successors need and it does not write on every path.
void RegisterPlan::flow_needed() {
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = sites_.rbegin(); it != sites_.rend(); ++it) {
            Site& site = it->second;
            SlotSet needed;
            for (const std::uint32_t next : site.successors) needed.add(sites_.at(next).needed);
            needed.remove(site.kills);
            needed.add(site.reads);
            if (site.writes_back) needed.add(site.unsaved);
            if (!site.needed.contains(needed)) {
                site.needed.add(needed);
                changed = true;
            }
        }
    }
}

}  // namespace kelvra2::translator
