#include "tools/translator/float_facts.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "tools/translator/analysis.hpp"
#include "tools/translator/forward_flow.hpp"
#include "tools/translator/instruction_facts.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {
namespace {

using allegrex::Instruction;
using allegrex::Op;
using allegrex::TrapReason;

// What an FPU register is known not to hold, as bits. A NaN is neither.
constexpr std::uint8_t kNotInfinite = 1;
constexpr std::uint8_t kNotZero = 2;

constexpr std::uint8_t facts_of_bits(std::uint32_t bits) {
    const std::uint32_t magnitude = bits & 0x7FFFFFFF;
    std::uint8_t facts = 0;
    if (magnitude != 0x7F800000) facts |= kNotInfinite;
    if (magnitude != 0) facts |= kNotZero;
    return facts;
}

// Infinity times zero needs one operand infinite and the other zero.
constexpr bool never_infinity_times_zero(std::uint8_t fs, std::uint8_t ft) {
    constexpr std::uint8_t kBoth = kNotInfinite | kNotZero;
    return (fs & ft) != 0 || fs == kBoth || ft == kBoth;
}

// What is known when control reaches a word.
struct Facts {
    std::array<std::optional<std::uint32_t>, 32> gpr{};  // register 0 is read as 0 and never tracked
    std::array<std::uint8_t, 32> fpr{};

    std::optional<std::uint32_t> value(std::uint8_t reg) const {
        return reg == 0 ? std::optional<std::uint32_t>(0) : gpr[reg];
    }

    // What holds on both of two ways into a word.
    void meet(const Facts& other) {
        for (std::size_t r = 0; r < gpr.size(); ++r) {
            if (gpr[r] != other.gpr[r]) gpr[r].reset();
        }
        for (std::size_t f = 0; f < fpr.size(); ++f) fpr[f] &= other.fpr[f];
    }

    bool operator==(const Facts&) const = default;
};

// The constant a general register gets from an instruction, if it is one.
std::optional<std::uint32_t> constant_result(const Instruction& in, const Facts& before) {
    const auto rs = before.value(in.rs);
    const auto rt = before.value(in.rt);
    const auto imm = static_cast<std::uint32_t>(in.imm);
    switch (in.op) {
        case Op::kLui: return (imm & 0xFFFF) << 16;
        case Op::kAddiu:
            if (rs) return *rs + imm;
            break;
        case Op::kOri:
            if (rs) return *rs | imm;
            break;
        case Op::kAddu:
            if (rs && rt) return *rs + *rt;
            break;
        case Op::kOr:
            if (rs && rt) return *rs | *rt;
            break;
        default: break;
    }
    return std::nullopt;
}

// The MUL.S met on the way, by address. A delay slot that is also a branch
// target is written out twice, inside its transfer and on its own, from one
// address: it is plain only when it is plain on every way in.
struct Products {
    std::set<std::uint32_t> plain;
    std::set<std::uint32_t> checked;
};

class Flow {
public:
    Flow(const Analysis& analysis, const ProgramImage& image) : analysis_(analysis), image_(image) {}

    // The facts after one instruction.
    Facts step(const Instruction& in, const Facts& before) const {
        if (in.trap != TrapReason::kNone) return before;
        Facts after = before;
        const std::optional<std::uint32_t> constant = constant_result(in, before);
        const std::uint32_t gpr_written = allegrex::gpr_writes(in);
        for (unsigned reg = 1; reg < 32; ++reg) {
            if ((gpr_written >> reg) & 1) after.gpr[reg] = constant;
        }
        const std::optional<std::uint8_t> fpr_facts = fpr_result(in, before);
        const SlotSet written = slot_writes(in);
        for (unsigned f = 0; f < 32; ++f) {
            if (written.has(fpr_slot(f))) after.fpr[f] = fpr_facts.value_or(0);
        }
        return after;
    }

