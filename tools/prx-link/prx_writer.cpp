/*
 * Reads a linked MIPS ELF image and lays out a new module file around its unchanged segment bytes.
 * A Converter serves one conversion: run() picks the loadable segments, then the sections inside
 * them, then the relocations that apply to those sections, and write() assembles the file last.
 * Each step reads index tables filled by the one before, so the order is fixed. Segment contents
 * are copied as they are; only the headers, the relocation entries and the section name table are
 * built anew. Input that cannot be converted ends in a quennivar::Error that names the source.
 */
#include "tools/prx-link/prx_writer.hpp"

#include <algorithm>
#include <optional>

#include "runtime/bytes.hpp"
#include "runtime/elf_image.hpp"
#include "runtime/error.hpp"

namespace prx_link {
namespace {

using quennivar::ElfImage;
using quennivar::ElfProgramHeader;
using quennivar::ElfSection;
using quennivar::Error;
using quennivar::format_hex32;

constexpr std::uint32_t kSectionFlagAlloc = 0x2;
constexpr std::uint32_t kSectionSymtab = 2;
constexpr std::uint32_t kSectionStrtab = 3;
constexpr std::uint32_t kSectionRela = 4;
// The section index of a symbol that belongs to no section; its value stays the same wherever the
// module is loaded.
constexpr std::uint16_t kSymbolAbsolute = 0xFFF1;
constexpr std::uint32_t kSymbolSize = 16;

// MIPS relocation kinds whose value does not depend on the load address.
constexpr std::uint32_t kRelocNone = 0;
constexpr std::uint32_t kRelocPc16 = 10;
constexpr std::uint32_t kRelocGpRel32 = 12;
constexpr std::uint32_t kRelocJalrHint = 37;

// A growing little-endian buffer. A field whose value is known only later is first written as
// zeros and then filled in with patch32(), which needs those four bytes to exist already.
class Writer {
public:
    std::size_t size() const { return bytes_.size(); }
    // Rounds the size up and fills the gap with zeros: at 116 bytes, align(16) gives (116 + 15) /
    // 16 * 16 = 128. A size that is already a multiple stays as it is.
    void align(std::size_t alignment) { pad_to((bytes_.size() + alignment - 1) / alignment * alignment); }
    // A target below the current size would cut bytes off, so callers pass one at or beyond the
    // end.
    void pad_to(std::size_t size) { bytes_.resize(size); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        bytes_.resize(bytes_.size() + 2);
        quennivar::store_le16(bytes_.data() + bytes_.size() - 2, v);
    }
    void u32(std::uint32_t v) {
        bytes_.resize(bytes_.size() + 4);
        quennivar::store_le32(bytes_.data() + bytes_.size() - 4, v);
    }
    void append(const std::uint8_t* data, std::size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
    void patch32(std::size_t at, std::uint32_t v) { quennivar::store_le32(bytes_.data() + at, v); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// For a kept section data stays empty, because its bytes travel with its segment; write() then
// sets the header's file offset.
struct OutputSection {
    ElfSection header;
    std::vector<std::uint8_t> data;  // relocation and name sections only
};

struct PspRelocation {
    std::uint32_t offset;
    std::uint32_t type;
};

class Converter {
public:
    Converter(std::vector<std::uint8_t> linked, const std::string& source, PrxOptions options)
        : image_(std::move(linked), source), source_(source), options_(options) {}

    std::vector<std::uint8_t> run() {
        if (image_.type() != quennivar::kElfTypeExecutable) {
            fail("expected an executable (e_type 2) linked with its relocations kept, found e_type " +
                 std::to_string(image_.type()));
        }
        // The position in loads_ is the segment number used from here on, and also the order of
        // the output's program headers.
        for (const ElfProgramHeader& h : image_.program_headers()) {
            if (h.p_type == quennivar::kElfProgramLoad) loads_.push_back(h);
        }
        if (loads_.empty()) fail("no PT_LOAD segment");
        // Relocation offsets are written out as link addresses but count from the start of segment
        // 0. Were that segment at 0x1000, every one of them would be 0x1000 too large.
        if (loads_.front().p_vaddr != 0) {
            fail("the module must be linked at address 0, its first segment is at " +
                 format_hex32(loads_.front().p_vaddr));
        }
        collect_allocated_sections();
        collect_relocation_sections();
        return write();
    }

private:
    [[noreturn]] void fail(const std::string& problem) const { throw Error("prx-link: " + source_ + ": " + problem); }

    // Finds the first segment that holds the whole section. A section without file bytes is
    // measured against the memory size, any other against the file size, since only file bytes are
    // copied. With p_vaddr 0, p_filesz 0x100 and p_memsz 0x180, a .bss at 0x100 of size 0x80 fits,
    // while a section with contents there does not. The sums are 64-bit so that an end past 4 GiB
    // does not wrap to a small number.
    std::optional<std::size_t> segment_of(const ElfSection& s) const {
        for (std::size_t i = 0; i < loads_.size(); ++i) {
            const ElfProgramHeader& h = loads_[i];
            const std::uint64_t end = std::uint64_t{s.sh_addr} + s.sh_size;
            const std::uint64_t limit =
                std::uint64_t{h.p_vaddr} + (s.sh_type == quennivar::kElfSectionNobits ? h.p_memsz : h.p_filesz);
            if (s.sh_addr >= h.p_vaddr && end <= limit) return i;
        }
        return std::nullopt;
    }

    void collect_allocated_sections() {
        const auto& sections = image_.sections();
        kept_index_.assign(sections.size(), 0);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const ElfSection& s = sections[i];
            // Relocation sections are left out even when marked as allocated;
            // collect_relocation_sections() goes through them separately.
            if ((s.sh_flags & kSectionFlagAlloc) == 0 || s.sh_type == kSectionRela ||
                s.sh_type == quennivar::kElfSectionRel) {
                continue;
            }
            const auto segment = segment_of(s);
            if (!segment) {
                // Dropping an empty section loses no bytes, so it just keeps index 0. One with a
                // size would lose its contents, which is an error.
                if (s.sh_size == 0) continue;
                fail("allocated section " + s.name + " lies outside every loadable segment");
            }
            // The stored number is the section's index in the output's header table, where entry 0
            // is the null header. The first kept section gets 1, one more than its position in
            // outputs_.
            kept_index_[i] = 1 + outputs_.size();
            outputs_.push_back({s, {}});
            output_segment_.push_back(*segment);
            if (s.name == ".rodata.sceModuleInfo") module_info_ = outputs_.size() - 1;
        }
        if (!module_info_) fail("no .rodata.sceModuleInfo section (link the module source prx-link writes)");
    }

    // Returns the section index field of a symbol, the 16-bit value 14 bytes into its 16-byte
    // entry. For symbol 3 the entry starts at 48, so the field is read 62 bytes into the table
    // that sh_link names.
    std::uint16_t symbol_section(const ElfSection& relocations, std::uint32_t symbol) const {
        const auto& sections = image_.sections();
        if (relocations.sh_link >= sections.size() || sections[relocations.sh_link].sh_type != kSectionSymtab) {
            fail("relocation section " + relocations.name + " has no symbol table");
        }
        const ElfSection& symtab = sections[relocations.sh_link];
        const std::uint64_t at = std::uint64_t{symbol} * kSymbolSize;
        if (at + kSymbolSize > symtab.sh_size) fail("relocation in " + relocations.name + " names a missing symbol");
        const std::uint64_t field = symtab.sh_offset + at + 14;
        const auto& bytes = image_.bytes();
        return quennivar::load_le16(bytes.data() + field);
    }

    void collect_relocation_sections() {
        const auto& sections = image_.sections();
        for (const ElfSection& s : sections) {
            if (s.sh_type != quennivar::kElfSectionRel && s.sh_type != kSectionRela) continue;
            // sh_info names the section the entries patch. Entries for sections that are not
            // loaded, such as debug information, mean nothing to the loader and are passed over.
            if (s.sh_info >= sections.size() || (sections[s.sh_info].sh_flags & kSectionFlagAlloc) == 0) continue;
            // An allocated section can still have index 0, for instance an empty one outside the
            // segments. The output relocation section would then have no target to name.
            if (kept_index_[s.sh_info] == 0) fail("relocation section " + s.name + " applies to a dropped section");
            convert_relocations(s, s.sh_info);
        }
        if (relocation_outputs_.empty()) {
            // The loader refuses a module without relocation sections, so one
            // that needs no relocation still carries an empty one.
            ElfSection header;
            header.name = ".rel.psp";
            relocation_outputs_.push_back({header, {}});
            relocation_targets_.push_back(0);
        }
    }

    // Filters one input relocation section and queues its output counterpart, even when no entry
    // is left. Entries keep their order, because a high half is paired with a low half that comes
    // later.
    void convert_relocations(const ElfSection& s, std::size_t target_index) {
        const ElfSection& target = image_.sections()[target_index];
        // Entries with an addend are 12 bytes long; the addend is stepped over and not read.
        const std::uint32_t entry_size = s.sh_type == kSectionRela ? 12 : 8;
        if (s.sh_size % entry_size != 0) fail("relocation section " + s.name + " has a partial entry");
        const auto& bytes = image_.bytes();
        std::vector<PspRelocation> converted;
        for (std::uint64_t at = s.sh_offset; at < std::uint64_t{s.sh_offset} + s.sh_size; at += entry_size) {
            const std::uint32_t offset = quennivar::load_le32(bytes.data() + at);
            const std::uint32_t info = quennivar::load_le32(bytes.data() + at + 4);
            // The low byte is the type and the upper 24 bits are the symbol: 0x00000305 is type 5,
            // R_MIPS_HI16, against symbol 3.
            const std::uint32_t type = info & 0xFF;
            const std::uint32_t symbol = info >> 8;
            const bool kept_gp_relative = type == quennivar::kRelocGpRel16 && options_.keep_gp_relative;
            if (!kept_gp_relative && (type == kRelocNone || type == quennivar::kRelocGpRel16 || type == kRelocPc16 ||
                                      type == kRelocGpRel32 || type == kRelocJalrHint)) {
                continue;
            }
            // An unknown kind stops the conversion, since dropping it could leave a word that the
            // loader should have adjusted.
            if (type != quennivar::kRelocWord32 && type != quennivar::kRelocJump26 && type != quennivar::kRelocHi16 &&
                type != quennivar::kRelocLo16 && !kept_gp_relative) {
                fail("unsupported relocation type " + std::to_string(type) + " at " + format_hex32(offset) + " in " +
                     s.name);
            }
            // Symbol 0 means no symbol and has the value 0, so it is treated like an absolute one.
            // It is tested first, so such an entry needs no symbol table. Kept gp-relative entries
            // pass through this filter too.
            if (symbol == 0 || symbol_section(s, symbol) == kSymbolAbsolute) continue;
            // The whole 4-byte word must fit: in a section at 0x40 of size 0x10, 0x4C is the last
            // offset accepted.
            if (offset < target.sh_addr || std::uint64_t{offset} + 4 > std::uint64_t{target.sh_addr} + target.sh_size) {
                fail("relocation at " + format_hex32(offset) + " lies outside its section " + target.name);
            }
            converted.push_back({offset, type});
        }
        // Checked after filtering, so that a low half dropped above does not count as a partner.
        check_hi16_pairs(converted, s.name);

        ElfSection header;
        header.name = s.name;
        header.sh_type = quennivar::kPspRelocationSection;
        header.sh_addralign = 4;
        header.sh_entsize = quennivar::kPspRelocationEntrySize;
        Writer data;
        for (const PspRelocation& r : converted) {
            data.u32(r.offset);
            data.u32(r.type);  // segment indices 0 and 0
        }
        relocation_outputs_.push_back({header, data.take()});
        relocation_targets_.push_back(static_cast<std::uint32_t>(kept_index_[target_index]));
    }

    // Walks from the end, so one flag tells whether a low half follows the current entry. HI16,
    // HI16, LO16 passes, as both high halves may share the low one; LO16, HI16 fails. Only the
    // presence of a later low half is checked, not its symbol.
    void check_hi16_pairs(const std::vector<PspRelocation>& relocations, const std::string& name) const {
        bool lo16_follows = false;
        for (auto r = relocations.rbegin(); r != relocations.rend(); ++r) {
            if (r->type == quennivar::kRelocLo16) lo16_follows = true;
            if (r->type == quennivar::kRelocHi16 && !lo16_follows) {
                fail("R_MIPS_HI16 at " + format_hex32(r->offset) + " in " + name + " has no later R_MIPS_LO16");
            }
        }
    }

    // Lays the file out as ELF header, program headers, segments, relocation sections, name table
    // and section headers. Offsets are taken from the buffer's size as it grows, so moving a step
    // changes the layout.
    std::vector<std::uint8_t> write() {
        const auto& input = image_.bytes();
        Writer out;
        out.append(input.data(), 16);  // identification as linked
        out.u16(quennivar::kElfTypePrx);
        out.u16(quennivar::kElfMachineMips);
        out.u32(1);                          // e_version
        out.u32(image_.entry_address());     // e_entry
        out.u32(quennivar::kElfHeaderSize);  // e_phoff
        const std::size_t section_offset_field = out.size();
        out.u32(0);                                        // e_shoff, patched below
        out.u32(quennivar::load_le32(input.data() + 36));  // e_flags as linked
        out.u16(quennivar::kElfHeaderSize);
        out.u16(quennivar::kElfProgramHeaderSize);
        out.u16(static_cast<std::uint16_t>(loads_.size()));
        out.u16(quennivar::kElfSectionHeaderSize);
        // Null header, kept sections, relocation sections and name table: 5 kept and 2 relocation
        // sections give 9, and the name table has index 8.
        const std::size_t section_count = 1 + outputs_.size() + relocation_outputs_.size() + 1;
        out.u16(static_cast<std::uint16_t>(section_count));
        out.u16(static_cast<std::uint16_t>(section_count - 1));  // the name table comes last

        const std::size_t program_headers = out.size();
        // Reserves the program header table, which is filled in once the segment offsets are
        // known. With two segments it runs from 52 to 116, and the first segment starts at 128.
        out.pad_to(program_headers + loads_.size() * quennivar::kElfProgramHeaderSize);
        std::vector<std::uint32_t> segment_offsets;
        for (const ElfProgramHeader& h : loads_) {
            out.align(16);
            segment_offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out.append(input.data() + h.p_offset, h.p_filesz);
        }
        // A second pass, because the module information may lie in any segment and file_offset()
        // needs that segment's offset.
        for (std::size_t i = 0; i < loads_.size(); ++i) {
            ElfProgramHeader h = loads_[i];
            h.p_offset = segment_offsets[i];
            // The first segment's physical address holds the file offset of
            // the module information, where PSP tools look when a module has
            // no section headers.
            h.p_paddr = i == 0 ? file_offset(*module_info_, segment_offsets) : 0;
            h.p_align = 16;
            const std::size_t at = program_headers + i * quennivar::kElfProgramHeaderSize;
            // The values stand in the order of the ELF program header's fields, each four bytes
            // after the last.
            for (std::uint32_t k = 0; std::uint32_t v : {h.p_type, h.p_offset, h.p_vaddr, h.p_paddr, h.p_filesz,
                                                         h.p_memsz, h.p_flags, h.p_align}) {
                out.patch32(at + 4 * k++, v);
            }
        }

        std::vector<ElfSection> headers(1);
        for (std::size_t k = 0; k < outputs_.size(); ++k) {
            ElfSection header = outputs_[k].header;
            header.sh_offset = file_offset(k, segment_offsets);
            // The input's link and info values are section numbers of the old table, which no
            // longer hold here.
            header.sh_link = 0;
            header.sh_info = 0;
            headers.push_back(header);
        }
        for (std::size_t i = 0; i < relocation_outputs_.size(); ++i) {
            OutputSection& s = relocation_outputs_[i];
            out.align(4);
            s.header.sh_offset = static_cast<std::uint32_t>(out.size());
            s.header.sh_size = static_cast<std::uint32_t>(s.data.size());
            s.header.sh_info = relocation_targets_[i];
            out.append(s.data.data(), s.data.size());
            headers.push_back(s.header);
        }
        // The name table's header goes in last and gets its place and size through headers.back(),
        // since the table holds its own name too and is complete only after the loop.
        ElfSection names;
        names.name = ".shstrtab";
        names.sh_type = kSectionStrtab;
        names.sh_addralign = 1;
        headers.push_back(names);

        std::vector<std::uint32_t> name_offsets;
        // The leading zero byte makes offset 0 the empty name, used by the null header. If the
        // first two names are .text and .rel.text, their offsets are 1 and 7.
        std::vector<std::uint8_t> name_table{0};
        for (const ElfSection& h : headers) {
            if (h.name.empty()) {
                name_offsets.push_back(0);
                continue;
            }
            name_offsets.push_back(static_cast<std::uint32_t>(name_table.size()));
            name_table.insert(name_table.end(), h.name.begin(), h.name.end());
            name_table.push_back(0);
        }
        headers.back().sh_offset = static_cast<std::uint32_t>(out.size());
        headers.back().sh_size = static_cast<std::uint32_t>(name_table.size());
        out.append(name_table.data(), name_table.size());

        out.align(4);
        out.patch32(section_offset_field, static_cast<std::uint32_t>(out.size()));
        for (std::size_t i = 0; i < headers.size(); ++i) {
            const ElfSection& h = headers[i];
            for (std::uint32_t v : {name_offsets[i], h.sh_type, h.sh_flags, h.sh_addr, h.sh_offset, h.sh_size,
                                    h.sh_link, h.sh_info, h.sh_addralign, h.sh_entsize}) {
                out.u32(v);
            }
        }
        return out.take();
    }

    // Where kept section k's bytes lie in the output file.
    std::uint32_t file_offset(std::size_t k, const std::vector<std::uint32_t>& segment_offsets) const {
        // A section at 0x120 in a segment at 0x100 whose bytes start at file offset 0x200 lies at
        // 0x220. segment_of() made sure that the subtraction cannot go below zero.
        const std::size_t segment = output_segment_[k];
        return segment_offsets[segment] + (outputs_[k].header.sh_addr - loads_[segment].p_vaddr);
    }

    ElfImage image_;
    std::string source_;
    PrxOptions options_;
    std::vector<ElfProgramHeader> loads_;
    std::vector<OutputSection> outputs_;
    // Runs parallel to outputs_: the position in loads_ of the segment that holds each kept
    // section.
    std::vector<std::size_t> output_segment_;
    std::vector<std::size_t> kept_index_;  // input section index to output index, 0 when dropped
    // A position in outputs_, so one less than the section's header index.
    std::optional<std::size_t> module_info_;
    std::vector<OutputSection> relocation_outputs_;
    // Runs parallel to relocation_outputs_ and holds output header indices, ready for sh_info.
    std::vector<std::uint32_t> relocation_targets_;
};

}  // namespace

std::vector<std::uint8_t> make_prx(std::vector<std::uint8_t> linked, const std::string& source, PrxOptions options) {
    return Converter(std::move(linked), source, options).run();
}

}  // namespace prx_link
