/*
 * Fills a fixed template from the right, one nibble per step, so 0x1A becomes "0x0000001A" with
 * its zeros kept.
 */
#include "runtime/error.hpp"

namespace quennivar {

std::string format_hex32(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x00000000";
    for (int i = 9; i >= 2; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return text;
}

}  // namespace quennivar
