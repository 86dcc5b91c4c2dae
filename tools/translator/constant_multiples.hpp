#pragma once
// Where a unit's code computes a product by a constant the long way. The
// guest compiler writes x * C as shifts, adds and subtracts, each step
// waiting for the one before (a chain of a dozen steps for a random-number
// generator's multiplier). A forward flow over the unit's words, along the
// edges on which the body keeps its locals (register_plan.hpp), knows which
// general registers hold a constant multiple of another register's current
// value: SLL of a multiple is one, and so are ADDU and SUBU of two multiples
// of one register (all exact in 32-bit arithmetic). Where a step's operand
// is already such a multiple, the step is written as that register times
// its constant: the steps then stand alone, and the host compiler makes one
// multiply of those whose results are read.
//
// The register multiplied still holds, in its local, the value the facts
// speak of: a fact starts where the code reads that register, dies where
// anything writes it, and nothing is known at an entry point or after a
// reload (a call out of the body), the only places where locals are loaded.

#include <cstdint>
#include <map>
#include <optional>

namespace kelvra2::translator {

class Analysis;
class RegisterPlan;

class ConstantMultiples {
public:
    struct Multiple {
        std::uint8_t of = 0;
        std::uint32_t factor = 0;
        bool operator==(const Multiple&) const = default;
    };

    ConstantMultiples(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan);

    // For an SLL, ADDU or SUBU that the body writes out on its own (not in a
    // delay slot) and that takes an operand some earlier step made a
    // multiple: the multiple its destination becomes.
    std::optional<Multiple> product_at(std::uint32_t address) const;

private:
    std::map<std::uint32_t, Multiple> products_;
};

}  // namespace kelvra2::translator
