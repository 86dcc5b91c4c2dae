#pragma once
// The process's last word when it faults. A handler for SIGSEGV, SIGBUS,
// SIGILL and SIGFPE runs on an alternate stack (so that a stack overflow is
// caught too), describes the fault, hands the description to a reporter and
// then lets the process die of the signal as it would have without it.
//
// Signals are translated to the exception codes of the crash line:
//   SIGSEGV                                0xC0000005 access violation
//   SIGSEGV at the end of the main stack   0xC00000FD stack overflow
//   SIGBUS, misaligned address             0x80000002 datatype misalignment
//   SIGBUS, other                          0xC0000006 in-page error (a mapped
//                                          file's backing is gone)
//   SIGILL, privileged opcode or register  0xC0000096 privileged instruction
//   SIGILL, other                          0xC000001D illegal instruction
//   SIGFPE, integer divide by zero         0xC0000094 (x86 raises it for
//                                          INT_MIN / -1 as well)
//   SIGFPE, integer overflow               0xC0000095
//   SIGFPE, float divide by zero           0xC000008E
//   SIGFPE, float overflow                 0xC0000091
//   SIGFPE, float underflow                0xC0000093
//   SIGFPE, float inexact result           0xC000008F
//   SIGFPE, other float exception          0xC0000090 invalid operation
// A signal that another process or the program itself sent (kill, raise) is
// no fault: it takes its default action without a report.
//
// The stack overflow test knows the stack of the thread that installed the
// filter; other threads run the handler on their own stack and report an
// overflow of it as an access violation, if at all.

#include <cstdint>
#include <string_view>
#include <system_error>

namespace kelvra2::platform {

enum class FaultAccess { none, read, write, execute };

struct FaultInfo {
    std::uint32_t code = 0;          // in the numbering above
    std::uintptr_t instruction = 0;  // address of the faulting instruction, 0 when unknown
    // File name (without folders) of the loaded module that holds the
    // instruction, or null; module_offset is the instruction's address in the
    // module's own numbering (what a symbolizer takes).
    const char* module = nullptr;
    std::uintptr_t module_offset = 0;
    FaultAccess access = FaultAccess::none;  // access violations only
    std::uintptr_t address = 0;              // the address accessed, with access
    std::uint64_t thread = 0;                // id of the faulting thread
};

// Called once, on the faulting thread, in a damaged process: it may only do
// what is safe in a signal handler (no allocation, no locks, no stdio).
using CrashReporter = void (*)(const FaultInfo& fault) noexcept;

// Installs the handler for the four signals and an alternate stack for the
// calling thread, and records the loaded modules.
std::error_code install_crash_filter(CrashReporter reporter);

// Records the loaded modules again, for faults in libraries loaded since.
void refresh_crash_modules();

// Writes the bytes to standard error with one system call; nothing when
// standard error is closed. Safe in a signal handler.
void write_to_standard_error(std::string_view bytes) noexcept;

}  // namespace kelvra2::platform
