// prx-link: the import declaration file and the checks of the conversion.
// Its output is tested through the loader (tests/runtime).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "runtime/elf_image.hpp"
#include "tests/runtime/elf_builder.hpp"
#include "tests/support/error_of.hpp"
#include "tools/prx-link/import_declarations.hpp"
#include "tools/prx-link/module_source.hpp"
#include "tools/prx-link/prx_writer.hpp"

namespace {

using kelvra2::test::build_elf;
using kelvra2::test::Bytes;
using kelvra2::test::ElfSpec;
using kelvra2::test::error_of;
using kelvra2::test::get32;
using kelvra2::test::words;
using testing::HasSubstr;

// The two IoFileMgrForUser lines have a sceDisplay line between them, yet they must end up in one
// entry, placed where that name first appeared. The text also mixes a full-line comment, a
// trailing comment, a blank line, leading spaces, a tab as separator and a last line without a
// newline, and none of these may add an import or change a field.
TEST(PrxLinkDeclarations, GroupsImportsByModuleInFirstSeenOrder) {
    const auto modules = prx_link::parse_import_declarations(
        "# comment line\n"
        "IoFileMgrForUser 0x109F50BC sceIoOpen   # trailing comment\n"
        "\n"
        "sceDisplay 0x984C27E7 sceDisplayWaitVblankStart\n"
        "  IoFileMgrForUser\t0x6A638D83 sceIoRead",
        "a.imports");
    // ASSERT rather than EXPECT, because the lines below index the vector and a shorter one would
    // be read out of bounds.
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].name, "IoFileMgrForUser");
    ASSERT_EQ(modules[0].imports.size(), 2u);
    EXPECT_EQ(modules[0].imports[1].nid, 0x6A638D83u);
    EXPECT_EQ(modules[0].imports[1].symbol, "sceIoRead");
    EXPECT_EQ(modules[1].name, "sceDisplay");
}

TEST(PrxLinkDeclarations, MalformedLinesNameTheirLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"IoFileMgrForUser 0x109F50BC", "a.imports:1: expected <module> <NID> <stub symbol>"},
        {"\nIoFileMgrForUser 0x109F50BC sceIoOpen extra", "a.imports:2: expected <module> <NID> <stub symbol>"},
        {"IoFileMgrForUser 0x1ZZ sceIoOpen", "a.imports:1: invalid NID \"0x1ZZ\""},
        {"IoFileMgrForUser 0x100000000 sceIoOpen", "a.imports:1: invalid NID \"0x100000000\""},
        {"Io-File 1 sceIoOpen", "a.imports:1: invalid module name \"Io-File\""},
        {"IoFileMgrForUser 1 9lives", "a.imports:1: invalid stub symbol \"9lives\""},
        {"A 1 f\nB 2 f", "a.imports:2: stub symbol f declared twice"},
        {"A 1 f\nA 1 g", "a.imports:2: import A 0x00000001 declared twice"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { prx_link::parse_import_declarations(c.text, "a.imports"); }), c.message) << c.text;
    }
    // This limit is enforced by module_source, not by the parser; 28 characters is the shortest
    // name that breaks it.
    EXPECT_THAT(error_of([] {
                    prx_link::module_source({std::string(28, 'm'), "_start", {}});
                }),
                HasSubstr("at most 27 characters"));
}

// A file that cannot be opened gives empty Bytes instead of an error, since the stream iterator is
// then at its end from the start.
Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ELF section types. A SHT_REL entry is eight bytes, the offset and then the info word, with no
// addend.
constexpr std::uint32_t kRel = 9;
constexpr std::uint32_t kSymtab = 2;

// An executable linked at 0: .text (section 1), the module information
// (section 2), a symbol table (section 3) whose symbol 1 lies in .text and
// symbol 2 is absolute, and .rel.text (section 4) with the given entries.
Bytes linked_executable(Bytes relocation_entries) {
    ElfSpec spec;
    spec.type = 2;
    // The segment spans 0x00 to 0x100 and so covers both .text (0x00 to 0x40) and the module
    // information (0x40 to 0x74).
    spec.segments.push_back({0, Bytes(0x100, 0)});
    spec.sections.push_back({".text", 1, 0, Bytes(0x40)});
    spec.sections.push_back({".rodata.sceModuleInfo", 1, 0x40, Bytes(52)});
    // Three 16-byte ELF symbols, with symbol 0 left as the null symbol. The section index sits at
    // byte 14 of an entry: symbol 1 gets section 1, symbol 2 gets 0xFFF1 (SHN_ABS).
    Bytes symbols(48, 0);
    kelvra2::test::put16(symbols, 16 + 14, 1);
    kelvra2::test::put16(symbols, 32 + 14, 0xFFF1);
    spec.sections.push_back({".symtab", kSymtab, 0, symbols, 0, 0});
    // The closing 3 and 1 are the section numbers of the symbol table and of the section being
    // relocated. They depend on the push order above, so a section inserted earlier means
    // renumbering them.
    spec.sections.push_back({".rel.text", kRel, 0, std::move(relocation_entries), 0, 0, 3, 1});
    return build_elf(spec);
}

