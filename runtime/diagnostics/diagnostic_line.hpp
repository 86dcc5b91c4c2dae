#pragma once
// Pieces shared by the diagnostic lines of the slow dispatch loops: register
// items and guest strings that may be cut short.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>

#include "runtime/context.hpp"
#include "runtime/guest_memory.hpp"

namespace quennivar {

// Appends " name=0x........" for each register number, in the order given.
void append_registers(std::ostream& out, const AllegrexContext& ctx, std::initializer_list<int> registers);

// Appends ' label="text"'. A string that cannot be read (unterminated or
// outside guest memory) cuts the item short after the opening mark; nothing
// is thrown.
void append_guest_string(std::ostream& out, const GuestMemory& memory, const char* label, std::uint32_t address,
                         std::uint64_t max_bytes);

}  // namespace quennivar
