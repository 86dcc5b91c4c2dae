#pragma once
// The one exception type of the system and the hexadecimal form every
// message uses for addresses and register values.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quennivar {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "0x" followed by exactly eight uppercase hexadecimal digits.
std::string format_hex32(std::uint32_t value);

}  // namespace quennivar
