/*
 * Walks the guest's bytes once and builds UTF-8 text, copying ASCII directly and passing the rest
 * to a code page 932 decoder.
 */
#include "services/io/guest_text.hpp"

#include <cstdio>

#include "platform/system/text_encoding.hpp"

namespace kelvra2::io {
namespace {

// The gap between the two ranges holds the single-byte half-width katakana.
bool is_lead_byte(std::uint8_t byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

}  // namespace

std::string guest_text_to_utf8(std::span<const std::uint8_t> bytes) {
    // One converter per thread: the conversion state is never shared.
    thread_local platform::Cp932Decoder decoder;
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t byte = bytes[i];
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        // A lead byte at the very end has no partner and is tried alone, which keeps subspan
        // within the bytes.
        const std::size_t length = is_lead_byte(byte) && i + 1 < bytes.size() ? 2 : 1;
        if (const auto character = decoder.decode(bytes.subspan(i, length))) {
            text += *character;
            i += length;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
            ++i;
        }
    }
    return text;
}

}  // namespace kelvra2::io