// The info word holds the symbol index above the low eight bits and the relocation type in them:
// 0x105 is symbol 1 with type 5, and 0x205 is the same type against symbol 2. Both the type and
// the symbol decide whether an entry survives.
TEST(PrxLinkConversion, KeepsOnlyRelocationsThatMoveWithTheImage) {
    const Bytes prx = prx_link::make_prx(linked_executable(kelvra2::test::relocations({
                                             {0x00, 0x105},  // HI16 against .text
                                             {0x04, 0x10A},  // PC16: relative, dropped
                                             {0x08, 0x205},  // HI16 against an absolute symbol: dropped
                                             {0x0C, 0x106},  // LO16
                                             {0x10, 0x002},  // no symbol: an absolute value
                                             {0x14, 0x125},  // R_MIPS_JALR hint (37): dropped
                                             {0x18, 0x104},  // R_MIPS_26
                                         })),
                                         "in.elf");
    const quennivar::ElfImage image(prx, "out.prx");
    EXPECT_TRUE(image.is_prx());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    for (const auto& s : image.sections()) {
        if (s.sh_type != quennivar::kPspRelocationSection) continue;
        EXPECT_EQ(s.name, ".rel.text");
        for (std::uint32_t at = s.sh_offset; at < s.sh_offset + s.sh_size; at += 8) {
            kept.emplace_back(get32(prx, at), get32(prx, at + 4));
        }
    }
    // Three of the seven entries remain, in their original order and with the symbol index
    // cleared, so 0x105 is now 5.
    EXPECT_EQ(kept, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x00, 5}, {0x0C, 6}, {0x18, 4}}));
    ASSERT_EQ(image.program_headers().size(), 1u);
    EXPECT_EQ(image.program_headers()[0].p_paddr, image.sections()[2].sh_offset)
        << "the first segment's physical address is the file offset of the module information";
}

TEST(PrxLinkConversion, RefusesWhatItCannotRelocate) {
    auto failure = [](Bytes linked) { return error_of([&] { prx_link::make_prx(std::move(linked), "in.elf"); }); };
    EXPECT_EQ(failure(linked_executable(kelvra2::test::relocations({{0x04, 0x109}}))),
              "prx-link: in.elf: unsupported relocation type 9 at 0x00000004 in .rel.text");
    // The LO16 at 0x0C comes before the HI16 at 0x10 and does not count as its partner, because
    // pairing looks forward.
    EXPECT_EQ(failure(linked_executable(kelvra2::test::relocations({{0x0C, 0x106}, {0x10, 0x105}}))),
              "prx-link: in.elf: R_MIPS_HI16 at 0x00000010 in .rel.text has no later R_MIPS_LO16");
    // .text is 0x40 bytes long, so its last word starts at 0x3C. Offset 0x40 is the first one past
    // the end, although the segment itself still reaches beyond it.
    EXPECT_EQ(failure(linked_executable(kelvra2::test::relocations({{0x40, 0x102}}))),
              "prx-link: in.elf: relocation at 0x00000040 lies outside its section .text");
    EXPECT_EQ(failure(read_file(KELVRA2_GUEST_LOADER_PROGRAM_EXEC_FILE)),
              "prx-link: in.elf: the module must be linked at address 0, its first segment is at 0x08804000");
    EXPECT_THAT(failure(read_file(KELVRA2_GUEST_LOADER_PROGRAM_PRX_FILE)),
                HasSubstr("expected an executable (e_type 2)"));

    // Type 2 and a segment at address 0 satisfy the two checks exercised just above, which leaves
    // the missing section as the thing to report.
    ElfSpec bare;
    bare.type = 2;
    bare.segments.push_back({0, words({0})});
    EXPECT_THAT(failure(build_elf(bare)), HasSubstr("no .rodata.sceModuleInfo section"));
}

}  // namespace
