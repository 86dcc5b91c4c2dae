/*
 * Checks the kernel's block allocator for the user memory range: where blocks are placed, which
 * requests are refused, and how freed memory joins up again. After each successful change the free
 * ranges and the allocated blocks together must cover the range exactly, which expect_partition
 * verifies. Each case starts from a new kernel initialised with the same bounds, so addresses and
 * ids can be compared with fixed values.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/early_kernel.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using Range = EarlyKernel::FreeRange;
using Ranges = std::vector<Range>;

constexpr std::uint32_t kLow = 0x09000000;
constexpr std::uint32_t kHigh = 0x09FF6000;

// Every byte of the user range lies in exactly one free range or one block.
void expect_partition(const EarlyKernel& k) {
    std::vector<Range> pieces = k.free_ranges;
    for (const auto& [id, block] : k.blocks) pieces.push_back({block.address, block.size});
    std::sort(pieces.begin(), pieces.end(), [](const Range& a, const Range& b) { return a.address < b.address; });
    std::uint32_t cursor = kLow;
    for (const Range& piece : pieces) {
        // Comparing with the running end finds both kinds of damage: a piece that starts above the
        // cursor leaves a gap, and one that starts below it overlaps its predecessor.
        EXPECT_EQ(piece.address, cursor);
        EXPECT_EQ(piece.address % 256, 0u);
        EXPECT_EQ(piece.size % 256, 0u);
        cursor = piece.address + piece.size;
    }
    EXPECT_EQ(cursor, kHigh);
}

TEST(PartitionMemory, PlacementAndRefusals) {
    struct Case {
        const char* name;
        std::uint32_t type, size, alignment;
        std::uint32_t error;  // 0: allocated
        std::uint32_t address;
        std::uint32_t size_taken;
        Ranges free_after;
    };
    // In "high aligned" the highest start for 256 bytes is 0x09FF5F00, which rounds down to
    // 0x09FF0000 and leaves free memory on both sides. In "too large", rounding 0xFFFFFF01 up to a
    // multiple of 256 would wrap to 0 in 32 bits, so the size must be refused instead of being
    // taken as tiny.
    const Case cases[] = {
        {"low, rounded up", 0, 1000, 0, 0, kLow, 1024, {{kLow + 1024, kHigh - kLow - 1024}}},
        {"high", 1, 0x4000, 0, 0, kHigh - 0x4000, 0x4000, {{kLow, kHigh - kLow - 0x4000}}},
        {"high aligned",
         4,
         256,
         0x10000,
         0,
         0x09FF0000,
         256,
         {{kLow, 0x09FF0000 - kLow}, {0x09FF0100, kHigh - 0x09FF0100}}},
        {"low aligned", 3, 256, 0x100000, 0, kLow, 256, {{kLow + 256, kHigh - kLow - 256}}},
        {"alignment below 256", 3, 256, 16, 0, kLow, 256, {{kLow + 256, kHigh - kLow - 256}}},
        {"alignment not a power of two", 3, 256, 0x300, 0x800200D2, 0, 0, {}},
        {"type 2", 2, 256, 0, 0x800200D8, 0, 0, {}},
        {"type 5", 5, 256, 0, 0x800200D8, 0, 0, {}},
        {"size 0", 0, 0, 0, 0x800200D2, 0, 0, {}},
        {"size 0 before the type", 2, 0, 0, 0x800200D2, 0, 0, {}},
        {"too large", 0, 0xFFFFFF01, 0, 0x800200D2, 0, 0, {}},
        {"no range fits", 1, kHigh - kLow + 256, 0, 0x80020190, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        k.initialize(h.runtime(), kLow, kHigh);
        const Ranges before = k.free_ranges;
        const std::int32_t id = k.allocate_block("block", c.type, c.size, c.alignment);
        if (c.error != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(id), c.error);
            // A refused request must leave no trace, neither a split free range nor a block entry.
            EXPECT_EQ(k.free_ranges, before);
            EXPECT_TRUE(k.blocks.empty());
            continue;
        }
        EXPECT_EQ(id, 256);
        EXPECT_EQ(k.block_address(id), c.address);
        EXPECT_EQ(k.blocks.at(id).size, c.size_taken);
        EXPECT_EQ(k.free_ranges, c.free_after);
        expect_partition(k);
    }
}

TEST(PartitionMemory, FreedNeighboursMergeInAnyOrder) {
    // The orders cover a block whose neighbours are both in use, both free, or free on one side.
    // In {0, 2, 1} the middle block comes last and has to join two free ranges into one.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}};
    for (const auto& order : orders) {
        KernelHarness h;
        EarlyKernel& k = h.kernel();
        k.initialize(h.runtime(), kLow, kHigh);
        // The guards keep the three blocks away from the start of the range and from the large
        // free tail, so merging among the three can be seen by itself.
        const std::int32_t guard_low = k.allocate_block("guard", 0, 256, 0);
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 3; ++i) ids.push_back(k.allocate_block("b", 0, 0x1000, 0));
        const std::int32_t guard_high = k.allocate_block("guard", 0, 256, 0);
        for (int index : order) {
            EXPECT_EQ(k.free_block(ids[static_cast<std::size_t>(index)]), 0u);
            expect_partition(k);
        }
        // The low guard takes 256 bytes and the three blocks 0x3000, so the high guard lies at
        // kLow + 0x3100 and the tail starts at kLow + 0x3200.
        EXPECT_EQ(k.free_ranges, (Ranges{{kLow + 256, 0x3000}, {kLow + 0x3200, kHigh - kLow - 0x3200}}));
        EXPECT_EQ(k.block_address(ids[0]), 0u) << "a freed block has no address";
        EXPECT_EQ(k.free_block(ids[0]), 0x800201B6u);
        k.free_block(guard_low);
        k.free_block(guard_high);
        // With both guards freed as well, everything must collapse into the one range the kernel
        // started with.
        EXPECT_EQ(k.free_ranges, (Ranges{{kLow, kHigh - kLow}}));
    }
}

}  // namespace
}  // namespace kelvra2::test
