#pragma once
// Disc images for the service tests, packed at test time by the system's ISO
// tool from files the test chooses, the way a real image is made. The dates
// in the image come from SOURCE_DATE_EPOCH, so every run packs the same bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra2::test {

// Disc paths ('/' separators, no leading slash) and their contents.
using DiscFiles = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// Writes the files into a folder beside the image and packs it; false when
// the tool is missing or fails (scripts/setup installs it).
bool pack_disc(const std::filesystem::path& image, const DiscFiles& files);

// Bytes that differ from their neighbours and from other seeds, so a read at
// the wrong offset shows.
std::vector<std::uint8_t> byte_pattern(std::size_t size, std::uint8_t seed);

std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace kelvra2::test
