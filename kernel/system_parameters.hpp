#pragma once
// The console settings the game asks about: a fixed table of integer
// parameters, two of which come from the host, and the nickname.

#include <cstdint>

#include "runtime/runtime.hpp"

namespace kelvra2::modules {

// Registers the integer and string parameter handlers of "sceUtility". The
// time zone (minutes east of UTC) and the language are captured now; a
// language outside 1 to 5 reads back as 1.
void register_system_parameters(quennivar::Runtime& runtime, int time_zone, unsigned language);

}  // namespace kelvra2::modules
