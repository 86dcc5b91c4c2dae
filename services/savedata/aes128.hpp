#pragma once
// AES-128 single-block cipher and inverse cipher, and AES-CMAC over it. Every
// mode of operation the savedata format uses is built from single blocks.

#include <array>
#include <cstdint>
#include <span>

namespace kelvra2::utility {

using Block = std::array<std::uint8_t, 16>;

class Aes128 {
public:
    // Expands the key into the 11 round keys.
    static Aes128 set_key(const Block& key);

    Block encrypt_block(const Block& block) const;
    Block decrypt_block(const Block& block) const;

private:
    std::array<Block, 11> round_keys_{};
};

// AES-CMAC with the expanded key; an empty message is one padded block.
Block aes_cmac(const Aes128& key, std::span<const std::uint8_t> message);

// a ^= b
void xor_into(Block& a, const Block& b);

}  // namespace kelvra2::utility
