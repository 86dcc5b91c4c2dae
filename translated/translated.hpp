#pragma once
// Everything a generated unit needs: the unit form (unit_form.hpp describes
// how a unit is written), guest-memory access, and the integer, FPU, VFPU and
// trap semantics.

#include "translated/fpu.hpp"
#include "translated/guest_memory_view.hpp"
#include "translated/integer.hpp"
#include "translated/traps.hpp"
#include "translated/unit_form.hpp"
#include "translated/vfpu/vfpu.hpp"
