/*
 * Encrypts and decrypts single 16-byte blocks with AES-128 and computes AES-CMAC from the
 * encryption alone. The substitution and multiplication tables are built at compile time from
 * arithmetic in GF(2^8). set_key must come first: it returns an object holding the expanded round
 * keys, which encryption applies from 0 to 10 and decryption from 10 down to 0. Each call works on
 * its own copy of the block, so one keyed object serves any number of calls.
 */
#include "services/savedata/aes128.hpp"

#include <algorithm>

namespace kelvra2::utility {
namespace {

// Multiplies by 2 in GF(2^8). The cast drops the bit shifted out, and 0x1B reduces the result when
// there was one: 0x80 becomes 0x1B.
constexpr std::uint8_t xtime(std::uint8_t value) {
    return static_cast<std::uint8_t>((value << 1) ^ ((value & 0x80) ? 0x1B : 0x00));
}

// Adds up a times each set bit of b, doubling a at each step. For b = 9 (binary 1001) the result
// is a XOR a doubled three times.
constexpr std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

constexpr std::uint8_t rotate_left(std::uint8_t value, int bits) {
    return static_cast<std::uint8_t>((value << bits) | (value >> (8 - bits)));
}

// The S-box from its definition: the multiplicative inverse in GF(2^8),
// found through powers of the generator 3, then the affine transformation.
constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> power{};  // power[i] = 3^i
    std::array<std::uint8_t, 256> log{};
    std::uint8_t value = 1;
    // The 255 powers of 3 reach each nonzero byte once. log[0] stays 0 without being a logarithm,
    // so zero needs its own case below.
    for (int i = 0; i < 255; ++i) {
        power[i] = value;
        log[value] = static_cast<std::uint8_t>(i);
        value = static_cast<std::uint8_t>(value ^ xtime(value));
    }
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        // The inverse of 3^n is 3^(255 - n). The remainder matters for x = 1, where log is 0:
        // index 255 was never filled, and index 0 gives the right answer, 1.
        const std::uint8_t inverse = x == 0 ? 0 : power[(255 - log[x]) % 255];
        box[x] = static_cast<std::uint8_t>(inverse ^ rotate_left(inverse, 1) ^ rotate_left(inverse, 2) ^
                                           rotate_left(inverse, 3) ^ rotate_left(inverse, 4) ^ 0x63);
    }
    return box;
}

// Works only because the S-box is a permutation; a repeated value would overwrite one entry and
// leave another at 0.
constexpr std::array<std::uint8_t, 256> make_inverse(const std::array<std::uint8_t, 256>& box) {
    std::array<std::uint8_t, 256> inverse{};
    for (int x = 0; x < 256; ++x) inverse[box[x]] = static_cast<std::uint8_t>(x);
    return inverse;
}

constexpr std::array<std::uint8_t, 256> make_product_table(std::uint8_t factor) {
    std::array<std::uint8_t, 256> table{};
    for (int x = 0; x < 256; ++x) table[x] = gf_multiply(static_cast<std::uint8_t>(x), factor);
    return table;
}

constexpr auto kSbox = make_sbox();
constexpr auto kInverseSbox = make_inverse(kSbox);
constexpr auto kTimes9 = make_product_table(9);
constexpr auto kTimes11 = make_product_table(11);
constexpr auto kTimes13 = make_product_table(13);
constexpr auto kTimes14 = make_product_table(14);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kInverseSbox[0x63] == 0x00);

// The state is column-major: byte r + 4c is row r of column c.
void sub_bytes(Block& state, const std::array<std::uint8_t, 256>& box) {
    for (auto& byte : state) byte = box[byte];
}

// Row r moves left by r columns and row 0 stays, so byte 1 receives byte 5. The copy is needed
// because later columns read bytes already overwritten.
void shift_rows(Block& state) {
    const Block in = state;
    for (int r = 1; r < 4; ++r)
        for (int c = 0; c < 4; ++c) state[r + 4 * c] = in[r + 4 * ((c + r) % 4)];
}

void inverse_shift_rows(Block& state) {
    const Block in = state;
    for (int r = 1; r < 4; ++r)
        for (int c = 0; c < 4; ++c) state[r + 4 * ((c + r) % 4)] = in[r + 4 * c];
}

void mix_columns(Block& state) {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* column = &state[4 * c];
        const std::uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
        const std::uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // This is 2*a0 ^ 3*a1 ^ a2 ^ a3 with a single doubling: a0 ^ all leaves a1 ^ a2 ^ a3, and
        // xtime adds twice a0 and twice a1.
        column[0] = static_cast<std::uint8_t>(a0 ^ all ^ xtime(a0 ^ a1));
        column[1] = static_cast<std::uint8_t>(a1 ^ all ^ xtime(a1 ^ a2));
        column[2] = static_cast<std::uint8_t>(a2 ^ all ^ xtime(a2 ^ a3));
        column[3] = static_cast<std::uint8_t>(a3 ^ all ^ xtime(a3 ^ a0));
    }
}

