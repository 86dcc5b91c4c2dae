#pragma once
// Which MUL.S of a unit can never multiply an infinity by zero. Only that
// case sets the guest's product apart from the host's (it gives the quiet
// NaN 0x7FC00000, the host its own default NaN), so a MUL.S that cannot meet
// it is the host's plain product, without the test for a NaN result that
// every other MUL.S makes.
//
// A forward flow over the unit's words, along the edges on which the body
// keeps its locals (register_plan.hpp), knows per FPU register whether it
// can hold an infinity and whether it can hold a zero, and per general
// register its constant value where it has one. Facts come from constants:
// MTC1 of a known value, LWC1 from a known address in a read-only data
// section of the executable (which the translation takes as fixed, as it
// takes the code), CVT.S.W (never infinite), and moves and sign operations,
// which keep them. Everything else, and every entry point (the entry switch
// and a reload after a call load the context, which can hold anything),
// knows nothing. A product is plain when one operand is neither infinite nor
// zero, or both are never infinite, or both are never zero.

#include <cstdint>
#include <set>

namespace kelvra2::translator {

class Analysis;
class RegisterPlan;

class FloatFacts {
public:
    FloatFacts(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan);

    // Whether the MUL.S at address (a word of the unit or a delay slot emitted
    // with its transfer) can be the host's plain product.
    bool plain_product(std::uint32_t address) const { return plain_products_.count(address) != 0; }

private:
    std::set<std::uint32_t> plain_products_;
};

}  // namespace kelvra2::translator
