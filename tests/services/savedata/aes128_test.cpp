/*
 * Checks AES-128 block encryption, decryption and CMAC, first against published known answers and
 * then against OpenSSL on random inputs. The hex helpers turn the literals into blocks, and one
 * key object serves both directions and the MAC.
 */
#include "services/savedata/aes128.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/services/savedata/openssl_oracle.hpp"

namespace {

using kelvra2::utility::Aes128;
using kelvra2::utility::Block;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // An odd last digit is ignored, and i + 1 < size also keeps an empty string from wrapping
    // around. A pair that does not start with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The text must not decode to more bytes than a Block holds, since the copy has no bound of its
// own. Shorter input leaves zeros at the end.
Block block_from_hex(const std::string& hex) {
    const auto bytes = from_hex(hex);
    Block block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());
    return block;
}

TEST(Aes128, Fips197KnownAnswers) {
    struct Case {
        const char* key;
        const char* plaintext;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    };
    for (const Case& c : cases) {
        const Aes128 aes = Aes128::set_key(block_from_hex(c.key));
        EXPECT_EQ(aes.encrypt_block(block_from_hex(c.plaintext)), block_from_hex(c.ciphertext)) << c.key;
        EXPECT_EQ(aes.decrypt_block(block_from_hex(c.ciphertext)), block_from_hex(c.plaintext)) << c.key;
    }
}

TEST(AesCmac, Rfc4493Examples) {
    const Aes128 aes = Aes128::set_key(block_from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
    const std::string message =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    struct Case {
        std::size_t length;
        const char* mac;
    };
    // Each case takes the MAC of a prefix of the 64-byte message. 40 bytes are two whole blocks
    // and a padded one of 8, so K2 is used again; 64 bytes end on a whole block and use K1.
    const Case cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},   // one padded block, K2
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},  // one whole block, K1
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    const auto bytes = from_hex(message);
    for (const Case& c : cases) {
        EXPECT_EQ(kelvra2::utility::aes_cmac(aes, std::span(bytes).first(c.length)), block_from_hex(c.mac))
            << c.length << " bytes";
    }
}

TEST(Aes128, AgreesWithOpenSslOnRandomInputs) {
    // The fixed seed gives the same inputs on each run, so a mismatch can be repeated.
    std::mt19937_64 random(20240611);
    auto random_block = [&random] {
        Block block{};
        for (auto& byte : block) byte = static_cast<std::uint8_t>(random());
        return block;
    };
    for (int i = 0; i < 200; ++i) {
        const Block key = random_block();
        const Block data = random_block();
        const Aes128 aes = Aes128::set_key(key);
        ASSERT_EQ(aes.encrypt_block(data), kelvra2::test::openssl_block(key, data, true));
        ASSERT_EQ(aes.decrypt_block(data), kelvra2::test::openssl_block(key, data, false));

        // Lengths run from 0 to 99, which allows empty, whole-block and partly filled messages.
        std::vector<std::uint8_t> message(random() % 100);
        for (auto& byte : message) byte = static_cast<std::uint8_t>(random());
        ASSERT_EQ(kelvra2::utility::aes_cmac(aes, message), kelvra2::test::openssl_cmac(key, message))
            << message.size() << " bytes";
    }
}

}  // namespace
