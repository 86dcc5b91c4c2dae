#pragma once
// Register allocation of one unit body: the guest state the body keeps in
// host locals (general registers, HI/LO, FPU registers, FCR31), and at each
// translated word the state whose local may hold a value the context lacks.
// A body loads its locals once when it is entered and writes that state back
// wherever something else can see the context (a return from the body, a
// trap, a call that takes the context); everything between is plain
// arithmetic on locals that the host compiler keeps in registers.
//
// The words of a unit form a graph: a word goes on to the next word, to the
// constant target of its branch or jump inside the unit, and a register jump
// to any entry point (the body's internal dispatch). The state written along
// any path since the body was entered flows forward through it; what reaches
// a word is what a write-back there must store.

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
    void add_gprs(std::uint32_t mask);  // bit r for register r; register 0 is never a slot
    bool empty() const { return bits_.none(); }
    bool contains(const SlotSet& other) const { return (other.bits_ & ~bits_).none(); }
    // The slots in ascending order.
    std::vector<Slot> slots() const;
    bool operator==(const SlotSet&) const = default;

private:
    std::bitset<kSlotCount> bits_;
};

// The state a lowered instruction writes as translated code computes it. A
// trapped instruction writes nothing: it becomes a trap alone.
SlotSet slot_writes(const allegrex::Instruction& instruction);

class RegisterPlan {
public:
    RegisterPlan(const Analysis& analysis, std::uint32_t unit);

    // Everything the body may write.
    const SlotSet& written() const { return written_; }
    // What a word emitted on its own (the words the emitter gives a place of
    // their own, delay slots reached only through their transfer excepted)
    // writes, delay slot included for a transfer.
    const SlotSet& writes_of(std::uint32_t address) const;
    // State that may be written and not yet stored back when control reaches
    // the word at address.
    const SlotSet& unsaved_before(std::uint32_t address) const;

private:
    struct Site {
        SlotSet writes;
        SlotSet in;
        std::vector<std::uint32_t> successors;  // sites inside the unit
        bool dispatches = false;                // a register jump: may go on at any entry point
    };

    void build_sites(const Analysis& analysis);
    void flow(const std::vector<std::uint32_t>& entries);

    std::uint32_t unit_;
    SlotSet written_;
    std::map<std::uint32_t, Site> sites_;
};

}  // namespace kelvra2::translator
