#pragma once
// Ctrl-C and SIGTERM as a polite request to stop. The first SIGINT or
// SIGTERM the process receives calls the handler given here; any later one
// ends the process at once, as if no handler had been installed. The
// handler runs inside the signal handler, on whichever thread the signal
// arrives: it may only do what is safe there (store to lock-free atomics).

#include <system_error>

namespace kelvra2::platform {

using InterruptHandler = void (*)() noexcept;

// Installs the handler for SIGINT and SIGTERM, replacing whatever handled
// them (including their being ignored). System calls the signal interrupts
// are restarted. Installing again replaces the handler and forgets the
// signals received so far.
std::error_code install_interrupt_handler(InterruptHandler handler);

}  // namespace kelvra2::platform
