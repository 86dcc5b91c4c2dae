/*
 * Loads an executable into guest memory at the translation base and records where its code,
 * read-only data, imports, exports and possible code addresses lie. The constructor does all the
 * work in a fixed order, and the queries afterwards only look up its results. The segment to
 * translate comes first because the code ranges are clipped to it and the search for LUI pairs
 * walks it. Tables and address words are read back from guest memory after loading, so they hold
 * relocated values; only section headers and raw relocation entries come from the file. A
 * malformed table or a failed relocation throws, so no partly filled image is left to use.
 */
#include "tools/translator/program_image.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "tools/translator/decoder.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::translator {
namespace {

using quennivar::Error;
using quennivar::format_hex32;

// The bit 0x1 means executable in a program header's flags but writable in a section's flags, so
// the segment and section constants must not be exchanged.
constexpr std::uint32_t kSegmentExecutable = 0x1;
constexpr std::uint32_t kSectionAlloc = 0x2;
constexpr std::uint32_t kSectionExecutable = 0x4;
constexpr std::uint32_t kSectionWritable = 0x1;
constexpr std::uint32_t kSectionProgramBits = 1;
// An import entry is at least five words, an export entry at least four.
constexpr std::uint32_t kMinImportEntryBytes = 20;
// Four words reach just past the last fixed field read_exports uses, the table address at offset
// 12.
constexpr std::uint32_t kMinExportEntryBytes = 16;
constexpr std::uint64_t kMaxModuleNameBytes = 256;

// Gives the low half the signed meaning it has as an instruction's offset: 0x8010 becomes
// 0xFFFF8010, and adding that modulo 2^32 subtracts 0x7FF0.
std::uint32_t sign_extend16(std::uint32_t word) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
}

// The target is a guest address with its segment base already added, while info stays as the file
// has it. For info 0x00010105 the type is 5 and the pairing key 0x101.
struct RelocationEntry {
    std::uint32_t target = 0;
    std::uint32_t info = 0;
    std::uint32_t type() const { return info & 0xF; }
    // Entries of one HI16/LO16 pair agree in everything but the type.
    std::uint32_t pairing_key() const { return info >> 8; }
};

}  // namespace

ProgramImage::ProgramImage(std::vector<std::uint8_t> bytes, const std::string& source)
    : elf_(std::move(bytes), source), memory_(std::make_unique<quennivar::GuestMemory>(quennivar::kRamSize64)) {
    const quennivar::RelocationStats stats = elf_.load(*memory_, kLoadBase);
    if (stats.unsupported != 0 || stats.invalid != 0) {
        throw Error("Relocation failure in " + source + ": " + std::to_string(stats.unsupported) + " unsupported and " +
                    std::to_string(stats.invalid) + " invalid relocations");
    }
    find_translated_segment();
    find_code_sections();
    find_read_only_sections();
    module_entry_ = elf_.entry(kLoadBase);
    const quennivar::ModuleInfo info = elf_.module_info(*memory_, kLoadBase);
    // An executable without module information is accepted, and its import and export lists stay
    // empty.
    if (info.found) {
        read_imports(info.imports_start, info.imports_end);
        read_exports(info.exports_start, info.exports_end);
    }
    collect_relocated_addresses();
}

bool ProgramImage::is_code(std::uint32_t address) const {
    return std::any_of(code_.begin(), code_.end(), [&](const AddressRange& r) { return r.contains(address); });
}

// The range test comes first so that the subtraction cannot wrap. The second test refuses a word
// that runs over the end: with two bytes left in the section, an aligned address is inside the
// range but its word is not.
bool ProgramImage::is_read_only_word(std::uint32_t address) const {
    return address % 4 == 0 && std::any_of(read_only_.begin(), read_only_.end(), [&](const AddressRange& r) {
               return r.contains(address) && r.end - address >= 4;
           });
}

