/*
 * Test code describes an image as an ElfSpec, and build_elf turns it into bytes in one forward
 * pass, filling in each offset once the data it points to has been placed. The result is a plain
 * byte vector, so a test can afterwards break single fields with put16 and put32 before handing it
 * to the parser. Those accessors go through bytes_at, which throws rather than grow the vector, so
 * the space has to exist before a field is written. Spec values are not validated, which lets a
 * spec describe an image that the loader must refuse.
 */
#pragma once
// Builds small ELF32 little-endian MIPS images in memory for the loader and
// translator tests, and reads or patches their header fields.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/bytes.hpp"

namespace kelvra2::test {

using Bytes = std::vector<std::uint8_t>;

// The n bytes at `at`; throws when they run past the end.
inline std::uint8_t* bytes_at(Bytes& bytes, std::size_t at, std::size_t n) {
    // A field may end exactly at the last byte: in a 52-byte header put16 at 50 passes, while
    // put32 at 50 needs 54 bytes and throws.
    if (at + n > bytes.size()) throw std::out_of_range("ELF builder field past the end");
    return bytes.data() + at;
}

inline const std::uint8_t* bytes_at(const Bytes& bytes, std::size_t at, std::size_t n) {
    if (at + n > bytes.size()) throw std::out_of_range("ELF builder field past the end");
    return bytes.data() + at;
}

inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    quennivar::store_le16(bytes_at(bytes, at, 2), value);
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    quennivar::store_le32(bytes_at(bytes, at, 4), value);
}

inline std::uint16_t get16(const Bytes& bytes, std::size_t at) { return quennivar::load_le16(bytes_at(bytes, at, 2)); }

inline std::uint32_t get32(const Bytes& bytes, std::size_t at) { return quennivar::load_le32(bytes_at(bytes, at, 4)); }

inline Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes(values.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t v : values) {
        put32(bytes, at, v);
        at += 4;
    }
    return bytes;
}

// PSP relocation entries: {r_offset, r_info} pairs.
inline Bytes relocations(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    Bytes bytes;
    for (auto [offset, info] : entries) {
        const Bytes entry = words({offset, info});
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

struct SegmentSpec {
    std::uint32_t vaddr = 0;
    Bytes data;
    std::uint32_t memsz = 0;  // 0: the data size
    // 1 is PT_LOAD, the kind of segment that is copied to memory.
    std::uint32_t type = 1;
};

struct SectionSpec {
    std::string name;
    std::uint32_t type = 1;
    std::uint32_t addr = 0;
    Bytes data;
    std::uint32_t nobits_size = 0;  // the size of a NOBITS section
    std::uint32_t flags = 2;        // SHF_ALLOC
    std::uint32_t link = 0;
    std::uint32_t info = 0;
};

struct ElfSpec {
    // The PSP's relocatable module type; tests set 2, ET_EXEC, for an image that stays at its
    // linked addresses.
    std::uint16_t type = 0xFFA0;
    std::uint32_t entry = 0;
    std::vector<SegmentSpec> segments;
    std::vector<SectionSpec> sections;
};

// Layout: header, program headers, segment data, section data, the section
// name table, then the section headers (a null one, the specs in order, the
// name table).
inline Bytes build_elf(const ElfSpec& spec) {
    constexpr std::uint32_t kNobits = 8;
    // Room for the program headers is taken now, so that append places data after them; their
    // fields are written later, when the offsets are known.
    Bytes out(52 + 32 * spec.segments.size(), 0);
    const Bytes ident = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(ident.begin(), ident.end(), out.begin());
    put16(out, 16, spec.type);
    put16(out, 18, 8);
    put32(out, 20, 1);
    put32(out, 24, spec.entry);
    put32(out, 28, spec.segments.empty() ? 0 : 52);
    put16(out, 40, 52);
    put16(out, 42, 32);
    put16(out, 44, static_cast<std::uint16_t>(spec.segments.size()));
    put16(out, 46, 40);

    // Pads before taking the offset, so the returned value is where the data really starts: after
    // 89 bytes the next block lands at 92.
    auto append = [&](const Bytes& data) {
        while (out.size() % 4 != 0) out.push_back(0);
        const auto at = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), data.begin(), data.end());
        return at;
    };
    for (std::size_t i = 0; i < spec.segments.size(); ++i) {
        const SegmentSpec& s = spec.segments[i];
        const std::uint32_t offset = append(s.data);
        const std::size_t h = 52 + 32 * i;
        const auto size = static_cast<std::uint32_t>(s.data.size());
        // Field order is that of Elf32_Phdr: type, offset, vaddr, paddr, filesz, memsz, flags,
        // align. Flags 7 means read, write and execute.
        for (std::uint32_t k = 0;
             std::uint32_t v : {s.type, offset, s.vaddr, 0u, size, s.memsz ? s.memsz : size, 7u, 16u}) {
            put32(out, h + 4 * k++, v);
        }
    }

    // The leading zero byte makes offset 0 the empty name, which the all-zero null header relies
    // on.
    Bytes names{0};
    std::vector<std::array<std::uint32_t, 10>> headers(1, std::array<std::uint32_t, 10>{});
    for (const SectionSpec& s : spec.sections) {
        const auto name = static_cast<std::uint32_t>(names.size());
        names.insert(names.end(), s.name.begin(), s.name.end());
        names.push_back(0);
        const std::uint32_t offset = append(s.data);
        const std::uint32_t size = s.type == kNobits ? s.nobits_size : static_cast<std::uint32_t>(s.data.size());
        headers.push_back({name, s.type, s.flags, s.addr, offset, size, s.link, s.info, 4u, 0u});
    }
    // The table's own name must go in before the table is appended, or the stored bytes and size
    // would lack it.
    const auto name_table_name = static_cast<std::uint32_t>(names.size());
    const std::string shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab.begin(), shstrtab.end());
    names.push_back(0);
    const std::uint32_t names_offset = append(names);
    headers.push_back(
        {name_table_name, 3u, 0u, 0u, names_offset, static_cast<std::uint32_t>(names.size()), 0u, 0u, 1u, 0u});

    while (out.size() % 4 != 0) out.push_back(0);
    // Only now is the end of the data known, so e_shoff, e_shnum and e_shstrndx are patched into
    // the header here.
    put32(out, 32, static_cast<std::uint32_t>(out.size()));
    put16(out, 48, static_cast<std::uint16_t>(headers.size()));
    put16(out, 50, static_cast<std::uint16_t>(headers.size() - 1));
    for (const auto& h : headers) {
        for (std::uint32_t v : h) {
            const std::size_t at = out.size();
            // put32 throws past the end, so the vector grows first.
            out.resize(at + 4);
            put32(out, at, v);
        }
    }
    return out;
}

// A plain executable whose one segment, at base, is code: its .text section
// holds the words, and the entry is the first of them.
inline Bytes code_executable(std::uint32_t base, const std::vector<std::uint32_t>& code) {
    Bytes bytes(code.size() * 4);
    for (std::size_t i = 0; i < code.size(); ++i) put32(bytes, 4 * i, code[i]);
    // SHF_ALLOC (2) plus SHF_EXECINSTR (4).
    constexpr std::uint32_t kAllocExecutable = 0x6;
    return build_elf({.type = 2,
                      .entry = base,
                      .segments = {{.vaddr = base, .data = bytes}},
                      .sections = {{.name = ".text", .addr = base, .data = bytes, .flags = kAllocExecutable}}});
}

}  // namespace kelvra2::test
