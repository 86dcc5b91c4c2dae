#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/error.hpp"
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

TEST(Sha256, FilesAndTheirErrors) {
    const auto path = std::filesystem::temp_directory_path() / ("sha256_" + std::to_string(::getpid()));
    {
        std::ofstream file(path, std::ios::binary);
        file << "abc";
    }
    EXPECT_EQ(quennivar::sha256_file(path), quennivar::sha256_hex(bytes_of("abc")));
    std::filesystem::remove(path);

    for (const std::string& missing : {path.string(), std::filesystem::temp_directory_path().string()}) {
        try {
            quennivar::sha256_file(missing);
            FAIL() << "no error for " << missing;
        } catch (const quennivar::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open file for SHA-256: " + missing);
        }
    }
}

TEST(Sha256, InputInPartsGivesTheDigestOfTheWhole) {
    std::string message(300, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 1);
    const std::string whole = quennivar::sha256_hex(bytes_of(message));
    // Part sizes that end inside, at and across the 64-byte blocks.
    for (const std::size_t part : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 128u, 299u}) {
        quennivar::Sha256 digest;
        for (std::size_t at = 0; at < message.size(); at += part) {
            digest.update(bytes_of(message.substr(at, part)));
        }
        EXPECT_EQ(digest.finish_hex(), whole) << part;
        // Finishing starts over.
        EXPECT_EQ(digest.finish_hex(), quennivar::sha256_hex({})) << part;
    }
}

TEST(Sha256, FilesLargerThanOneChunkAndFilesThatAreNotRegular) {
    const auto folder = std::filesystem::temp_directory_path() / ("sha256_chunks_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string content(quennivar::kSha256FileChunk * 2 + 77, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    std::ofstream(folder / "large", std::ios::binary) << content;
    EXPECT_EQ(quennivar::sha256_file(folder / "large"), quennivar::sha256_hex(bytes_of(content)));

    // A FIFO without a writer fails at once instead of waiting for one.
    const auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(quennivar::sha256_file(fifo), quennivar::Error);
    EXPECT_THROW(quennivar::sha256_file("/dev/zero"), quennivar::Error);
    std::filesystem::remove_all(folder);
}

}  // namespace
