#pragma once
// The process-wide display rate the game runs at.

#include <cstdint>

namespace kelvra2 {

// Whole hertz; 0 means the PSP's native 60/1.001 Hz. Start-up writes it once,
// from the settings, before the kernel is built; it never changes afterwards.
extern std::uint32_t engine_rate_hz;

}  // namespace kelvra2