void inverse_mix_columns(Block& state) {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t* column = &state[4 * c];
        const std::uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
        // The inverse matrix has the factors 14, 11, 13 and 9, moved one place to the right in
        // each following row.
        column[0] = kTimes14[a0] ^ kTimes11[a1] ^ kTimes13[a2] ^ kTimes9[a3];
        column[1] = kTimes9[a0] ^ kTimes14[a1] ^ kTimes11[a2] ^ kTimes13[a3];
        column[2] = kTimes13[a0] ^ kTimes9[a1] ^ kTimes14[a2] ^ kTimes11[a3];
        column[3] = kTimes11[a0] ^ kTimes13[a1] ^ kTimes9[a2] ^ kTimes14[a3];
    }
}

// Doubling in GF(2^128) as CMAC's subkeys need it (big-endian bit order).
Block double_block(const Block& in) {
    Block out{};
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t next = i < 15 ? in[i + 1] : 0;
        out[i] = static_cast<std::uint8_t>((in[i] << 1) | (next >> 7));
    }
    // Tests the input, because the top bit is already gone from the output.
    if (in[0] & 0x80) out[15] ^= 0x87;
    return out;
}

}  // namespace

void xor_into(Block& a, const Block& b) {
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
}

Aes128 Aes128::set_key(const Block& key) {
    Aes128 aes;
    std::array<std::uint8_t, 176> words{};
    std::copy(key.begin(), key.end(), words.begin());
    std::uint8_t round_constant = 0x01;
    // Words 0 to 3 are the key itself. Each later word is the one four places back XOR the
    // previous word, which is transformed first at every fourth word.
    for (int i = 4; i < 44; ++i) {
        std::uint8_t temp[4] = {words[4 * (i - 1)], words[4 * (i - 1) + 1], words[4 * (i - 1) + 2],
                                words[4 * (i - 1) + 3]};
        if (i % 4 == 0) {
            // Kept because temp[0] is overwritten before the rotation needs it for temp[3].
            const std::uint8_t first = temp[0];
            temp[0] = static_cast<std::uint8_t>(kSbox[temp[1]] ^ round_constant);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
            // Ten constants are used, 1 to 0x80 by doubling; the ninth is 0x1B because xtime
            // reduces, and the tenth 0x36.
            round_constant = xtime(round_constant);
        }
        for (int b = 0; b < 4; ++b) words[4 * i + b] = words[4 * (i - 4) + b] ^ temp[b];
    }
    for (int round = 0; round < 11; ++round) {
        std::copy_n(words.begin() + 16 * round, 16, aes.round_keys_[round].begin());
    }
    return aes;
}

Block Aes128::encrypt_block(const Block& block) const {
    Block state = block;
    xor_into(state, round_keys_[0]);
    for (int round = 1; round < 10; ++round) {
        sub_bytes(state, kSbox);
        shift_rows(state);
        mix_columns(state);
        xor_into(state, round_keys_[round]);
    }
    // The last round has no column mixing, and decrypt_block relies on that by starting without
    // its inverse.
    sub_bytes(state, kSbox);
    shift_rows(state);
    xor_into(state, round_keys_[10]);
    return state;
}

Block Aes128::decrypt_block(const Block& block) const {
    Block state = block;
    xor_into(state, round_keys_[10]);
    for (int round = 9; round >= 1; --round) {
        inverse_shift_rows(state);
        sub_bytes(state, kInverseSbox);
        // The key comes off before the columns are unmixed, since encryption mixed them before
        // adding it; swapping the two would need transformed round keys.
        xor_into(state, round_keys_[round]);
        inverse_mix_columns(state);
    }
    inverse_shift_rows(state);
    sub_bytes(state, kInverseSbox);
    xor_into(state, round_keys_[0]);
    return state;
}

Block aes_cmac(const Aes128& key, std::span<const std::uint8_t> message) {
    const Block k1 = double_block(key.encrypt_block(Block{}));
    const Block k2 = double_block(k1);
    // An empty message counts as one block, which keeps blocks - 1 from wrapping below. 16 bytes
    // make one block and 17 make two.
    const std::size_t blocks = message.empty() ? 1 : (message.size() + 15) / 16;

    Block x{};
    for (std::size_t i = 0; i + 1 < blocks; ++i) {
        for (int b = 0; b < 16; ++b) x[b] ^= message[16 * i + b];
        x = key.encrypt_block(x);
    }
    const auto tail = message.subspan(16 * (blocks - 1));
    Block last{};
    std::copy(tail.begin(), tail.end(), last.begin());
    // A full last block takes k1. A shorter one, such as the 4 bytes left from a 20-byte message,
    // gets 0x80 at index 4, zeros after it, and k2. The separate subkeys keep a padded message
    // distinct from a full one with the same bytes.
    if (tail.size() == 16) {
        xor_into(last, k1);
    } else {
        last[tail.size()] = 0x80;
        xor_into(last, k2);
    }
    xor_into(x, last);
    return key.encrypt_block(x);
}

}  // namespace kelvra2::utility
