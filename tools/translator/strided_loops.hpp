#pragma once
// The loops of a unit whose memory bases can be tested once, at the loop's
// head, instead of at every access: a straight run of words that one BNE at
// its end closes back to its first word, in which a counter register moves
// by a constant step each pass (one ADDIU of itself) until it equals an end
// register that the loop leaves alone. The number of passes then follows
// from the two registers' values at the head, and so do the values of every
// register that moves by a constant stride each pass. Where every base the
// loop's loads and stores take stays where the inline test would pass it,
// the body's accesses skip the test; the host compiler makes a copy of the
// loop for that case and one with the tests for the other.
//
// Nothing may enter the run but at its head (no label inside it, the delay
// slot included, and the head no delay slot of a transfer before it), and
// nothing in it may call out, trap or transfer but the closing branch, so
// that the test at the head holds for every pass. A register is strided only
// when that ADDIU is its one write in the run.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace kelvra2::translator {

class Analysis;
class RegisterPlan;

struct StridedLoop {
    struct Base {
        std::uint8_t reg = 0;
        std::int32_t stride = 0;
        bool stored_through = false;  // a store takes it as base
    };

    std::uint32_t head = 0;
    std::uint32_t branch = 0;  // the closing BNE; its delay slot ends the run
    std::uint8_t counter = 0;
    std::uint8_t end = 0;  // may be register 0
    std::int32_t step = 0;
    bool steps_first = false;                    // the counter moves before the branch, not in its delay slot
    std::vector<Base> bases;                     // ascending registers
    std::vector<std::uint32_t> tested_accesses;  // the loads and stores through them
    // Control also comes to the head by a jump (from the entry switch or a
    // transfer other than the closing branch), not only by falling into it.
    bool jumped_to = false;
};

class StridedLoops {
public:
    // Only loops whose registers the plan holds at the head take part: the
    // test there reads them.
    StridedLoops(const Analysis& analysis, std::uint32_t unit, const RegisterPlan& plan);

    // The loop that starts at address, or null.
    const StridedLoop* at_head(std::uint32_t address) const;
    // Whether the branch at address closes a loop (back to that loop's head).
    bool closes_loop(std::uint32_t branch) const { return closing_branches_.count(branch) != 0; }
    // Whether the load or store at address takes a base that its loop's head
    // tests.
    bool base_tested_at_head(std::uint32_t address) const { return tested_.count(address) != 0; }
    bool empty() const { return loops_.empty(); }

private:
    std::map<std::uint32_t, StridedLoop> loops_;  // by head
    std::set<std::uint32_t> closing_branches_;
    std::set<std::uint32_t> tested_;
};

}  // namespace kelvra2::translator
