#include "platform/system/text_encoding.hpp"

#include <cerrno>
#include <cstdio>

#include <iconv.h>

namespace kelvra2::platform {
namespace {

// glibc's "SHIFT_JIS" maps some bytes differently from the Windows code page
// (0x5C, 0x7E and the Windows extensions); "CP932" is the Windows one.
constexpr const char* kCp932 = "CP932";
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

iconv_t converter(void* handle) { return static_cast<iconv_t>(handle); }

// The length of the well-formed UTF-8 sequence at the start of text, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // No overlong forms (E0) and no surrogates (ED).
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // No overlong forms (F0) and nothing above U+10FFFF (F4).
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

Cp932Decoder::Cp932Decoder() : handle_(::iconv_open("UTF-8", kCp932)) {}

Cp932Decoder::~Cp932Decoder() {
    if (available()) ::iconv_close(converter(handle_));
}

bool Cp932Decoder::available() const { return converter(handle_) != kNoConverter; }

std::optional<std::string> Cp932Decoder::decode(std::span<const std::uint8_t> bytes) {
    if (!available()) return std::nullopt;
    const iconv_t cd = converter(handle_);
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state

    // Every code page 932 byte becomes at most three UTF-8 bytes.
    std::string out(bytes.size() * 3 + 4, '\0');
    char* in_cursor = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t in_left = bytes.size();
    char* out_cursor = out.data();
    std::size_t out_left = out.size();
    if (::iconv(cd, &in_cursor, &in_left, &out_cursor, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
        return std::nullopt;
    }
    // A sequence that ends inside a character is flushed, and refused, here.
    if (::iconv(cd, nullptr, nullptr, &out_cursor, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0) {
            append_escape(out, "\\x%02X", byte);
            ++i;
        } else if (length == 1 && (byte < 0x20 || byte == 0x7F) && byte != '\n' && byte != '\t') {
            append_escape(out, "\\x%02X", byte);
            ++i;
        } else if (length == 2 && byte == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
            append_escape(out, "\\u%04X", static_cast<std::uint8_t>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kelvra2::platform
