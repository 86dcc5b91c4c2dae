#pragma once
// Guest memory as translated code reaches it: a per-activation view with the
// RAM base and limits copied out of GuestMemory, and the loads and stores of
// the Allegrex memory instructions. An access whose masked offset into RAM
// passes one unsigned comparison is done in place; every other one (EDRAM,
// scratchpad, values that straddle the end of RAM, stores while the write
// watch is on, addresses outside guest memory) goes to GuestMemory's slow
// path, which throws quennivar::Error for addresses outside every region.
// No access checks alignment.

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

namespace memory_path {

// Offset of a guest address into RAM. Addresses below RAM (after masking)
// wrap to values above every limit, so one comparison decides.
constexpr std::uint32_t ram_offset(std::uint32_t address) { return (address & kAddressMask) - kRamBase; }

template <typename T>
T load(const GuestMemoryView* view, std::uint32_t address, std::uint32_t limit) {
    const std::uint32_t offset = ram_offset(address);
    if (offset <= limit) [[likely]] {
        T value;
        std::memcpy(&value, view->ram_base + offset, sizeof value);
        return value;
    }
    GuestMemory& m = view->runtime->memory;
    if constexpr (sizeof(T) == 1)
        return m.read8(address);
    else if constexpr (sizeof(T) == 2)
        return m.read16(address);
    else
        return m.read32(address);
}

template <typename T>
void store(const GuestMemoryView* view, std::uint32_t address, T value, std::uint32_t limit) {
    const std::uint32_t offset = ram_offset(address);
    if (!view->watch_writes && offset <= limit) [[likely]] {
        std::memcpy(view->ram_base + offset, &value, sizeof value);
        return;
    }
    GuestMemory& m = view->runtime->memory;
    if constexpr (sizeof(T) == 1)
        m.write8(address, value);
    else if constexpr (sizeof(T) == 2)
        m.write16(address, value);
    else
        m.write32(address, value);
}

}  // namespace memory_path

// The memory instructions. address is base register + sign-extended offset,
// computed by the caller in 32-bit arithmetic; loads give the value for rt.
namespace allegrex {

inline std::uint32_t lb(const GuestMemoryView* view, std::uint32_t address) {
    const auto byte = memory_path::load<std::uint8_t>(view, address, view->limit8);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(byte)));
}
inline std::uint32_t lbu(const GuestMemoryView* view, std::uint32_t address) {
    return memory_path::load<std::uint8_t>(view, address, view->limit8);
}
inline std::uint32_t lh(const GuestMemoryView* view, std::uint32_t address) {
    const auto half = memory_path::load<std::uint16_t>(view, address, view->limit16);
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(half)));
}
inline std::uint32_t lhu(const GuestMemoryView* view, std::uint32_t address) {
    return memory_path::load<std::uint16_t>(view, address, view->limit16);
}
inline std::uint32_t lw(const GuestMemoryView* view, std::uint32_t address) {
    return memory_path::load<std::uint32_t>(view, address, view->limit32);
}
inline void sb(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    memory_path::store(view, address, static_cast<std::uint8_t>(rt), view->limit8);
}
inline void sh(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    memory_path::store(view, address, static_cast<std::uint16_t>(rt), view->limit16);
}
inline void sw(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    memory_path::store(view, address, rt, view->limit32);
}

// The unaligned-word merges have no inline path: GuestMemory merges with the
// aligned word that holds the address.
inline std::uint32_t lwl(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    return view->runtime->memory.load_word_left(address, rt);
}
inline std::uint32_t lwr(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    return view->runtime->memory.load_word_right(address, rt);
}
inline void swl(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    view->runtime->memory.store_word_left(address, rt);
}
inline void swr(const GuestMemoryView* view, std::uint32_t address, std::uint32_t rt) {
    view->runtime->memory.store_word_right(address, rt);
}

}  // namespace allegrex
}  // namespace quennivar
