/*
 * Turns guest times into host deadlines and measures host times against them, ordering the
 * operands before subtracting so that no result wraps.
 */
#include "display/pacing.hpp"

#include <limits>

namespace kelvra2::display {
namespace {

constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t PacingAnchor::target_ns(std::uint64_t guest) const {
    if (guest <= guest_us) return host_ns;
    const std::uint64_t elapsed_us = guest - guest_us;
    // Dividing the room left above host_ns tests for overflow without performing the
    // multiplication that could overflow.
    if (elapsed_us > (kNever - host_ns) / kNanosecondsPerMicrosecond) return kNever;
    return host_ns + elapsed_us * kNanosecondsPerMicrosecond;
}

std::uint64_t lateness_us(std::uint64_t now_ns, std::uint64_t target_ns) {
    // Truncates: 1999 ns past the target counts as 1 us.
    return now_ns > target_ns ? (now_ns - target_ns) / kNanosecondsPerMicrosecond : 0;
}

bool later_than(std::uint64_t now_ns, std::uint64_t target_ns, std::uint64_t limit_ns) {
    return now_ns > target_ns && now_ns - target_ns > limit_ns;
}

std::uint64_t remaining_ns(std::uint64_t now_ns, std::uint64_t target_ns) {
    return target_ns > now_ns ? target_ns - now_ns : 0;
}

}  // namespace kelvra2::display
