#pragma once
// The arithmetic of pacing the host clock against guest time: guest
// microseconds map one to one onto host nanoseconds from an anchor. Every
// step works on unsigned times without wrapping: a guest time before the
// anchor is due at the anchor, a target beyond the clock's range saturates,
// and lateness is never negative.

#include <cstdint>

namespace kelvra2::display {

struct PacingAnchor {
    std::uint64_t guest_us = 0;
    std::uint64_t host_ns = 0;

    // The host time at which guest time guest_us falls due.
    std::uint64_t target_ns(std::uint64_t guest_us) const;
};

// How far (us, truncated) the host time now_ns lies past target_ns; 0 when
// it does not.
std::uint64_t lateness_us(std::uint64_t now_ns, std::uint64_t target_ns);

// Whether now_ns lies more than limit_ns past target_ns.
bool later_than(std::uint64_t now_ns, std::uint64_t target_ns, std::uint64_t limit_ns);

// How long (ns) to wait from now_ns until target_ns; 0 when it has passed.
std::uint64_t remaining_ns(std::uint64_t now_ns, std::uint64_t target_ns);

}  // namespace kelvra2::display
