// The vector-unit words that move bits or control flow, as translated code
// runs them: loads and stores (the unaligned quad halves at every word
// position of a 16-byte block), moves to and from general and control
// registers, prefixes that wait for the next computing operation, and the
// VFPU branches with their delay slots.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/guest/vfpu_guest.hpp"
#include "tests/guest/vfpu_models.hpp"

namespace kelvra2::guest_test::vfpu {
namespace {

// Guest memory as the kernels see it: a1 = memory word 0 + memory_offset.
class Memory {
public:
    Memory(State& state, std::uint32_t word_0_address) : state_(state), base_(word_0_address) {}

    // The guest address a1 + offset.
    std::uint32_t at(std::int32_t offset) const {
        return base_ + state_.memory_offset + static_cast<std::uint32_t>(offset);
    }
    std::uint32_t& word(std::uint32_t address) { return state_.memory.at((address - base_) / 4); }

    void load(unsigned reg, unsigned n, std::uint32_t address) {
        for (unsigned i = 0; i < n; ++i) state_.v[vector_word(reg, n, i)] = word(address + 4 * i);
    }
    void store(unsigned reg, unsigned n, std::uint32_t address) {
        for (unsigned i = 0; i < n; ++i) word(address + 4 * i) = state_.v[vector_word(reg, n, i)];
    }
    // The right half: lanes 0 .. 3-k from the word up to the end of its
    // 16-byte block; the left half: lanes 3-k .. 3 from the block's start up
    // to the word (k = the word's position in the block).
    void store_right(unsigned reg, std::uint32_t address) {
        const std::uint32_t w = address & ~3u;
        const unsigned k = (w >> 2) & 3;
        for (unsigned lane = 0; lane <= 3 - k; ++lane) word(w + 4 * lane) = state_.v[vector_word(reg, 4, lane)];
    }
    void store_left(unsigned reg, std::uint32_t address) {
        const std::uint32_t w = address & ~3u;
        const unsigned k = (w >> 2) & 3;
        for (unsigned i = 0; i <= k; ++i) word((w & ~15u) + 4 * i) = state_.v[vector_word(reg, 4, 3 - k + i)];
    }

private:
    State& state_;
    std::uint32_t base_;
};

using TransferModel = std::function<void(State&, Memory&)>;

struct TransferRow {
    const char* what;
    Kernel kernel;
    TransferModel model;
};

const std::vector<TransferRow>& transfer_rows() {
    static const std::vector<TransferRow> rows = {
        {"lv.s S123, 0(a1); lv.s S710, 8(a1)", Kernel::kLvS,
         [](State&, Memory& m) {
             m.load(0x66, 1, m.at(0));
             m.load(0x1D, 1, m.at(8));
         }},
        {"sv.s S123, 0(a1); sv.s S713, -4(a1)", Kernel::kSvS,
         [](State&, Memory& m) {
             m.store(0x66, 1, m.at(0));
             m.store(0x7D, 1, m.at(-4));
         }},
        {"lv.q C100, 0(a1); lv.q R201, 16(a1)", Kernel::kLvQ,
         [](State&, Memory& m) {
             m.load(0x04, 4, m.at(0));
             m.load(0x29, 4, m.at(16));
         }},
        {"sv.q C010, 0(a1); sv.q R001, 16(a1), wb", Kernel::kSvQ,
         [](State&, Memory& m) {
             m.store(0x01, 4, m.at(0));
             m.store(0x21, 4, m.at(16));
         }},
        {"svl.q C200, 12(a1); svr.q C200, 0(a1)", Kernel::kUsvQ,
         [](State&, Memory& m) {
             m.store_left(0x08, m.at(12));
             m.store_right(0x08, m.at(0));
         }},
        {"svl.q R100, 0(a1)", Kernel::kSvlQ, [](State&, Memory& m) { m.store_left(0x24, m.at(0)); }},
        {"svr.q R100, 0(a1)", Kernel::kSvrQ, [](State&, Memory& m) { m.store_right(0x24, m.at(0)); }},
        {"mtv v0, S123; mtv zero, S710", Kernel::kMtv,
         [](State& s, Memory&) {
             s.v[vector_word(0x66, 1, 0)] = s.v0;
             s.v[vector_word(0x1D, 1, 0)] = 0;
         }},
        {"mfv v0, S711; mfv zero, S123", Kernel::kMfv, [](State& s, Memory&) { s.v0 = s.v[vector_word(0x3D, 1, 0)]; }},
        {"mtvc v0, VCC; mfvc v0, T", Kernel::kMtvcMfvc,
         [](State& s, Memory&) {
             s.vcc = s.v0;
             s.v0 = s.t;
         }},
        {"vcmp.t GT; mfvc v0, VCC", Kernel::kMfvcAfterVcmp,
         [](State& s, Memory&) {
             vector_compare(3, 7, 4, 8)(s);
             s.v0 = s.vcc;
         }},
        {"vpfxs, vpfxt, vpfxd alone", Kernel::kPrefixesOnly,
         [](State& s, Memory&) {
             s.s = 0xF5A1B4;
             s.t = 0x0C3E1;
             s.d = 0x00A0D;
         }},
        {"prefixes through lv.q, mtv and a branch, used by the first vadd.q", Kernel::kPrefixesHeld,
         [](State& s, Memory& m) {
             s.s = 0x0A51B;
             s.t = 0x9C0E4;
             s.d = 0x00607;
             m.load(0x0C, 4, m.at(0));
             s.v[vector_word(0x1C, 1, 0)] = s.v0;
             vector_add(4, 0, 4, 8)(s);
             vector_add(4, 1, 5, 9)(s);
         }},
        {"vadd.q under a D mask of every lane", Kernel::kPrefixesMasked,
         [](State& s, Memory&) {
             s.s = 0x1B;
             s.d = 0xF00;
             vector_add(4, 0, 4, 8)(s);
         }},
    };
    return rows;
}

// Every row at each word position of a 16-byte block (memory offsets 16 to
// 28), with identity prefixes and with random ones, which no transfer reads
// or consumes.
TEST(VfpuTransfers, EachKernelLeavesWhatTheRulesSay) {
    Machine machine;
    for (const TransferRow& row : transfer_rows()) {
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            State before = random_state(seed * 1000 + static_cast<std::uint32_t>(row.kernel));
            before.memory_offset = 16 + 4 * (seed % 4);
            if (seed > 4) randomise_prefixes(before, seed);
            State expected = before;
            Memory memory(expected, machine.memory_address());
            row.model(expected, memory);
            expect_state(expected, machine.run(row.kernel, before),
                         std::string(row.what) + ", seed " + std::to_string(seed));
        }
    }
}

TEST(VfpuTransfers, UnalignedQuadHalvesAtTheLastWordOfABlock) {
    Machine machine;
    State before = random_state(21);
    // a1 at the last word of a 16-byte block.
    before.memory_offset = 16 + (12 - (machine.memory_address() + 16) % 16);
    const std::uint32_t a1 = machine.memory_address() + before.memory_offset;
    ASSERT_EQ((a1 >> 2) & 3, 3u);
    const unsigned word = before.memory_offset / 4;
    const auto lane = [&](unsigned i) { return before.v[vector_word(0x24, 4, i)]; };

    // svr.q stores lane 0 only, at a1.
    State after = machine.run(Kernel::kSvrQ, before);
    for (unsigned i = 0; i < kMemoryWords; ++i) {
        EXPECT_EQ(after.memory[i], i == word ? lane(0) : before.memory[i]) << "memory word " << i;
    }
    // svl.q stores all four lanes, from the block's start.
    after = machine.run(Kernel::kSvlQ, before);
    for (unsigned i = 0; i < kMemoryWords; ++i) {
        const bool stored = i + 3 >= word && i <= word;
        EXPECT_EQ(after.memory[i], stored ? lane(i + 3 - word) : before.memory[i]) << "memory word " << i;
    }
}

TEST(VfpuTransfers, QuadLoadFromAWordThatIsNotSixteenAligned) {
    Machine machine;
    State before = random_state(22);
    before.memory_offset = 16 + (4 - (machine.memory_address() + 16) % 16) % 16;
    ASSERT_EQ((machine.memory_address() + before.memory_offset) % 16, 4u);
    const State after = machine.run(Kernel::kLvQ, before);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(after.v[kS + i], before.memory[before.memory_offset / 4 + i]) << "lane " << i;
    }
}

