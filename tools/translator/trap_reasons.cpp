/*
 * Maps each trap reason to its fixed text and tallies emitted traps in an array indexed by the
 * reason's numeric value, from which the totals and the printed summary are computed.
 */
#include "tools/translator/trap_reasons.hpp"

#include <iomanip>
#include <ostream>

namespace kelvra2::allegrex {

// There is no default case, so a compiler that checks enum switches can point out a reason added
// without a text.
std::string_view trap_reason_text(TrapReason reason) {
    switch (reason) {
        case TrapReason::kNone: return {};
        case TrapReason::kInvalidEntry: return kReasonInvalidEntry;
        case TrapReason::kDelaySlotControlFlow: return kReasonDelaySlotControlFlow;
        case TrapReason::kSpecial: return kReasonSpecial;
        case TrapReason::kSyscall: return kReasonSyscall;
        case TrapReason::kRegimm: return kReasonRegimm;
        case TrapReason::kCop1: return kReasonCop1;
        case TrapReason::kCfc1Register: return kReasonCfc1Register;
        case TrapReason::kCtc1Register: return kReasonCtc1Register;
        case TrapReason::kCop2Vfpu: return kReasonCop2Vfpu;
        case TrapReason::kVfpu0: return kReasonVfpu0;
        case TrapReason::kVfpu1: return kReasonVfpu1;
        case TrapReason::kVfpu3: return kReasonVfpu3;
        case TrapReason::kVfpu4: return kReasonVfpu4;
        case TrapReason::kVfpu: return kReasonVfpu;
        case TrapReason::kSpecial3: return kReasonSpecial3;
        case TrapReason::kUnknown: return kReasonUnknown;
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer out of
    // range.
    return {};
}

void TrapCounter::add(TrapReason reason, std::uint64_t count) {
    if (reason == TrapReason::kNone) return;
    // The index is unchecked: kUnknown must stay the last enumerator, because the array's size is
    // derived from it.
    counts_[static_cast<std::size_t>(reason)] += count;
}

std::uint64_t TrapCounter::count(TrapReason reason) const {
    return reason == TrapReason::kNone ? 0 : counts_[static_cast<std::size_t>(reason)];
}

std::uint64_t TrapCounter::total() const {
    std::uint64_t sum = 0;
    // Slot 0 belongs to kNone, which add() never counts.
    for (std::size_t i = 1; i < counts_.size(); ++i) sum += counts_[i];
    return sum;
}

void TrapCounter::print(std::ostream& out) const {
    const std::uint64_t all = total();
    if (all == 0) return;
    for (std::size_t i = 1; i < counts_.size(); ++i) {
        if (counts_[i] == 0) continue;
        // setw holds for one output only, so each line sets it again; 1234 gets four leading
        // spaces, and a count beyond eight digits widens its line uncut.
        out << std::setw(8) << counts_[i] << "  " << trap_reason_text(static_cast<TrapReason>(i)) << '\n';
    }
    out << std::setw(8) << all << "  traps in all\n";
}

}  // namespace kelvra2::allegrex
