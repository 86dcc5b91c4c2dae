/*
 * Defines the shared rate, which stays 0 unless start-up sets it.
 */
#include "kernel/engine_rate.hpp"

namespace kelvra2 {

std::uint32_t engine_rate_hz = 0;

}  // namespace kelvra2
