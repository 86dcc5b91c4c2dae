// Register jumps through a switch's jump table, and how control moves
// between the words of a unit and its entry points: small executables
// written here, translated, and the register plan and the unit's code
// looked at.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime/elf_builder.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/emitter.hpp"
#include "tools/translator/register_plan.hpp"

namespace kelvra2::translator {
namespace {

constexpr std::uint32_t kBase = kLoadBase;
constexpr std::uint32_t kTable = kBase + 0x100;
constexpr std::uint32_t kNop = 0x00000000;
constexpr std::uint32_t kJrRa = 0x03E00008;
constexpr std::uint32_t kSectionAlloc = 0x2;
constexpr std::uint32_t kSectionWrite = 0x1;
constexpr std::uint32_t kSectionExecute = 0x4;

std::uint32_t address_of(std::size_t word) { return kBase + static_cast<std::uint32_t>(4 * word); }

// A branch at `from` to `to` (words): the 16-bit word offset from the delay slot.
std::uint32_t branch_offset(std::size_t from, std::size_t to) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(to) - static_cast<std::int32_t>(from) - 1) & 0xFFFF;
}

// An executable at the load base: code, then a table at kTable in a section
// of its own with the given flags, all in one loadable segment.
test::Bytes executable(const std::vector<std::uint32_t>& code, const std::vector<std::uint32_t>& table,
                       std::uint32_t table_flags) {
    test::Bytes text(4 * code.size()), data(4 * table.size());
    for (std::size_t i = 0; i < code.size(); ++i) test::put32(text, 4 * i, code[i]);
    for (std::size_t i = 0; i < table.size(); ++i) test::put32(data, 4 * i, table[i]);
    test::Bytes segment(kTable - kBase + data.size(), 0);
    std::copy(text.begin(), text.end(), segment.begin());
    std::copy(data.begin(), data.end(), segment.begin() + (kTable - kBase));
    return test::build_elf(
        {.type = 2,
         .entry = kBase,
         .segments = {{.vaddr = kBase, .data = segment}},
         .sections = {{.name = ".text", .addr = kBase, .data = text, .flags = kSectionAlloc | kSectionExecute},
                      {.name = ".table", .addr = kTable, .data = data, .flags = table_flags}}});
}

// A loop that reads a byte code and runs one of four cases through a table
// whose address was set up before the loop and kept in s0, as a compiler
// makes an interpreter: the table holds the cases, then (past the bound the
// code checks) words that also look like code addresses.
struct Interpreter {
    std::vector<std::uint32_t> code;
    std::vector<std::size_t> cases;  // words
    std::size_t jump = 0;            // the word of the jr
    std::size_t head = 0;
};

Interpreter interpreter() {
    Interpreter p;
    auto& c = p.code;
    c = {0x3C100880, 0x26100000 | (kTable & 0xFFFF)};  // lui s0, 0x0880; addiu s0, s0, table
    p.head = c.size();
    c.insert(c.end(), {0x3083000F,    // andi v1, a0, 15
                       0x2C620004,    // sltiu v0, v1, 4
                       0x10400000,    // beqz v0, default (offset below)
                       0x00031880,    // sll v1, v1, 2
                       0x02031821,    // addu v1, s0, v1
                       0x8C630000});  // lw v1, 0(v1)
    const std::size_t bound_branch = p.head + 2;
    p.jump = c.size();
    c.insert(c.end(), {0x00600008, kNop});  // jr v1
    for (int k = 0; k < 4; ++k) {
        p.cases.push_back(c.size());
        c.push_back(0x24840001 + static_cast<std::uint32_t>(k));    // addiu a0, a0, 1 + k
        c.push_back(0x10000000 | branch_offset(c.size(), p.head));  // b head
        c.push_back(kNop);
    }
    const std::size_t fallback = c.size();
    c.insert(c.end(), {kJrRa, kNop});
    c[bound_branch] |= branch_offset(bound_branch, fallback);
    return p;
}

std::vector<std::uint32_t> table_of(const Interpreter& p) {
    std::vector<std::uint32_t> table;
    for (const std::size_t word : p.cases) table.push_back(address_of(word));
    table.push_back(address_of(p.cases[0]));  // beyond the bound
    table.push_back(address_of(p.head));
    return table;
}

