/*
 * Computes reference AES-128 blocks and CMACs with OpenSSL so that tests can compare another
 * implementation against them. Both functions are stateless: they create their context, run one
 * chain of checked calls, free everything and then return 16 bytes or throw.
 */
#pragma once
// OpenSSL as an independent oracle for our AES and CMAC: single blocks through
// EVP's AES-128-ECB without padding, CMAC through EVP_MAC.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace kelvra2::test {

using OracleBlock = std::array<std::uint8_t, 16>;

inline OracleBlock openssl_block(const OracleBlock& key, const OracleBlock& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    OracleBlock out{};
    int length = 0;
    // The chain stops at the first failure, so a null context is not used. Padding is off because
    // it would add a block when encrypting and expect one when decrypting.
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &length, in.data(), 16) == 1 && length == 16;
    // Freed before the throw so that a failure leaks nothing; OpenSSL accepts null here.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL AES failed");
    return out;
}

inline OracleBlock openssl_cmac(const OracleBlock& key, std::span<const std::uint8_t> message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // A writable array, because the parameter constructor takes a non-const pointer. The length 0
    // passed with it tells OpenSSL to measure the string itself.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    OracleBlock out{};
    std::size_t length = 0;
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == 16;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) throw std::runtime_error("OpenSSL CMAC failed");
    return out;
}

}  // namespace kelvra2::test
