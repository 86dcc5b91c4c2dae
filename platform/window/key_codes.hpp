#pragma once
// The keys of the settings' key codes on SDL's keyboard. Key codes: 32 the
// space bar, 48-57 the digits of the top row, 65-90 the letters, 256-263
// Enter, Backspace, Escape, Tab and the Up, Down, Left and Right arrows.
// Letters follow the keyboard layout (the key that types the letter; before
// SDL's video starts, the letter's place on a US keyboard); every other key is
// found by its position.

#include <cstdint>

namespace kelvra2::platform {

// The SDL scancode of a key code; 0 (SDL's unknown scancode) for code 0 and
// every code that names no key.
int key_code_scancode(std::uint32_t code);

// Whether the key of a key code is down in SDL's keyboard state.
bool key_code_down(std::uint32_t code);

// The key code of a key an event names (SDL's key symbol for letters, its
// scancode for every other key); 0 when the key has none.
std::uint32_t event_key_code(int symbol, int scancode);

}  // namespace kelvra2::platform