TEST(JumpTables, TheCasesOfATableInReadOnlyDataAreFoundUpToTheBound) {
    const Interpreter p = interpreter();
    const ProgramImage image(executable(p.code, table_of(p), kSectionAlloc), "interpreter");
    const Analysis analysis(image);
    std::vector<std::uint32_t> cases;
    for (const std::size_t word : p.cases) cases.push_back(address_of(word));
    EXPECT_EQ(analysis.known_jump_targets(address_of(p.jump)), cases);

    // The cases are taken by their entry index, after the write-back, and
    // without the loads of the entry switch.
    const std::string text = emit_unit(analysis, 0, {});
    const std::size_t lookup = text.find("k = entries.lookup(target);");
    ASSERT_NE(lookup, std::string::npos) << text;
    for (const std::uint32_t address : cases) {
        char line[64];
        std::snprintf(line, sizeof line, "case %u: goto L_%08X;", analysis.entry_index(address), address);
        EXPECT_NE(text.find(line, lookup), std::string::npos) << line << "\n" << text;
    }
    EXPECT_LT(text.rfind("ctx.gpr[2] = v0; ctx.gpr[3] = v1;", lookup), lookup) << text;
}

// A table that the program could change is no promise of the targets; a
// jump whose target is not a table's element has none.
TEST(JumpTables, NoTableInWritableDataOrWithoutAnIndex) {
    Interpreter p = interpreter();
    const ProgramImage writable(executable(p.code, table_of(p), kSectionAlloc | kSectionWrite), "writable");
    EXPECT_TRUE(Analysis(writable).known_jump_targets(address_of(p.jump)).empty());

    p.code[p.head + 3] = 0x00001825;  // move v1, zero: the same word of the table every time
    const ProgramImage constant(executable(p.code, table_of(p), kSectionAlloc), "constant");
    EXPECT_TRUE(Analysis(constant).known_jump_targets(address_of(p.jump)).empty());
}

// An entry point starts with nothing unsaved, whichever way control comes:
// a loop back to one writes back first, and what the entry switch loads is
// what the code reads. A loop whose head is no entry point keeps its locals.
TEST(EntryPoints, ControlThatComesBackToAnEntryPointWritesBackFirst) {
    const std::vector<std::uint32_t> to_entry = {
        0x24420001,  // 0: addiu v0, v0, 1   (the module entry)
        0x00621821,  // 1: addu v1, v1, v0
        0x1444FFFD,  // 2: bne v0, a0, 0
        kNop,       kJrRa, kNop,
    };
    const ProgramImage image(test::code_executable(kBase, to_entry), "loop to the entry");
    const Analysis analysis(image);
    const RegisterPlan plan(analysis, 0);
    EXPECT_TRUE(plan.unsaved_before(kBase).empty());
    EXPECT_TRUE(plan.writes_back_on_the_way(address_of(2), kBase));
    const std::string text = emit_unit(analysis, 0, {});
    EXPECT_NE(
        text.find("case 1: v0 = ctx.gpr[2]; v1 = ctx.gpr[3]; a0 = ctx.gpr[4]; ra = ctx.gpr[31]; goto L_08804000;"),
        std::string::npos)
        << text;
    const std::size_t back = text.find("goto L_08804000;", text.find("L_08804000:"));
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(text.rfind("ctx.gpr[2] = v0; ctx.gpr[3] = v1;", back), back) << text;

    const std::vector<std::uint32_t> inside = {
        0x00001025,  // 0: move v0, zero   (the module entry)
        0x24420001,  // 1: addiu v0, v0, 1 (the loop's head)
        0x1444FFFE,  // 2: bne v0, a0, 1
        kNop,       kJrRa, kNop,
    };
    const ProgramImage inner(test::code_executable(kBase, inside), "loop inside");
    const Analysis inner_analysis(inner);
    const RegisterPlan inner_plan(inner_analysis, 0);
    EXPECT_FALSE(inner_plan.writes_back_on_the_way(address_of(2), address_of(1)));
    const std::string inner_text = emit_unit(inner_analysis, 0, {});
    const std::size_t loop = inner_text.find("goto L_08804004;");
    ASSERT_NE(loop, std::string::npos) << inner_text;
    EXPECT_EQ(inner_text.rfind("ctx.gpr[2] = v0;", loop), std::string::npos) << inner_text;
}

}  // namespace
}  // namespace kelvra2::translator
