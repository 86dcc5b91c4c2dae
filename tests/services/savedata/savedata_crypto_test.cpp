#include "services/savedata/savedata_crypto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "services/savedata/param_sfo.hpp"
#include "services/savedata/savedata_constants.hpp"
#include "tests/services/savedata/openssl_oracle.hpp"

namespace {

namespace u = kelvra2::utility;
using u::Block;
using Bytes = std::vector<std::uint8_t>;
using kelvra2::test::openssl_block;
using kelvra2::test::openssl_cmac;

Block hex_block(std::string_view hex) {
    Block block{};
    for (std::size_t i = 0; i < 16; ++i)
        block[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return block;
}

Block xored(Block a, const Block& b) {
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
    return a;
}

// The cipher suite rebuilt on OpenSSL from the constants table, as the
// format defines it, to check ours against.
struct OracleSuite {
    Block hash_key, seed_key, stream_key;
    std::optional<Block> hash_mask, seed_mask, base_mask;
};

OracleSuite oracle_suite(std::uint8_t mode) {
    auto key = [](std::size_t entry) { return hex_block(u::kSavedataKeyTable[entry]); };
    auto mask = [](std::size_t entry) { return hex_block(u::kSavedataMaskTable[entry]); };
    if (mode == 1) return {key(0), key(1), key(6), {}, {}, {}};
    if (mode == 3) return {key(2), key(3), key(7), mask(0), mask(2), mask(1)};
    return {key(4), key(5), key(8), mask(3), mask(5), mask(4)};
}

void oracle_keystream(Bytes& data, std::size_t from, Block seed, std::uint8_t mode,
                      const std::optional<Block>& game_key) {
    const OracleSuite suite = oracle_suite(mode);
    if (game_key) seed = xored(seed, *game_key);
    if (suite.seed_mask) seed = xored(seed, *suite.seed_mask);
    Block base = openssl_block(suite.seed_key, seed, false);
    if (suite.base_mask) base = xored(base, *suite.base_mask);
    Block previous{};
    for (std::uint32_t i = 1; from < data.size(); ++i, from += 16) {
        Block counter = base;
        counter[12] = static_cast<std::uint8_t>(i);
        counter[13] = static_cast<std::uint8_t>(i >> 8);
        counter[14] = static_cast<std::uint8_t>(i >> 16);
        counter[15] = static_cast<std::uint8_t>(i >> 24);
        const Block stream = xored(openssl_block(suite.stream_key, counter, false), previous);
        for (std::size_t b = 0; b < 16 && from + b < data.size(); ++b) data[from + b] ^= stream[b];
        previous = counter;
    }
}

Bytes oracle_encrypt(const Bytes& plaintext, std::uint8_t mode, std::optional<Block> game_key, const Block& seed) {
    const OracleSuite suite = oracle_suite(mode);
    if (mode == 1) game_key.reset();
    Block header = suite.base_mask ? xored(seed, *suite.base_mask) : seed;
    header = openssl_block(suite.seed_key, header, true);
    if (suite.seed_mask) header = xored(header, *suite.seed_mask);
    Bytes file(16 + (plaintext.size() + 15) / 16 * 16, 0);
    std::copy(header.begin(), header.end(), file.begin());
    std::copy(plaintext.begin(), plaintext.end(), file.begin() + 16);
    oracle_keystream(file, 16, header, mode, game_key);
    return file;
}

Block oracle_file_hash(const Bytes& file, std::uint8_t mode, const std::optional<Block>& game_key) {
    const OracleSuite suite = oracle_suite(mode);
    Block hash = openssl_cmac(suite.hash_key, file);
    if (suite.hash_mask) hash = xored(hash, *suite.hash_mask);
    if (game_key && mode != 1) hash = openssl_block(suite.hash_key, xored(hash, *game_key), true);
    return hash;
}

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    Block block() {
        Block b{};
        for (auto& byte : b) byte = static_cast<std::uint8_t>(engine_());
        return b;
    }
    Bytes bytes(std::size_t max_length) {
        Bytes out(engine_() % (max_length + 1));
        for (auto& byte : out) byte = static_cast<std::uint8_t>(engine_());
        return out;
    }

private:
    std::mt19937_64 engine_;
};

TEST(SavedataCrypto, CipherSuiteAgreesWithOpenSslOracle) {
    Random random(77);
    for (std::uint8_t mode : {1, 3, 5}) {
        for (int i = 0; i < 40; ++i) {
            const Bytes plaintext = random.bytes(150);
            const Block seed = random.block();
            const std::optional<Block> game_key = i % 2 ? std::optional(random.block()) : std::nullopt;
            const Bytes file = u::encrypt_save_file(plaintext, mode, game_key, seed);
            ASSERT_EQ(file, oracle_encrypt(plaintext, mode, game_key, seed)) << int(mode) << " " << plaintext.size();
            ASSERT_EQ(u::savedata_file_hash(file, mode, game_key), oracle_file_hash(file, mode, game_key));

            Block params_hash = openssl_cmac(oracle_suite(mode).hash_key, plaintext);
            if (oracle_suite(mode).hash_mask) params_hash = xored(params_hash, *oracle_suite(mode).hash_mask);
            ASSERT_EQ(u::savedata_params_hash(plaintext, mode), params_hash);

            Bytes ours = plaintext, theirs = plaintext;
            u::savedata_keystream_cipher(ours, seed, mode, game_key);
            oracle_keystream(theirs, 0, seed, mode, game_key);
            ASSERT_EQ(ours, theirs);
        }
    }
}

TEST(SavedataCrypto, FileSizesAndRoundTrip) {
    const Block seed = hex_block("00112233445566778899aabbccddeeff");
    const Block key = hex_block("0f0e0d0c0b0a09080706050403020100");
    struct Case {
        std::size_t plaintext;
        std::size_t file;
    };
    for (const Case c : {Case{0, 16}, Case{100, 128}, Case{32, 48}, Case{1, 32}}) {
        Bytes plaintext(c.plaintext);
        for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::uint8_t mode : {1, 3, 5}) {
            const Bytes file = u::encrypt_save_file(plaintext, mode, key, seed);
            ASSERT_EQ(file.size(), c.file);
            const auto back = u::decrypt_save_file(file, mode, key);
            ASSERT_TRUE(back);
            Bytes padded = plaintext;
            padded.resize(c.file - 16, 0);
            EXPECT_EQ(*back, padded) << int(mode) << " " << c.plaintext;
        }
    }
    EXPECT_FALSE(u::decrypt_save_file(Bytes(15, 0), 5, key));
    const auto empty = u::decrypt_save_file(Bytes(16, 0), 5, key);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(SavedataCrypto, GameKeyTakesPartOutsideModeOne) {
    const Block seed = hex_block("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    const Block key_a = hex_block("11111111111111111111111111111111");
    const Block key_b = hex_block("22222222222222222222222222222222");
    const Bytes plaintext(64, 0x5A);

    EXPECT_EQ(u::encrypt_save_file(plaintext, 1, key_a, seed), u::encrypt_save_file(plaintext, 1, std::nullopt, seed));
    const Bytes mode1 = u::encrypt_save_file(plaintext, 1, std::nullopt, seed);
    EXPECT_EQ(u::savedata_file_hash(mode1, 1, key_a), u::savedata_file_hash(mode1, 1, std::nullopt));

    for (std::uint8_t mode : {3, 5}) {
        const Bytes a = u::encrypt_save_file(plaintext, mode, key_a, seed);
        const Bytes b = u::encrypt_save_file(plaintext, mode, key_b, seed);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, b.begin())) << "same header";
        EXPECT_FALSE(std::equal(a.begin() + 16, a.end(), b.begin() + 16)) << "different ciphertext";
        EXPECT_NE(u::savedata_file_hash(a, mode, key_a), u::savedata_file_hash(a, mode, key_b));
    }
}

