// The loader on a real guest program, built by the build both as a PSP
// module (linked at 0 and relocated by the loader) and as an executable
// linked at the game's load address; and on malformed copies of the module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "runtime/elf_image.hpp"
#include "tests/runtime/elf_builder.hpp"

namespace {

using kelvra2::test::Bytes;
using kelvra2::test::get16;
using kelvra2::test::get32;
using kelvra2::test::put16;
using kelvra2::test::put32;
using quennivar::ElfImage;
using quennivar::GuestMemory;
using quennivar::ModuleInfo;
using quennivar::RelocationStats;

// The module is relocated to this address, which must equal the executable's link address for the
// two memories to match.
constexpr std::uint32_t kBase = 0x08804000;
constexpr const char* kModuleName = "loader_program.prx";

Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT does not leave the function, so a missing file is reported here and then yields empty
    // bytes.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Bytes& module_bytes() {
    // Read once on first use and shared by the tests; code that changes bytes must work on a copy.
    static const Bytes bytes = read_file(KELVRA2_GUEST_LOADER_PROGRAM_PRX_FILE);
    return bytes;
}

const Bytes& executable_bytes() {
    static const Bytes bytes = read_file(KELVRA2_GUEST_LOADER_PROGRAM_EXEC_FILE);
    return bytes;
}

// Parses an image and loads it at kBase into its own guest memory. Members are initialised in
// declaration order, so memory and image have to stay above stats, whose initialiser runs load
// with both.
struct Loaded {
    Loaded(const Bytes& bytes, const char* name) : image(bytes, name), stats(image.load(memory, kBase)) {}
    ModuleInfo info() const { return image.module_info(memory, kBase); }

    GuestMemory memory{quennivar::kRamSize32};
    ElfImage image;
    RelocationStats stats;
};

TEST(GuestProgramLoader, ModuleAndExecutableGiveTheSameGuestMemory) {
    const Loaded module(module_bytes(), kModuleName);
    const Loaded executable(executable_bytes(), "loader_program.elf");
    ASSERT_TRUE(module.image.is_prx());
    ASSERT_EQ(executable.image.type(), quennivar::kElfTypeExecutable);
    // Nothing is relocated in an executable, so every count stays zero.
    EXPECT_EQ(executable.stats, RelocationStats{});

    const std::uint8_t* a = module.memory.host_pointer(quennivar::kRamBase, quennivar::kRamSize32);
    const std::uint8_t* b = executable.memory.host_pointer(quennivar::kRamBase, quennivar::kRamSize32);
    // The comparison covers the whole of RAM, so a byte written outside the image would show up as
    // well as a wrong relocation. Equal memories make first_a the end pointer.
    const auto [first_a, first_b] = std::mismatch(a, a + quennivar::kRamSize32, b);
    EXPECT_EQ(first_a, a + quennivar::kRamSize32)
        << "first difference at "
        << quennivar::format_hex32(quennivar::kRamBase + static_cast<std::uint32_t>(first_a - a));

    EXPECT_EQ(module.image.entry(kBase), executable.image.entry(kBase));
    const ModuleInfo m = module.info();
    const ModuleInfo e = executable.info();
    ASSERT_TRUE(m.found);
    ASSERT_TRUE(e.found);
    EXPECT_EQ(m.name, "loader_program");
    EXPECT_EQ(m.address, e.address);
    EXPECT_EQ(m.gp, e.gp);
    EXPECT_GT(m.gp, kBase) << "gp is relocated with the image";
    EXPECT_EQ(m.imports_start, e.imports_start);
    EXPECT_EQ(m.exports_end, e.exports_end);
}

// Recounts the entries straight from the file bytes, without the loader's relocation code, and
// expects the loader's statistics to agree.
TEST(GuestProgramLoader, StatisticsCountEveryEntryOfTheRelocationSections) {
    const Loaded module(module_bytes(), kModuleName);
    RelocationStats expected;
    for (const quennivar::ElfSection& s : module.image.sections()) {
        if (s.sh_type != quennivar::kPspRelocationSection) continue;
        // An entry is 8 bytes, r_offset then r_info, and the low four bits of r_info give the
        // kind.
        for (std::uint32_t at = s.sh_offset; at < s.sh_offset + s.sh_size; at += 8) {
            ++expected.total;
            switch (get32(module_bytes(), at + 4) & 0xF) {
                case 2: ++expected.word32; break;
                case 4: ++expected.jump26; break;
                case 5: ++expected.hi16; break;
                case 6: ++expected.lo16; break;
                case 7: ++expected.gp_relative; break;
                default: ++expected.unsupported; break;
            }
        }
    }
    // expected.invalid was never raised, so equality also demands that the loader rejected no
    // entry.
    EXPECT_EQ(module.stats, expected);
    EXPECT_EQ(module.stats.unsupported, 0u);
    // The program holds every kind, so the comparison above means something.
    EXPECT_GT(module.stats.word32, 10u);
    EXPECT_GT(module.stats.jump26, 3u);
    EXPECT_GT(module.stats.hi16, 5u);
    // Means at least as many LO16 as HI16 entries: with 6 HI16 entries, 6 LO16 entries pass and 5
    // fail.
    EXPECT_GT(module.stats.lo16, module.stats.hi16 - 1);
}

