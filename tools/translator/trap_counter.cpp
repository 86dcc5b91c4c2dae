/*
 * Tallies traps by reason, using the reason's numeric value as the index into one array. The value
 * for no trap is dropped when added and reads back as zero, and the sums start at index 1, so the
 * printed lines add up to the printed total.
 */
#include "tools/translator/trap_counter.hpp"

#include <iomanip>
#include <ostream>

namespace kelvra2::allegrex {

void TrapCounter::add(TrapReason reason, std::uint64_t count) {
    if (reason == TrapReason::kNone) return;
    counts_[static_cast<std::size_t>(reason)] += count;
}

std::uint64_t TrapCounter::count(TrapReason reason) const {
    return reason == TrapReason::kNone ? 0 : counts_[static_cast<std::size_t>(reason)];
}

std::uint64_t TrapCounter::total() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < counts_.size(); ++i) sum += counts_[i];
    return sum;
}

void TrapCounter::print(std::ostream& out) const {
    const std::uint64_t all = total();
    // With nothing counted, not even the total line appears.
    if (all == 0) return;
    for (std::size_t i = 1; i < kTrapReasonCount; ++i) {
        const auto reason = static_cast<TrapReason>(i);
        if (count(reason) == 0) continue;
        out << std::setw(8) << count(reason) << "  " << trap_reason_text(reason) << '\n';
    }
    out << std::setw(8) << all << "  traps in all\n";
}

}  // namespace kelvra2::allegrex
