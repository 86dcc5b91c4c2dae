/*
 * Works out, once per program image, which words become host code, where control can enter each
 * unit, which addresses need labels and where register jumps are likely to go. The constructor
 * runs the passes in a fixed order, each reading what earlier ones stored: decoded words and their
 * traps first, then entry points, then labels with the jump tables found midway, and last the
 * callers' return sites. After that the object is only queried. Addresses map to units by distance
 * from the load base, and most per-unit results are vectors indexed by unit.
 */
#include "tools/translator/analysis.hpp"

#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/jump_tables.hpp"

#include <algorithm>

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using allegrex::TrapReason;

}  // namespace

// Keeps a reference to the image, which must outlive this object. The stubs are collected before
// the passes because add_entry refuses stub addresses.
Analysis::Analysis(const ProgramImage& image) : image_(image) {
    const AddressRange range = image.translated();
    // The range's end is exclusive, so the last word sits at end - 4. An empty range gives no
    // units.
    unit_count_ = range.end > range.begin ? unit_of(range.end - 4) + 1 : 0;
    entries_.resize(unit_count_);
    labels_.resize(unit_count_);
    for (const ImportStub& stub : image.imports()) stubs_.insert(stub.stub_address);
    decode_words();
    find_entries();
    find_labels();
    find_callees();
}

void Analysis::decode_words() {
    const AddressRange range = translated();
    // The bound is inclusive on purpose: the word at range.end is decoded too, so that a transfer
    // in the last translated word has a delay slot to look at.
    for (std::uint32_t at = range.begin; at <= range.end; at += 4)
        words_.push_back({allegrex::decode(image_.word(at))});
    // A branch or jump is lowered only with a plain instruction in its delay slot.
    for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
        // Going upwards, each word sees its successor before that successor's own delay slot is
        // judged, so only the decoder's trap of the successor is visible here. A trap the decoder
        // set is kept.
        Instruction& in = words_[i].instruction;
        if (in.trap == TrapReason::kNone) in.trap = allegrex::delay_slot_trap(in, words_[i + 1].instruction);
    }
    // Leaves out the extra word past the end, which is not itself translated.
    for (std::size_t i = 0; i + 1 < words_.size(); ++i) traps_.add(words_[i].trap());
}

// There is no range check: address must be word-aligned and lie between translated().begin and
// translated().end, both included.
const Word& Analysis::word(std::uint32_t address) const { return words_[(address - translated().begin) / 4]; }

bool Analysis::is_lowered_transfer(std::uint32_t address) const {
    const Word& w = word(address);
    return w.trap() == TrapReason::kNone && allegrex::is_control_transfer(w.instruction);
}

Continuation Analysis::continuation(std::uint32_t address) const {
    const Word& w = word(address);
    if (w.trap() != TrapReason::kNone) return Continuation::kNone;
    const Instruction& in = w.instruction;
    if (!allegrex::is_control_transfer(in)) return Continuation::kNext;
    // Tested before is_unconditional, so that a call counts as coming back even though it always
    // transfers.
    if (allegrex::is_call(in)) return Continuation::kAfterDelay;
    return allegrex::is_unconditional(in) ? Continuation::kNone : Continuation::kAfterDelay;
}

// Drops misaligned addresses, addresses outside the translation and import stubs without a word,
// so callers may pass any candidate. Duplicates are let in and removed at the end of find_entries.
void Analysis::add_entry(std::uint32_t address) {
    const AddressRange range = translated();
    if (address % 4 != 0 || !range.contains(address) || is_import_stub(address)) return;
    entries_[unit_of(address)].push_back(address);
}

