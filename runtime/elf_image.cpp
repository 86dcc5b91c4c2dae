/*
 * Reads a 32-bit little-endian MIPS ELF from a byte buffer and places it in guest memory. The
 * constructor parses and checks the headers and throws Error on a malformed file, so the later
 * steps work from tables that have been read in full. load copies the segments and then patches
 * them, counting single bad relocations instead of throwing. module_info reads the placed image,
 * so it must run after load and with the same base. relocated adds the base only for a PRX, and
 * address calculations go through it.
 */
#include "runtime/elf_image.hpp"

#include <cstring>
#include <span>
#include <unordered_map>
#include <utility>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace quennivar {
namespace {

// Widens the low half as a signed number, kept unsigned so that adding it wraps: 0x9000 becomes
// 0xFFFF9000, and adding that subtracts 0x7000.
std::uint32_t sign_extend16(std::uint32_t value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFF)));
}

// Takes a five-element array, which is four characters and the closing zero. Comparing by length
// lets a magic begin with a zero byte, where a string comparison would stop at once.
bool starts_with(const std::vector<std::uint8_t>& bytes, const char (&magic)[5]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

bool is_module_info_section(const ElfSection& section) {
    return section.name == ".rodata.sceModuleInfo" || section.name == ".sceModuleInfo";
}

// One entry of a PSP relocation section, as the first pass leaves it.
struct RelocationEntry {
    // Packs the type into the low 4 bits and two segment indices into bits 8 to 15 and 16 to 23.
    // An info of 0x00010005 has type 5, patches a word in segment 0 and adds the address of
    // segment 1.
    std::uint32_t info = 0;
    std::uint32_t target = 0;
    // The word at target before this section wrote anything; it is filled only for entries that
    // are not invalid.
    std::uint32_t saved = 0;
    bool invalid = false;

    std::uint32_t type() const { return info & 0xF; }
    std::uint32_t offset_segment() const { return (info >> 8) & 0xFF; }
    std::uint32_t value_segment() const { return (info >> 16) & 0xFF; }
    // A HI16 pairs only with a LO16 that agrees in all of these bits.
    std::uint32_t pairing_key() const { return info >> 8; }
};

// No vector can have an entry at this index, so it cannot be mistaken for a real partner.
constexpr std::size_t kNoPartner = SIZE_MAX;

// For every HI16 entry, the index of the first later LO16 entry with the same
// pairing key that the first pass did not mark invalid. One backward sweep
// keeps this linear however many HI16 entries wait for a partner.
std::vector<std::size_t> hi16_partners(const std::vector<RelocationEntry>& entries) {
    std::vector<std::size_t> partner(entries.size(), kNoPartner);
    std::unordered_map<std::uint32_t, std::size_t> next_lo16;
    // Counting down with the test before the decrement handles an empty section and ends cleanly
    // at index 0 despite the unsigned type.
    for (std::size_t i = entries.size(); i-- > 0;) {
        const RelocationEntry& entry = entries[i];
        if (entry.type() == kRelocHi16) {
            if (auto found = next_lo16.find(entry.pairing_key()); found != next_lo16.end()) partner[i] = found->second;
        } else if (entry.type() == kRelocLo16 && !entry.invalid) {
            // Overwrites any LO16 further on, so the map holds the nearest one after the current
            // position. For HI16, HI16, LO16, LO16 with one key, index 3 is stored, then replaced
            // by 2, and both HI16 entries get partner 2.
            next_lo16[entry.pairing_key()] = i;
        }
    }
    return partner;
}

}  // namespace

ElfImage::ElfImage(std::vector<std::uint8_t> bytes, std::string source)
    : bytes_(std::move(bytes)), source_(std::move(source)) {
    parse();
}

void ElfImage::throw_truncated() const { throw Error("Truncated ELF structure in " + source_); }

// The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
// overflow. In a file of 100 bytes, offset 96 with size 8 fails because only 4 bytes remain.
void ElfImage::require_in_file(std::uint64_t offset, std::uint64_t size) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset) throw_truncated();
}

