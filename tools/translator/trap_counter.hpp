#pragma once
// The trap reasons as the translator uses them (translated/trap_reasons.hpp
// holds the one table of reasons and texts), and the count of traps a
// translation emitted, for its summary.

#include <array>
#include <cstdint>
#include <iosfwd>

#include "translated/trap_reasons.hpp"

namespace kelvra2::allegrex {

using quennivar::kTrapReasonCount;
using quennivar::trap_reason_text;
using quennivar::TrapReason;

// How many traps of each reason a translation emitted.
class TrapCounter {
public:
    void add(TrapReason reason, std::uint64_t count = 1);
    std::uint64_t count(TrapReason reason) const;
    // All traps, kNone excluded.
    std::uint64_t total() const;
    // One line per reason that occurred, in the order of TrapReason:
    //     1234  special? not lowered yet
    // then a line with the total. Nothing at all when no trap was counted.
    void print(std::ostream& out) const;

private:
    std::array<std::uint64_t, kTrapReasonCount> counts_{};
};

}  // namespace kelvra2::allegrex