TEST(SavedataCrypto, KeystreamCounterStartsAtOneAndReplacesTheLastWord) {
    // Mode 1 without a key: the base block is the seed deciphered with the
    // seed key, and block 1 of the keystream deciphers the base with its
    // bytes 12 to 15 set to 1.
    const Block seed = hex_block("ffffffffffffffffffffffffffffffff");
    const u::SavedataCipherSuite suite = u::cipher_suite(1);
    Block counter = suite.seed_key->decrypt_block(seed);
    counter[12] = 1;
    counter[13] = counter[14] = counter[15] = 0;
    const Block expected = suite.stream_key->decrypt_block(counter);
    Bytes data(16, 0);
    u::savedata_keystream_cipher(data, seed, 1, std::nullopt);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), expected.begin()));
}

TEST(SavedataCrypto, TablesAndFlags) {
    EXPECT_EQ(u::parse_hex_key("0123456789abcdefABCDEF0123456789"), hex_block("0123456789abcdefabcdef0123456789"));
    // Kinds outside the table share the last entry.
    EXPECT_EQ(&u::savedata_key(100), &u::savedata_key(7));
    EXPECT_NE(&u::savedata_key(3), &u::savedata_key(4));

    struct Case {
        std::uint8_t flags;
        std::optional<std::uint8_t> mode;
    };
    for (const Case c : {Case{0x01, 1}, Case{0x21, 3}, Case{0x41, 5}, Case{0x40, {}}, Case{0x00, {}}, Case{0x11, {}}}) {
        EXPECT_EQ(u::params_mode_from_flags(c.flags), c.mode) << int(c.flags);
    }
}

TEST(SavedataCrypto, SavedataParamsCarryFlagsAndHashes) {
    for (std::uint8_t mode : {1, 3, 5}) {
        u::ParamSfo sfo;
        sfo.set_string("TITLE", "a title", 128);
        sfo.set_bytes("SAVEDATA_PARAMS", Bytes(128, 0xEE), 128);
        Bytes image = sfo.serialize();
        const std::size_t at = *sfo.data_offset("SAVEDATA_PARAMS");
        u::build_savedata_params(image, at, mode);

        EXPECT_EQ(image[at], mode == 1 ? 0x01 : mode == 3 ? 0x21 : 0x41);
        EXPECT_TRUE(std::all_of(image.begin() + at + 1, image.begin() + at + 16, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(image.begin() + at + 32, image.begin() + at + 48, [](auto b) { return b == 1; }));
        EXPECT_TRUE(std::all_of(image.begin() + at + 48, image.begin() + at + 112, [](auto b) { return b == 0; }));

        Bytes check = image;
        std::fill_n(check.begin() + at + 16, 16, 0);
        const Block mode1 = u::savedata_params_hash(check, 1);
        EXPECT_TRUE(std::equal(mode1.begin(), mode1.end(), image.begin() + at + 16)) << int(mode);

        std::fill_n(check.begin() + at + 112, 16, 0);
        const Block own = mode == 1 ? Block{} : u::savedata_params_hash(check, mode);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), image.begin() + at + 112)) << int(mode);
    }
    Bytes small(100, 0);
    EXPECT_THROW(u::build_savedata_params(small, 0, 5), std::exception);
}

}  // namespace
