#pragma once
// The report printed after the run: where the guest stopped and why, the
// versions it reported, and the registers of the running thread. Guest text
// in it (the stop message, the argument string) is printed with control
// characters escaped.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "host/emulated_system.hpp"
#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::host {

// The guest string at address (at most 256 bytes) when it is readable, not
// empty and printable ASCII throughout; nothing otherwise.
std::optional<std::string> printable_argument_string(const quennivar::GuestMemory& memory, std::uint32_t address);

void write_report(std::ostream& out, quennivar::Runtime& runtime, const EmulatedSystem& system);

}  // namespace kelvra2::host