    // Of a site: the facts its successors inherit, and, on the way, whether
    // each MUL.S it holds is plain.
    Facts through_site(std::uint32_t at, const Facts& in, Products* products) const {
        const Instruction& first = analysis_.word(at).instruction;
        note_product(at, first, in, products);
        const Facts after_first = step(first, in);
        if (!analysis_.is_lowered_transfer(at)) return after_first;
        const Instruction& delay = analysis_.word(at + 4).instruction;
        note_product(at + 4, delay, after_first, products);
        Facts out = step(delay, after_first);
        // A likely branch not taken skips its delay slot.
        if (allegrex::is_likely(first)) out.meet(after_first);
        return out;
    }

private:
    std::optional<std::uint8_t> fpr_result(const Instruction& in, const Facts& before) const {
        switch (in.op) {
            case Op::kMtc1:
                if (const auto bits = before.value(in.rt)) return facts_of_bits(*bits);
                return std::nullopt;
            case Op::kLwc1: {
                const auto base = before.value(in.rs);
                if (!base) return std::nullopt;
                const std::uint32_t address = *base + static_cast<std::uint32_t>(in.imm);
                if (!image_.is_read_only_word(address)) return std::nullopt;
                return facts_of_bits(image_.word(address));
            }
            case Op::kMovS:
            case Op::kAbsS:
            case Op::kNegS: return before.fpr[in.fs];
            case Op::kCvtSW: return kNotInfinite;  // every 32-bit integer is a finite float
            default: return std::nullopt;
        }
    }

    static void note_product(std::uint32_t at, const Instruction& in, const Facts& before, Products* products) {
        if (products == nullptr || in.op != Op::kMulS || in.trap != TrapReason::kNone) return;
        const bool plain = never_infinity_times_zero(before.fpr[in.fs], before.fpr[in.ft]);
        (plain ? products->plain : products->checked).insert(at);
    }

    const Analysis& analysis_;
    const ProgramImage& image_;
};

}  // namespace

FloatFacts::FloatFacts(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan) {
    const Flow flow(analysis, analysis.image());
    std::map<std::uint32_t, std::optional<Facts>> in = flow_forward<Facts>(
        analysis, unit, plan,
        [&](std::uint32_t at, const Facts& known, std::uint32_t) { return flow.through_site(at, known, nullptr); },
        [](Facts& into, const Facts& other) { into.meet(other); });
    const std::vector<std::uint32_t> sites = plan.site_addresses();
    Products products;
    for (const std::uint32_t at : sites) {
        if (in[at]) flow.through_site(at, *in[at], &products);
    }
    for (const std::uint32_t at : products.plain) {
        if (products.checked.count(at) == 0) plain_products_.insert(at);
    }
    pair_checked_products(analysis, unit);
}

bool FloatFacts::checked_product(const Analysis& analysis, std::uint32_t address) const {
    const Word& w = analysis.word(address);
    return w.instruction.op == Op::kMulS && w.trap() == TrapReason::kNone && !plain_product(address);
}

// Pairs are looked for among the words the body writes out once, in order:
// never a delay slot (emitted inside its transfer) and never across a label.
void FloatFacts::pair_checked_products(const Analysis& analysis, std::uint32_t unit) {
    const AddressRange range = analysis.translated();
    const std::uint32_t begin = std::max(unit_start(unit), range.begin);
    const std::uint32_t end = std::min(unit_start(unit + 1), range.end);
    const auto& labels = analysis.labels(unit);
    for (std::uint32_t first = begin; first < end; first += 4) {
        if (!checked_product(analysis, first) || checks_earlier_.count(first) != 0) continue;
        if (first > begin && analysis.is_lowered_transfer(first - 4)) continue;
        const Slot product = fpr_slot(analysis.word(first).instruction.fd);
        for (std::uint32_t at = first + 4; at < end && labels.count(at) == 0; at += 4) {
            const Word& w = analysis.word(at);
            const Instruction& in = w.instruction;
            if (w.trap() != TrapReason::kNone || allegrex::is_control_transfer(in) || allegrex::is_vfpu(in.op) ||
                in.op == Op::kAdd || in.op == Op::kSub)
                break;
            if (in.op == Op::kMulS) {
                if (checked_product(analysis, at) && fpr_slot(in.fd) == product && slot_reads(in).has(product)) {
                    checked_later_.insert(first);
                    checks_earlier_[at] =
                        (fpr_slot(in.fs) == product ? kEarlierFs : 0) | (fpr_slot(in.ft) == product ? kEarlierFt : 0);
                }
                break;
            }
            if (slot_reads(in).has(product) || slot_writes(in).has(product)) break;
        }
    }
}

}  // namespace kelvra2::translator
