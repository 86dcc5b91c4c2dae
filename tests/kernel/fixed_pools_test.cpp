/*
 * Runs fixed pool calls as guest code and checks what the guest gets back and what the kernel
 * keeps. A test builds a Pools fixture, lists guest calls, boots a thread that makes them and then
 * compares the returned v0 values with the pool and memory block records. Ids are handed out in
 * sequence, so a test can work out a pool's id from next_uid before the run starts: the boot
 * thread takes the first, the pool's partition block the second and the pool the third. Creating
 * an object ahead of the boot that takes an id would shift these numbers.
 */
#include "kernel/fixed_pools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kernel/support/call_sequence.hpp"
#include "tests/kernel/support/kernel_harness.hpp"

namespace kelvra2::test {
namespace {

using kelvra2::kernel::EarlyKernel;
using kelvra2::kernel::FixedPools;

// A create with such values ends the whole run with this text instead of returning an error code
// to the guest. The tests compare the text exactly.
constexpr const char* kUnmodeled = "Unmodeled FPL partition, attributes or options";

// The harness is declared before the pools because the pools are built from its kernel; members
// are constructed in declaration order and destroyed in reverse, so the kernel outlives them.
struct Pools {
    KernelHarness h;
    FixedPools pools{h.kernel()};
    std::uint32_t create = 0, try_allocate = 0, remove = 0;

    Pools() {
        pools.install(h.runtime());
        create = h.stub(kThreadMan, 0xC07BB470);
        try_allocate = h.stub(kThreadMan, 0x623AE665);
        remove = h.stub(kThreadMan, 0xED1410E0);
    }

