#pragma once
// Guest memory as translated code reaches it: the per-activation view of
// GuestMemory that an entry thunk builds, the RAM window a body copies out of
// it into locals, and the loads and stores of the Allegrex memory
// instructions. An access whose masked offset into RAM passes one unsigned
// comparison is done in place (the unmasked address is tried inline, the
// masked one out of line); every other one (EDRAM, scratchpad, values that
// straddle the end of RAM, stores while the write watch is on, addresses
// outside guest memory) goes to GuestMemory's slow path, which throws
// quennivar::Error for addresses outside every region. No access checks
// alignment.

#include <cstdint>
#include <cstring>

#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace quennivar {

struct GuestMemoryView {
    GuestMemoryView(Runtime* runtime, std::uint8_t* ram_base, std::uint32_t limit8, std::uint32_t limit16,
                    std::uint32_t limit32, bool watch_writes)
        : runtime(runtime),
          ram_base(ram_base),
          limit8(limit8),
          limit16(limit16),
          limit32(limit32),
          watch_writes(watch_writes) {}

    // The view an entry thunk builds: copies of the runtime's guest memory.
    static GuestMemoryView of(Runtime& runtime) {
        const GuestMemory& m = runtime.memory;
        return GuestMemoryView(&runtime, m.ram_base(), m.limit8(), m.limit16(), m.limit32(), m.watch_writes());
    }

    Runtime* runtime;
    std::uint8_t* ram_base;
    std::uint32_t limit8;
    std::uint32_t limit16;
    std::uint32_t limit32;
    bool watch_writes;
};

// What the inline path needs of a view, held by value in a body's locals:
// nothing it reads lives in memory that a guest store could reach, so the
// compiler keeps it in registers across stores. For each width the window
// holds the end of the inline range: an access whose RAM offset lies below it
// is done in place. The store ends are 0 while the write watch is on, which
// sends every store to the checked path without a test of its own.
struct RamWindow {
    std::uint8_t* base;
    std::uint32_t load_end8;
    std::uint32_t load_end16;
    std::uint32_t load_end32;
    std::uint32_t store_end8;
    std::uint32_t store_end16;
    std::uint32_t store_end32;
    GuestMemory* memory;

    static RamWindow of(const GuestMemoryView& view) {
        const std::uint32_t stores = view.watch_writes ? 0 : 1;
        return RamWindow{view.ram_base,
                         view.limit8 + 1,
                         view.limit16 + 1,
                         view.limit32 + 1,
                         (view.limit8 + 1) * stores,
                         (view.limit16 + 1) * stores,
                         (view.limit32 + 1) * stores,
                         &view.runtime->memory};
    }
    // A body's window: from the view it was given, or, without one, from the
    // runtime's guest memory as an entry thunk would build it.
    static RamWindow of(Runtime& runtime, const GuestMemoryView* view) {
        return view != nullptr ? of(*view) : of(GuestMemoryView::of(runtime));
    }
};

