/*
 * Serves three guest calls that create a pool of equal blocks, hand the blocks out one by one and
 * delete the pool. Creating takes a single block from the kernel's partition and records its
 * address, block size and count in a map under a new id. Allocating looks that id up and works out
 * the next address from a counter, so there is no free list. Deleting frees the partition block
 * and drops the record. The handlers can be reached by the guest once install has registered them.
 */
#include "kernel/fixed_pools.hpp"

#include <optional>
#include <string>

#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::kernel {
namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr std::uint32_t kUserPartition = 2;
constexpr std::uint32_t kMaxBlockSize = 0x7FFFFFF8;
constexpr std::uint32_t kMaxPoolBytes = 0x7FFFFFFF;
constexpr std::uint32_t kBlockAlignment = 8;
constexpr std::uint32_t kLowestAddress = 0;  // partition allocation type

}  // namespace

const FixedPools::Pool* FixedPools::find_pool(std::int32_t id) const {
    auto found = pools_.find(id);
    return found == pools_.end() ? nullptr : &found->second;
}

void FixedPools::sceKernelCreateFpl(Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t name_address = arg(ctx, 0);
    const std::uint32_t partition = arg(ctx, 1);
    const std::uint32_t attributes = arg(ctx, 2);
    const std::uint32_t size = arg(ctx, 3);
    const std::uint32_t count = arg(ctx, 4);
    const std::uint32_t options = arg(ctx, 5);
    // Nothing is guessed for the pools the game never makes.
    if (partition != kUserPartition || attributes != 0 || options != 0) {
        runtime.request_stop("Unmodeled FPL partition, attributes or options");
        return;
    }
    // A size of zero would round to a block size of zero, which is the divisor of the next check.
    // The upper bound is itself a multiple of 8, so rounding cannot push a permitted size beyond
    // it.
    if (size == 0 || size > kMaxBlockSize || count == 0 || count > kMaxPoolBytes) {
        return set_result(ctx, kErrorIllegalMemorySize);
    }
    const std::uint32_t block_size = (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    // Dividing avoids a product that could wrap in 32 bits. A size of 20 gives blocks of 24 bytes,
    // so up to 0x7FFFFFFF / 24 = 89478485 of them pass.
    if (count > kMaxPoolBytes / block_size) return set_result(ctx, kErrorIllegalMemorySize);

    const std::optional<std::string> name = read_guest_string(runtime.memory, name_address, kGuestNameLimit);
    if (!name) return set_result(ctx, kErrorNoMemory);
    // Allocated only now, so that a refused create leaves no block behind.
    const std::int32_t block = kernel_.allocate_block("fpl:" + *name, kLowestAddress, block_size * count, 0);
    if (block < 0) return set_result(ctx, static_cast<std::uint32_t>(block));

    const std::int32_t id = kernel_.allocate_uid();
    pools_.emplace(id, Pool{block, kernel_.block_address(block), block_size, count, 0});
    set_result(ctx, static_cast<std::uint32_t>(id));
}

void FixedPools::try_allocate(Runtime& runtime, AllegrexContext& ctx) {
    auto found = pools_.find(signed_arg(ctx, 0));
    const std::uint32_t result_address = arg(ctx, 1);
    if (found == pools_.end()) return set_result(ctx, kErrorUnknownFixedPool);
    // The address is checked before the pool's fill, so a bad address is reported even when the
    // pool is full, and no block is used up.
    if (!runtime.memory.valid_range(result_address, 4)) return set_result(ctx, kErrorIllegalAddress);
    Pool& pool = found->second;
    if (pool.blocks_in_use == pool.block_count) return set_result(ctx, kErrorNoMemory);

    // The old count is the index of the next block. With base 0x08800000 and 24-byte blocks, the
    // third call writes 0x08800000 + 2 * 24 = 0x08800030.
    runtime.memory.write32_checked(result_address, pool.base_address + pool.blocks_in_use * pool.block_size);
    ++pool.blocks_in_use;
    set_result(ctx, 0);
}

void FixedPools::delete_pool(Runtime&, AllegrexContext& ctx) {
    auto found = pools_.find(signed_arg(ctx, 0));
    if (found == pools_.end()) return set_result(ctx, kErrorUnknownFixedPool);
    // The pool goes even when its block is already gone.
    const std::uint32_t result = kernel_.free_block(found->second.memory_block);
    pools_.erase(found);
    set_result(ctx, result);
}

void FixedPools::install(Runtime& runtime) {
    using Row = quennivar::HleMethodRow<FixedPools>;
    // In the order the registry file lists them.
    static constexpr Row rows[] = {
        {0xC07BB470, &FixedPools::sceKernelCreateFpl},
        {0x623AE665, &FixedPools::try_allocate},
        {0xED1410E0, &FixedPools::delete_pool},
    };
    quennivar::register_hle_table(runtime, "ThreadManForUser", *this, rows);
}

}  // namespace kelvra2::kernel
