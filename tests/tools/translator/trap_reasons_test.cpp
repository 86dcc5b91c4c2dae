#include "tools/translator/trap_counter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/elf_builder.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/constant_multiples.hpp"
#include "tools/translator/decoder.hpp"
#include "tools/translator/emitter.hpp"
#include "tools/translator/register_plan.hpp"
#include "tools/translator/strided_loops.hpp"

namespace kelvra2::allegrex {
namespace {

using R = TrapReason;

struct ReasonCase {
    std::uint32_t word;
    TrapReason reason;
    std::string_view text;
    std::string_view constant;  // the name translated code passes
};

// One word for each reason the decoder gives a word alone, with the exact
// text the stop message quotes.
constexpr ReasonCase kWordReasons[] = {
    {0x0300000D, R::kSpecial, "special? not lowered yet", "kTrapSpecial"},             // break, as the game has it
    {0x00088A8C, R::kSyscall, "syscall not lowered yet", "kTrapSyscall"},              // syscall 0x222A
    {0x04040000, R::kRegimm, "regimm? not lowered yet", "kTrapRegimm"},                // REGIMM rt 0x04
    {0x44200000, R::kCop1, "cop1? not lowered yet", "kTrapCop1"},                      // COP1 rs 0x01
    {0x44425000, R::kCfc1Register, "unsupported CFC1 control register", "kTrapCfc1"},  // cfc1 v0, $10
    {0x44C25800, R::kCtc1Register, "unsupported CTC1 control register", "kTrapCtc1"},  // ctc1 v0, $11
    {0x48000000, R::kCop2Vfpu, "cop2/vfpu not lowered yet", "kTrapCop2"},              // COP2 rs 0
    {0x61800000, R::kVfpu0, "vfpu0 not lowered yet", "kTrapVfpu0"},                    // VFPU0 sub-operation 011
    {0x65800000, R::kVfpu1, "vfpu1 not lowered yet", "kTrapVfpu1"},                    // VFPU1 sub-operation 011
    {0x6C800000, R::kVfpu3, "vfpu3 not lowered yet", "kTrapVfpu3"},                    // VFPU3 sub-operation 001
    {0xD0080000, R::kVfpu4, "vfpu4 not lowered yet", "kTrapVfpu4"},                    // VFPU4 function 0x08
    {0xD480000C, R::kVfpu, "vfpu not lowered yet", "kTrapVfpu"},                       // lvl.q
    {0x7C000011, R::kSpecial3, "special3? not lowered yet", "kTrapSpecial3"},          // SPECIAL3 function 0x11
    {0x20820001, R::kUnknown, "unknown not lowered yet", "kTrapUnknown"},              // addi v0, a0, 1
};

TEST(TrapReasons, EachReasonHasItsWordAndText) {
    for (const ReasonCase& c : kWordReasons) {
        const Instruction in = decode(c.word);
        EXPECT_EQ(in.trap, c.reason) << std::hex << c.word;
        EXPECT_EQ(trap_reason_text(in.trap), c.text) << std::hex << c.word;
    }
    // The two reasons that depend on where a word is, not on the word.
    EXPECT_EQ(trap_reason_text(R::kInvalidEntry), "invalid internal function entry");
    EXPECT_EQ(trap_reason_text(R::kDelaySlotControlFlow), "control flow in delay slot");
    EXPECT_EQ(trap_reason_text(R::kNone), "");
}

TEST(TrapReasons, CounterPrintsTheReasonsThatOccurredInOrder) {
    TrapCounter counter;
    std::ostringstream empty;
    counter.print(empty);
    EXPECT_EQ(empty.str(), "");

    counter.add(R::kUnknown, 3);
    counter.add(R::kSpecial);
    counter.add(R::kSpecial);
    counter.add(R::kNone, 7);  // not a trap: ignored
    counter.add(decode(0x00088A8C).trap);
    EXPECT_EQ(counter.count(R::kSpecial), 2u);
    EXPECT_EQ(counter.count(R::kUnknown), 3u);
    EXPECT_EQ(counter.count(R::kNone), 0u);
    EXPECT_EQ(counter.total(), 6u);

    std::ostringstream out;
    counter.print(out);
    EXPECT_EQ(out.str(),
              "       2  special? not lowered yet\n"
              "       1  syscall not lowered yet\n"
              "       3  unknown not lowered yet\n"
              "       6  traps in all\n");
}

// ---------------------------------------------------------------- trapped words in translation

using translator::Analysis;
using translator::ConstantMultiples;
using translator::ProgramImage;
using translator::RegisterPlan;
using translator::slot_reads;
using translator::slot_writes;
using translator::StridedLoops;

constexpr std::uint32_t kBase = translator::kLoadBase;
constexpr std::uint32_t kJalData = 0x0F0F0F0F;  // jal 0x0C3C3C3C, as data between functions often reads
constexpr std::uint32_t kNop = 0x00000000;
constexpr std::uint32_t kJrRa = 0x03E00008;
constexpr std::uint32_t kAdduV0A0A1 = 0x00851021;

// Where the trapped words stand: W stands for them (one word, or two for a
// transfer in another's delay slot).
struct Placement {
    const char* name;
    std::vector<std::uint32_t> (*code)(const std::vector<std::uint32_t>& trapped);
};

std::vector<std::uint32_t> around(std::vector<std::uint32_t> before, const std::vector<std::uint32_t>& trapped,
                                  std::initializer_list<std::uint32_t> after) {
    before.insert(before.end(), trapped.begin(), trapped.end());
    before.insert(before.end(), after);
    return before;
}

const Placement kPlacements[] = {
    // addu; W; addu; jr ra; nop
    {"between plain words",
     [](const auto& w) {
         return around({kAdduV0A0A1}, w, {kAdduV0A0A1, kJrRa, kNop});
     }},
    // bne a0, zero, +2; W; addu; jr ra; nop
    {"in a branch's delay slot",
     [](const auto& w) {
         return around({0x14800002}, w, {kAdduV0A0A1, kJrRa, kNop});
     }},
    // beql a0, zero, +2; W; ...: the slot runs only when the branch is taken
    {"in a likely branch's slot",
     [](const auto& w) {
         return around({0x50800002}, w, {kAdduV0A0A1, kJrRa, kNop});
     }},
    // beq a1, zero, +2; nop; bne a0, zero, +2; W; ...: the slot is also a branch target
    {"in a delay slot that is also a target",
     [](const auto& w) {
         return around({0x10A00002, kNop, 0x14800002}, w, {kAdduV0A0A1, kJrRa, kNop});
     }},
    // jr ra; W
    {"in a return's delay slot", [](const auto& w) { return around({kJrRa}, w, {kNop}); }},
    // lw t0, 0(a1); addiu a1, a1, 4; W; bne a0, a2, -4; addiu a0, a0, 1; jr ra; nop
    {"inside a counted loop",
     [](const auto& w) {
         return around({0x8CA80000, 0x24A50004}, w,
                       {0x1486FFFC - static_cast<std::uint32_t>(w.size() - 1), 0x24840001, kJrRa, kNop});
     }},
    // sll v0, a0, 2; W; addu v0, v0, a0: the product must not run through the trap
    {"inside a product by a constant",
     [](const auto& w) {
         return around({0x00041080}, w, {0x00441021, kJrRa, kNop});
     }},
};

std::string trap_call(std::uint32_t at, std::uint32_t word, std::string_view constant) {
    char text[96];
    std::snprintf(text, sizeof text, "trap(runtime, 0x%08Xu, 0x%08Xu, %.*s)", at, word,
                  static_cast<int>(constant.size()), constant.data());
    return text;
}

// A trapped word is a trap and nothing else, whatever made it one: its
// encoding, or a transfer in its delay slot (which the decoder cannot see).
// Wherever it stands, the register plan takes it to read and write nothing,
// no analysis carries a fact through it, the emitter's own check of the plan
// against its code holds, and its trap call carries its address, its word
// and its reason.
TEST(TrapReasons, EveryAnalysisTakesATrappedWordToDoNothing) {
    std::vector<ReasonCase> reasons(std::begin(kWordReasons), std::end(kWordReasons));
    // Two jumps back to back: the first is the trap.
    reasons.push_back({kJalData, R::kDelaySlotControlFlow, "control flow in delay slot", "kTrapDelaySlotControlFlow"});
    for (const ReasonCase& reason : reasons) {
        std::vector<std::uint32_t> trapped = {reason.word};
        if (reason.reason == R::kDelaySlotControlFlow) trapped.push_back(kJalData);
        for (const Placement& placement : kPlacements) {
            SCOPED_TRACE(std::string(reason.text) + ", " + placement.name);
            const std::vector<std::uint32_t> code = placement.code(trapped);
            const ProgramImage image(test::code_executable(kBase, code), "words");
            const Analysis analysis(image);
            ASSERT_EQ(analysis.unit_count(), 1u);
            EXPECT_GE(analysis.traps().count(reason.reason), 1u);

            std::string text;
            ASSERT_NO_THROW(text = translator::emit_unit(analysis, 0, {}));
            const RegisterPlan plan(analysis, 0);
            const StridedLoops loops(analysis, 0, plan);
            const ConstantMultiples multiples(analysis, 0, plan);
            for (std::uint32_t at = kBase; at < kBase + 4 * code.size(); at += 4) {
                const Instruction& in = analysis.word(at).instruction;
                if (in.trap == R::kNone) continue;
                const std::string where = quennivar::format_hex32(at);
                EXPECT_TRUE(slot_reads(in).empty() && slot_writes(in).empty()) << where;
                EXPECT_NE(text.find(trap_call(at, in.word, in.trap == reason.reason ? reason.constant : "")),
                          std::string::npos)
                    << "no trap call for " << where << " in\n"
                    << text;
                EXPECT_FALSE(multiples.product_at(at).has_value()) << where;
                EXPECT_EQ(loops.at_head(kBase), nullptr) << "a loop through the trap at " << where;
            }
            // Where the plan writes the trapped word out on its own, its site
            // is the trap alone.
            for (const std::uint32_t at : plan.site_addresses()) {
                if (analysis.word(at).trap() == R::kNone) continue;
                EXPECT_TRUE(plan.reads_of(at).empty() && plan.writes_of(at).empty()) << quennivar::format_hex32(at);
                EXPECT_TRUE(plan.successors_of(at).empty()) << quennivar::format_hex32(at);
            }
        }
    }
}

}  // namespace
}  // namespace kelvra2::allegrex
