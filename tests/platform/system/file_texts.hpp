#pragma once
// Small texts as file bytes, and a file's bytes as text, for the tests of
// the file layer.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/files.hpp"

namespace kelvra2::test {

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// "<unreadable>" when the file cannot be read.
inline std::string text_of(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::read_file(path, bytes)) return "<unreadable>";
    return {bytes.begin(), bytes.end()};
}

}  // namespace kelvra2::test
