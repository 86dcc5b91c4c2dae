#pragma once
// Diagnostic switches from the environment: presence switches and whole-string
// numbers with automatic base (decimal, "0x" hexadecimal, leading-0 octal).

#include <cstdint>
#include <optional>
#include <string_view>

namespace quennivar {

// True when the variable exists, whatever its value (the empty one included).
bool env_present(const char* name);

// The whole text as an unsigned number with automatic base; nothing when the
// text is empty, holds anything but digits of its base, or overflows 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// As parse_unsigned, but also nothing when the value needs more than 32 bits.
std::optional<std::uint32_t> parse_unsigned32(std::string_view text);

// The variable's value parsed whole; the default when it is absent, empty or
// malformed.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);

// The variable as a whole 32-bit number, or nothing when absent or malformed.
std::optional<std::uint32_t> env_u32(const char* name);

}  // namespace quennivar
