#pragma once
// The game's text as the host shows it: the PSP writes Shift-JIS (Windows code
// page 932), the host's standard error takes UTF-8.

#include <cstdint>
#include <span>
#include <string>

namespace kelvra2::io {

// Bytes below 0x80 are copied unchanged, control characters and zero bytes
// included. A byte from 0x80 up starts a character of two bytes when it is a
// lead byte (0x81-0x9F, 0xE0-0xFC) with another byte after it, else of one;
// the character is converted from code page 932, or, when that fails, the byte
// alone is written as "\x" and two uppercase hexadecimal digits and the walk
// goes on with the next byte.
std::string guest_text_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kelvra2::io
