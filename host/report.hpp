#pragma once
// The report printed after the run: where the guest stopped and why, the
// versions it reported, and the registers of the running thread. Guest text
// in it (the stop message, the argument string) is printed with control
// characters escaped.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "host/emulated_system.hpp"
#include "runtime/guest_memory.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::host {

// The guest string at address (at most 256 bytes) when it is readable, not
// empty and printable ASCII throughout; nothing otherwise.
std::optional<std::string> printable_argument_string(const quennivar::GuestMemory& memory, std::uint32_t address);

// The message of an error that ended the run, on one line: without the
// dispatch context and the register dump the dispatch loop adds to it.
std::string run_error_message(std::string_view error);

// The "Stopped: " line names the runtime's stop message, or, when an error
// ended the run, the error's message.
void write_report(std::ostream& out, quennivar::Runtime& runtime, const EmulatedSystem& system,
                  const std::optional<std::string>& run_error = std::nullopt);

}  // namespace kelvra2::host
