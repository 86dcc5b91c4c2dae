#pragma once
// SHA-256 digests (FIPS 180-4) as 64 lowercase hexadecimal digits.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quennivar {

// A digest computed over input that arrives in parts, so that a large input
// (a file its caller reads a chunk at a time) never has to be held whole.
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

}  // namespace quennivar
