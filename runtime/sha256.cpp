/*
 * Hashes input in 64-byte blocks, folding each block into eight 32-bit words of running state.
 * update takes input in parts of any size: it first fills a block left unfinished, then compresses
 * whole blocks straight from the input, and keeps the rest for the next call. finish_hex sends the
 * padding through the same update, prints the state and resets the object for a new message.
 */
#include "runtime/sha256.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "runtime/bytes.hpp"

namespace quennivar {
namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitialHash = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress(std::array<std::uint32_t, 8>& hash, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w;
    // The words are read big-endian whatever the host's byte order; a native load would give
    // another digest on a little-endian machine.
    for (int i = 0; i < 16; ++i) {
        w[i] = load_be32(block + 4 * i);
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The binding works on a copy, so hash still holds the state from before the block when the
    // rounds' result is added to it at the end.
    auto [a, b, c, d, e, f, g, h] = hash;
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                 kRoundConstants[i] + w[i];
        const std::uint32_t t2 =
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Both sums are taken before this shift, and the moves run from h down to a so that each
        // variable is read before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> rounds = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) hash[i] += rounds[i];
}

}  // namespace

Sha256::Sha256() : hash_(kInitialHash) {}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    length_ += bytes.size();
    if (pending_ != 0) {
        const std::size_t taken = std::min(bytes.size(), block_.size() - pending_);
        std::copy_n(bytes.begin(), taken, block_.begin() + static_cast<std::ptrdiff_t>(pending_));
        pending_ += taken;
        bytes = bytes.subspan(taken);
        // Input that does not complete the block, an empty span included, ends here with pending_
        // kept.
        if (pending_ < block_.size()) return;
        compress(hash_, block_.data());
        pending_ = 0;
    }
    while (bytes.size() >= block_.size()) {
        compress(hash_, bytes.data());
        bytes = bytes.subspan(block_.size());
    }
    // Fewer than 64 bytes are left and block_ holds nothing still needed, so the rest starts at
    // its front.
    std::copy(bytes.begin(), bytes.end(), block_.begin());
    pending_ = bytes.size();
}

std::string Sha256::finish_hex() {
    // Taken before the padding, because update counts the padding bytes in length_ too.
    const std::uint64_t bit_length = length_ * 8;
    static constexpr std::uint8_t kEndMark = 0x80;
    update({&kEndMark, 1});
    static constexpr std::array<std::uint8_t, 64> kZeros{};
    // Zeros up to byte 56 of a block leave room for the 8-byte length. After "abc" and the end
    // mark pending_ is 4, giving 52 zeros and one block; with pending_ at 60 it is 60 zeros,
    // running into a second block.
    const std::size_t zeros = (block_.size() + 56 - pending_) % block_.size();
    update(std::span(kZeros).first(zeros));
    std::array<std::uint8_t, 8> length_field;
    store_be64(length_field.data(), bit_length);
    update(length_field);

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint32_t word : hash_) {
        for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(word >> shift) & 0xF]);
    }
    *this = Sha256();
    return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

}  // namespace quennivar