    // The arguments of a create: a0 name, a1 partition, a2 attributes, a3
    // block size, t0 block count, t1 options.
    StubCall create_call(std::uint32_t name, std::uint32_t size, std::uint32_t count, std::uint32_t partition = 2,
                         std::uint32_t attributes = 0, std::uint32_t options = 0) const {
        // The braces follow the guest's register order, not the parameter order: partition and
        // attributes come before the size. The defaults, partition 2 with no attributes or
        // options, are the combination the create accepts.
        return {create, {name, partition, attributes, size, count, options}};
    }
};

TEST(FixedPools, CreateChecksInTheirOrder) {
    // Several rows break two rules at once, and the answer shows which check comes first.
    // Partition 5 with size 0 stops the run, so the partition is tested before the sizes; size 0
    // with an unreadable name gives 0x800201B7, so the size is tested before the name.
    struct Case {
        const char* what;
        std::uint32_t partition, attributes, options;
        std::uint32_t size, count;
        bool readable_name;
        std::uint32_t expected;  // 0: a pool was made
        const char* stop;        // the run's stop message, when the call stops it
    };
    // The limits come from 31-bit sizes. 0x7FFFFFF9 rounds up to 0x80000000 and is refused, while
    // 0x7FFFFFF8 is already a multiple of 8 and fails later for lack of memory. The same holds for
    // the product: 16 x 0x08000000 is 0x80000000, but 16 x 0x07FFFFFF is 0x7FFFFFF0. The 0xDEAD in
    // the stopping rows is a filler that is not compared.
    const Case cases[] = {
        {"smallest pool", 2, 0, 0, 1, 1, true, 0, nullptr},
        {"partition 5, before the sizes", 5, 0, 0, 0, 0, true, 0xDEAD, kUnmodeled},
        {"attributes 0x4000", 2, 0x4000, 0, 16, 1, true, 0xDEAD, kUnmodeled},
        {"an option block", 2, 0, 0x08880000, 16, 1, true, 0xDEAD, kUnmodeled},
        {"block size 0, before the name", 2, 0, 0, 0, 1, false, 0x800201B7, nullptr},
        {"block size 0x7FFFFFF9", 2, 0, 0, 0x7FFFFFF9, 1, true, 0x800201B7, nullptr},
        {"block size 0x7FFFFFF8 passes the size tests", 2, 0, 0, 0x7FFFFFF8, 1, true, 0x80020190, nullptr},
        {"count 0", 2, 0, 0, 16, 0, true, 0x800201B7, nullptr},
        {"count 0x80000000", 2, 0, 0, 1, 0x80000000, true, 0x800201B7, nullptr},
        {"16 x 0x08000000 bytes", 2, 0, 0, 16, 0x08000000, true, 0x800201B7, nullptr},
        {"16 x 0x07FFFFFF bytes, more than the partition has", 2, 0, 0, 16, 0x07FFFFFF, true, 0x80020190, nullptr},
        {"unreadable name", 2, 0, 0, 16, 1, false, 0x80020190, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pools p;
        const std::uint32_t name = c.readable_name ? guest_string(p.h, "pool") : unterminated_bytes(p.h, 32);
        // Counted before the boot, so the checks after the run also rely on the boot thread adding
        // no block to this map.
        const std::size_t blocks_before = p.h.kernel().blocks.size();
        std::vector<Step> steps = {
            [&](Guest& g) { make_call(g, p.create_call(name, c.size, c.count, c.partition, c.attributes, c.options)); },
            [&](Guest& g) { g.log("v0=" + hex(g.v0())); },
        };
        p.h.boot(p.h.function(std::move(steps)));
        const std::string stop = p.h.run();
        // A stopped run never reaches the second step, so there is no logged v0 to compare and the
        // register itself is checked instead.
        if (c.stop != nullptr) {
            EXPECT_EQ(stop, c.stop);
            EXPECT_TRUE(p.h.events().empty()) << "the run ends at the create";
            EXPECT_EQ(p.h.ctx().gpr[2], kelvra2::test::kUnwrittenV0) << "v0 is left alone";
            EXPECT_EQ(p.h.kernel().blocks.size(), blocks_before);
            continue;
        }
        ASSERT_EQ(p.h.events().size(), 1u);
        if (c.expected != 0) {
            EXPECT_EQ(p.h.events()[0], "main: v0=" + hex(c.expected));
            EXPECT_EQ(p.h.kernel().blocks.size(), blocks_before) << "a refused create leaves no block behind";
        } else {
            // The pool takes its id after its memory block, so a successful create returns the
            // last id handed out.
            EXPECT_EQ(p.h.events()[0], "main: v0=" + hex(static_cast<std::uint32_t>(p.h.kernel().next_uid - 1)));
        }
    }
}

// Block sizes round up to a multiple of 8; blocks are handed out lowest
// first, one block size apart, until the pool is empty. The pool lives in
// a partition block named after it, of at least size x count bytes.
TEST(FixedPools, BlockSizesAndAddresses) {
    struct Case {
        std::uint32_t size;
        std::uint32_t count;
        std::uint32_t stride;
        std::uint32_t partition_block;
    };
    // The last field is the rounded size times the count, rounded up to a multiple of 256. Size
    // 100 becomes 104, and 5 x 104 = 520 needs 768 bytes; 32 x 8 is exactly 256 and gets no extra.
    for (const Case c : {Case{1, 10, 8, 256}, Case{12, 3, 16, 256}, Case{8, 32, 8, 256}, Case{100, 5, 104, 768}}) {
        SCOPED_TRACE(c.size);
        Pools p;
        std::vector<StubCall> calls = {p.create_call(guest_string(p.h, "blocks"), c.size, c.count)};
        std::vector<std::uint32_t> words;
        // Runs to count inclusive, so there is one more allocation than the pool has blocks and
        // the last one must fail.
        for (std::uint32_t i = 0; i <= c.count; ++i) {
            // The preset value shows whether an allocation wrote its word; the failing one must
            // leave it as it is.
            words.push_back(p.h.word(0xFFFFFFFF));
            calls.push_back({p.try_allocate, {0 /* pool id, filled below */, words.back()}});
        }
        // The pool's id is the next one after the boot thread's and the block's.
        const auto pool_id = static_cast<std::uint32_t>(p.h.kernel().next_uid + 2);
        // Entry 0 is the create, which takes no pool id, so filling starts at 1.
        for (std::size_t i = 1; i < calls.size(); ++i) calls[i].args[0] = pool_id;
        const auto results = run_calls(p.h, calls);

        ASSERT_EQ(results.size(), calls.size());
        EXPECT_EQ(results[0], pool_id);
        const FixedPools::Pool& pool = *p.pools.find_pool(static_cast<std::int32_t>(pool_id));
        const EarlyKernel::MemoryBlock& block = p.h.kernel().blocks.at(pool.memory_block);
        EXPECT_EQ(block.name, "fpl:blocks");
        EXPECT_EQ(block.size, c.partition_block);
        EXPECT_EQ(pool.base_address, block.address);
        EXPECT_EQ(pool.block_size, c.stride);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(results[1 + i], 0u);
            EXPECT_EQ(p.h.read_word(words[i]), block.address + i * c.stride) << "block " << i;
        }
        EXPECT_EQ(results.back(), 0x80020190u) << "an empty pool fails at once";
        EXPECT_EQ(p.h.read_word(words.back()), 0xFFFFFFFFu);
    }
}

// 0x12345 names no pool, and both allocate and delete answer it with 0x8002019D. An output address
// of 0 and one whose four bytes straddle 0x0A000000 both give 0x800200D3.
TEST(FixedPools, AllocateAndDeleteErrors) {
    Pools p;
    const std::uint32_t word = p.h.word(0);
    const auto pool_id = static_cast<std::uint32_t>(p.h.kernel().next_uid + 2);
    const auto results = run_calls(p.h, {
                                            p.create_call(guest_string(p.h, "p"), 16, 2),
                                            {p.try_allocate, {0x12345, word}},
                                            {p.try_allocate, {pool_id, 0}},
                                            {p.try_allocate, {pool_id, 0x0A000000 - 2}},
                                            {p.try_allocate, {pool_id, word}},
                                            {p.remove, {0x12345}},
                                        });
    EXPECT_EQ(results, (std::vector<std::uint32_t>{pool_id, 0x8002019D, 0x800200D3, 0x800200D3, 0, 0x8002019D}));
    // The failed calls marked no block: the first success got block 0.
    const FixedPools::Pool& pool = *p.pools.find_pool(static_cast<std::int32_t>(pool_id));
    EXPECT_EQ(p.h.read_word(word), pool.base_address);
    EXPECT_EQ(pool.blocks_in_use, 1u);
    // The failed delete left this pool and its memory in place.
    EXPECT_TRUE(p.h.kernel().blocks.contains(pool.memory_block));
}

// Deleting a pool frees its partition block; a new pool of the same size may
// get the same memory under a new id. A pool whose block is already gone is
// removed all the same, with 0x800201B6.
TEST(FixedPools, DeleteFreesTheMemory) {
    Pools p;
    // Each create uses two ids, the block's and then the pool's, and a delete gives none back. If
    // next_uid is n, the boot thread gets n and the pools get n + 2, n + 4 and n + 6.
    const std::int32_t first_pool = p.h.kernel().next_uid + 2;
    const std::int32_t second_pool = first_pool + 2;
    const std::int32_t third_pool = second_pool + 2;
    std::uint32_t first_base = 0;
    std::uint32_t second_base = 0;
    // A step makes at most one guest call as its last action, and the next step finds that call's
    // result in v0.
    std::vector<Step> steps = {
        call_step(p.create_call(guest_string(p.h, "a"), 64, 8)),
        [&](Guest& g) {
            // Read before the delete, since find_pool returns null for this id afterwards.
            first_base = p.pools.find_pool(first_pool)->base_address;
            make_call(g, {p.remove, {static_cast<std::uint32_t>(first_pool)}});
        },
        [&](Guest& g) {
            EXPECT_EQ(g.v0(), 0u);
            EXPECT_EQ(p.pools.find_pool(first_pool), nullptr);
            make_call(g, p.create_call(guest_string(p.h, "b"), 64, 8));
        },
        [&](Guest& g) {
            EXPECT_EQ(g.v0(), static_cast<std::uint32_t>(second_pool));
            second_base = p.pools.find_pool(second_pool)->base_address;
            make_call(g, p.create_call(guest_string(p.h, "c"), 64, 8));
        },
        [&](Guest& g) {
            EXPECT_EQ(g.v0(), static_cast<std::uint32_t>(third_pool));
            // Frees the memory directly in the kernel, so the pool still holds the id of a block
            // that no longer exists.
            p.h.kernel().free_block(p.pools.find_pool(third_pool)->memory_block);
            make_call(g, {p.remove, {static_cast<std::uint32_t>(third_pool)}});
        },
        [&](Guest& g) {
            EXPECT_EQ(g.v0(), 0x800201B6u);
            EXPECT_EQ(p.pools.find_pool(third_pool), nullptr);
            g.log("done");
        },
    };
    p.h.boot(p.h.function(std::move(steps)));
    p.h.run();
    // The final log line proves that all steps ran; without it, expectations in a step that was
    // never reached would be skipped silently.
    EXPECT_EQ(p.h.events(), Events{"main: done"});
    EXPECT_EQ(second_base, first_base);
}

}  // namespace
}  // namespace kelvra2::test
