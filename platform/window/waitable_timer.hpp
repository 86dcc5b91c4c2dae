#pragma once
// The host's monotonic clock in nanoseconds, and a wait on it until a given
// time: the one wait of the whole remaining time that pacing needs, so the
// thread sleeps instead of spinning.

#include <cstdint>

namespace kelvra2::platform {

// Nanoseconds of the monotonic clock since an arbitrary start.
std::uint64_t monotonic_ns();

// Sleeps until the monotonic clock reaches target_ns (at once when it has);
// false when the clock could not be waited on.
bool sleep_until_ns(std::uint64_t target_ns);

}  // namespace kelvra2::platform
