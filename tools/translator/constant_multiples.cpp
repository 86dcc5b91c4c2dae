#include "tools/translator/constant_multiples.hpp"

#include <array>
#include <vector>

#include "tools/translator/analysis.hpp"
#include "tools/translator/forward_flow.hpp"
#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using Multiple = ConstantMultiples::Multiple;

// Per general register, the multiple it is known to hold (register 0 and
// registers with no entry are only themselves).
using Facts = std::array<std::optional<Multiple>, 32>;

void meet(Facts& into, const Facts& other) {
    for (std::size_t reg = 0; reg < into.size(); ++reg) {
        if (into[reg] != other[reg]) into[reg].reset();
    }
}

// A register as a multiple: once itself unless known otherwise; register 0
// is no multiple of anything in particular.
std::optional<Multiple> operand(const Facts& facts, std::uint8_t reg) {
    if (reg == 0) return std::nullopt;
    return facts[reg].value_or(Multiple{reg, 1});
}

// The multiple an SLL, ADDU or SUBU makes its destination, if any; derived
// when an operand is a multiple that an earlier step made.
std::optional<Multiple> result_of(const Instruction& in, const Facts& facts, bool& derived) {
    switch (in.op) {
        case Op::kSll: {
            const std::optional<Multiple> m = operand(facts, in.rt);
            if (!m) return std::nullopt;
            derived = facts[in.rt].has_value();
            return Multiple{m->of, m->factor << in.sa};
        }
        case Op::kAddu:
        case Op::kSubu: {
            std::optional<Multiple> a = operand(facts, in.rs), b = operand(facts, in.rt);
            if (!a && !b) return std::nullopt;
            // Register 0 is zero times whatever the other operand multiplies.
            if (!a) a = Multiple{b->of, 0};
            if (!b) b = Multiple{a->of, 0};
            if (a->of != b->of) return std::nullopt;
            derived = (in.rs != 0 && facts[in.rs]) || (in.rt != 0 && facts[in.rt]);
            return Multiple{a->of, in.op == Op::kAddu ? a->factor + b->factor : a->factor - b->factor};
        }
        default: return std::nullopt;
    }
}

// The facts after one instruction; `product` gets the multiple of a step
// that builds on an earlier one. A trapped word changes nothing: control
// never goes on from it.
Facts step(const Instruction& in, const Facts& before, std::optional<Multiple>* product) {
    if (in.trap != allegrex::TrapReason::kNone) return before;
    bool derived = false;
    const std::optional<Multiple> made = result_of(in, before, derived);
    Facts after = before;
    const std::uint32_t written = allegrex::gpr_writes(in);
    for (std::uint8_t reg = 1; reg < 32; ++reg) {
        if ((written >> reg & 1) == 0) continue;
        after[reg].reset();
        for (std::optional<Multiple>& fact : after) {
            if (fact && fact->of == reg) fact.reset();
        }
    }
    if (made && in.rd != 0) {
        // A multiple of the destination's own old value is one of nothing it still holds.
        if (made->of != in.rd) after[in.rd] = made;
        if (product != nullptr && derived) *product = made;
    }
    return after;
}

// Of a site: the facts that reach one of its successors. A likely branch
// runs its delay slot only on the way to its target.
Facts into_successor(const Analysis& analysis, std::uint32_t at, const Facts& in, std::uint32_t next) {
    const Instruction& first = analysis.word(at).instruction;
    const Facts after_first = step(first, in, nullptr);
    if (!analysis.is_lowered_transfer(at)) return after_first;
    Facts out = step(analysis.word(at + 4).instruction, after_first, nullptr);
    if (allegrex::is_likely(first) && (next != allegrex::static_target(first, at) || next == at + 8))
        meet(out, after_first);
    return out;
}

}  // namespace

ConstantMultiples::ConstantMultiples(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan) {
    std::map<std::uint32_t, std::optional<Facts>> in = flow_forward<Facts>(
        analysis, unit, plan,
        [&](std::uint32_t at, const Facts& known, std::uint32_t next) {
            return into_successor(analysis, at, known, next);
        },
        meet);
    const std::vector<std::uint32_t> sites = plan.site_addresses();
    for (const std::uint32_t at : sites) {
        if (!in[at] || analysis.is_lowered_transfer(at)) continue;
        std::optional<Multiple> product;
        step(analysis.word(at).instruction, *in[at], &product);
        if (product) products_[at] = *product;
    }
}

std::optional<ConstantMultiples::Multiple> ConstantMultiples::product_at(std::uint32_t address) const {
    const auto found = products_.find(address);
    if (found == products_.end()) return std::nullopt;
    return found->second;
}

}  // namespace kelvra2::translator
