#pragma once
// The executable as read from the disc: a little-endian ELF32 MIPS image,
// either a plain executable or a PSP relocatable module (PRX). The loader
// copies its loadable segments into guest memory at a chosen base, applies
// the PSP relocation sections of a PRX, and reads the PSP module information.
// It resolves no imports: the import stubs are served by the import thunks.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"

namespace quennivar {

inline constexpr std::uint16_t kElfTypeExecutable = 2;
inline constexpr std::uint16_t kElfTypePrx = 0xFFA0;
inline constexpr std::uint16_t kElfMachineMips = 8;
inline constexpr std::uint32_t kElfProgramLoad = 1;
inline constexpr std::uint32_t kElfSectionProgbits = 1;
inline constexpr std::uint32_t kElfSectionNobits = 8;
inline constexpr std::uint32_t kElfSectionRel = 9;
inline constexpr std::uint32_t kPspRelocationSection = 0x700000A0;
inline constexpr std::uint32_t kElfHeaderSize = 52;
inline constexpr std::uint32_t kElfProgramHeaderSize = 32;
inline constexpr std::uint32_t kElfSectionHeaderSize = 40;
inline constexpr std::uint32_t kPspRelocationEntrySize = 8;
inline constexpr std::uint32_t kModuleInfoSize = 52;

// PSP relocation types (r_info bits 0-3); they carry the standard MIPS ELF
// numbers.
inline constexpr std::uint32_t kRelocWord32 = 2;
inline constexpr std::uint32_t kRelocJump26 = 4;
inline constexpr std::uint32_t kRelocHi16 = 5;
inline constexpr std::uint32_t kRelocLo16 = 6;
inline constexpr std::uint32_t kRelocGpRel16 = 7;

struct ElfProgramHeader {
    std::uint32_t p_type = 0;
    std::uint32_t p_offset = 0;
    std::uint32_t p_vaddr = 0;
    std::uint32_t p_paddr = 0;
    std::uint32_t p_filesz = 0;
    std::uint32_t p_memsz = 0;
    std::uint32_t p_flags = 0;
    std::uint32_t p_align = 0;
};

struct ElfSection {
    std::string name;
    std::uint32_t sh_type = 0;
    std::uint32_t sh_flags = 0;
    std::uint32_t sh_addr = 0;
    std::uint32_t sh_offset = 0;
    std::uint32_t sh_size = 0;
    std::uint32_t sh_link = 0;
    std::uint32_t sh_info = 0;
    std::uint32_t sh_addralign = 0;
    std::uint32_t sh_entsize = 0;
};

// What apply_relocations did, summed over every relocation section. Entries
// that could not be applied are counted, not thrown: the caller decides.
// GP-relative entries are counted and need nothing: the whole module moves by
// one base, so an offset from gp into the module stays what it was.
struct RelocationStats {
    std::uint32_t total = 0;
    std::uint32_t word32 = 0;
    std::uint32_t jump26 = 0;
    std::uint32_t hi16 = 0;
    std::uint32_t lo16 = 0;
    std::uint32_t unsupported = 0;
    std::uint32_t invalid = 0;
    std::uint32_t gp_relative = 0;

    bool operator==(const RelocationStats&) const = default;
};

// The 52-byte PSP module information record, read from loaded memory. When
// found is false the other members carry nothing.
struct ModuleInfo {
    std::uint16_t attributes = 0;
    std::uint8_t version[2] = {};
    std::string name;
    std::uint32_t gp = 0;
    std::uint32_t exports_start = 0;
    std::uint32_t exports_end = 0;
    std::uint32_t imports_start = 0;
    std::uint32_t imports_end = 0;
    std::uint32_t address = 0;
    bool found = false;
};

class ElfImage {
public:
    // Parses the headers; every malformed structure throws Error naming it.
    // A PRX without a PSP relocation section is refused here, because it
    // could only be loaded unrelocated.
    ElfImage(std::vector<std::uint8_t> bytes, std::string source);

    // load_segments, then apply_relocations.
    RelocationStats load(GuestMemory& memory, std::uint32_t base) const;
    void load_segments(GuestMemory& memory, std::uint32_t base) const;
    RelocationStats apply_relocations(GuestMemory& memory, std::uint32_t base) const;
    // Reads the record from guest memory, so call it after load.
    ModuleInfo module_info(const GuestMemory& memory, std::uint32_t base) const;

    // Addresses: the value in the file, plus the base for a PRX.
    std::uint32_t entry(std::uint32_t base) const;
    std::uint32_t segment_address(std::size_t index, std::uint32_t base) const;
    std::vector<std::uint32_t> segment_bases(std::uint32_t base) const;

    const std::vector<ElfProgramHeader>& program_headers() const { return program_headers_; }
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::string& source() const { return source_; }
    std::uint16_t type() const { return type_; }
    std::uint32_t entry_address() const { return entry_address_; }
    bool is_prx() const { return type_ == kElfTypePrx; }

private:
    void parse();
    void parse_program_headers(std::uint32_t offset, std::uint16_t entry_size, std::uint16_t count);
    void parse_sections(std::uint32_t offset, std::uint16_t entry_size, std::uint16_t count,
                        std::uint16_t name_table_index);
    void require_prx_relocations() const;
    // Throws the truncation error unless [offset, offset + size) lies in the
    // file (computed in 64 bits).
    void require_in_file(std::uint64_t offset, std::uint64_t size) const;
    [[noreturn]] void throw_truncated() const;
    void apply_relocation_section(GuestMemory& memory, const ElfSection& section,
                                  const std::vector<std::uint32_t>& segment_bases, RelocationStats& stats) const;
    std::uint32_t relocated(std::uint32_t address, std::uint32_t base) const;

    std::vector<std::uint8_t> bytes_;
    std::string source_;
    std::uint16_t type_ = 0;
    std::uint32_t entry_address_ = 0;
    std::vector<ElfProgramHeader> program_headers_;
    std::vector<ElfSection> sections_;
};

}  // namespace quennivar
