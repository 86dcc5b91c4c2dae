/*
 * Turns environment variables into switches and numbers by handing the text from getenv to one
 * strict parser, which accepts a text whole or not at all. The 32-bit form narrows that parser's
 * result, and the numeric readers give absent and malformed variables the same answer.
 */
#include "runtime/environment.hpp"

#include <cstdlib>

namespace quennivar {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        // A lone "0" is too short to get here and stays decimal; "010" gives 8.
        base = 8;
        text.remove_prefix(1);
    }
    // Reached by an empty input and by a bare "0x", whose prefix left nothing.
    if (text.empty()) return std::nullopt;

    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        // Tested before the multiplication, which could wrap: 1844674407370955161 may still take
        // the decimal digit 5, but not 6.
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<std::uint32_t> parse_unsigned32(std::string_view text) {
    auto value = parse_unsigned(text);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    return parse_unsigned(text).value_or(fallback);
}

std::optional<std::uint32_t> env_u32(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    return parse_unsigned32(text);
}

}  // namespace quennivar