void ElfImage::parse() {
    // The container checks come before the size and ELF checks so that these inputs get a message
    // saying what to supply instead.
    if (starts_with(bytes_, "~PSP")) {
        throw Error("Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");
    }
    if (starts_with(bytes_, "\0PBP")) {
        throw Error("PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    }
    // The fixed header offsets read below depend on this test.
    if (bytes_.size() < kElfHeaderSize) throw_truncated();
    const std::uint8_t* header = bytes_.data();
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF would be read as part of it.
    if (std::memcmp(header,
                    "\x7F"
                    "ELF",
                    4) != 0)
        throw Error("Not an ELF file: " + source_);
    if (header[4] != 1 || header[5] != 1) throw Error("Quennivar requires ELF32 little-endian input");
    if (load_le16(header + 18) != kElfMachineMips) throw Error("ELF machine is not MIPS/Allegrex");
    const std::uint16_t program_header_size = load_le16(header + 42);
    const std::uint16_t section_header_size = load_le16(header + 46);
    // Zero passes, as in a file that has no such table. Entries larger than the known size are
    // accepted too, because the parsers step by the file's own entry size.
    if (program_header_size != 0 && program_header_size < kElfProgramHeaderSize) {
        throw Error("Invalid ELF program header size");
    }
    if (section_header_size != 0 && section_header_size < kElfSectionHeaderSize) {
        throw Error("Invalid ELF section header size");
    }
    type_ = load_le16(header + 16);
    entry_address_ = load_le32(header + 24);
    parse_program_headers(load_le32(header + 28), program_header_size, load_le16(header + 44));
    parse_sections(load_le32(header + 32), section_header_size, load_le16(header + 48), load_le16(header + 50));
    // Needs type_ and the section list, so it runs last.
    require_prx_relocations();
}

void ElfImage::parse_program_headers(std::uint32_t offset, std::uint16_t entry_size, std::uint16_t count) {
    program_headers_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The 64-bit counter makes the whole sum 64-bit, so a table offset near 4 GiB cannot wrap
        // round to the start of the file.
        const std::uint64_t at = offset + i * entry_size;
        require_in_file(at, kElfProgramHeaderSize);
        const std::uint8_t* p = bytes_.data() + at;
        ElfProgramHeader h;
        h.p_type = load_le32(p);
        h.p_offset = load_le32(p + 4);
        h.p_vaddr = load_le32(p + 8);
        h.p_paddr = load_le32(p + 12);
        h.p_filesz = load_le32(p + 16);
        h.p_memsz = load_le32(p + 20);
        h.p_flags = load_le32(p + 24);
        h.p_align = load_le32(p + 28);
        // A segment with no file bytes may carry any offset, so its offset is not tested;
        // load_segments takes care not to use it.
        if (h.p_filesz != 0) require_in_file(h.p_offset, h.p_filesz);
        program_headers_.push_back(h);
    }
}

void ElfImage::parse_sections(std::uint32_t offset, std::uint16_t entry_size, std::uint16_t count,
                              std::uint16_t name_table_index) {
    // Names are offsets into a string table that is itself a section, so they are set aside until
    // every section header has been read.
    std::vector<std::uint32_t> name_indices;
    sections_.reserve(count);
    name_indices.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + i * entry_size;
        require_in_file(at, kElfSectionHeaderSize);
        const std::uint8_t* p = bytes_.data() + at;
        ElfSection s;
        name_indices.push_back(load_le32(p));
        s.sh_type = load_le32(p + 4);
        s.sh_flags = load_le32(p + 8);
        s.sh_addr = load_le32(p + 12);
        s.sh_offset = load_le32(p + 16);
        s.sh_size = load_le32(p + 20);
        s.sh_link = load_le32(p + 24);
        s.sh_info = load_le32(p + 28);
        s.sh_addralign = load_le32(p + 32);
        s.sh_entsize = load_le32(p + 36);
        // A NOBITS section takes up no space in the file, so its offset and size need not fit
        // there.
        if (s.sh_type != kElfSectionNobits && s.sh_size != 0) require_in_file(s.sh_offset, s.sh_size);
        sections_.push_back(std::move(s));
    }
    // Without a usable name table the sections stay unnamed, and module_info, which searches by
    // name, then finds nothing.
    if (name_table_index >= count) return;

    const ElfSection& table = sections_[name_table_index];
    // Tested again because the loop above passes over NOBITS sections, and the index could point
    // at one.
    require_in_file(table.sh_offset, table.sh_size);
    const std::span<const std::uint8_t> names(bytes_.data() + table.sh_offset, table.sh_size);
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const std::uint32_t start = name_indices[i];
        if (start >= names.size()) continue;
        const auto* first = names.data() + start;
        // The search is limited to the table, so a name with no terminator before its end stays
        // empty instead of running on into other bytes.
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(first, 0, names.size() - start));
        if (end != nullptr) sections_[i].name.assign(first, end);
    }
}

