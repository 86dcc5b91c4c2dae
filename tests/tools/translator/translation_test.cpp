// The translator's analysis and emitter on guest programs the build makes:
// where entry points must be, import stubs kept out of the units, output
// that depends on nothing but the input, and clear errors for executables
// it cannot translate.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/elf_image.hpp"
#include "tools/translator/analysis.hpp"
#include "tools/translator/emitter.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::translator {
namespace {

std::vector<std::uint8_t> read(const char* path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(platform::read_file(path, bytes)) << path;
    return bytes;
}

std::string translate_all(const char* path) {
    const ProgramImage image(read(path), path);
    const Analysis analysis(image);
    std::string text;
    for (std::uint32_t unit = 0; unit < analysis.unit_count(); ++unit) text += emit_unit(analysis, unit, {"p"});
    return text + emit_program(&analysis, {"p"}) + emit_program_header({"p"});
}

// Control can enter a unit from outside at return sites, at constant targets
// in other units and where code runs on from the unit before: each of these
// must be an entry point, or the run would stop there.
TEST(Analysis, EveryWayIntoAUnitIsAnEntryPoint) {
    const ProgramImage image(read(KELVRA2_GUEST_GUEST_CONTROL_PRX_FILE), "control");
    const Analysis analysis(image);
    ASSERT_GT(analysis.unit_count(), 8u);
    EXPECT_NE(analysis.entry_index(image.module_entry()), 0);
    const AddressRange range = analysis.translated();
    int crossings = 0;
    for (std::uint32_t at = range.begin; at < range.end; at += 4) {
        const Word& w = analysis.word(at);
        if (w.trap() != allegrex::TrapReason::kNone) continue;
        const std::string where = quennivar::format_hex32(at);
        if (allegrex::is_call(w.instruction) && range.contains(at + 8)) {
            EXPECT_NE(analysis.entry_index(at + 8), 0) << "return site of the call at " << where;
        }
        const auto target = allegrex::static_target(w.instruction, at);
        if (target && range.contains(*target) && unit_of(*target) != unit_of(at)) {
            EXPECT_NE(analysis.entry_index(*target), 0) << "target of " << where;
        }
        const Continuation c = analysis.continuation(at);
        const std::uint32_t next = c == Continuation::kNext ? at + 4 : at + 8;
        if (c != Continuation::kNone && range.contains(next) && unit_of(next) != unit_of(at)) {
            ++crossings;
            EXPECT_NE(analysis.entry_index(next), 0) << "continuation of " << where;
        }
    }
    // The program's edge functions run on into the next unit several times.
    EXPECT_GE(crossings, 3);
}

// The import stubs belong to the import thunks: a jump to one must reach the
// dispatch loop, never the stub's own words, so no unit makes them entry
// points, even where a relocated function pointer names one.
TEST(Analysis, ImportStubsAreNoEntryPoints) {
    const ProgramImage image(read(KELVRA2_GUEST_GUEST_IMPORTS_PRX_FILE), "imports");
    const Analysis analysis(image);
    ASSERT_EQ(image.imports().size(), 3u);
    bool stub_named_by_relocation = false;
    for (const ImportStub& stub : image.imports()) {
        EXPECT_EQ(analysis.entry_index(stub.stub_address), 0) << stub.module;
        for (std::uint32_t address : image.relocated_addresses())
            stub_named_by_relocation |= address == stub.stub_address;
    }
    EXPECT_TRUE(stub_named_by_relocation);
    // Import order: the module blocks from the highest stub address down.
    EXPECT_EQ(image.imports()[0].module, "MissingModule");
    EXPECT_EQ(image.imports()[1].nid, 0x00000001u);
    EXPECT_EQ(image.imports()[2].stub_address, image.imports()[1].stub_address + 8);
}

// A plain executable has no relocations to name its function pointers and
// jump tables, so the analysis takes every word that could be an address.
// Linked where the module is loaded, it must find at least the entry points
// the module's relocations give.
TEST(Analysis, ExecutableWithoutRelocationsKeepsEveryRelocatedEntryPoint) {
    const ProgramImage module(read(KELVRA2_GUEST_LOADER_PROGRAM_PRX_FILE), "module");
    const ProgramImage executable(read(KELVRA2_GUEST_LOADER_PROGRAM_EXEC_FILE), "executable");
    const Analysis from_module(module);
    const Analysis from_executable(executable);
    ASSERT_EQ(from_module.translated().begin, from_executable.translated().begin);
    ASSERT_EQ(from_module.unit_count(), from_executable.unit_count());
    for (std::uint32_t unit = 0; unit < from_module.unit_count(); ++unit) {
        for (std::uint32_t entry : from_module.entries(unit)) {
            EXPECT_NE(from_executable.entry_index(entry), 0) << quennivar::format_hex32(entry);
        }
    }
}

// Data after a function that decodes as two calls back to back: the first
// meets the second in its delay slot and becomes the one trap of that reason
// in the program's code, and the program still translates (tests/guest runs
// it to the end, chained and through the dispatch loop). The module's tables
// after the code hold more such words; the summary counts them all.
TEST(Analysis, DataThatDecodesAsCallsBackToBackBecomesOneTrap) {
    const ProgramImage image(read(KELVRA2_GUEST_GUEST_BRANCHES_PRX_FILE), "branches");
    const Analysis analysis(image);
    std::vector<std::uint32_t> in_code;
    for (std::uint32_t at = analysis.translated().begin; at < analysis.translated().end; at += 4) {
        if (image.is_code(at) && analysis.word(at).trap() == allegrex::TrapReason::kDelaySlotControlFlow)
            in_code.push_back(at);
    }
    ASSERT_EQ(in_code.size(), 1u);
    EXPECT_EQ(image.word(in_code[0]), 0x0F0F0F0Fu);
    EXPECT_EQ(image.word(in_code[0] + 4), 0x0F0F0F0Fu);
    std::ostringstream summary;
    analysis.traps().print(summary);
    const std::string line = std::to_string(analysis.traps().count(allegrex::TrapReason::kDelaySlotControlFlow)) +
                             "  control flow in delay slot\n";
    EXPECT_NE(summary.str().find(line), std::string::npos) << summary.str();
    EXPECT_NO_THROW(translate_all(KELVRA2_GUEST_GUEST_BRANCHES_PRX_FILE));
}

TEST(Emitter, SameExecutableGivesTheSameBytes) {
    const std::string first = translate_all(KELVRA2_GUEST_GUEST_CONTROL_PRX_FILE);
    EXPECT_EQ(first, translate_all(KELVRA2_GUEST_GUEST_CONTROL_PRX_FILE));
    // Each guest instruction is preceded by its address and disassembly.
    EXPECT_NE(first.find("    // 0x08804000: "), std::string::npos);
}

// Of the MUL.S in the fixed-results program, only the one whose operands
// are 2.0 from a read-only section and an integer converted to a float can
// never be an infinity and a zero; every other one keeps the rule's test
// (the program's results show that each gives the rule's NaN).
TEST(Emitter, MultipliesPlainlyOnlyWhereInfinityTimesZeroCannotOccur) {
    const std::string text = translate_all(KELVRA2_GUEST_GUEST_FIXED_PRX_FILE);
    const std::string plain = "f0 = allegrex::mul_s_plain(f0, f2);";
    const std::size_t at = text.find(plain);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("mul_s_plain(", at + plain.size()), std::string::npos);
    const std::string before = text.substr(0, at);
    EXPECT_NE(before.find("cvt.s.w f2, f2", before.rfind("lwc1 f0")), std::string::npos) << before.substr(at - 300);
    EXPECT_NE(text.find("allegrex::mul_s(f0, f2);"), std::string::npos);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

// The fixed-results program has two pairs of products that share one test
// (a product times another value, and a product squared) and one product
// that a store reads before the next product, which keeps its own test.
TEST(Emitter, PairsProductsOnlyWhereNothingElseSeesTheFirst) {
    const std::string text = translate_all(KELVRA2_GUEST_GUEST_FIXED_PRX_FILE);
    EXPECT_EQ(count(text, "allegrex::mul_s_checked_later("), 2u);
    EXPECT_EQ(count(text, "first_fs = f0; first_ft = f2;"), 2u);
    EXPECT_EQ(count(text, "f0 = allegrex::mul_s_after_product(f4, f0, first_fs, first_ft, 2u);"), 1u);
    EXPECT_EQ(count(text, "f0 = allegrex::mul_s_after_product(f0, f0, first_fs, first_ft, 3u);"), 1u);
    const std::size_t stored = text.find("swc1 f0, ", text.find("mul_s_after_product(f0, f0"));
    ASSERT_NE(stored, std::string::npos);
    const std::string around = text.substr(stored - 200, 400);
    EXPECT_EQ(count(around, "f0 = allegrex::mul_s(f0, f2);"), 2u) << around;
}

// The fixed-results program's strided loops: a sum whose counter is its base
// and moves before the branch, a reversed copy whose counter moves in the
// delay slot and whose source walks down, a loop whose head is also jumped
// to (its label stays, before the test), and two sums that keep a test per
// access: one whose base moves twice a pass, one whose head is a delay slot.
TEST(Emitter, TestsLoopBasesOnceWhereTheLoopCountsToAnEnd) {
    const std::string text = translate_all(KELVRA2_GUEST_GUEST_FIXED_PRX_FILE);
    // The code from the label before `at` up to it.
    const auto from_label = [&](std::size_t at) {
        const std::size_t label = text.rfind("\nL_", at);
        return text.substr(label, at - label);
    };
    const std::size_t summed = text.find("t0 = allegrex::lw(ram, a0, 0x00000000u, bases_in_window);");
    ASSERT_NE(summed, std::string::npos);
    const std::string sum = from_label(summed);
    EXPECT_NE(text.find("allegrex::loop_passes(a0, t1, 4, true);\n"
                        "        bases_in_window = allegrex::stays_in_window(ram, a0, 4, passes, false);\n"
                        "    }\n"),
              std::string::npos);
    EXPECT_NE(sum.find("_pass:"), std::string::npos) << sum;
    EXPECT_NE(text.find("allegrex::loop_passes(a0, t1, 2, false);\n"
                        "        bases_in_window = allegrex::stays_in_window(ram, a0, 2, passes, true) &&\n"
                        "                          allegrex::stays_in_window(ram, a1, -2, passes, false);\n"),
              std::string::npos);
    EXPECT_NE(text.find("t0 = allegrex::lhu(ram, a1, 0x00000000u, bases_in_window);"), std::string::npos);
    EXPECT_NE(text.find("allegrex::sh(ram, a0, 0x00000000u, t0, bases_in_window);"), std::string::npos);
    const std::size_t jumped = text.find("allegrex::loop_passes(a0, t1, 8, true);");
    ASSERT_NE(jumped, std::string::npos);
    const std::size_t head = text.rfind("\nL_", jumped);
    EXPECT_EQ(text.substr(head + 11, 8), ":\n    {\n") << text.substr(head, 60);
    EXPECT_EQ(count(text, "goto " + text.substr(head + 1, 10) + ";"), 1u);
    EXPECT_EQ(count(text, "goto " + text.substr(head + 1, 10) + "_pass;"), 1u);
    // The second of two ADDIUs in a row.
    const std::string step = "    a0 = a0 + 0x00000002u;\n";
    std::size_t twice = text.find(step);
    while (twice != std::string::npos && text.compare(text.find('\n', twice + step.size()) + 1, step.size(), step) != 0)
        twice = text.find(step, twice + 1);
    const std::string unstrided = from_label(twice);
    EXPECT_EQ(unstrided.find("bases_in_window"), std::string::npos) << unstrided;
    EXPECT_NE(unstrided.find("t0 = allegrex::lw(ram, a0, 0x00000000u);"), std::string::npos) << unstrided;
    // The head in a delay slot: its loads of t3 are never tested at a head.
    EXPECT_EQ(count(text, "t3 = allegrex::lw(ram, a0, 0x00000000u);"), 2u);
    EXPECT_EQ(text.find("t3 = allegrex::lw(ram, a0, 0x00000000u, bases_in_window);"), std::string::npos);
}

// The fixed-results program's products by a constant: the generator's steps
// become products of the one register (the first step, in the likely
// branch's delay slot, as it was); where the register multiplied changes or
// two ways into a label disagree, the steps stay as they are.
TEST(Emitter, WritesProductsByAConstantAsOneMultiply) {
    const std::string text = translate_all(KELVRA2_GUEST_GUEST_FIXED_PRX_FILE);
    EXPECT_EQ(count(text, "v1 = v1 * 0x41C64E6Du;"), 1u);
    EXPECT_EQ(count(text, "t4 = v1 * 0x03FC80E0u;"), 1u);
    EXPECT_EQ(count(text, "v0 = v1 * 0x000000FFu;"), 1u);
    EXPECT_EQ(count(text, "        v0 = allegrex::sll(v1, 8);\n"), 1u);  // the delay slot
    EXPECT_EQ(count(text, "t0 = a0 * 0x00000005u;"), 2u);                // base_changes, and joined's a0 * 5
    EXPECT_EQ(count(text, "t1 = a0 * 0x00000009u;"), 1u);
    EXPECT_EQ(count(text, "t0 = a0 * 0x00000028u;"), 0u);  // a0 changed since
    EXPECT_EQ(count(text, "t2 = a0 * 0xFFFFFFF7u;"), 1u);
    EXPECT_EQ(count(text, "v0 = a0 * 0x0000000Au;"), 0u);  // a0 * 6 or a0 * 10 by the way in
}

TEST(Emitter, EmptyProgramHasNoUnitsAndNoImports) {
    const std::string program = emit_program(nullptr, {});
    EXPECT_NE(program.find("TranslatedProgram program{{}, {}}"), std::string::npos);
    EXPECT_NE(emit_program_header({}).find("namespace quennivar {"), std::string::npos);
}

// Changes a copy of a guest program and expects the translator's error.
struct Malformed {
    const char* what;
    void (*change)(std::vector<std::uint8_t>& bytes);
    const char* message_start;
};

std::uint32_t section_offset(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const quennivar::ElfImage image(bytes, "copy");
    for (const quennivar::ElfSection& s : image.sections()) {
        if (s.name == name) return s.sh_offset;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}

TEST(ProgramImage, RefusesWhatItCannotTranslate) {
    const Malformed cases[] = {
        {"encrypted executable",
         [](std::vector<std::uint8_t>& b) {
             b.assign({'~', 'P', 'S', 'P', 0, 0});
         },
         "Encrypted/compressed ~PSP executable detected"},
        {"truncated header", [](std::vector<std::uint8_t>& b) { b.resize(40); }, "Truncated ELF structure in "},
        {"no executable segment",
         [](std::vector<std::uint8_t>& b) {
             const std::uint32_t phoff = b[28] | b[29] << 8;
             b[phoff + 24] &= ~1u;  // p_flags of the one segment
         },
         "No executable loadable segment in "},
        {"import entry of length 0", [](std::vector<std::uint8_t>& b) { b[section_offset(b, ".lib.stub") + 8] = 0; },
         "Malformed import table entry at 0x"},
        {"import module name outside memory",
         [](std::vector<std::uint8_t>& b) {
             const std::uint32_t at = section_offset(b, ".lib.stub");
             b[at + 3] = 0x7F;  // the name pointer's top byte
         },
         "Import table entry at 0x"},
    };
    for (const Malformed& c : cases) {
        std::vector<std::uint8_t> bytes = read(KELVRA2_GUEST_GUEST_IMPORTS_PRX_FILE);
        c.change(bytes);
        try {
            const ProgramImage image(bytes, "changed.prx");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << c.what << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace kelvra2::translator