void Analysis::find_entries() {
    const AddressRange range = translated();
    add_entry(image_.module_entry());
    for (std::uint32_t address : image_.exports()) add_entry(address);
    for (std::uint32_t address : image_.relocated_addresses()) {
        if (image_.is_code(address)) add_entry(address);
    }
    for (std::uint32_t at = range.begin; at < range.end; at += 4) {
        const std::uint32_t unit = unit_of(at);
        const Word& w = word(at);
        if (w.trap() != TrapReason::kNone) continue;
        // A return site becomes an entry even when the call stays inside its unit.
        if (allegrex::is_call(w.instruction)) add_entry(allegrex::return_site(at));
        if (const auto target = allegrex::static_target(w.instruction, at); target && unit_of(*target) != unit) {
            add_entry(*target);
        }
        // Code that runs on into the next unit enters it there.
        switch (continuation(at)) {
            case Continuation::kNext:
                // For the last word of the range, at + 4 is range.end, which add_entry turns away.
                if (unit_of(at + 4) != unit) add_entry(at + 4);
                break;
            case Continuation::kAfterDelay:
                if (unit_of(at + 8) != unit) add_entry(at + 8);
                break;
            case Continuation::kNone: break;
        }
    }
    for (auto& list : entries_) {
        // entry_index searches these lists by bisection and numbers entries by position, so they
        // must be sorted and free of duplicates before anyone asks for an index.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

void Analysis::find_labels() {
    const AddressRange range = translated();
    for (std::uint32_t unit = 0; unit < unit_count_; ++unit)
        labels_[unit].insert(entries_[unit].begin(), entries_[unit].end());
    for (std::uint32_t at = range.begin; at < range.end; at += 4) {
        if (!is_lowered_transfer(at)) continue;
        const auto target = allegrex::static_target(word(at).instruction, at);
        // Targets in other units are not labelled here; find_entries has already made them entries
        // of their own unit.
        if (target && range.contains(*target) && unit_of(*target) == unit_of(at) && !is_import_stub(*target)) {
            labels_[unit_of(at)].insert(*target);
        }
    }
    // The labels so far are every place where control may come in from
    // elsewhere, which bounds the straight runs that lead to jump tables.
    find_jump_tables();
    for (const auto& [jump, targets] : jump_tables_) labels_[unit_of(jump)].insert(targets.begin(), targets.end());
    // A delay slot that is also reached on its own is emitted twice: inside
    // its transfer and standalone after it. The transfer then jumps over the
    // standalone copy to the word after it.
    for (std::uint32_t at = range.begin; at < range.end; at += 4) {
        // One upward pass is enough: a label added at at + 8 could matter only to a transfer at at
        // + 4, which the loop has yet to visit.
        const std::uint32_t unit = unit_of(at);
        if (!is_lowered_transfer(at) || unit_of(at + 4) != unit || labels_[unit].count(at + 4) == 0) continue;
        if (continuation(at) == Continuation::kAfterDelay && unit_of(at + 8) == unit && range.contains(at + 8)) {
            labels_[unit].insert(at + 8);
        }
    }
}

// Only calls with a constant target are recorded, so calls through a register add nothing. The
// upward scan leaves each list of return sites ascending.
void Analysis::find_callees() {
    const AddressRange range = translated();
    for (std::uint32_t at = range.begin; at < range.end; at += 4) {
        if (!is_lowered_transfer(at) || !allegrex::is_call(word(at).instruction)) continue;
        const auto target = allegrex::static_target(word(at).instruction, at);
        if (target && range.contains(*target) && range.contains(allegrex::return_site(at))) {
            callees_[*target].push_back(allegrex::return_site(at));
        }
    }
}

std::vector<std::uint32_t> Analysis::known_return_sites(std::uint32_t address) const {
    // upper_bound finds the first call target beyond address, and one step back gives the nearest
    // at or before it. With targets 0x100 and 0x200, address 0x180 belongs to 0x100.
    auto it = callees_.upper_bound(address);
    if (it == callees_.begin()) return {};
    --it;
    // The nearest target may lie in an earlier unit; then the function is unknown here and no
    // sites are offered.
    if (unit_of(it->first) != unit_of(address)) return {};
    std::vector<std::uint32_t> sites;
    for (const std::uint32_t site : it->second) {
        if (unit_of(site) == unit_of(address) && sites.size() < kMaxKnownReturnSites) sites.push_back(site);
    }
    return sites;
}

std::vector<std::uint32_t> Analysis::known_jump_targets(std::uint32_t address) const {
    if (!is_lowered_transfer(address) || !allegrex::is_register_jump(word(address).instruction)) return {};
    if (word(address).instruction.rs == 31) {
        std::vector<std::uint32_t> sites = known_return_sites(address);
        std::sort(sites.begin(), sites.end());
        sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
        return sites;
    }
    const auto found = jump_tables_.find(address);
    return found == jump_tables_.end() ? std::vector<std::uint32_t>{} : found->second;
}

// Reads the labels gathered so far, so it must run after entries and direct targets are labelled
// and before the delay-slot labels are added.
void Analysis::find_jump_tables() {
    const AddressRange range = translated();
    for (std::uint32_t unit = 0; unit < unit_count_; ++unit) {
        JumpTableFinder finder(*this, unit);
        // A unit at either edge may reach beyond the translated range, where word() must not be
        // asked.
        const std::uint32_t begin = std::max(unit_start(unit), range.begin);
        const std::uint32_t end = std::min(unit_start(unit + 1), range.end);
        for (std::uint32_t at = begin; at < end; at += 4) {
            const Instruction& in = word(at).instruction;
            // Register 31 is left out because known_jump_targets answers such jumps from the
            // return sites.
            if (!is_lowered_transfer(at) || in.op != Op::kJr || in.rs == 31) continue;
            std::vector<std::uint32_t> targets;
            for (const std::uint32_t target : finder.targets(at)) {
                if (unit_of(target) == unit && !is_import_stub(target)) targets.push_back(target);
            }
            std::sort(targets.begin(), targets.end());
            targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
            // A jump with no usable target gets no record, so known_jump_targets returns an empty
            // list for it.
            if (!targets.empty()) jump_tables_.emplace(at, std::move(targets));
        }
    }
}

// The index counts from 1 because 0 means "no entry point": the third address in the list gives 3.
// It has 16 bits, so a unit may hold at most 65535 entries.
std::uint16_t Analysis::entry_index(std::uint32_t address) const {
    if (!translated().contains(address)) return 0;
    const auto& list = entries_[unit_of(address)];
    const auto it = std::lower_bound(list.begin(), list.end(), address);
    if (it == list.end() || *it != address) return 0;
    return static_cast<std::uint16_t>(it - list.begin() + 1);
}

std::uint64_t Analysis::entry_point_count() const {
    std::uint64_t count = 0;
    for (const auto& list : entries_) count += list.size();
    return count;
}

}  // namespace kelvra2::translator