// The size is the one in the file, which leaves out any zero-filled tail, and is rounded up to
// whole words: 0x1002 bytes become 0x1004.
void ProgramImage::find_translated_segment() {
    const auto& headers = elf_.program_headers();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const quennivar::ElfProgramHeader& h = headers[i];
        if (h.p_type != quennivar::kElfProgramLoad || (h.p_flags & kSegmentExecutable) == 0) continue;
        const std::uint32_t begin = elf_.segment_address(i, kLoadBase);
        if (begin < kLoadBase || begin % 4 != 0) {
            throw Error("Executable segment of " + elf_.source() + " starts at " + format_hex32(begin) +
                        ", not at a word at or above the translation base " + format_hex32(kLoadBase));
        }
        // The loader has placed the segment in guest RAM, so the end cannot wrap.
        translated_ = {begin, begin + (h.p_filesz + 3) / 4 * 4};
        return;
    }
    throw Error("No executable loadable segment in " + elf_.source());
}

void ProgramImage::find_code_sections() {
    for (const quennivar::ElfSection& s : elf_.sections()) {
        if ((s.sh_flags & (kSectionAlloc | kSectionExecutable)) != (kSectionAlloc | kSectionExecutable)) continue;
        if (s.sh_size == 0) continue;
        // Section addresses of a PRX are relative to the load base; those of other executables are
        // already absolute.
        const std::uint32_t begin = elf_.is_prx() ? s.sh_addr + kLoadBase : s.sh_addr;
        const std::uint32_t end = begin + s.sh_size;
        const std::uint32_t clipped_begin = std::max(begin, translated_.begin);
        const std::uint32_t clipped_end = std::min(end, translated_.end);
        // A section that only partly overlaps the translated segment keeps the shared part, and
        // one wholly outside it adds nothing.
        if (clipped_begin < clipped_end) code_.push_back({clipped_begin, clipped_end});
    }
    // This also covers a file whose section headers name no code inside the segment, so code_ is
    // never empty after this step.
    if (code_.empty()) code_.push_back(translated_);
}

void ProgramImage::find_read_only_sections() {
    for (const quennivar::ElfSection& s : elf_.sections()) {
        if (s.sh_type != kSectionProgramBits || s.sh_size == 0) continue;
        // Comparing the masked flags with the alloc bit alone demands that it is set and that both
        // the write and execute bits are clear.
        if ((s.sh_flags & (kSectionAlloc | kSectionWritable | kSectionExecutable)) != kSectionAlloc) continue;
        // The sums are 64 bits wide so that a high section address fails the range test below:
        // 0xFFFFF000 plus the load base would wrap to 0x08803000 in 32 bits.
        const std::uint64_t begin = elf_.is_prx() ? std::uint64_t{s.sh_addr} + kLoadBase : s.sh_addr;
        const std::uint64_t end = begin + s.sh_size;
        // Only what the loader placed in guest memory holds the executable's bytes.
        if (begin < quennivar::kRamBase || end > quennivar::kRamBase + memory_->ram_size()) continue;
        read_only_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)});
    }
}

// Collects the stubs in one block per table entry first, because the order of imports_ is the
// import index and follows stub addresses, not the table.
void ProgramImage::read_imports(std::uint32_t begin, std::uint32_t end) {
    struct Block {
        std::uint32_t stubs;
        std::vector<ImportStub> imports;
    };
    std::vector<Block> blocks;
    // Testing at against end first keeps the unsigned subtraction from wrapping. A tail shorter
    // than the smallest entry is ignored.
    for (std::uint32_t at = begin; at < end && end - at >= kMinImportEntryBytes;) {
        const std::uint32_t entry_words = memory_->read8_checked(at + 8);
        // Besides guarding the fixed fields, this keeps the loop moving: a length of zero would
        // leave it at the same entry forever.
        if (entry_words * 4 < kMinImportEntryBytes) {
            throw Error("Malformed import table entry at " + format_hex32(at) + ": entry length " +
                        std::to_string(entry_words) + " words");
        }
        // Errors from the checked reads are thrown again with the entry's address, since the
        // pointers followed here may lead anywhere in guest memory.
        try {
            Block block;
            const std::string module = memory_->read_string(memory_->read32_checked(at), kMaxModuleNameBytes);
            const std::uint32_t functions = memory_->read16_checked(at + 10);
            const std::uint32_t nids = memory_->read32_checked(at + 12);
            block.stubs = memory_->read32_checked(at + 16);
            for (std::uint32_t k = 0; k < functions; ++k) {
                // NIDs lie one word apart and stubs two, so import 2 takes its NID from nids + 8
                // and its stub from block.stubs + 16.
                block.imports.push_back({module, memory_->read32_checked(nids + 4 * k), block.stubs + 8 * k});
            }
            blocks.push_back(std::move(block));
        } catch (const Error& error) {
            throw Error("Import table entry at " + format_hex32(at) + ": " + error.what());
        }
        // Stepping by the entry's own length passes over extra words in entries longer than the
        // minimum.
        at += entry_words * 4;
    }
    // Blocks go from the highest stub address down while the stubs inside each keep ascending. The
    // stable sort leaves blocks with equal stub addresses in table order, so the import index is
    // reproducible.
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.stubs > b.stubs; });
    for (Block& block : blocks) {
        for (ImportStub& import : block.imports) imports_.push_back(std::move(import));
    }
}