// A fixed-address executable passes at once, and for a PRX one section of the right type is
// enough. Its contents are checked later, in apply_relocation_section.
void ElfImage::require_prx_relocations() const {
    if (!is_prx()) return;
    for (const ElfSection& section : sections_) {
        if (section.sh_type == kPspRelocationSection) return;
    }
    // Loading it anyway would leave every absolute address pointing at the
    // link address and still report success.
    throw Error("PSP relocatable module has no PSP relocation section (type 0x700000A0) and cannot be relocated: " +
                source_);
}

std::uint32_t ElfImage::relocated(std::uint32_t address, std::uint32_t base) const {
    return is_prx() ? address + base : address;
}

std::uint32_t ElfImage::entry(std::uint32_t base) const { return relocated(entry_address_, base); }

std::uint32_t ElfImage::segment_address(std::size_t index, std::uint32_t base) const {
    if (index >= program_headers_.size()) throw Error("PSP segment index outside program header table");
    return relocated(program_headers_[index].p_vaddr, base);
}

// Covers every program header, not just the loadable ones, because relocation entries number
// segments by their place in the whole table. Leaving some out would shift the indices.
std::vector<std::uint32_t> ElfImage::segment_bases(std::uint32_t base) const {
    std::vector<std::uint32_t> bases;
    bases.reserve(program_headers_.size());
    for (std::size_t i = 0; i < program_headers_.size(); ++i) bases.push_back(segment_address(i, base));
    return bases;
}

// The order matters: relocation takes its addends from guest memory, so the segments must already
// be there.
RelocationStats ElfImage::load(GuestMemory& memory, std::uint32_t base) const {
    load_segments(memory, base);
    return apply_relocations(memory, base);
}

void ElfImage::load_segments(GuestMemory& memory, std::uint32_t base) const {
    bool loaded_any = false;
    for (const ElfProgramHeader& h : program_headers_) {
        if (h.p_type != kElfProgramLoad) continue;
        loaded_any = true;
        // Must precede the zero fill, whose length is memsz minus filesz.
        if (h.p_memsz < h.p_filesz) throw Error("ELF PT_LOAD memsz is smaller than filesz");
        const std::uint32_t destination = relocated(h.p_vaddr, base);
        if (h.p_filesz != 0) require_in_file(h.p_offset, h.p_filesz);
        // With no file bytes the span starts at the buffer itself, so no pointer is formed from an
        // untested offset.
        memory.copy_in(destination, std::span(bytes_.data() + (h.p_filesz != 0 ? h.p_offset : 0), h.p_filesz));
        // Clears the part that exists only in memory: filesz 0x300 and memsz 0x400 give 0x100 zero
        // bytes at destination + 0x300.
        if (h.p_memsz > h.p_filesz) memory.zero(destination + h.p_filesz, h.p_memsz - h.p_filesz);
    }
    if (!loaded_any) throw Error("ELF contains no PT_LOAD segment");
}

RelocationStats ElfImage::apply_relocations(GuestMemory& memory, std::uint32_t base) const {
    RelocationStats stats;
    if (!is_prx()) return stats;
    const std::vector<std::uint32_t> bases = segment_bases(base);
    // Sections are applied in table order, and each reads its words afresh, so a word named in two
    // sections is patched on top of the earlier result.
    for (const ElfSection& section : sections_) {
        if (section.sh_type == kPspRelocationSection) apply_relocation_section(memory, section, bases, stats);
    }
    return stats;
}

