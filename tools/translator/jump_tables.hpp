#pragma once
// Jump tables: where a register jump takes its target from a table of code
// addresses, as a compiler makes a switch statement,
//
//     sltiu v0, a0, 10         ; the bound, when the code checks one
//     beqz  v0, default
//     sll   a0, a0, 2
//     addu  v1, s0, a0         ; the table's address (here set up before a
//     lw    v0, 0(v1)          ; loop and kept in s0) plus four times the index
//     jr    v0
//
// the table's words are the targets the jump can take. The finder reads the
// straight run of code that ends in the jump, knowing constants and
// registers that hold a constant plus four times an index, and asks where
// the registers that run did not set got their values: walking back through
// the unit's code from every place that jumps or runs on into the run, a
// register whose every write there gives one constant holds it.
//
// What it finds is a set of likely targets, never a promise, and it takes
// liberties a proof could not: it ignores the entry points (what callers
// pass is unknown), and takes a call to keep the registers the calling
// convention keeps. The translated jump compares its target with each one
// at run time and takes its general path for any other, so a table that the
// code computes some other way, or that changes at run time, costs speed and
// nothing else.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tools/translator/instruction.hpp"

namespace kelvra2::translator {

class Analysis;

// A table holds at most this many targets the finder reads; a switch with
// more cases takes its general path beyond them.
inline constexpr std::size_t kMaxJumpTableTargets = 1024;

class JumpTableFinder {
public:
    // Over one unit of an analysis whose entry points and labels of constant
    // transfers are known.
    JumpTableFinder(const Analysis& analysis, std::uint32_t unit);

    // The words of the table the register jump at `jump` loads its target
    // from, in table order, as far as they are word-aligned addresses of the
    // translated code (and no further than the bound the code checks, when it
    // checks one); empty when the target is not loaded from a table in
    // read-only data.
    std::vector<std::uint32_t> targets(std::uint32_t jump);

    // What the finder knows of a register where control reaches a word: no
    // write reaches it (only entry points do), one constant, or more.
    struct Known {
        enum class Kind : std::uint8_t { kNothing, kConstant, kVaries };
        Kind kind = Kind::kNothing;
        std::uint32_t value = 0;
    };

private:
    Known value_at(std::uint8_t reg, std::uint32_t at);
    Known value_after(std::uint8_t reg, std::uint32_t at);
    Known value_after_transfer(std::uint8_t reg, std::uint32_t transfer, bool taken);
    Known written_value(const allegrex::Instruction& in, std::uint32_t at);
    std::vector<allegrex::Instruction> path_into(std::uint32_t jump, std::uint32_t& start) const;
    bool in_unit(std::uint32_t address) const;

    const Analysis& analysis_;
    std::uint32_t unit_;
    // Per label of the unit: the transfers of the unit that jump there.
    std::map<std::uint32_t, std::vector<std::uint32_t>> jumps_to_;
    std::map<std::pair<std::uint8_t, std::uint32_t>, Known> known_;
    std::set<std::pair<std::uint8_t, std::uint32_t>> visiting_;
    // Steps left for the current question, so that no unit's code makes one
    // expensive.
    int budget_ = 0;
    // Loops cut while walking: what was found meanwhile is not kept.
    int cuts_ = 0;
};

}  // namespace kelvra2::translator