void ProgramImage::read_exports(std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t at = begin; at < end && end - at >= kMinExportEntryBytes;) {
        const std::uint32_t entry_words = memory_->read8_checked(at + 8);
        if (entry_words * 4 < kMinExportEntryBytes) {
            throw Error("Malformed export table entry at " + format_hex32(at) + ": entry length " +
                        std::to_string(entry_words) + " words");
        }
        try {
            const std::uint32_t variables = memory_->read8_checked(at + 9);
            const std::uint32_t functions = memory_->read16_checked(at + 10);
            const std::uint32_t table = memory_->read32_checked(at + 12);
            // The table holds every NID first, then the addresses in the same order.
            for (std::uint32_t k = 0; k < functions; ++k) {
                // With two functions and one variable, words 0 to 2 are NIDs and words 3 and 4 the
                // function addresses. The variable's address in word 5 is not taken.
                exports_.push_back(memory_->read32_checked(table + 4 * (functions + variables + k)));
            }
        } catch (const Error& error) {
            throw Error("Export table entry at " + format_hex32(at) + ": " + error.what());
        }
        at += entry_words * 4;
    }
}

void ProgramImage::collect_relocated_addresses() {
    bool relocatable = false;
    if (elf_.is_prx()) {
        const std::vector<std::uint32_t> bases = elf_.segment_bases(kLoadBase);
        for (const quennivar::ElfSection& s : elf_.sections()) {
            if (s.sh_type != quennivar::kPspRelocationSection) continue;
            // The presence of a relocation section decides, even if it yields no address; the
            // broad scan below is only for files that have none.
            relocatable = true;
            collect_relocation_section(s, bases);
        }
    }
    if (!relocatable) collect_unrelocated_addresses();
}

