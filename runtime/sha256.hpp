#pragma once
// SHA-256 digests (FIPS 180-4) as 64 lowercase hexadecimal digits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace quennivar {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The digest of the whole file; throws Error "Cannot open file for SHA-256: "
// and the path when it cannot be opened or read to its end.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace quennivar
