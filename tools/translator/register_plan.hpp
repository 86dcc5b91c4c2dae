#pragma once
// Register allocation of one unit body: the guest state the body keeps in
// host locals (general registers, HI/LO, FPU registers, FCR31), where it
// loads them from the context and what it stores back where.
//
// A body writes its locals back wherever something else can see the
// context: before it returns (an exit to the dispatch loop, a trap, an
// overflow), before a call of the chained-call services and before a
// register jump re-enters it through its entry switch. It also writes back
// before control moves from inside the unit to an entry point by a branch,
// a jump, a jump table or by running on into it, so that an entry point
// starts with nothing unsaved and its case of the entry switch loads what its
// code reads and no more: the loads of a dispatch into the unit do not grow
// with what the unit's other code leaves unsaved. Calls inside the unit and
// returns to their known return sites keep their locals, as caller and
// callee share their registers. It loads locals when control comes in from
// outside (each case of the entry switch loads what the code from that entry
// point needs) and after a call that may have changed the context (what the
// code after the call needs). Between those points every guest instruction
// is plain arithmetic on locals that the host compiler keeps in registers.
//
// Two flows over the words of a unit decide the sets:
//  - forward, what may have been written since the last write-back or load
//    (unsaved): what a write-back at a word must store;
//  - backward, what must hold its architectural value in the local when
//    control reaches a word (needed): what the code reads, and what a later
//    write-back stores without having written it on every path. What an
//    entry point needs is what its case of the entry switch loads.
// A word goes on to the next word, to the constant target of its branch or
// jump inside the unit, a return through ra to its known return sites and a
// register jump through a jump table to the table's cases in the unit. A
// register jump to any other entry point writes back and goes through the
// entry switch; a call into another unit continues after a write-back and a
// reload.

#include <bitset>
#include <cstdint>
#include <map>
#include <vector>

#include "tools/translator/instruction.hpp"

namespace kelvra2::translator {

class Analysis;

// One piece of guest state a body may hold in a local.
enum class Slot : std::uint8_t {};

inline constexpr unsigned kSlotCount = 66;  // r1..r31 at 1..31, HI/LO, f0..f31, FCR31
constexpr Slot gpr_slot(unsigned reg) { return static_cast<Slot>(reg); }
inline constexpr Slot kHiLoSlot = static_cast<Slot>(32);
constexpr Slot fpr_slot(unsigned reg) { return static_cast<Slot>(33 + reg); }
inline constexpr Slot kFcr31Slot = static_cast<Slot>(65);

class SlotSet {
public:
    bool has(Slot slot) const { return bits_.test(static_cast<unsigned>(slot)); }
    void add(Slot slot) { bits_.set(static_cast<unsigned>(slot)); }
    void add(const SlotSet& other) { bits_ |= other.bits_; }
    void remove(const SlotSet& other) { bits_ &= ~other.bits_; }
    void add_gprs(std::uint32_t mask);  // bit r for register r; register 0 is never a slot
    bool empty() const { return bits_.none(); }
    bool contains(const SlotSet& other) const { return (other.bits_ & ~bits_).none(); }
    // The slots in ascending order.
    std::vector<Slot> slots() const;
    bool operator==(const SlotSet&) const = default;

private:
    std::bitset<kSlotCount> bits_;
};

// The state a lowered instruction reads and writes as translated code
// computes it. A trapped instruction uses nothing: it becomes a trap alone.
// A partial or conditional write (MOVZ, LWL, INS, MTHI, C.cond.S, MFVC) also
// reads what it may keep.
SlotSet slot_reads(const allegrex::Instruction& instruction);
SlotSet slot_writes(const allegrex::Instruction& instruction);

class RegisterPlan {
public:
    RegisterPlan(const Analysis& analysis, std::uint32_t unit);

    // Of a word the emitter writes out on its own (every word but the delay
    // slots that only their transfer reaches), delay slot included for a
    // transfer: what it reads, what it may write.
    const SlotSet& reads_of(std::uint32_t address) const { return site(address).reads; }
    const SlotSet& writes_of(std::uint32_t address) const { return site(address).writes; }
    // State that may be written and not yet stored back when control
    // reaches the word at address.
    const SlotSet& unsaved_before(std::uint32_t address) const { return site(address).unsaved; }
    // Locals that must hold their architectural value when control reaches
    // the word at address: what the entry switch loads for an entry point,
    // and what a body reloads after a call that continues there.
    const SlotSet& needed_at(std::uint32_t address) const { return site(address).needed; }
    // Whether a call out of the body at address (JALR, or a call into
    // another unit that is taken whatever the registers hold) is the only
    // way on to its return site: then nothing is unsaved after it, as the
    // body wrote everything back before the call and reloads what it needs.
    bool call_resynchronises(std::uint32_t address) const { return site(address).resyncs; }
    // Whether the way from the word at `from` to its successor `to` (an entry
    // point) writes back first; see synced_successors.
    bool writes_back_on_the_way(std::uint32_t from, std::uint32_t to) const;

    // The words the emitter writes out on their own, ascending, and for each
    // the words inside the unit where its code goes on with the locals as they
    // are (not through the entry switch or a reload).
    std::vector<std::uint32_t> site_addresses() const;
    const std::vector<std::uint32_t>& successors_of(std::uint32_t address) const { return site(address).successors; }

private:
    struct Site {
        SlotSet reads;
        SlotSet writes;  // on some path through the word
        SlotSet kills;   // on every path through the word
        // Some path stores the unsaved state here: a return from the body, a
        // trap, an overflow, a call of the chained-call services, a register
        // jump through the entry switch.
        bool writes_back = false;
        std::vector<std::uint32_t> successors;  // words inside the unit that inherit the locals
        bool resyncs = false;                   // see call_resynchronises
        // The successors that are entry points reached by a branch, a jump,
        // a jump table or running on: the way there writes back, so nothing
        // unsaved flows along it (a call and a return keep their locals, as
        // the code on both sides of them shares its registers).
        std::vector<std::uint32_t> synced_successors;
        std::uint32_t resync_successor = 0;  // its return site, when that lies in the unit
        SlotSet unsaved;
        SlotSet needed;
    };

    const Site& site(std::uint32_t address) const;
    void build_sites(const Analysis& analysis);
    void flow_unsaved();
    void flow_needed();

    std::uint32_t unit_;
    std::map<std::uint32_t, Site> sites_;
};

}  // namespace kelvra2::translator
