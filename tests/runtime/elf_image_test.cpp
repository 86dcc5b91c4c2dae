// The loader on small images built in the test: relocation arithmetic and
// pairing, segment loading, module information and the parsing edge cases.

#include "runtime/elf_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/runtime/elf_builder.hpp"

namespace {

using kelvra2::test::build_elf;
using kelvra2::test::Bytes;
using kelvra2::test::ElfSpec;
using kelvra2::test::get32;
using kelvra2::test::put16;
using kelvra2::test::put32;
using kelvra2::test::relocations;
using kelvra2::test::SectionSpec;
using kelvra2::test::SegmentSpec;
using kelvra2::test::words;
using quennivar::ElfImage;
using quennivar::GuestMemory;
using quennivar::RelocationStats;
using testing::HasSubstr;

constexpr std::uint32_t kBase = 0x08804000;
constexpr std::uint32_t kRelocSection = 0x700000A0;

// The name given here appears in parser messages, and a malformed image throws from this call.
ElfImage image_of(const ElfSpec& spec) { return ElfImage(build_elf(spec), "test.elf"); }

// A PRX with one segment at 0 and the given relocation sections.
ElfSpec prx(Bytes segment, std::vector<Bytes> relocation_sections) {
    // ElfSpec's default type already makes this a PRX. Sections are named .rel.0, .rel.1 and so
    // on, with index 1 upwards in the image, after the null header. An empty list gives an image
    // that the parser refuses.
    ElfSpec spec;
    spec.segments.push_back({0, std::move(segment)});
    for (std::size_t i = 0; i < relocation_sections.size(); ++i) {
        spec.sections.push_back({".rel." + std::to_string(i), kRelocSection, 0, std::move(relocation_sections[i])});
    }
    return spec;
}

// googletest builds a new fixture for each test, so no test sees memory left by another.
class Loader : public testing::Test {
protected:
    // Parses and loads in one call, so an expected error may come from either step.
    RelocationStats load(const ElfSpec& spec) { return image_of(spec).load(memory, kBase); }
    std::uint32_t word(std::uint32_t offset) const { return memory.read32_checked(kBase + offset); }

