#pragma once
// Names of kernel objects as the guest passes them.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::kernel {

// Room for a name and its terminator: at most 31 characters.
inline constexpr std::uint32_t kGuestNameLimit = 32;

// The name at address, or nothing when it lies outside guest memory or has no
// terminator within its first 32 bytes; the caller answers that with its own
// error code.
inline std::optional<std::string> read_guest_name(const quennivar::GuestMemory& memory, std::uint32_t address) {
    try {
        return memory.read_string(address, kGuestNameLimit);
    } catch (const quennivar::Error&) {
        return std::nullopt;
    }
}

}  // namespace kelvra2::kernel
