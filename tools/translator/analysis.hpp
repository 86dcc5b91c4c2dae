#pragma once
// What the translator decides before it writes a line: the decoded word and
// its trap at every translated address, the units, and the entry points of
// each unit (module entry, exports, return sites, constant targets from other
// units, continuations that cross into the next unit, and every relocated
// address that lands on code), so that every address at which control can
// enter a unit from outside is one of its entry points.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tools/translator/decoder.hpp"
#include "tools/translator/program_image.hpp"
#include "tools/translator/trap_counter.hpp"

namespace kelvra2::translator {

constexpr std::uint32_t unit_of(std::uint32_t address) { return (address - kLoadBase) / kUnitBytes; }
constexpr std::uint32_t unit_start(std::uint32_t unit) { return kLoadBase + unit * kUnitBytes; }

// Beyond a few, comparing a return target one by one costs more than the
// entry lookup it would save.
inline constexpr std::size_t kMaxKnownReturnSites = 4;

// One guest word as it is translated. Its instruction's trap is the word's
// trap, whatever made it one: the decoder's reason for the encoding, or
// kDelaySlotControlFlow for a transfer whose delay slot holds another one.
// Every analysis and the emitter read it from here, so that a word trapped
// for where it stands reads and writes nothing anywhere, as a word trapped
// for its encoding does.
struct Word {
    allegrex::Instruction instruction;
    // kNone when the word becomes host code.
    allegrex::TrapReason trap() const { return instruction.trap; }
};

// Whether the code after a word can run: what follows its delay slot for a
// branch or jump, the next word for anything else.
enum class Continuation : std::uint8_t {
    kNone,        // a trap, J, JR or a branch that is always taken
    kNext,        // an ordinary instruction: the next word
    kAfterDelay,  // a conditional branch (not taken) or a call (on return): the word after the delay slot
};

class Analysis {
public:
    explicit Analysis(const ProgramImage& image);

    const ProgramImage& image() const { return image_; }
    AddressRange translated() const { return image_.translated(); }
    // Units 0 .. unit_count() - 1 from the load base; the last one holds the
    // last translated word.
    std::uint32_t unit_count() const { return unit_count_; }

    // Every translated word, and the word after the last one (a delay slot).
    const Word& word(std::uint32_t address) const;
    bool is_lowered_transfer(std::uint32_t address) const;
    Continuation continuation(std::uint32_t address) const;

    bool is_import_stub(std::uint32_t address) const { return stubs_.count(address) != 0; }
    // Ascending entry points of a unit; the entry index of the k-th is k + 1.
    const std::vector<std::uint32_t>& entries(std::uint32_t unit) const { return entries_[unit]; }
    // The entry index of address in its unit, 0 when it is no entry point.
    std::uint16_t entry_index(std::uint32_t address) const;
    // The addresses of a unit that get a label: entry points, targets of
    // transfers inside the unit, and the words after delay slots that are
    // themselves labelled.
    const std::set<std::uint32_t>& labels(std::uint32_t unit) const { return labels_[unit]; }

    // For a return through ra at address: the return sites, in its unit, of
    // the calls to the function that holds it (the nearest call target at or
    // before it in the unit), at most kMaxKnownReturnSites of them. A body
    // tries these with direct jumps before its entry lookup; any other
    // target still finds its entry point there.
    std::vector<std::uint32_t> known_return_sites(std::uint32_t address) const;
    // For the register jump at address: the targets in its own unit that a
    // body tries with direct jumps before its entry lookup, keeping its
    // locals as they are: the known return sites of a `jr ra`, the targets
    // of a jump table (jump_tables.hpp) for any other register. Ascending,
    // each once; empty for every other word.
    std::vector<std::uint32_t> known_jump_targets(std::uint32_t address) const;

    std::uint64_t entry_point_count() const;
    // Translated words that became traps, by reason.
    const allegrex::TrapCounter& traps() const { return traps_; }

private:
    void decode_words();
    void add_entry(std::uint32_t address);
    void find_entries();
    void find_labels();
    void find_callees();
    void find_jump_tables();

    const ProgramImage& image_;
    std::uint32_t unit_count_ = 0;
    std::vector<Word> words_;  // from translated().begin, one past the end included
    std::set<std::uint32_t> stubs_;
    std::vector<std::vector<std::uint32_t>> entries_;
    std::vector<std::set<std::uint32_t>> labels_;
    // Constant call targets in the translation and the return sites of the
    // calls to each, ascending.
    std::map<std::uint32_t, std::vector<std::uint32_t>> callees_;
    // Register jumps through a jump table and the table's targets in the
    // jump's own unit, ascending.
    std::map<std::uint32_t, std::vector<std::uint32_t>> jump_tables_;
    allegrex::TrapCounter traps_;
};

}  // namespace kelvra2::translator
