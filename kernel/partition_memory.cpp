// User partition memory: named blocks cut first-fit from the low end or
// last-fit from the high end of a sorted free list, in multiples of 256
// bytes; freed ranges merge with their neighbours.

#include <algorithm>
#include <optional>

#include "kernel/early_kernel.hpp"

namespace kelvra2::kernel {
namespace {

// The largest size that can be rounded up to 256 bytes in 32 bits; 0xFFFFFF01 would wrap to 0.
constexpr std::uint32_t kMaxBlockSize = 0xFFFFFF00;
constexpr std::uint32_t kBlockGranule = 256;

enum AllocationType : std::uint32_t { kLow = 0, kHigh = 1, kLowAligned = 3, kHighAligned = 4 };

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Computed in 64 bits because a range that reaches the top of the address space ends at
// 0x100000000.
std::uint64_t end_of(const EarlyKernel::FreeRange& range) { return std::uint64_t{range.address} + range.size; }

// Returns the lowest aligned address with room for size. The mask works only for a power of two.
// With alignment 0x1000, a range at 0x08804100 of 0x1000 bytes offers 0x08805000; 0xF00 bytes are
// skipped, so only 0x100 remain for the block.
std::optional<std::uint32_t> lowest_fit(const std::vector<EarlyKernel::FreeRange>& ranges, std::uint32_t size,
                                        std::uint32_t alignment) {
    for (const auto& range : ranges) {
        const std::uint32_t candidate = (range.address + (alignment - 1)) & ~(alignment - 1);
        if (candidate < range.address) continue;  // wrapped past the top of the address space
        const std::uint32_t skipped = candidate - range.address;
        // The first comparison protects the subtraction in the second, which would wrap if the
        // skipped part were larger than the range.
        if (skipped <= range.size && size <= range.size - skipped) return candidate;
    }
    return std::nullopt;
}

// Searches from the highest range down and places the block against the range's end, then rounds
// down. An end of 0x0A000000, size 0x300 and alignment 0x1000 give 0x09FFFD00, then 0x09FFF000.
std::optional<std::uint32_t> highest_fit(const std::vector<EarlyKernel::FreeRange>& ranges, std::uint32_t size,
                                         std::uint32_t alignment) {
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
        const std::uint64_t end = end_of(*range);
        if (end < size) continue;
        const std::uint32_t candidate = static_cast<std::uint32_t>(end - size) & ~(alignment - 1);
        // Rounding down can land below the start of the range; the next lower range is tried then.
        if (candidate >= range->address) return candidate;
    }
    return std::nullopt;
}

// Cuts the block out of the free range that contains it and puts back what is left on either side.
// Taking 0x300 bytes at 0x1100 from a range at 0x1000 of 0x1000 bytes leaves 0x100 at 0x1000 and
// 0xC00 at 0x1400.
void take_range(std::vector<EarlyKernel::FreeRange>& ranges, std::uint32_t address, std::uint32_t size) {
    auto range = std::find_if(ranges.begin(), ranges.end(), [&](const EarlyKernel::FreeRange& r) {
        return r.address <= address && std::uint64_t{address} + size <= end_of(r);
    });
    if (range == ranges.end()) return;
    const EarlyKernel::FreeRange taken = *range;
    range = ranges.erase(range);
    const std::uint64_t block_end = std::uint64_t{address} + size;
    if (block_end < end_of(taken)) {
        range = ranges.insert(
            range, {static_cast<std::uint32_t>(block_end), static_cast<std::uint32_t>(end_of(taken) - block_end)});
    }
    // The iterator points at the upper remainder or, without one, at the following range, so
    // inserting in front of it keeps the list sorted.
    if (address > taken.address) ranges.insert(range, {taken.address, address - taken.address});
}

}  // namespace

// Returns the new block's id, or an error code with the free list unchanged. The alignment
// argument counts only for the two aligned types and is raised to at least 256; 0 also means 256.
// A size of 0x101 takes 0x200 bytes.
std::int32_t EarlyKernel::allocate_block(std::string name, std::uint32_t type, std::uint32_t size,
                                         std::uint32_t alignment_argument) {
    if (size == 0 || size > kMaxBlockSize) return as_signed(kErrorIllegalArgument);
    std::uint32_t alignment = kBlockGranule;
    if ((type == kLowAligned || type == kHighAligned) && alignment_argument != 0) {
        if (!is_power_of_two(alignment_argument)) return as_signed(kErrorIllegalArgument);
        alignment = std::max(alignment_argument, kBlockGranule);
    }
    size = (size + (kBlockGranule - 1)) & ~(kBlockGranule - 1);

    std::optional<std::uint32_t> address;
    if (type == kLow || type == kLowAligned) {
        address = lowest_fit(free_ranges, size, alignment);
    } else if (type == kHigh || type == kHighAligned) {
        address = highest_fit(free_ranges, size, alignment);
    } else {
        return as_signed(kErrorIllegalMemoryBlockType);
    }
    if (!address) return as_signed(kErrorNoMemory);

    take_range(free_ranges, *address, size);
    const std::int32_t id = allocate_uid();
    blocks.insert_or_assign(id, MemoryBlock{std::move(name), *address, size});
    return id;
}

std::uint32_t EarlyKernel::block_address(std::int32_t id) const {
    auto block = blocks.find(id);
    return block == blocks.end() ? 0 : block->second.address;
}

// Marks the block as the guest's own, which is the mark free_guest_block asks for.
std::int32_t EarlyKernel::allocate_guest_block(std::string name, std::uint32_t type, std::uint32_t size,
                                               std::uint32_t alignment) {
    const std::int32_t id = allocate_block(std::move(name), type, size, alignment);
    if (id >= 0) blocks.at(id).guest_owned = true;
    return id;
}

std::uint32_t EarlyKernel::free_guest_block(std::int32_t id) {
    auto block = blocks.find(id);
    // A block without the mark gets the same answer as an unknown id, so the guest cannot free
    // memory the kernel took for itself through allocate_block.
    if (block == blocks.end() || !block->second.guest_owned) return kErrorUnknownMemoryBlock;
    return free_block(id);
}

// Puts the block's range back at its sorted place and joins it to free neighbours, so that no two
// ranges in the list touch. Freeing 0x1100 to 0x1200 between free ranges 0x1000 to 0x1100 and
// 0x1200 to 0x1300 leaves one range of 0x300 bytes at 0x1000.
std::uint32_t EarlyKernel::free_block(std::int32_t id) {
    auto block = blocks.find(id);
    if (block == blocks.end()) return kErrorUnknownMemoryBlock;
    const FreeRange freed{block->second.address, block->second.size};
    blocks.erase(block);

    auto at = std::find_if(free_ranges.begin(), free_ranges.end(),
                           [&](const FreeRange& r) { return r.address >= freed.address; });
    at = free_ranges.insert(at, freed);
    if (at != free_ranges.begin()) {
        auto before = std::prev(at);
        if (end_of(*before) == at->address) {
            before->size += at->size;
            // Erasing yields the element after the removed one, so one step back is the merged
            // range, which the check of the upper neighbour then extends.
            at = std::prev(free_ranges.erase(at));
        }
    }
    if (auto after = std::next(at); after != free_ranges.end() && end_of(*at) == after->address) {
        at->size += after->size;
        free_ranges.erase(after);
    }
    return 0;
}

}  // namespace kelvra2::kernel
