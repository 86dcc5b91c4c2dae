#pragma once
// The command processor's diagnostic traces: which switches are on (read
// from the environment once, on first use) and the process-wide memory of
// what has been printed. Internal to the command processor.

#include <cstdint>

namespace kelvra2::gpu::command_trace {

struct Switches {
    bool material = false;     // KELVRA2_TRACE_MATERIAL
    bool lighting = false;     // KELVRA2_TRACE_LIGHTING
    bool fb_textures = false;  // KELVRA2_TRACE_FB_TEXTURES
};

const Switches& switches();

// True the first time the pair is seen, while at most limit distinct
// arguments have been seen for the opcode.
bool first_argument(std::uint8_t opcode, std::uint32_t argument, std::uint32_t limit);

// True for the first four arrivals of an opcode.
bool early_arrival(std::uint8_t opcode);

// True the first time the key of a lit draw is seen, while at most 256 keys
// have been seen.
bool first_lit_draw(const std::uint32_t (&key)[24]);

}  // namespace kelvra2::gpu::command_trace