std::string guest_string(const GuestMemory& memory, std::uint32_t address) { return memory.read_string(address, 64); }

// Walks the tables by address in guest memory, so each pointer read on the way has to be relocated
// already; a link-time address near 0 would not lead to the names and stubs.
TEST(GuestProgramLoader, ImportAndExportTablesPointIntoTheLoadedImage) {
    const Loaded module(module_bytes(), kModuleName);
    const GuestMemory& memory = module.memory;
    const ModuleInfo info = module.info();
    ASSERT_TRUE(info.found);

    struct Library {
        std::string name;
        std::vector<std::uint32_t> nids;
    };
    std::vector<Library> libraries;
    // An entry is read only when its first 20 bytes fit below imports_end.
    for (std::uint32_t entry = info.imports_start; entry + 20 <= info.imports_end;) {
        // The entry's own size in 32-bit words, used below to step to the next one: 5 gives 20
        // bytes.
        const std::uint8_t words = memory.read8_checked(entry + 8);
        const std::uint16_t functions = memory.read16_checked(entry + 10);
        const std::uint32_t nids = memory.read32_checked(entry + 12);
        const std::uint32_t stubs = memory.read32_checked(entry + 16);
        Library library{guest_string(memory, memory.read32_checked(entry)), {}};
        for (std::uint32_t i = 0; i < functions; ++i) {
            library.nids.push_back(memory.read32_checked(nids + 4 * i));
            // A stub takes two instructions, 8 bytes: a return and the nop in its delay slot.
            EXPECT_EQ(memory.read32_checked(stubs + 8 * i), 0x03E00008u) << "jr $ra";
            EXPECT_EQ(memory.read32_checked(stubs + 8 * i + 4), 0u) << "nop";
        }
        libraries.push_back(std::move(library));
        entry += words * 4u;
    }
    // ASSERT, because the lines below index both elements.
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0].name, "IoFileMgrForUser");
    EXPECT_EQ(libraries[0].nids, (std::vector<std::uint32_t>{0x109F50BC, 0x6A638D83, 0x810C4BC3}));
    EXPECT_EQ(libraries[1].name, "sceDisplay");
    EXPECT_EQ(libraries[1].nids, (std::vector<std::uint32_t>{0x984C27E7}));

    // One entry of 16 bytes: the count of functions is at 10 and the pointer to the id table at
    // 12.
    ASSERT_EQ(info.exports_end - info.exports_start, 16u);
    EXPECT_EQ(memory.read32_checked(info.exports_start), 0u) << "the module's own, unnamed export";
    EXPECT_EQ(memory.read16_checked(info.exports_start + 10), 1u);
    const std::uint32_t table = memory.read32_checked(info.exports_start + 12);
    // The table lists the ids first and then the addresses in the same order: the first id belongs
    // to the word at 8, the entry point, and the second to the word at 12, the module information.
    EXPECT_EQ(memory.read32_checked(table), 0xD632ACDBu);
    EXPECT_EQ(memory.read32_checked(table + 4), 0xF01D73A7u);
    EXPECT_EQ(memory.read32_checked(table + 8), module.image.entry(kBase));
    EXPECT_EQ(memory.read32_checked(table + 12), info.address);
}

// Where the parts of the good module lie, for the mutations below.
struct Layout {
    // Parses the unchanged module to find section indexes, and reads e_shoff (32) and e_shstrndx
    // (50) from the raw header, so the mutations can compute file offsets.
    explicit Layout(const Bytes& bytes) : image(bytes, kModuleName) {
        section_headers = get32(bytes, 32);
        for (std::size_t i = 0; i < image.sections().size(); ++i) {
            const auto& s = image.sections()[i];
            if (s.name == ".text") text = i;
            if (s.sh_type == quennivar::kPspRelocationSection) relocation_sections.push_back(i);
        }
        names = get16(bytes, 50);
    }
    std::size_t section(std::size_t index) const { return section_headers + 40 * index; }
    // Holds when the program header table directly follows the 52-byte ELF header, as it must in
    // this module for the mutations to hit the right fields.
    static std::size_t program_header(std::size_t index) { return 52 + 32 * index; }

    ElfImage image;
    std::size_t section_headers = 0;
    std::size_t text = 0;
    std::size_t names = 0;
    std::vector<std::size_t> relocation_sections;
};

