#pragma once
// The game-facing thread-manager services: the system calls for threads,
// thread callbacks, the virtual clock, user partition memory, the exit, power
// and UMD callback registrations, and the interrupt and dispatch switches.
// Each handler reads its argument registers, checks what is its own to
// check, and leaves the work to the early kernel.

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

// Binds every handler (also those the game does not import) under its
// library's name. Call once, after the kernel is initialised; the kernel must
// outlive the runtime's use of the handlers.
void register_early_threadman(EarlyKernel& kernel, quennivar::Runtime& runtime);

}  // namespace kelvra2::kernel
