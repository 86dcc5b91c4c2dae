/*
 * Reads CLOCK_MONOTONIC as a single nanosecond count and sleeps to an absolute point on that same
 * clock, so a target is monotonic_ns() plus the wanted delay.
 */
#include "platform/window/waitable_timer.hpp"

#include <cerrno>
#include <ctime>

namespace kelvra2::platform {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<std::uint64_t>(now.tv_nsec);
}

bool sleep_until_ns(std::uint64_t target_ns) {
    timespec target{};
    // 2,500,000,000 ns splits into 2 s and 500,000,000 ns; the remainder keeps tv_nsec below one
    // second, as the wait demands.
    target.tv_sec = static_cast<time_t>(target_ns / kNanosecondsPerSecond);
    target.tv_nsec = static_cast<long>(target_ns % kNanosecondsPerSecond);
    for (;;) {
        // An absolute deadline: a signal that interrupts the wait does not
        // stretch it.
        const int result = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
        if (result == 0) return true;
        // The error is the return value, not errno; only an interrupting signal is worth another
        // try.
        if (result != EINTR) return false;
    }
}

}  // namespace kelvra2::platform
