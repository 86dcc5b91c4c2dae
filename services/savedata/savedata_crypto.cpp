#include "services/savedata/savedata_crypto.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"
#include "services/savedata/savedata_constants.hpp"

namespace kelvra2::utility {
namespace {

std::uint8_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return 0;
}

std::size_t key_table_index(std::uint8_t kind) {
    switch (kind) {
        case 3: return 0;
        case 4: return 1;
        case 12: return 2;
        case 14: return 3;
        case 16: return 4;
        case 18: return 5;
        case 83: return 6;
        case 87: return 7;
        default: return 8;
    }
}

// The game key takes part only outside mode 1.
const std::optional<Block>& key_for_mode(std::uint8_t mode, const std::optional<Block>& game_key) {
    static const std::optional<Block> none;
    return mode == 1 ? none : game_key;
}

std::uint8_t flags_of_mode(std::uint8_t mode) {
    if (mode == 1) return 0x01;
    if (mode == 3) return 0x21;
    return 0x41;
}

}  // namespace

Block parse_hex_key(std::string_view hex) {
    Block bytes{};
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < hex.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    }
    return bytes;
}

const Aes128& savedata_key(std::uint8_t kind) {
    static std::array<std::once_flag, kSavedataKeyTable.size()> built;
    static std::array<Aes128, kSavedataKeyTable.size()> keys;
    const std::size_t index = key_table_index(kind);
    std::call_once(built[index], [index] { keys[index] = Aes128::set_key(parse_hex_key(kSavedataKeyTable[index])); });
    return keys[index];
}

const Block& savedata_mask(int number) {
    static const std::array<Block, kSavedataMaskTable.size()> masks = [] {
        std::array<Block, kSavedataMaskTable.size()> parsed{};
        for (std::size_t i = 0; i < parsed.size(); ++i) parsed[i] = parse_hex_key(kSavedataMaskTable[i]);
        return parsed;
    }();
    return masks.at(static_cast<std::size_t>(number));
}

SavedataCipherSuite cipher_suite(std::uint8_t mode) {
    if (mode == 1) {
        return {&savedata_key(3), nullptr, &savedata_key(4), nullptr, nullptr, &savedata_key(83)};
    }
    if (mode == 3) {
        return {&savedata_key(12), &savedata_mask(0), &savedata_key(14),
                &savedata_mask(2), &savedata_mask(1), &savedata_key(87)};
    }
    return {&savedata_key(16), &savedata_mask(3), &savedata_key(18),
            &savedata_mask(5), &savedata_mask(4), &savedata_key(100)};
}

Block savedata_cmac(const Aes128& key, std::span<const std::uint8_t> bytes) { return aes_cmac(key, bytes); }

void savedata_keystream_cipher(std::span<std::uint8_t> data, const Block& seed, std::uint8_t mode,
                               const std::optional<Block>& game_key) {
    const SavedataCipherSuite suite = cipher_suite(mode);
    Block base = seed;
    if (game_key) xor_into(base, *game_key);
    if (suite.seed_mask) xor_into(base, *suite.seed_mask);
    base = suite.seed_key->decrypt_block(base);
    if (suite.base_mask) xor_into(base, *suite.base_mask);

    Block previous{};
    std::uint32_t counter = 1;
    for (std::size_t at = 0; at < data.size(); at += 16, ++counter) {
        Block block = base;
        quennivar::store_le32(block.data() + 12, counter);
        Block stream = suite.stream_key->decrypt_block(block);
        xor_into(stream, previous);
        const std::size_t length = std::min<std::size_t>(16, data.size() - at);
        for (std::size_t i = 0; i < length; ++i) data[at + i] ^= stream[i];
        previous = block;
    }
}

std::vector<std::uint8_t> encrypt_save_file(std::span<const std::uint8_t> plaintext, std::uint8_t mode,
                                            const std::optional<Block>& game_key, const Block& seed) {
    const SavedataCipherSuite suite = cipher_suite(mode);
    Block header = seed;
    if (suite.base_mask) xor_into(header, *suite.base_mask);
    header = suite.seed_key->encrypt_block(header);
    if (suite.seed_mask) xor_into(header, *suite.seed_mask);

    const std::size_t padded = (plaintext.size() + 15) / 16 * 16;
    std::vector<std::uint8_t> file(16 + padded, 0);
    std::copy(header.begin(), header.end(), file.begin());
    std::copy(plaintext.begin(), plaintext.end(), file.begin() + 16);
    savedata_keystream_cipher(std::span(file).subspan(16), header, mode, key_for_mode(mode, game_key));
    return file;
}

std::optional<std::vector<std::uint8_t>> decrypt_save_file(std::span<const std::uint8_t> file, std::uint8_t mode,
                                                           const std::optional<Block>& game_key) {
    if (file.size() < 16) return std::nullopt;
    Block seed{};
    std::copy_n(file.begin(), 16, seed.begin());
    std::vector<std::uint8_t> plaintext(file.begin() + 16, file.end());
    savedata_keystream_cipher(plaintext, seed, mode, key_for_mode(mode, game_key));
    return plaintext;
}

Block savedata_file_hash(std::span<const std::uint8_t> file, std::uint8_t mode, const std::optional<Block>& game_key) {
    const SavedataCipherSuite suite = cipher_suite(mode);
    Block hash = savedata_cmac(*suite.hash_key, file);
    if (suite.hash_mask) xor_into(hash, *suite.hash_mask);
    if (const auto& key = key_for_mode(mode, game_key)) {
        xor_into(hash, *key);
        hash = suite.hash_key->encrypt_block(hash);
    }
    return hash;
}

Block savedata_params_hash(std::span<const std::uint8_t> bytes, std::uint8_t mode) {
    const SavedataCipherSuite suite = cipher_suite(mode);
    Block hash = savedata_cmac(*suite.hash_key, bytes);
    if (suite.hash_mask) xor_into(hash, *suite.hash_mask);
    return hash;
}

void build_savedata_params(std::span<std::uint8_t> image, std::uint64_t offset, std::uint8_t mode) {
    if (offset > image.size() || image.size() - offset < kSavedataParamsSize) {
        throw quennivar::Error("SAVEDATA_PARAMS slot lies outside the PARAM.SFO image");
    }
    const auto params = image.subspan(static_cast<std::size_t>(offset), kSavedataParamsSize);
    std::fill(params.begin(), params.end(), std::uint8_t{0});
    params[0] = flags_of_mode(mode);
    std::fill_n(params.begin() + 32, 16, std::uint8_t{0x01});
    if (mode != 1) {
        const Block hash = savedata_params_hash(image, mode);
        std::copy(hash.begin(), hash.end(), params.begin() + 112);
    }
    const Block hash = savedata_params_hash(image, 1);
    std::copy(hash.begin(), hash.end(), params.begin() + 16);
}

std::optional<std::uint8_t> params_mode_from_flags(std::uint8_t flags) {
    switch (flags) {
        case 0x01: return 1;
        case 0x21: return 3;
        case 0x41: return 5;
        default: return std::nullopt;
    }
}

}  // namespace kelvra2::utility