// The loader has applied the section already (and refused anything it could
// not apply), so the words read back here are the relocated ones.
void ProgramImage::collect_relocation_section(const quennivar::ElfSection& section,
                                              const std::vector<std::uint32_t>& bases) {
    const auto& bytes = elf_.bytes();
    std::vector<RelocationEntry> entries;
    for (std::uint64_t at = section.sh_offset;
         at + quennivar::kPspRelocationEntrySize <= section.sh_offset + section.sh_size;
         at += quennivar::kPspRelocationEntrySize) {
        const std::uint32_t offset = quennivar::load_le32(bytes.data() + at);
        const std::uint32_t info = quennivar::load_le32(bytes.data() + at + 4);
        const std::uint32_t segment = (info >> 8) & 0xFF;
        // Skipping the entry keeps the index inside bases, and also keeps the entry out of the
        // HI16/LO16 pairing below.
        if (segment >= bases.size()) continue;
        entries.push_back({bases[segment] + offset, info});
    }

    const auto pair_address = [&](const RelocationEntry& hi, const RelocationEntry& lo) {
        // The shift drops the upper half of the instruction word. High half 0x0881 with low half
        // 0x8010 gives 0x08810000 - 0x7FF0 = 0x08808010.
        return (memory_->read32_checked(hi.target) << 16) + sign_extend16(memory_->read32_checked(lo.target));
    };
    // A HI16 pairs with the first later LO16 (as the loader pairs them), and a
    // LO16 also with the latest earlier HI16, since compilers let several low
    // halves share one high half. Addresses that come out of a pairing that
    // was not meant only add entry points, which costs nothing but a label.
    std::vector<std::optional<std::size_t>> latest_hi;
    // File order matters, as both searches go by position. A HI16 followed by two LO16 entries
    // with its key gives the first address twice, once from each side, and the second address
    // once.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RelocationEntry& entry = entries[i];
        switch (entry.type()) {
            case quennivar::kRelocWord32: relocated_addresses_.push_back(memory_->read32_checked(entry.target)); break;
            case quennivar::kRelocHi16:
                for (std::size_t k = i + 1; k < entries.size(); ++k) {
                    if (entries[k].type() == quennivar::kRelocLo16 && entries[k].pairing_key() == entry.pairing_key()) {
                        relocated_addresses_.push_back(pair_address(entry, entries[k]));
                        break;
                    }
                }
                break;
            case quennivar::kRelocLo16:
                // The decrement inside the condition starts the search at i - 1 and ends it after
                // index 0 without the unsigned index wrapping into the body.
                for (std::size_t k = i; k-- > 0;) {
                    if (entries[k].type() == quennivar::kRelocHi16 && entries[k].pairing_key() == entry.pairing_key()) {
                        relocated_addresses_.push_back(pair_address(entries[k], entry));
                        break;
                    }
                }
                break;
            default: break;
        }
    }
}

// Without relocations nothing says which words are addresses, so every word
// that could be one is taken: each word of the loaded image, and each
// address a LUI builds with a following ADDIU, ORI or memory offset.
void ProgramImage::collect_unrelocated_addresses() {
    const auto& headers = elf_.program_headers();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const quennivar::ElfProgramHeader& h = headers[i];
        if (h.p_type != quennivar::kElfProgramLoad) continue;
        // The start is rounded up to a word while the end is not, so the loop reads only whole
        // words that lie within the file contents.
        const std::uint32_t begin = (elf_.segment_address(i, kLoadBase) + 3) & ~3u;
        const std::uint32_t end = elf_.segment_address(i, kLoadBase) + h.p_filesz;
        for (std::uint32_t at = begin; at + 4 <= end; at += 4) relocated_addresses_.push_back(memory_->read32(at));
    }

    // Per register, the value of the latest LUI still in force. The walk goes by address and
    // ignores branches, so a value can carry over into code that control never reaches from that
    // LUI.
    std::array<std::optional<std::uint32_t>, 32> high{};
    for (std::uint32_t at = translated_.begin; at < translated_.end; at += 4) {
        const allegrex::Instruction in = allegrex::decode(memory_->read32(at));
        const auto memory = allegrex::memory_access(in);
        // The lookup comes before the writes are cleared, because an instruction often overwrites
        // its own base: after lui v0, 0x0881, addiu v0, v0, -0x7FF0 must still see 0x08810000 to
        // give 0x08808010.
        if (in.op == allegrex::Op::kAddiu && high[in.rs]) {
            relocated_addresses_.push_back(*high[in.rs] + static_cast<std::uint32_t>(in.imm));
        } else if (in.op == allegrex::Op::kOri && high[in.rs]) {
            relocated_addresses_.push_back(*high[in.rs] | static_cast<std::uint32_t>(in.imm));
        } else if (memory && high[memory->base]) {
            relocated_addresses_.push_back(*high[memory->base] + static_cast<std::uint32_t>(memory->offset));
        }
        // A register loses its value only when written, so several low halves can use the same
        // LUI.
        const std::uint32_t written = allegrex::gpr_writes(in);
        for (unsigned r = 1; r < 32; ++r) {
            if ((written >> r) & 1) high[r].reset();
        }
        // Set after the clearing above, which would otherwise erase it, since LUI itself writes
        // rt. Register 0 is left out because it always reads as zero.
        if (in.op == allegrex::Op::kLui && in.rt != 0) high[in.rt] = static_cast<std::uint32_t>(in.imm) << 16;
    }
}

}  // namespace kelvra2::translator
