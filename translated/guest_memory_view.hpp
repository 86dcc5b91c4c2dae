#pragma once
// Guest memory as translated code reaches it: the RAM window a body copies
// out of its GuestMemoryView (runtime/runtime.hpp) into locals, and the loads and stores of the Allegrex memory
// instructions. An access that lies in RAM is done in place (most inline,
// see RamWindow, the rest out of line); every other one (EDRAM, scratchpad,
// values that straddle the end of RAM, every store while the write watch is
// on, addresses outside guest memory) goes to GuestMemory's fast accessors,
// which throw quennivar::Error for addresses outside every region. No access
// checks alignment.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace quennivar {

// What the inline path needs of a view, held by value in a body's locals:
// nothing it reads lives in memory that a guest store could reach, so the
// compiler keeps it in registers across stores.
//
// The inline test looks at the base register, not at the whole address: a
// base that lies in RAM with kNearBytes of RAM on either side serves every
// 16-bit offset and every width in place. The test then is the same
// expression for every access through one base value, so the host compiler
// makes it once for a run of accesses (a function's register saves, the
// fields of one structure). An access through any other base (near either
// end of RAM, or outside it) goes out of line to the exact test.
//
// Loads test against a constant, the bases that are inline in the smallest
// RAM there is (32 MiB; in 64 MiB the upper half is reached out of line),
// which costs no register. Stores test against the window's store_end,
// which is 0 while the write watch is on: every store then goes out of line
// to GuestMemory's checked path, which reports, and the inline path needs no
// test of the watch. (A view's watch flag is its guest memory's, so the
// out-of-line path asks the guest memory.)
struct RamWindow {
    // How far below and above its base an inline access may reach.
    static constexpr std::uint32_t kNearBytes = kInlineReach;
    // Loads through bases from kRamBase + kNearBytes up to (not including)
    // kRamBase + kNearBytes + kLoadEnd are inline.
    static constexpr std::uint32_t kLoadEnd = kRamSize32 - 2 * kNearBytes;

    std::uint8_t* base;
    // Stores through bases from kRamBase + kNearBytes up to (not including)
    // kRamBase + kNearBytes + store_end are inline.
    std::uint32_t store_end;
    GuestMemory* memory;
    bool watch_writes;

    static RamWindow of(const GuestMemoryView& view) {
        return RamWindow{view.ram_base, view.inline_store_end, &view.runtime->memory, view.watch_writes};
    }
    // The window of a guest memory itself, as a view of it would give it.
    static RamWindow of(GuestMemory& memory) {
        return RamWindow{memory.ram_base(), inline_store_end(memory.ram_size(), memory.watch_writes()), &memory,
                         memory.watch_writes()};
    }
    // A body's window: from the view it was given, or, without one, from the
    // runtime's guest memory as an entry thunk would build it.
    static RamWindow of(Runtime& runtime, const GuestMemoryView* view) {
        return view != nullptr ? of(*view) : of(GuestMemoryView::of(runtime));
    }
};

namespace memory_path {

// The exact RAM test of one access: its masked offset into RAM, inline when
// the access fits below the end of RAM.
template <typename T>
std::uint32_t limit(const GuestMemory& memory) {
    if constexpr (sizeof(T) == 1)
        return memory.limit8();
    else if constexpr (sizeof(T) == 2)
        return memory.limit16();
    else
        return memory.limit32();
}

// Out of line: the base was near an end of RAM or outside it, or, for a
// store, the write watch is on. An access that lies in RAM (through any alias of its address)
// is still done in place, unless it is a store under the watch; the rest
// goes to GuestMemory, which serves the other regions, reports watched
// stores and throws outside guest memory. The window's parts come by value:
// a body's window must never have its address taken, or the compiler would
// have to read it again after every guest store.
template <typename T>
[[gnu::cold, gnu::noinline]] T load_other(std::uint8_t* base, const GuestMemory& memory, std::uint32_t address) {
    if (const std::uint32_t offset = (address & kAddressMask) - kRamBase; offset <= limit<T>(memory)) {
        T value;
        std::memcpy(&value, base + offset, sizeof value);
        return value;
    }
    if constexpr (sizeof(T) == 1)
        return memory.read8(address);
    else if constexpr (sizeof(T) == 2)
        return memory.read16(address);
    else
        return std::bit_cast<T>(memory.read32(address));
}

template <typename T>
[[gnu::cold, gnu::noinline]] void store_other(std::uint8_t* base, GuestMemory& memory, bool watch_writes,
                                              std::uint32_t address, T value) {
    const std::uint32_t offset = (address & kAddressMask) - kRamBase;
    if (!watch_writes && offset <= limit<T>(memory)) {
        std::memcpy(base + offset, &value, sizeof value);
        return;
    }
    if constexpr (sizeof(T) == 1)
        memory.write8(address, value);
    else if constexpr (sizeof(T) == 2)
        memory.write16(address, value);
    else
        memory.write32(address, std::bit_cast<std::uint32_t>(value));
}

// The part of the inline test that depends on the base register.
constexpr std::uint32_t near_offset(std::uint32_t base) { return base - (kRamBase + RamWindow::kNearBytes); }

// The host address of base + offset for a base that passed the test.
[[gnu::always_inline]] inline std::uint8_t* host(const RamWindow& ram, std::uint32_t base, std::uint32_t offset) {
    const std::uintptr_t ram_zero = reinterpret_cast<std::uintptr_t>(ram.base) - kRamBase;
    return reinterpret_cast<std::uint8_t*>(ram_zero + base +
                                           static_cast<std::intptr_t>(static_cast<std::int32_t>(offset)));
}

// The inline path: one subtraction and one comparison on the base, shared by
// the accesses through one base value, and the access. Always inline, whole:
// split in two, the compiler would pass the window's address to the part
// left out of line, and the window would have to live in memory.
// base_in_window: a loop's head found that every value the base takes in the
// loop passes the test (see loop_passes), so the compiler can drop the test
// from a copy of the loop it makes for that case.
template <typename T>
[[gnu::always_inline]] inline T load(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                     bool base_in_window = false) {
    if (base_in_window || near_offset(base) < RamWindow::kLoadEnd) [[likely]] {
        T value;
        std::memcpy(&value, host(ram, base, offset), sizeof value);
        return value;
    }
    return load_other<T>(ram.base, *ram.memory, base + offset);
}

template <typename T>
[[gnu::always_inline]] inline void store(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, T value,
                                         bool base_in_window = false) {
    if (base_in_window || near_offset(base) < ram.store_end) [[likely]] {
        std::memcpy(host(ram, base, offset), &value, sizeof value);
        return;
    }
    store_other<T>(ram.base, *ram.memory, ram.watch_writes, base + offset, value);
}

}  // namespace memory_path

