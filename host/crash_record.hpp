#pragma once
// The crash record: when the process faults, one line on standard error
// describes the fault before the process ends:
//
//   [native-crash] code=0xc0000005 module=kelvra2_probe offset=0x1a2b
//   access=write address=0x0 operation=outside-instrumented-call
//   active_call=outside-instrumented-call call_thread=0x0 fault_thread=0x4d2
//   detail=0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0
//
// (one line in reality). Numbers are lowercase hexadecimal without leading
// zeros. The module and offset appear when the faulting instruction lies in a
// known module; access and address only for access violations. The codes and
// how signals map to them are those of platform/system/crash_filter.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "platform/system/crash_filter.hpp"

namespace kelvra2::host {

inline constexpr std::size_t kCrashLineCapacity = 1024;  // the line is cut at 1023 characters

// What the system's instrumentation knew when the fault happened. Nothing
// fills it in yet, so every crash line carries these initial values; the
// fields stay because tools that read crash lines expect them.
struct CrashContext {
    const char* operation = "outside-instrumented-call";
    const char* active_call = "outside-instrumented-call";
    std::uint32_t call_thread = 0;
    std::array<std::uint32_t, 12> detail{};
};

// Formats the line into the buffer without allocating; returns its length.
// The buffer is zero-filled first, so the line is always zero-terminated.
std::size_t format_crash_line(const platform::FaultInfo& fault, const CrashContext& context,
                              std::span<char, kCrashLineCapacity> buffer) noexcept;

// Start-up's first step: from now on a fault writes the line to standard
// error and ends the process.
std::error_code install_crash_record();

}  // namespace kelvra2::host
