/*
 * Builds 32-bit GE command words and copies them into guest memory, so a test can spell a display
 * list as a vector of calls. The builders pass through command(), which puts the opcode in the top
 * byte and cuts the argument to 24 bits. A full address does not fit in that, so a list sets its
 * bits 24-27 with base_for() ahead of the jump, call or address command that needs them.
 */
#pragma once
// GE command words for tests that write display lists into guest memory.

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/guest_memory.hpp"

namespace kelvra2::test::ge_commands {

// The mask keeps an oversized argument out of the opcode byte.
inline constexpr std::uint32_t command(std::uint32_t opcode, std::uint32_t argument) {
    return opcode << 24 | (argument & 0x00FFFFFF);
}

// A float as the 24-bit argument of a float command (its top 24 bits).
inline std::uint32_t float_argument(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Drops the low 8 mantissa bits: 1.0f is 0x3F800000 and becomes 0x3F8000.
    return bits >> 8;
}

inline constexpr std::uint32_t nop() { return command(0x00, 0); }
// BASE for a target address: bits 24-27 of the address.
inline constexpr std::uint32_t base_for(std::uint32_t address) { return command(0x10, (address >> 8) & 0x0F0000); }
// The mask clears the two low bits, so the target is word aligned.
inline constexpr std::uint32_t jump(std::uint32_t address) { return command(0x08, address & 0xFFFFFC); }
inline constexpr std::uint32_t call(std::uint32_t address) { return command(0x0A, address & 0xFFFFFC); }
inline constexpr std::uint32_t ret() { return command(0x0B, 0); }
inline constexpr std::uint32_t end() { return command(0x0C, 0); }
inline constexpr std::uint32_t signal_command(std::uint32_t behaviour, std::uint32_t code) {
    // A code above 0xFFFF would run into the behaviour bits.
    return command(0x0E, behaviour << 16 | code);
}
inline constexpr std::uint32_t finish(std::uint32_t code = 0) { return command(0x0F, code); }
inline constexpr std::uint32_t offset(std::uint32_t value) { return command(0x13, value >> 8); }
inline constexpr std::uint32_t origin() { return command(0x14, 0); }
inline constexpr std::uint32_t vertex_type(std::uint32_t type) { return command(0x12, type); }
inline constexpr std::uint32_t vertex_address(std::uint32_t address) { return command(0x01, address); }
inline constexpr std::uint32_t index_address(std::uint32_t address) { return command(0x02, address); }
inline constexpr std::uint32_t prim(std::uint32_t type, std::uint32_t count) {
    // The count has 16 bits before it reaches the type: prim(3, 6) gives 0x04030006.
    return command(0x04, type << 16 | count);
}

inline void write_words(quennivar::GuestMemory& memory, std::uint32_t address,
                        const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        memory.write32_checked(address + static_cast<std::uint32_t>(4 * i), words[i]);
    }
}

inline void write_bytes(quennivar::GuestMemory& memory, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    memory.copy_in(address, bytes);
}

}  // namespace kelvra2::test::ge_commands
