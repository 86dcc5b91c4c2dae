/*
 * Passes the first SIGINT or SIGTERM to the installed handler and lets the next one end the
 * process. Both signals share one counter, so a SIGINT followed by a SIGTERM counts as two.
 */
#include "platform/system/interrupt_signals.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace kelvra2::platform {
namespace {

std::atomic<InterruptHandler> installed_handler{nullptr};
std::atomic<unsigned> signals_received{0};
static_assert(std::atomic<InterruptHandler>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

void on_interrupt_signal(int number) {
    const int saved_errno = errno;
    // fetch_add returns the count before this signal, so just one signal sees 0 even when two
    // threads are interrupted together.
    if (signals_received.fetch_add(1, std::memory_order_relaxed) == 0) {
        if (const InterruptHandler handler = installed_handler.load(std::memory_order_relaxed)) handler();
        errno = saved_errno;
        return;
    }
    // The one who asked twice does not want to wait: the default action
    // ends the process with this signal.
    signal(number, SIG_DFL);
    // This signal is blocked while its handler runs, so the raised one takes effect on return.
    raise(number);
}

}  // namespace

std::error_code install_interrupt_handler(InterruptHandler handler) {
    // Stored before sigaction, so a signal arriving right after it finds the new handler.
    installed_handler.store(handler, std::memory_order_relaxed);
    signals_received.store(0, std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM}) {
        if (sigaction(number, &action, nullptr) != 0) return std::error_code(errno, std::generic_category());
    }
    return {};
}

}  // namespace kelvra2::platform