// The memory instructions: base register, sign-extended offset (as a 32-bit
// value), and for stores the value; loads give the value for rt. The
// address is base + offset in 32-bit arithmetic.
namespace allegrex {

[[gnu::always_inline]] inline std::uint32_t lb(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                               bool base_in_window = false) {
    const auto byte = memory_path::load<std::uint8_t>(ram, base, offset, base_in_window);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
}
[[gnu::always_inline]] inline std::uint32_t lbu(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                                bool base_in_window = false) {
    return memory_path::load<std::uint8_t>(ram, base, offset, base_in_window);
}
[[gnu::always_inline]] inline std::uint32_t lh(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                               bool base_in_window = false) {
    const auto half = memory_path::load<std::uint16_t>(ram, base, offset, base_in_window);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(half)));
}
[[gnu::always_inline]] inline std::uint32_t lhu(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                                bool base_in_window = false) {
    return memory_path::load<std::uint16_t>(ram, base, offset, base_in_window);
}
[[gnu::always_inline]] inline std::uint32_t lw(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                               bool base_in_window = false) {
    return memory_path::load<std::uint32_t>(ram, base, offset, base_in_window);
}
[[gnu::always_inline]] inline void sb(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt,
                                      bool base_in_window = false) {
    memory_path::store(ram, base, offset, static_cast<std::uint8_t>(rt), base_in_window);
}
[[gnu::always_inline]] inline void sh(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt,
                                      bool base_in_window = false) {
    memory_path::store(ram, base, offset, static_cast<std::uint16_t>(rt), base_in_window);
}
[[gnu::always_inline]] inline void sw(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt,
                                      bool base_in_window = false) {
    memory_path::store(ram, base, offset, rt, base_in_window);
}
// LWC1 and SWC1 move the word's bits between memory and a float local
// without passing through an integer register.
[[gnu::always_inline]] inline float lwc1(const RamWindow& ram, std::uint32_t base, std::uint32_t offset,
                                         bool base_in_window = false) {
    return memory_path::load<float>(ram, base, offset, base_in_window);
}
[[gnu::always_inline]] inline void swc1(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, float ft,
                                        bool base_in_window = false) {
    memory_path::store(ram, base, offset, ft, base_in_window);
}

// The unaligned-word merges have no inline path: GuestMemory merges with the
// aligned word that holds the address.
inline std::uint32_t lwl(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt) {
    return ram.memory->load_word_left(base + offset, rt);
}
inline std::uint32_t lwr(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt) {
    return ram.memory->load_word_right(base + offset, rt);
}
inline void swl(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt) {
    ram.memory->store_word_left(base + offset, rt);
}
inline void swr(const RamWindow& ram, std::uint32_t base, std::uint32_t offset, std::uint32_t rt) {
    ram.memory->store_word_right(base + offset, rt);
}

// The head of a loop that one BNE closes, while a counter register moving
// by `step` each pass differs from an unchanged end register: the passes the
// loop makes from here, the counter moving before the test (`steps_first`)
// or in the branch's delay slot after it. 0 when the counter would wrap
// around before it meets the end: the loop may then make any number of
// passes. A pass that leaves the loop otherwise (a trap) only makes fewer.
constexpr std::uint64_t loop_passes(std::uint32_t counter, std::uint32_t end, std::int32_t step, bool steps_first) {
    const std::int64_t distance = std::int64_t{end} - std::int64_t{counter};
    if (step == 0 || distance % step != 0) return 0;
    const std::int64_t steps = distance / step;  // until the counter equals the end, never negative here
    if (steps < (steps_first ? 1 : 0)) return 0;
    return static_cast<std::uint64_t>(steps + (steps_first ? 0 : 1));
}

// Whether a base register moving by `stride` each pass passes the inline
// test at every value it takes in `passes` passes (from its value now to
// `passes` strides on, whichever of the two an access sees in a pass), for
// loads, and for stores too when the loop stores through it. The values
// lie between the first and the last without wrapping, and the bases that
// pass the test make one interval, so the two ends decide.
inline bool stays_in_window(const RamWindow& ram, std::uint32_t base, std::int32_t stride, std::uint64_t passes,
                            bool stored_through) {
    if (passes == 0) return false;
    const std::int64_t last = std::int64_t{base} + static_cast<std::int64_t>(passes) * stride;
    if (last < 0 || last > std::int64_t{0xFFFFFFFF}) return false;
    const std::uint32_t bound = stored_through ? std::min(ram.store_end, RamWindow::kLoadEnd) : RamWindow::kLoadEnd;
    return memory_path::near_offset(base) < bound && memory_path::near_offset(static_cast<std::uint32_t>(last)) < bound;
}

}  // namespace allegrex
}  // namespace quennivar
