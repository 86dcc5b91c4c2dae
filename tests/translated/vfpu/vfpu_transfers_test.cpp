/*
 * Checks the VFPU loads, stores, register moves, prefix setters and condition bits by comparing
 * bit patterns rather than floats. The transfer tests seed guest memory or register lanes with
 * known words, run a transfer through a RamWindow taken from that same memory, and read the result
 * back with the checked accessors or straight from the context. The unaligned stores are also
 * judged by the words around their target, which must stay untouched. The control register tests
 * need no memory, and one of them runs an addition to see a prefix take effect.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"
#include "tests/translated/vfpu/vfpu_test_support.hpp"
#include "translated/guest_memory_view.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;
using quennivar::GuestMemory;

// Differs from every lane value stored over it, so a word that still holds it was not written.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;
// Lane patterns that must pass bit for bit, a signalling NaN among them.
constexpr std::uint32_t kPattern[4] = {0x7F800001, 0x3F800000, 0x80000000, 0x12345678};

TEST(VfpuTransfers, QuadAndSingleLoadsAndStoresInEveryRegion) {
    // RAM takes the inline path; a mirrored RAM address, scratchpad and
    // EDRAM go through guest memory's slow path.
    const std::uint32_t addresses[] = {0x08800104, 0x48800108, 0x00010010, 0x04000020, 0x09FFFFF0};
    for (std::uint32_t address : addresses) {
        // Memory and context are new for each address, so nothing left by one region can satisfy
        // the checks of the next.
        GuestMemory memory(quennivar::kRamSize32);
        const quennivar::RamWindow ram = quennivar::RamWindow::of(memory);
        AllegrexContext ctx;
        for (unsigned i = 0; i < 4; ++i) memory.write32_checked(address + 4 * i, kPattern[i]);

        // A row register spreads consecutive memory words four register words apart, which a load
        // that ignored the decode would get wrong.
        quennivar::vfpu_lv_q(ctx, ram, 0x21, address, 0);  // R001: words 1, 5, 9, 13
        EXPECT_EQ(ctx.vfpu[1], kPattern[0]) << std::hex << address;
        EXPECT_EQ(ctx.vfpu[5], kPattern[1]) << std::hex << address;
        EXPECT_EQ(ctx.vfpu[9], kPattern[2]) << std::hex << address;
        EXPECT_EQ(ctx.vfpu[13], kPattern[3]) << std::hex << address;

        // The store uses other values than the load did, so memory still holding kPattern would
        // show as a failure.
        set_words(ctx, kC300, 4, {0xA0, 0xA1, 0xA2, 0xA3});
        quennivar::vfpu_sv_q(ctx, ram, kC300, address, 0);
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(memory.read32_checked(address + 4 * i), 0xA0u + i);

        // The fourth word of the quad just stored is 0xA3, so this load depends on the store
        // above. Register 0x66 is matrix 1, column 2, row 3: 16 + 8 + 3 = 27.
        quennivar::vfpu_lv_s(ctx, ram, 0x66, address + 12, 0);  // S123: word 27
        EXPECT_EQ(ctx.vfpu[27], 0xA3u);
        ctx.vfpu[27] = kPattern[0];
        quennivar::vfpu_sv_s(ctx, ram, 0x66, address, 0);
        EXPECT_EQ(memory.read32_checked(address), kPattern[0]);
    }
}

// Runs svr.q and svl.q separately at each offset within a 16-byte block. svr.q stores lanes from 0
// upward, from the addressed word to the end of the block; svl.q stores the last lanes, from the
// start of the block through the addressed word. At offset 4 that is lanes 0 to 2 at bytes 4, 8
// and 12 for svr.q, and lanes 2 and 3 at bytes 0 and 4 for svl.q.
TEST(VfpuTransfers, UnalignedQuadHalves) {
    struct Case {
        std::uint32_t offset;               // from a 16-byte aligned block
        std::vector<unsigned> right_lanes;  // svr.q: lane i at word (offset & ~3) + 4i
        std::vector<unsigned> left_lanes;   // svl.q: lane at block + 4i, in order
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3}, {3}},  {4, {0, 1, 2}, {2, 3}},  {8, {0, 1}, {1, 2, 3}},
        {12, {0}, {0, 1, 2, 3}}, {14, {0}, {0, 1, 2, 3}},  // the low address bits are ignored
        {5, {0, 1, 2}, {2, 3}},
    };
    const std::uint32_t block = 0x08800200;
    for (const Case& c : cases) {
        const std::uint32_t word = (block + c.offset) & ~3u;
        GuestMemory memory(quennivar::kRamSize32);
        const quennivar::RamWindow ram = quennivar::RamWindow::of(memory);
        AllegrexContext ctx;
        set_words(ctx, kC100, 4, {0xB0, 0xB1, 0xB2, 0xB3});

        // The window covers eight words: two before the block, its four, and two after. Index 2 is
        // therefore the first word of the block, and a store leaking over either edge is seen.
        const auto expect_memory = [&](const std::vector<std::uint32_t>& words, const char* what) {
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_EQ(memory.read32_checked(block - 8 + 4 * i), words[i]) << what << " offset " << c.offset;
            }
        };
        const auto fill = [&] {
            for (unsigned i = 0; i < 8; ++i) memory.write32_checked(block - 8 + 4 * i, kSentinel);
        };

        fill();
        quennivar::vfpu_svr_q(ctx, ram, kC100, block + c.offset, 0);
        std::vector<std::uint32_t> expected(8, kSentinel);
        // For offset 14 the word is block + 12, so lane 0 is expected at index 12 / 4 + 2 = 5 and
        // nowhere else.
        for (unsigned i = 0; i < c.right_lanes.size(); ++i)
            expected[(word - block) / 4 + 2 + i] = 0xB0 + c.right_lanes[i];
        expect_memory(expected, "svr.q");

        // Memory is refilled so that words written by svr.q cannot pass for words written by
        // svl.q.
        fill();
        quennivar::vfpu_svl_q(ctx, ram, kC100, block + c.offset, 0);
        expected.assign(8, kSentinel);
        for (unsigned i = 0; i < c.left_lanes.size(); ++i) expected[2 + i] = 0xB0 + c.left_lanes[i];
        expect_memory(expected, "svl.q");
    }
}

// The pair together stores one whole quad at any word address. With offset 4, svl.q at 0x08800310
// writes only lane 3 there, and svr.q at 0x08800304 writes lanes 0 to 2 up to the end of the first
// block. With offset 0 both write all four lanes to the same place. The twelve-word window leaves
// at least one sentinel on each side, even at offset 12.
TEST(VfpuTransfers, LeftAtTwelveAndRightAtZeroMoveAQuadToAnyWordAddress) {
    for (std::uint32_t offset = 0; offset < 16; offset += 4) {
        GuestMemory memory(quennivar::kRamSize32);
        const quennivar::RamWindow ram = quennivar::RamWindow::of(memory);
        AllegrexContext ctx;
        const std::uint32_t address = 0x08800300 + offset;
        for (unsigned i = 0; i < 12; ++i) memory.write32_checked(0x088002F0 + 4 * i, kSentinel);
        set_words(ctx, kC100, 4, {0xD0, 0xD1, 0xD2, 0xD3});
        quennivar::vfpu_svl_q(ctx, ram, kC100, address + 12, 0);
        quennivar::vfpu_svr_q(ctx, ram, kC100, address, 0);
        for (unsigned i = 0; i < 12; ++i) {
            const std::uint32_t at = 0x088002F0 + 4 * i;
            const bool inside = at >= address && at < address + 16;
            EXPECT_EQ(memory.read32_checked(at), inside ? 0xD0 + (at - address) / 4 : kSentinel) << offset;
        }
    }
}

// A quad moves word by word in ascending order and is not rolled back: when the third word faults,
// the first two stay moved, in registers for a load and in memory for a store.
TEST(VfpuTransfers, FaultMidQuadKeepsTheWordsAlreadyMoved) {
    // The last two words of RAM are guest memory; the next two are not.
    GuestMemory memory(quennivar::kRamSize32);
    const quennivar::RamWindow ram = quennivar::RamWindow::of(memory);
    AllegrexContext ctx;
    memory.write32_checked(0x09FFFFF8, 0x11);
    memory.write32_checked(0x09FFFFFC, 0x22);
    set_words(ctx, kC100, 4, {kSentinel, kSentinel, kSentinel, kSentinel});
    EXPECT_THROW(quennivar::vfpu_lv_q(ctx, ram, kC100, 0x09FFFFF8, 0), quennivar::Error);
    EXPECT_EQ(lane_bits(ctx, kC100, 4), (std::array<std::uint32_t, 4>{0x11, 0x22, kSentinel, kSentinel}));

    set_words(ctx, kC200, 4, {0x33, 0x44, 0x55, 0x66});
    EXPECT_THROW(quennivar::vfpu_sv_q(ctx, ram, kC200, 0x09FFFFF8, 0), quennivar::Error);
    EXPECT_EQ(memory.read32_checked(0x09FFFFF8), 0x33u);
    EXPECT_EQ(memory.read32_checked(0x09FFFFFC), 0x44u);
    EXPECT_THROW(quennivar::vfpu_lv_s(ctx, ram, kC100, 0x00000000, 0), quennivar::Error);
}

TEST(VfpuTransfers, MovesBetweenGeneralVfpuAndControlRegisters) {
    // General registers go in and out as values.
    AllegrexContext ctx;
    quennivar::vfpu_mtv(ctx, 0x7F800001, 0x7D);  // a signalling NaN pattern passes unchanged
    EXPECT_EQ(ctx.vfpu[119], 0x7F800001u);
    EXPECT_EQ(quennivar::vfpu_mfv(ctx, 0x7D), 0x7F800001u);

    ctx.vfpu_control[quennivar::kVfpuCc] = 0x3A;
    // Control registers are numbered from 128 for the S prefix, and 131 is the condition code.
    // 0xE4 is what a new context holds as S prefix: two bits per lane, selecting lanes 0, 1, 2, 3
    // in order.
    EXPECT_EQ(quennivar::vfpu_mfvc(ctx, 131, 0), 0x3Au);
    EXPECT_EQ(quennivar::vfpu_mfvc(ctx, 128, 0), 0xE4u);

    quennivar::vfpu_mtvc(ctx, 0x15, 131);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuCc], 0x15u);
    // The whole control array is compared, so a write to an unknown number that landed in any
    // other register would be noticed.
    const auto control_before = ctx.vfpu_control;
    quennivar::vfpu_mtvc(ctx, 0x15, 144);                    // names no register
    EXPECT_EQ(quennivar::vfpu_mfvc(ctx, 127, 0xAB), 0xABu);  // rt keeps its value
    EXPECT_EQ(ctx.vfpu_control, control_before);

    // A prefix written through mtvc arms it like vpfxs.
    quennivar::vfpu_mtvc(ctx, 0x00, 128);  // every lane reads lane 0
    // Adding zeros makes the sum show the S operand alone: lane 0 copied four times gives 1, 1, 1,
    // 1, where an unarmed prefix would give 1, 2, 3, 4.
    set_lanes(ctx, kC100, 4, {1.0f, 2.0f, 3.0f, 4.0f});
    set_lanes(ctx, kC200, 4, {0.0f, 0.0f, 0.0f, 0.0f});
    quennivar::vfpu_vadd(ctx, 4, kC000, kC100, kC200);
    EXPECT_EQ(lane_bits(ctx, kC000, 4), float_bits({1.0f, 1.0f, 1.0f, 1.0f}));
}

// Each setter must change its own register only, so S is checked again after T and D are set. The
// values have bits above the low byte, which a narrower store would lose.
TEST(VfpuTransfers, PrefixSettersStoreTheWholeImmediate) {
    AllegrexContext ctx;
    quennivar::vfpu_vpfxs(ctx, 0x00028464);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixS], 0x00028464u);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixT], 0xE4u);
    quennivar::vfpu_vpfxt(ctx, 0x00F0001B);
    quennivar::vfpu_vpfxd(ctx, 0x000002C1);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixS], 0x00028464u);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixT], 0x00F0001Bu);
    EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixD], 0x000002C1u);
}

TEST(VfpuTransfers, BranchConditionsReadOneVccBit) {
    AllegrexContext ctx;
    // 0x25 is binary 100101, so bits 0, 2 and 5 are set. Bit 5 reads true although lanes 1 and 3
    // are false, so the stored bit is returned and not worked out from the lanes.
    ctx.vfpu_control[quennivar::kVfpuCc] = 0x25;  // lanes 0 and 2, all
    const bool expected[6] = {true, false, true, false, false, true};
    for (unsigned k = 0; k < 6; ++k) EXPECT_EQ(quennivar::vfpu_vcc_bit(ctx, k), expected[k]) << k;
}

}  // namespace
