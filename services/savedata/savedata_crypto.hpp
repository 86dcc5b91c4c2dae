#pragma once
// Savedata encryption and hashing: the cipher suites of the three encryption
// modes, the keystream cipher of data files, file and PARAM.SFO hashes, and
// the SAVEDATA_PARAMS entry that carries the mode and the hashes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "services/savedata/aes128.hpp"

namespace kelvra2::utility {

// Encryption modes: 1 (no masks, no game key), 3 and 5.
inline constexpr std::size_t kSavedataParamsSize = 128;

struct SavedataCipherSuite {
    const Aes128* hash_key = nullptr;
    const Block* hash_mask = nullptr;  // null: none
    const Aes128* seed_key = nullptr;
    const Block* seed_mask = nullptr;
    const Block* base_mask = nullptr;
    const Aes128* stream_key = nullptr;
};

// 32 hexadecimal digits of either case, first byte first; not validated.
Block parse_hex_key(std::string_view hex);
// The expanded key of a key kind (3, 4, 12, 14, 16, 18, 83, 87; any other
// kind selects the last table entry). Built on first use.
const Aes128& savedata_key(std::uint8_t kind);
// Mask 0 to 5.
const Block& savedata_mask(int number);
// Mode 1, 3, or 5 (every mode other than 1 and 3).
SavedataCipherSuite cipher_suite(std::uint8_t mode);

Block savedata_cmac(const Aes128& key, std::span<const std::uint8_t> bytes);

// XORs the keystream of seed, mode and game key over data; the same call
// encrypts and decrypts.
void savedata_keystream_cipher(std::span<std::uint8_t> data, const Block& seed, std::uint8_t mode,
                               const std::optional<Block>& game_key);

// A 16-byte header, then the plaintext zero-padded to whole blocks and
// enciphered. Mode 1 ignores the game key.
std::vector<std::uint8_t> encrypt_save_file(std::span<const std::uint8_t> plaintext, std::uint8_t mode,
                                            const std::optional<Block>& game_key, const Block& seed);
// The plaintext with its zero padding; nothing for a file shorter than the
// header.
std::optional<std::vector<std::uint8_t>> decrypt_save_file(std::span<const std::uint8_t> file, std::uint8_t mode,
                                                           const std::optional<Block>& game_key);

// Hash of a data file as stored; ties it to the game key except in mode 1.
Block savedata_file_hash(std::span<const std::uint8_t> file, std::uint8_t mode, const std::optional<Block>& game_key);
// Hash of a PARAM.SFO image.
Block savedata_params_hash(std::span<const std::uint8_t> bytes, std::uint8_t mode);

// Fills the 128-byte SAVEDATA_PARAMS slot at offset of a complete PARAM.SFO
// image with the mode's flags and the image's hashes.
void build_savedata_params(std::span<std::uint8_t> image, std::uint64_t offset, std::uint8_t mode);
// Flags 0x01, 0x21, 0x41 give modes 1, 3, 5; any other byte nothing.
std::optional<std::uint8_t> params_mode_from_flags(std::uint8_t flags);

}  // namespace kelvra2::utility