// v0 after each branch kernel: + 1 in the delay slot (when it runs), + 16
// on the fall-through path, + 256 at the target.
TEST(VfpuBranches, TakenOrNotByOneVccBitWithTheirDelaySlots) {
    struct Case {
        const char* what;
        Kernel kernel;
        std::uint32_t vcc;
        std::uint32_t added;
    };
    const Case cases[] = {
        {"bvt 5, all lanes true", Kernel::kBvt5, 0x20, 1 + 256},
        {"bvt 5, not all", Kernel::kBvt5, 0xFFFFFFDF, 1 + 16},
        {"bvf 0, lane 0 false", Kernel::kBvf0, 0xFFFFFFFE, 1 + 256},
        {"bvf 0, lane 0 true", Kernel::kBvf0, 0x01, 1 + 16},
        {"bvtl 4, any lane true", Kernel::kBvtl4, 0x10, 1 + 256},
        {"bvtl 4 not taken skips its delay slot", Kernel::kBvtl4, 0xFFFFFFEF, 16},
        {"bvfl 2, lane 2 false", Kernel::kBvfl2, 0x3B, 1 + 256},
        {"bvfl 2 not taken skips its delay slot", Kernel::kBvfl2, 0x04, 16},
    };
    Machine machine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        State before = random_state(31);
        before.vcc = c.vcc;
        State expected = before;
        expected.v0 += c.added;
        expect_state(expected, machine.run(c.kernel, before), c.what);
    }
}

// The branch tests VCC before its delay slot runs: a compare there that
// clears the bit does not turn a taken branch into one not taken.
TEST(VfpuBranches, CompareInTheDelaySlotComesTooLate) {
    Machine machine;
    for (const bool bit_0 : {true, false}) {
        SCOPED_TRACE(bit_0 ? "bit 0 set" : "bit 0 clear");
        State before = random_state(32);
        before.vcc = bit_0 ? 0x3F : 0x3E;
        State expected = before;
        vector_compare(1, 0, 0, 0)(expected);  // vcmp.s FL clears bits 0, 4 and 5
        expected.v0 += bit_0 ? 256 : 16;
        expect_state(expected, machine.run(Kernel::kBvtCompareInDelaySlot, before), "delay-slot compare");
    }
}

// A loop closed by bvtl: S000 += S100 while S000 < S200.
TEST(VfpuBranches, LoopClosedByALikelyBranch) {
    Machine machine;
    State before = random_state(33);
    before.put(kD, {0.0f});
    before.put(kS, {0.75f});
    before.put(kT, {10.0f});
    const State after = machine.run(Kernel::kBvtlLoop, before);
    EXPECT_EQ(after.v0, before.v0 + 14);
    EXPECT_EQ(after.f(kD), 10.5f);
    EXPECT_EQ(after.vcc & 0x31, 0u);
}

}  // namespace
}  // namespace kelvra2::guest_test::vfpu
