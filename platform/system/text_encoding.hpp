#pragma once
// Text conversions between the host and foreign encodings: Windows code page
// 932 (Shift-JIS with the Windows extensions) to UTF-8, and the escaping that
// keeps text from elsewhere from driving the terminal it is printed on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra2::platform {

// One converter from code page 932 to UTF-8. Not shared between threads.
class Cp932Decoder {
public:
    Cp932Decoder();
    ~Cp932Decoder();
    Cp932Decoder(const Cp932Decoder&) = delete;
    Cp932Decoder& operator=(const Cp932Decoder&) = delete;

    // False when the host has no converter for the code page.
    bool available() const;

    // The UTF-8 form of the whole byte sequence; nothing when the converter is
    // missing or any byte of the sequence is not valid code page 932 (an
    // unassigned code, a lone lead byte, a bad trail byte).
    std::optional<std::string> decode(std::span<const std::uint8_t> bytes);

private:
    void* handle_;
};

// The text with every control character except line feed and tab written as
// "\x" and two uppercase hexadecimal digits (C0 controls and DEL) or "\u" and
// four (the C1 controls U+0080 to U+009F), and every byte that is not part of
// well-formed UTF-8 as "\x" and its two digits. Backslashes stay as they are.
std::string escape_control_characters(std::string_view text);

}  // namespace kelvra2::platform