namespace memory_path {

// Offset of a guest address into RAM. Addresses below RAM (after masking)
// wrap to values above every end, so one comparison decides.
constexpr std::uint32_t ram_offset(std::uint32_t address) { return (address & kAddressMask) - kRamBase; }

template <typename T>
std::uint32_t load_end(const RamWindow& ram) {
    if constexpr (sizeof(T) == 1)
        return ram.load_end8;
    else if constexpr (sizeof(T) == 2)
        return ram.load_end16;
    else
        return ram.load_end32;
}

template <typename T>
std::uint32_t store_end(const RamWindow& ram) {
    if constexpr (sizeof(T) == 1)
        return ram.store_end8;
    else if constexpr (sizeof(T) == 2)
        return ram.store_end16;
    else
        return ram.store_end32;
}

// The access in place, at an offset that passed its window test.
template <typename T>
T read_at(const RamWindow& ram, std::uint32_t offset) {
    T value;
    std::memcpy(&value, ram.base + offset, sizeof value);
    return value;
}
template <typename T>
void write_at(const RamWindow& ram, std::uint32_t offset, T value) {
    std::memcpy(ram.base + offset, &value, sizeof value);
}

// Out of line: an address that is not RAM as the game mostly names it
// (0x08xxxxxx). A masked alias of RAM (0x48xxxxxx, 0x88xxxxxx) is still done
// in place; anything else goes to GuestMemory, which serves the other regions
// and throws outside them.
template <typename T>
[[gnu::cold, gnu::noinline]] T load_other(const RamWindow& ram, std::uint32_t address) {
    if (const std::uint32_t offset = ram_offset(address); offset < load_end<T>(ram)) return read_at<T>(ram, offset);
    if constexpr (sizeof(T) == 1)
        return ram.memory->read8(address);
    else if constexpr (sizeof(T) == 2)
        return ram.memory->read16(address);
    else
        return ram.memory->read32(address);
}

template <typename T>
[[gnu::cold, gnu::noinline]] void store_other(const RamWindow& ram, std::uint32_t address, T value) {
    if (const std::uint32_t offset = ram_offset(address); offset < store_end<T>(ram)) {
        write_at(ram, offset, value);
        return;
    }
    if constexpr (sizeof(T) == 1)
        ram.memory->write8(address, value);
    else if constexpr (sizeof(T) == 2)
        ram.memory->write16(address, value);
    else
        ram.memory->write32(address, value);
}

// The inline path: one subtraction, which the host compiler folds into the
// address arithmetic, one comparison and the access.
template <typename T>
T load(const RamWindow& ram, std::uint32_t address) {
    const std::uint32_t offset = address - kRamBase;
    if (offset < load_end<T>(ram)) [[likely]]
        return read_at<T>(ram, offset);
    return load_other<T>(ram, address);
}

template <typename T>
void store(const RamWindow& ram, std::uint32_t address, T value) {
    const std::uint32_t offset = address - kRamBase;
    if (offset < store_end<T>(ram)) [[likely]] {
        write_at(ram, offset, value);
        return;
    }
    store_other<T>(ram, address, value);
}

}  // namespace memory_path

// The memory instructions. address is base register + sign-extended offset,
// computed by the caller in 32-bit arithmetic; loads give the value for rt.
namespace allegrex {

inline std::uint32_t lb(const RamWindow& ram, std::uint32_t address) {
    const auto byte = memory_path::load<std::uint8_t>(ram, address);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
}
inline std::uint32_t lbu(const RamWindow& ram, std::uint32_t address) {
    return memory_path::load<std::uint8_t>(ram, address);
}
inline std::uint32_t lh(const RamWindow& ram, std::uint32_t address) {
    const auto half = memory_path::load<std::uint16_t>(ram, address);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(half)));
}
inline std::uint32_t lhu(const RamWindow& ram, std::uint32_t address) {
    return memory_path::load<std::uint16_t>(ram, address);
}
inline std::uint32_t lw(const RamWindow& ram, std::uint32_t address) {
    return memory_path::load<std::uint32_t>(ram, address);
}
inline void sb(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    memory_path::store(ram, address, static_cast<std::uint8_t>(rt));
}
inline void sh(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    memory_path::store(ram, address, static_cast<std::uint16_t>(rt));
}
inline void sw(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) { memory_path::store(ram, address, rt); }

// The unaligned-word merges have no inline path: GuestMemory merges with the
// aligned word that holds the address.
inline std::uint32_t lwl(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    return ram.memory->load_word_left(address, rt);
}
inline std::uint32_t lwr(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    return ram.memory->load_word_right(address, rt);
}
inline void swl(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    ram.memory->store_word_left(address, rt);
}
inline void swr(const RamWindow& ram, std::uint32_t address, std::uint32_t rt) {
    ram.memory->store_word_right(address, rt);
}

}  // namespace allegrex
}  // namespace quennivar