    GuestMemory memory{quennivar::kRamSize32};
};

// Seven words, one entry each: kinds 2 (32-bit word), 4 (jump), 5 (HI16), 6 (LO16), 7
// (GP-relative), and 0 and 3 as unsupported ones.
TEST_F(Loader, AppliesEachRelocationKind) {
    const RelocationStats stats =
        load(prx(words({0x00000100, 0x0C000010, 0x3C010001, 0x24219000, 7, 9, 0x8F828010}),
                 {relocations({{0, 2}, {4, 4}, {8, 5}, {12, 6}, {16, 0}, {20, 3}, {24, 7}})}));
    EXPECT_EQ(word(0), 0x08804100u);
    // The base is 0x02201000 in units of four bytes; added to the field 0x10 that gives
    // 0x02201010, below the opcode bits 0x0C000000.
    EXPECT_EQ(word(4), 0x0E201010u) << "jump field plus base / 4, opcode kept";
    // 0x0001 << 16 plus 0x9000 sign-extended is 0x8000; plus the base that is
    // 0x0880D000, whose low half is negative, so the high half rounds up.
    EXPECT_EQ(word(8), 0x3C010881u);
    EXPECT_EQ(word(12), 0x2421D000u);
    EXPECT_EQ(word(16), 7u) << "unsupported kinds write nothing";
    EXPECT_EQ(word(20), 9u);
    // lw v0, -0x7FF0(gp): the offset from gp moves with nothing.
    EXPECT_EQ(word(24), 0x8F828010u) << "GP-relative entries are counted and left as they are";
    // Fields in order: total, word32, jump26, hi16, lo16, unsupported, invalid, gp_relative. The
    // counts after total add up to it.
    EXPECT_EQ(stats, (RelocationStats{7, 1, 1, 1, 1, 2, 0, 1}));
}

// A HI16 entry cannot be computed alone, as the sign of the low half decides whether the high half
// rounds up. These cases fix which LO16 may supply it: a later, valid one whose r_info agrees in
// bits 24-31.
TEST_F(Loader, PairsHighHalvesWithTheFirstLaterMatchingLowHalf) {
    struct Case {
        const char* name;
        Bytes relocs;
        std::uint32_t first_word_after;
        std::uint32_t hi16, lo16, invalid;
    };
    // The word as it was linked, left alone when no partner is found.
    const std::uint32_t unpaired = 0x3C010001;
    // 0x10000 plus the sign-extended 0x9000 is 0x9000; with the base that is 0x0880D000, and its
    // negative low half raises 0x0880 to 0x0881.
    const std::uint32_t paired = 0x3C010881;
    const Case cases[] = {
        {"a second HI16 of the same key in between", relocations({{0, 5}, {4, 5}, {8, 6}}), paired, 2, 1, 0},
        {"bits 4-7 of r_info do not matter", relocations({{0, 0x05}, {8, 0xF6}}), paired, 1, 1, 0},
        // Placed outside guest memory, the LO16 is marked invalid.
        {"the only partner is invalid", relocations({{0, 5}, {0x01800000, 6}}), unpaired, 0, 0, 2},
        {"the only partner differs in bits 24-31", relocations({{0, 5}, {8, 0x01000006}}), unpaired, 0, 1, 1},
        {"the LO16 comes before the HI16", relocations({{8, 6}, {0, 5}}), unpaired, 0, 1, 1},
        {"the HI16 is the last entry", relocations({{0, 5}}), unpaired, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMemory fresh(quennivar::kRamSize32);
        const RelocationStats stats =
            image_of(prx(words({0x3C010001, 0x3C010001, 0x24219000}), {c.relocs})).load(fresh, kBase);
        EXPECT_EQ(fresh.read32_checked(kBase), c.first_word_after);
        EXPECT_EQ(stats.hi16, c.hi16);
        EXPECT_EQ(stats.lo16, c.lo16);
        // An unpaired HI16 counts as invalid, not as hi16.
        EXPECT_EQ(stats.invalid, c.invalid);
        EXPECT_EQ(stats.total, c.relocs.size() / 8);
    }
}

// Fixes the rule that a section's entries all read the words as they stood before that section,
// and write in entry order. Reading updated words instead would make repeated targets accumulate.
TEST_F(Loader, EntriesOfOneSectionComputeFromTheWordsBeforeTheSection) {
    ElfSpec spec = prx(words({0x3C010001, 0x24219000, 0x100}), {relocations({
                                                                   {4, 6},           // LO16 written first
                                                                   {0, 5},           // pairs with the next one
                                                                   {4, 6},           // same word again
                                                                   {8, 0x00000002},  // value segment 0
                                                                   {8, 0x00010002},  // value segment 1 wins
                                                               })});
    spec.segments.push_back({0x1000, words({0})});
    const RelocationStats stats = load(spec);
    EXPECT_EQ(word(0), 0x3C010881u) << "the HI16 saw the LO16 immediate from before the section";
    // Starting from the first result would give 0xD000 + 0x4000, cut to 0x1000.
    EXPECT_EQ(word(4), 0x2421D000u) << "both LO16 entries started from 0x9000";
    // Adding both bases would give 0x11009100 instead of 0x08805100.
    EXPECT_EQ(word(8), 0x100u + kBase + 0x1000) << "the later write wins; nothing is added twice";
    EXPECT_EQ(stats, (RelocationStats{5, 2, 0, 1, 2, 0, 0, 0}));
}

// Across sections the rule is the opposite: the second section reads the word 0x08804100 left by
// the first and adds the base again, giving 0x11008100.
TEST_F(Loader, LaterSectionsSeeEarlierResults) {
    const RelocationStats stats = load(prx(words({0x100}), {relocations({{0, 2}}), relocations({{0, 2}})}));
    EXPECT_EQ(word(0), 0x100u + 2 * kBase);
    EXPECT_EQ(stats, (RelocationStats{2, 2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Loader, InvalidTargetsAndSegments) {
    const RelocationStats stats = load(prx(words({0x11110000, 0x00002222, 0x0C000000}), {relocations({
                                                                                            {2, 4},  // unaligned jump
                                                                                            {2, 2},  // unaligned word
                                                                                            {8, 0x00000104},
                                                                                            {8, 0x00010004},
                                                                                        })}));
    // Little-endian bytes 2 to 5 of the segment are 11 11 22 22, so the word before relocation is
    // 0x22221111. The rejected jump at the same offset must not have touched it.
    EXPECT_EQ(memory.read32_checked(kBase + 2), 0x22221111u + kBase) << "a 32-bit word may be unaligned";
    // Bits 8-15 of r_info pick the segment the offset counts from and bits 16-23 the one whose
    // base is added; this image has only segment 0.
    EXPECT_EQ(word(8), 0x0C000000u) << "offset segment 1 and value segment 1 do not exist";
    EXPECT_EQ(stats, (RelocationStats{4, 1, 0, 0, 0, 0, 3, 0}));
}

// 12 bytes are one and a half entries. The good section before it shows that the message names the
// offending one.
TEST_F(Loader, RelocationSectionOfPartialEntriesIsRefused) {
    ElfSpec spec = prx(words({0}), {relocations({{0, 2}})});
    spec.sections.push_back({".rel.bad", kRelocSection, 0, Bytes(12)});
    EXPECT_THAT([&] { load(spec); },
                testing::ThrowsMessage<quennivar::Error>(testing::StrEq("Malformed PSP relocation section .rel.bad")));
}

// Type 2 keeps its linked addresses: the word stays 0x100 despite the relocation entry, and entry
// and segment address come back without kBase.
TEST_F(Loader, PlainExecutableIgnoresBaseAndRelocations) {
    ElfSpec spec = prx(words({0x100}), {relocations({{0, 2}})});
    spec.type = 2;
    spec.entry = 0x08900010;
    spec.segments[0].vaddr = 0x08900000;
    const ElfImage image = image_of(spec);
    EXPECT_EQ(image.load(memory, kBase), RelocationStats{});
    EXPECT_EQ(memory.read32_checked(0x08900000), 0x100u);
    EXPECT_EQ(image.entry(kBase), 0x08900010u);
    EXPECT_EQ(image.segment_address(0, kBase), 0x08900000u);
}

TEST_F(Loader, PrxAddressesAddTheBase) {
    ElfSpec spec = prx(words({0}), {relocations({})});
    spec.entry = 0x40;
    // Type 4 is PT_NOTE. Segment indexes follow the program header table, so leaving it out would
    // shift the indexes that relocation entries use.
    spec.segments.push_back({0x2000, words({0}), 0, 4});  // not loadable, still a segment base
    const ElfImage image = image_of(spec);
    EXPECT_EQ(image.entry(kBase), kBase + 0x40);
    EXPECT_EQ(image.segment_bases(kBase), (std::vector<std::uint32_t>{kBase, kBase + 0x2000}));
    EXPECT_THAT(
        [&] { (void)image.segment_address(2, kBase); },
        testing::ThrowsMessage<quennivar::Error>(testing::StrEq("PSP segment index outside program header table")));
}

TEST_F(Loader, SegmentMemoryBeyondTheFileIsZeroed) {
    ElfSpec spec = prx(Bytes(0x100, 0x5A), {relocations({})});
    spec.segments[0].memsz = 0x180;
    const Bytes filler(0x200, 0xAB);
    // Filling memory first makes the zeros below the loader's own work, and reaches past 0x180 to
    // catch a write beyond p_memsz.
    memory.copy_in(kBase, filler);
    load(spec);
    EXPECT_EQ(memory.read8_checked(kBase + 0xFF), 0x5Au);
    EXPECT_EQ(memory.read32_checked(kBase + 0x100), 0u);
    EXPECT_EQ(memory.read32_checked(kBase + 0x17C), 0u);
    EXPECT_EQ(memory.read8_checked(kBase + 0x180), 0xABu) << "nothing past p_memsz is touched";
}

TEST_F(Loader, SegmentErrors) {
    ElfSpec spec = prx(words({1, 2}), {relocations({})});
    Bytes shrunk = build_elf(spec);
    put32(shrunk, 52 + 20, 4);  // p_memsz below p_filesz
    EXPECT_THAT([&] { ElfImage(shrunk, "x").load(memory, kBase); },
                testing::ThrowsMessage<quennivar::Error>(testing::StrEq("ELF PT_LOAD memsz is smaller than filesz")));

    // Type 0 is PT_NULL: the header exists but is not loadable. Clearing the list below covers an
    // image with no program headers at all.
    spec.segments[0].type = 0;
    EXPECT_THAT([&] { load(spec); },
                testing::ThrowsMessage<quennivar::Error>(testing::StrEq("ELF contains no PT_LOAD segment")));
    spec.segments.clear();
    EXPECT_THAT([&] { load(spec); },
                testing::ThrowsMessage<quennivar::Error>(testing::StrEq("ELF contains no PT_LOAD segment")));

    ElfSpec outside = prx(words({1}), {relocations({})});
    outside.type = 2;
    // Four bytes from here end at 0x0A000002, two past the 32 MiB of RAM that start at 0x08000000.
    outside.segments[0].vaddr = 0x09FFFFFE;
    EXPECT_THAT([&] { load(outside); }, testing::ThrowsMessage<quennivar::Error>(
                                            testing::StrEq("Guest memory access outside PSP RAM/EDRAM at 0x09FFFFFE")));
}

// Lays out a 52-byte module record: attributes at 0, two version bytes at 2, a 28-byte name field
// at 4, and from 32 five words for gp, exports start and end, imports start and end. The words run
// gp, gp + 1 and so on, so a mixed-up field shows. name must be at most 28 characters; at 28 no
// terminator is left.
Bytes module_record(const std::string& name, std::uint32_t gp) {
    Bytes record(52, 0);
    put16(record, 0, 0x1007);
    record[2] = 3;
    record[3] = 9;
    std::copy(name.begin(), name.end(), record.begin() + 4);
    for (std::uint32_t i = 0; i < 5; ++i) put32(record, 32 + 4 * i, gp + i);
    return record;
}

TEST_F(Loader, ModuleInformation) {
    Bytes segment(0x300, 0);
    const Bytes first = module_record("first", 0x8000);
    const Bytes second = module_record(std::string(28, 'N'), 0x9000);
    std::copy(first.begin(), first.end(), segment.begin() + 0x100);
    std::copy(second.begin(), second.end(), segment.begin() + 0x200);
    ElfSpec spec = prx(segment, {relocations({{0x120, 2}})});  // relocates first's gp
    // The section's own bytes are zeros, so the expected values can only come from guest memory at
    // the section's address.
    spec.sections.push_back({".sceModuleInfo", 1, 0x100, Bytes(52)});
    spec.sections.push_back({".rodata.sceModuleInfo", 1, 0x200, Bytes(52)});
    const ElfImage image = image_of(spec);
    image.load(memory, kBase);

    const quennivar::ModuleInfo info = image.module_info(memory, kBase);
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.name, "first") << "the first section of either name is used";
    EXPECT_EQ(info.address, kBase + 0x100);
    EXPECT_EQ(info.attributes, 0x1007);
    EXPECT_EQ(info.version[0], 3);
    EXPECT_EQ(info.version[1], 9);
    EXPECT_EQ(info.gp, kBase + 0x8000) << "read from relocated memory";
    EXPECT_EQ(info.exports_start, 0x8001u);
    EXPECT_EQ(info.exports_end, 0x8002u);
    EXPECT_EQ(info.imports_start, 0x8003u);
    EXPECT_EQ(info.imports_end, 0x8004u);

    // Index 0 is the relocation section, so this drops .sceModuleInfo and leaves the second name.
    // Memory still holds the records from the load above.
    spec.sections.erase(spec.sections.begin() + 1);
    const ElfImage second_only = image_of(spec);
    EXPECT_EQ(second_only.module_info(memory, kBase).name, std::string(28, 'N')) << "a name without terminator";
    // Base plus 0x200 is 0x0A000000, the first address after RAM.
    EXPECT_FALSE(second_only.module_info(memory, 0x09FFFE00).found) << "the record lies outside guest memory";

    spec.sections.back().data.resize(51);
    EXPECT_FALSE(image_of(spec).module_info(memory, kBase).found) << "a section shorter than the record";
    spec.sections.pop_back();
    EXPECT_FALSE(image_of(spec).module_info(memory, kBase).found);
}

// Files of three or four bytes show the order of checks: the container signatures come first, then
// the length.
TEST(ElfImageParse, ContainerSignaturesWinOverLength) {
    auto message = [](Bytes bytes) {
        try {
            ElfImage image(std::move(bytes), "short.bin");
        } catch (const quennivar::Error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message({'~', 'P', 'S', 'P'}),
              "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");
    EXPECT_EQ(message({0, 'P', 'B', 'P'}),
              "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    EXPECT_EQ(message({0x7F, 'E', 'L'}), "Truncated ELF structure in short.bin");
}

TEST(ElfImageParse, HeaderTablesAndSectionBounds) {
    ElfSpec spec = prx(words({1}), {relocations({})});
    spec.segments.push_back({0x1000, words({2})});
    spec.sections.push_back({".bss", 8, 0x10, {}, 0x40});
    const Bytes good = build_elf(spec);
    const std::uint32_t section_headers = get32(good, 32);
    const std::size_t bss_header = section_headers + 40 * 2;

    Bytes zero_entry_size = good;
    // e_phentsize 0 is accepted, and as the distance between headers is then 0, the second one
    // reads the first's p_vaddr 0 and not 0x1000.
    put16(zero_entry_size, 42, 0);
    const ElfImage same_place(zero_entry_size, "x");
    ASSERT_EQ(same_place.program_headers().size(), 2u);
    EXPECT_EQ(same_place.program_headers()[1].p_vaddr, 0u) << "every program header is read at e_phoff";

    Bytes nobits_far = good;
    put32(nobits_far, bss_header + 16, 0xFFFFFF00);
    EXPECT_NO_THROW(ElfImage(nobits_far, "x")) << "NOBITS data is never read";

    Bytes progbits_far = nobits_far;
    // The same offset now belongs to type 1, PROGBITS, whose data is bounds-checked.
    put32(progbits_far, bss_header + 4, 1);
    EXPECT_THAT([&] { ElfImage(progbits_far, "far.elf"); },
                testing::ThrowsMessage<quennivar::Error>(testing::StrEq("Truncated ELF structure in far.elf")));

    const ElfImage parsed(good, "x");
    EXPECT_EQ(parsed.sections()[2].name, ".bss");
    EXPECT_EQ(parsed.sections()[2].sh_size, 0x40u);
    Bytes unterminated_names = good;
    const std::size_t names_header = section_headers + 40 * 3;
    // Two bytes leave the leading zero and the dot of .rel.0, so no terminator lies inside the
    // table; the name becomes empty instead of being read past its end.
    put32(unterminated_names, names_header + 20, 2);  // the table ends inside the first name
    const ElfImage no_names(unterminated_names, "x");
    EXPECT_EQ(no_names.sections()[1].name, "");
}

TEST(ElfImageParse, PrxWithoutRelocationSectionIsRefused) {
    // Loading it would leave every absolute address at its link value.
    ElfSpec spec = prx(words({0x100}), {});
    EXPECT_THAT([&] { image_of(spec); }, testing::ThrowsMessage<quennivar::Error>(
                                             AllOf(HasSubstr("has no PSP relocation section"), HasSubstr("test.elf"))));
    spec.sections.push_back({".rel.empty", kRelocSection, 0, {}});
    EXPECT_NO_THROW(image_of(spec)) << "an empty relocation section says that nothing needs relocating";
    spec.sections.clear();
    spec.type = 2;
    EXPECT_NO_THROW(image_of(spec)) << "a plain executable needs none";
}

}  // namespace
