#pragma once
// The GE's block copy of a pixel rectangle inside guest memory. The command
// processor hands every transfer to its transfer sink; the sink that start-up
// installs writes back the renderer's targets first and then calls this.

#include "graphics/ge/draw_call.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::ge {

// Copies the rectangle row by row, top to bottom. Overlapping source and
// destination (EDRAM mirrors included) give what a copy from an untouched
// source would give. Stops at the first row whose source or destination is
// not valid guest memory and returns false; the rows before it are copied.
bool execute_block_transfer(quennivar::GuestMemory& memory, const gpu::BlockTransfer& transfer);

}  // namespace kelvra2::ge
