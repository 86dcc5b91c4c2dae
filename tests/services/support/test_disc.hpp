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

// The disc most file-manager tests read, packed once per process into a
// folder removed at exit:
//   UMD_DATA.BIN               "ULUS-18254|0001|G"
//   PSP_GAME/SYSDIR/BOOT.BIN   standard_boot_bin(), 5000 bytes
//   PSP_GAME/USRDIR/BIG.BIN    standard_big_bin(), 70000 bytes
//   PSP_GAME/USRDIR/TEN.BIN    "0123456789"
//   PSP_GAME/USRDIR/EMPTY.DAT  nothing
// Throws std::runtime_error when it cannot be packed.
const std::filesystem::path& standard_disc();
std::vector<std::uint8_t> standard_boot_bin();
std::vector<std::uint8_t> standard_big_bin();

}  // namespace kelvra2::test
