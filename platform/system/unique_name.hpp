#pragma once
// Random name suffixes for temporary files and folders that are then created
// exclusively; a clash only costs another attempt.

#include <random>
#include <string>

namespace kelvra2::platform {

inline std::string random_name_suffix() {
    static std::random_device device;
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix.push_back(digits[device() & 0xF]);
    return suffix;
}

}  // namespace kelvra2::platform