// Every case starts from the good module, changes what its name says and expects the exact
// message, so a check that fires for another reason is noticed.
TEST(GuestProgramLoader, EachMalformedModuleGivesItsOwnError) {
    const Layout layout(module_bytes());
    ASSERT_FALSE(layout.relocation_sections.empty());
    const std::string truncated = std::string("Truncated ELF structure in ") + kModuleName;
    const std::string first_relocations = layout.image.sections()[layout.relocation_sections[0]].name;
    // parse is the ElfImage constructor, load the call to image.load.
    enum class Stage { parse, load };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> mutate;
        Stage stage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"encrypted", [](Bytes& b) { std::memcpy(b.data(), "~PSP", 4); }, Stage::parse,
         "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump."},
        {"PBP container", [](Bytes& b) { std::memcpy(b.data(), "\0PBP", 4); }, Stage::parse,
         "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN."},
        {"shorter than a header", [](Bytes& b) { b.resize(51); }, Stage::parse, truncated},
        {"magic", [](Bytes& b) { b[1] = 'X'; }, Stage::parse, std::string("Not an ELF file: ") + kModuleName},
        {"64-bit class", [](Bytes& b) { b[4] = 2; }, Stage::parse, "Quennivar requires ELF32 little-endian input"},
        {"big-endian", [](Bytes& b) { b[5] = 2; }, Stage::parse, "Quennivar requires ELF32 little-endian input"},
        {"machine", [](Bytes& b) { put16(b, 18, 0x28); }, Stage::parse, "ELF machine is not MIPS/Allegrex"},
        {"program header size", [](Bytes& b) { put16(b, 42, 31); }, Stage::parse, "Invalid ELF program header size"},
        {"section header size", [](Bytes& b) { put16(b, 46, 39); }, Stage::parse, "Invalid ELF section header size"},
        {"program header table beyond the end", [](Bytes& b) { put32(b, 28, 0xFFFFFFF0); }, Stage::parse, truncated},
        // 0xFFFFFFF0 + the size wraps in 32 bits; the bounds are 64-bit.
        {"segment offset near 4 GiB", [](Bytes& b) { put32(b, Layout::program_header(0) + 4, 0xFFFFFFF0); },
         Stage::parse, truncated},
        {"segment larger than the file",
         [](Bytes& b) { put32(b, Layout::program_header(0) + 16, static_cast<std::uint32_t>(b.size())); }, Stage::parse,
         truncated},
        {"section header table beyond the end",
         [](Bytes& b) { put32(b, 32, static_cast<std::uint32_t>(b.size() - 20)); }, Stage::parse, truncated},
        {"more section headers than the file holds", [](Bytes& b) { put16(b, 48, 0xFFFF); }, Stage::parse, truncated},
        {"section data near 4 GiB", [&](Bytes& b) { put32(b, layout.section(layout.text) + 16, 0xFFFFFFFC); },
         Stage::parse, truncated},
        {"name table outside the file, even as NOBITS",
         [&](Bytes& b) {
             // Type 8 is NOBITS. That type excuses a section from the bounds check on its data,
             // but not the name table, whose bytes the parser has to read.
             put32(b, layout.section(layout.names) + 4, 8);
             put32(b, layout.section(layout.names) + 16, 0xFFFFFF00);
         },
         Stage::parse, truncated},
        {"module without relocation sections",
         [&](Bytes& b) {
             // All of them become type 1, PROGBITS, because a single remaining relocation section
             // would let the module parse.
             for (std::size_t i : layout.relocation_sections) put32(b, layout.section(i) + 4, 1);
         },
         Stage::parse,
         std::string("PSP relocatable module has no PSP relocation section (type 0x700000A0) and cannot be "
                     "relocated: ") +
             kModuleName},
        {"memsz below filesz",
         [](Bytes& b) { put32(b, Layout::program_header(0) + 20, get32(b, Layout::program_header(0) + 16) - 4); },
         Stage::load, "ELF PT_LOAD memsz is smaller than filesz"},
        {"no loadable segment", [](Bytes& b) { put32(b, Layout::program_header(0), 0); }, Stage::load,
         "ELF contains no PT_LOAD segment"},
        {"relocation section of partial entries",
         [&](Bytes& b) { put32(b, layout.section(layout.relocation_sections[0]) + 20, 12); }, Stage::load,
         "Malformed PSP relocation section " + first_relocations},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy, so no mutation reaches the next case or the shared bytes.
        Bytes bytes = module_bytes();
        c.mutate(bytes);
        try {
            const ElfImage image(std::move(bytes), kModuleName);
            // A parse case that gets here was wrongly accepted. ASSERT then leaves the whole test,
            // so the later cases do not run.
            ASSERT_EQ(c.stage, Stage::load) << "parsed without error";
            GuestMemory memory(quennivar::kRamSize32);
            image.load(memory, kBase);
            // Reached only if load threw nothing.
            ADD_FAILURE() << "loaded without error";
        } catch (const quennivar::Error& error) {
            // message is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
