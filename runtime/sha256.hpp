#pragma once
// SHA-256 digests (FIPS 180-4) as 64 lowercase hexadecimal digits.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/system/files.hpp"

namespace quennivar {

// The chunk in which files are read for their digest.
inline constexpr std::size_t kSha256FileChunk = 0x10000;

// A digest computed over input that arrives in parts, so that a large input
// never has to be held whole.
class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; starts over afterwards.
    std::string finish_hex();

private:
    std::array<std::uint32_t, 8> hash_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t pending_ = 0;  // bytes of block_ waiting for a whole block
    std::uint64_t length_ = 0;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// The digest of the whole file, read a chunk at a time so that its size never
// sizes an allocation; nothing when a read fails or ends early.
std::optional<std::string> sha256_open_file(const kelvra2::platform::RegularFile& file);
// The digest of the whole regular file, read in chunks; throws Error "Cannot
// open file for SHA-256: " and the path when it cannot be opened as a regular
// file or read to its end.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace quennivar
