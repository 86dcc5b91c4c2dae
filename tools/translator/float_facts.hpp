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
//
// Of the products that stay checked, two can share one test: a MUL.S whose
// result only a later MUL.S of the same straight run reads, which then
// overwrites it. A NaN first product makes the second one a NaN too, and a
// first product that is not a NaN is the guest's; so the second product's
// test covers both, and where it fails both are made again by the rule.
// Nothing between them may see the first result: no label, transfer, trap
// or write-back, and no other access to its register.

#include <cstdint>
#include <map>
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

    // Whether the MUL.S at address leaves its test to a later product.
    bool checked_later(std::uint32_t address) const { return checked_later_.count(address) != 0; }
    // Of the MUL.S at address that tests for an earlier product as well: which
    // of its operands is that product (kEarlierFs, kEarlierFt or both); 0 for
    // any other word.
    unsigned earlier_product_operands(std::uint32_t address) const {
        const auto it = checks_earlier_.find(address);
        return it == checks_earlier_.end() ? 0 : it->second;
    }
    static constexpr unsigned kEarlierFs = 1;
    static constexpr unsigned kEarlierFt = 2;

private:
    void pair_checked_products(const Analysis& analysis, std::uint32_t unit);
    bool checked_product(const Analysis& analysis, std::uint32_t address) const;

    std::set<std::uint32_t> plain_products_;
    std::set<std::uint32_t> checked_later_;
    std::map<std::uint32_t, unsigned> checks_earlier_;
};

}  // namespace kelvra2::translator
