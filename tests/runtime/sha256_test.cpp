#include <gtest/gtest.h>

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

}  // namespace
