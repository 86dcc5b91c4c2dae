/*
 * Checks SHA-256 digests of known messages, then checks that a message fed in pieces hashes to the
 * same digest as the message hashed in one call. Both tests hand the hash a view of a string's
 * bytes, so the string has to stay alive until the call returns.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "runtime/sha256.hpp"

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, Fips180Vectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The 55 and 56 letter messages sit on either side of the padding limit: 55 + 1 marker byte +
    // 8 length bytes fill one 64-byte block exactly, while 56 needs a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(quennivar::sha256_hex(bytes_of(c.message)), c.digest) << c.message.size();
}

TEST(Sha256, InputInPartsGivesTheDigestOfTheWhole) {
    std::string message(300, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 1);
    const std::string whole = quennivar::sha256_hex(bytes_of(message));
    // Part sizes that end inside, at and across the 64-byte blocks.
    for (const std::size_t part : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 128u, 299u}) {
        quennivar::Sha256 digest;
        // substr cuts the last part short, so 300 bytes go in as 128, 128 and 44 for part 128, or
        // as 299 and 1 for part 299.
        for (std::size_t at = 0; at < message.size(); at += part) {
            digest.update(bytes_of(message.substr(at, part)));
        }
        EXPECT_EQ(digest.finish_hex(), whole) << part;
        // Finishing starts over.
        EXPECT_EQ(digest.finish_hex(), quennivar::sha256_hex({})) << part;
    }
}

}  // namespace