void ElfImage::apply_relocation_section(GuestMemory& memory, const ElfSection& section,
                                        const std::vector<std::uint32_t>& segment_bases, RelocationStats& stats) const {
    if (section.sh_size % kPspRelocationEntrySize != 0) {
        throw Error("Malformed PSP relocation section " + section.name);
    }
    require_in_file(section.sh_offset, section.sh_size);
    const std::uint8_t* data = bytes_.data() + section.sh_offset;
    const std::size_t count = section.sh_size / kPspRelocationEntrySize;
    const std::size_t segment_count = segment_bases.size();

    // First pass: every target word is read before any is written, so each
    // new value comes from the word as it was before this section.
    std::vector<RelocationEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        RelocationEntry& entry = entries[i];
        const std::uint32_t offset = load_le32(data + i * kPspRelocationEntrySize);
        entry.info = load_le32(data + i * kPspRelocationEntrySize + 4);
        // An entry naming a segment that does not exist is marked and counted, and the rest of the
        // section goes on.
        if (entry.offset_segment() >= segment_count) {
            entry.invalid = true;
        } else {
            entry.target = segment_bases[entry.offset_segment()] + offset;
            // Types other than WORD32 need an aligned target; a data word may sit at any address.
            entry.invalid =
                !memory.valid_range(entry.target, 4) || (entry.target % 4 != 0 && entry.type() != kRelocWord32);
        }
        if (entry.invalid) {
            ++stats.invalid;
        } else {
            entry.saved = memory.read32_checked(entry.target);
        }
    }

    // Pairing needs the invalid marks of the whole section, so it waits until the first pass has
    // finished.
    const std::vector<std::size_t> partners = hi16_partners(entries);
    for (std::size_t j = 0; j < count; ++j) {
        // Counts every entry, including those rejected in the first pass. Each entry adds to
        // exactly one other counter, so those counters sum to total.
        ++stats.total;
        const RelocationEntry& entry = entries[j];
        if (entry.invalid) continue;
        if (entry.value_segment() >= segment_count) {
            ++stats.invalid;
            continue;
        }
        const std::uint32_t b = segment_bases[entry.value_segment()];
        // Values come from the saved word, so when two entries of one section patch the same word,
        // the later write replaces the earlier one.
        const std::uint32_t w = entry.saved;
        switch (entry.type()) {
            case kRelocWord32:
                memory.write32_checked(entry.target, w + b);
                ++stats.word32;
                break;
            case kRelocJump26:
                // The low 26 bits hold an address divided by 4, hence b >> 2, and the top 6 bits
                // are the opcode. With w = 0x0C000040 and b = 0x08804000 the field becomes
                // 0x02201040, which is address 0x08804100.
                memory.write32_checked(entry.target, (w & 0xFC000000) | ((w + (b >> 2)) & 0x03FFFFFF));
                ++stats.jump26;
                break;
            case kRelocHi16: {
                if (partners[j] == kNoPartner) {
                    ++stats.invalid;
                    break;
                }
                const std::uint32_t low = sign_extend16(entries[partners[j]].saved);
                const std::uint32_t full = b + (w << 16) + low;
                // The LO16 half is added as a signed number at run time, so the high half must
                // make up for it. With b = 0x08804000, a high half of 1 and a low half of 0x9000,
                // full is 0x0880D000. Its low half counts as -0x3000, so 0x0881 is stored, and
                // 0x08810000 - 0x3000 gives full again.
                memory.write32_checked(entry.target, (w & 0xFFFF0000) | ((full - sign_extend16(full)) >> 16));
                ++stats.hi16;
                break;
            }
            case kRelocLo16:
                // The carry out of the low half is dropped here because the paired HI16 already
                // accounts for it.
                memory.write32_checked(entry.target, (w & 0xFFFF0000) | ((w + b) & 0xFFFF));
                ++stats.lo16;
                break;
            // Counted but not written: the image moves as a whole, so distances from gp stay the
            // same.
            case kRelocGpRel16: ++stats.gp_relative; break;
            default: ++stats.unsupported; break;
        }
    }
}

// Reads guest memory rather than the file, so the pointers come out relocated. If the section is
// missing, too short or outside guest memory, the result keeps its defaults and found is not set.
ModuleInfo ElfImage::module_info(const GuestMemory& memory, std::uint32_t base) const {
    ModuleInfo info;
    const ElfSection* section = nullptr;
    for (const ElfSection& s : sections_) {
        if (is_module_info_section(s)) {
            section = &s;
            break;
        }
    }
    if (section == nullptr || section->sh_size < kModuleInfoSize) return info;
    const std::uint32_t address = relocated(section->sh_addr, base);
    if (!memory.valid_range(address, kModuleInfoSize)) return info;

    // The name field runs from offset 4 up to gp at offset 32. A name that fills all 28 bytes has
    // no terminator, so the loop limit ends it.
    for (std::uint32_t i = 0; i < 28; ++i) {
        const std::uint8_t c = memory.read8_checked(address + 4 + i);
        if (c == 0) break;
        info.name.push_back(static_cast<char>(c));
    }
    info.attributes = memory.read16_checked(address);
    info.version[0] = memory.read8_checked(address + 2);
    info.version[1] = memory.read8_checked(address + 3);
    info.gp = memory.read32_checked(address + 32);
    info.exports_start = memory.read32_checked(address + 36);
    info.exports_end = memory.read32_checked(address + 40);
    info.imports_start = memory.read32_checked(address + 44);
    info.imports_end = memory.read32_checked(address + 48);
    info.address = address;
    info.found = true;
    return info;
}

}  // namespace quennivar
