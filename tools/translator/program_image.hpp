#pragma once
// The executable as the translator sees it: loaded and relocated by the
// runtime's own loader at the translation base, so that every word it
// decodes is the word the running game holds, plus what the executable
// tells about its own code: the segment to translate, the module entry,
// the exports, the imports and every address that a relocation makes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/elf_image.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::translator {

// The guest address the executable is loaded at, where unit 0 begins.
inline constexpr std::uint32_t kLoadBase = 0x08804000;
inline constexpr std::uint32_t kUnitBytes = 0x1000;

// One import of the executable: the module and NID its stub names.
struct ImportStub {
    std::string module;
    std::uint32_t nid = 0;
    std::uint32_t stub_address = 0;
};

struct AddressRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  // exclusive
    bool contains(std::uint32_t address) const { return address >= begin && address < end; }
};

class ProgramImage {
public:
    // Parses, loads and relocates the executable; throws quennivar::Error
    // with a message naming the step for anything it cannot use (a relocation
    // it cannot apply included, since the translation would then read words
    // the game never holds).
    ProgramImage(std::vector<std::uint8_t> bytes, const std::string& source);

    // The guest words translated: the first executable loadable segment, from
    // its start to the end of its file contents (data placed after the code
    // in that segment is translated too).
    AddressRange translated() const { return translated_; }
    // Where instructions may start: the executable sections when the file
    // has section headers, otherwise the whole translated range. Addresses
    // that relocations make count as code addresses only inside these.
    const std::vector<AddressRange>& code() const { return code_; }
    bool is_code(std::uint32_t address) const;
    // Whether the word at address lies in a read-only data section (loaded,
    // neither writable nor executable). The translation takes these words as
    // fixed, as it takes the code: a value read from there is the value the
    // executable holds. Without section headers nothing is read-only.
    bool is_read_only_word(std::uint32_t address) const;

    std::uint32_t word(std::uint32_t address) const { return memory_->read32(address); }
    std::uint32_t module_entry() const { return module_entry_; }
    // The exported function addresses (the module's own start function
    // included when it is exported).
    const std::vector<std::uint32_t>& exports() const { return exports_; }
    // In import-index order: the import blocks of the modules from the
    // highest stub address down, each module's stubs in ascending order.
    const std::vector<ImportStub>& imports() const { return imports_; }
    // Every address a relocation produced (whole relocated words and the
    // addresses that HI16/LO16 pairs build), in file order, duplicates kept;
    // for an executable without relocations, every word of the loaded image
    // and every LUI/ADDIU or LUI/ORI pair in the code that could be one.
    const std::vector<std::uint32_t>& relocated_addresses() const { return relocated_addresses_; }

private:
    void find_translated_segment();
    void find_code_sections();
    void find_read_only_sections();
    void read_imports(std::uint32_t begin, std::uint32_t end);
    void read_exports(std::uint32_t begin, std::uint32_t end);
    void collect_relocated_addresses();
    void collect_relocation_section(const quennivar::ElfSection& section, const std::vector<std::uint32_t>& bases);
    void collect_unrelocated_addresses();

    quennivar::ElfImage elf_;
    std::unique_ptr<quennivar::GuestMemory> memory_;
    AddressRange translated_;
    std::vector<AddressRange> code_;
    std::vector<AddressRange> read_only_;
    std::uint32_t module_entry_ = 0;
    std::vector<std::uint32_t> exports_;
    std::vector<ImportStub> imports_;
    std::vector<std::uint32_t> relocated_addresses_;
};

}  // namespace kelvra2::translator
