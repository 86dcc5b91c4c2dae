#pragma once
// The "sceSasCore" library: the game's calls into the SAS mixer, each
// answered at once in v0 with 0, a value or an error code.

#include "media/sas/sas_core.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::sas {

// Registers the 25 handlers of "sceSasCore", bound to the core, which must
// outlive the runtime's use of them.
void register_sas(SasCore& core, quennivar::Runtime& runtime);

}  // namespace kelvra2::sas
