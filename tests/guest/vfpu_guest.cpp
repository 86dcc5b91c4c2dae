/*
 * Runs single vector-unit kernels in the translated guest program and supplies the building blocks
 * of a host-side model to compare them with. Machine packs a State into a block of words, writes
 * it into the guest's result buffer, runs the kernel chosen by the scenario number and unpacks the
 * block the guest leaves. The model works on a State directly: read fetches lanes, through_prefix
 * applies S or T, write applies D, and consume then resets the prefixes. Register numbers become
 * word indices in vector_word and matrix_word, and expect_state compares the two outcomes bit for
 * bit.
 */
#include "tests/guest/vfpu_guest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>

#include "guest_vfpu_translated/program.hpp"

namespace kelvra2::guest_test::vfpu {
namespace {

const GuestProgram kVfpuProgram{"vfpu", GUEST_VFPU_PRX, quennivar::guest_vfpu::register_translated_program};

// The state block, in words (vfpu_kernels.S).
constexpr unsigned kControlWord = 128;
constexpr unsigned kGprWord = 132;
constexpr unsigned kKernelWord = 133;
constexpr unsigned kOffsetWord = 134;
constexpr unsigned kMemoryWord = 136;
// Must equal the count that vfpu.c reports, VFPU_STATE_WORDS = 168, which leaves 32 words of
// memory; Machine::run rejects any other size.
constexpr unsigned kBlockWords = kMemoryWord + kMemoryWords;

std::array<std::uint32_t, kBlockWords> to_block(const State& state) {
    // Zeroing matters for the kernel word, which is not filled in below: it goes in as 0, so it
    // can match the scenario afterwards only if the guest wrote it.
    std::array<std::uint32_t, kBlockWords> block{};
    for (unsigned i = 0; i < 128; ++i) block[i] = state.v[i];
    block[kControlWord + 0] = state.s;
    block[kControlWord + 1] = state.t;
    block[kControlWord + 2] = state.d;
    block[kControlWord + 3] = state.vcc;
    block[kGprWord] = state.v0;
    block[kOffsetWord] = state.memory_offset;
    for (unsigned i = 0; i < kMemoryWords; ++i) block[kMemoryWord + i] = state.memory[i];
    return block;
}

State from_block(const std::vector<std::uint32_t>& block) {
    State state;
    for (unsigned i = 0; i < 128; ++i) state.v[i] = block[i];
    state.s = block[kControlWord + 0];
    state.t = block[kControlWord + 1];
    state.d = block[kControlWord + 2];
    state.vcc = block[kControlWord + 3];
    state.v0 = block[kGprWord];
    state.memory_offset = block[kOffsetWord];
    for (unsigned i = 0; i < kMemoryWords; ++i) state.memory[i] = block[kMemoryWord + i];
    return state;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The values a source prefix lane can name instead of an input lane, by
// abs x 4 + swizzle.
const float kPrefixConstants[8] = {0.0f, 1.0f, 2.0f, 0.5f, 3.0f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f};

}  // namespace

float State::f(unsigned word) const { return from_bits(v[word]); }
void State::set(unsigned word, float value) { v[word] = bits(value); }
void State::put(unsigned first, std::initializer_list<float> values) {
    for (const float value : values) set(first++, value);
}
void State::put_bits(unsigned first, std::initializer_list<std::uint32_t> values) {
    for (const std::uint32_t value : values) v[first++] = value;
}

State random_state(std::uint32_t seed) {
    std::mt19937 random(seed);
    State state;
    for (std::uint32_t& word : state.v) {
        const std::uint32_t sign = random() & 1;
        // Exponents 125 to 130 keep magnitudes from 0.25 to just under 16, so no register starts
        // as a zero, denormal, infinity or NaN. Tests that need those set them themselves.
        const std::uint32_t exponent = 125 + random() % 6;  // 2^-2 .. 2^3
        word = sign << 31 | exponent << 23 | (random() & 0x7FFFFF);
    }
    state.vcc = random();
    state.v0 = random();
    for (std::uint32_t& word : state.memory) word = random();
    return state;
}

void randomise_prefixes(State& state, std::uint32_t seed) {
    // Scrambles the seed so that the prefixes do not repeat the stream random_state draws from the
    // same number; seed 5 becomes 39596.
    std::mt19937 random(seed * 7919 + 1);
    // S and T have 20 bits: four 2-bit swizzles, then four bits each for abs, constant and negate.
    // D has 12: four 2-bit saturation modes and four mask bits.
    state.s = random() & 0xFFFFF;
    state.t = random() & 0xFFFFF;
    state.d = random() & 0xFFF;
}

Machine::Machine() : run_(kVfpuProgram) {
    const std::string message = run_.run(0);
    EXPECT_EQ(message, kReturnedMessage);
    // Scenario 0 returns the result buffer in v0. Its first word is the count, so the state block
    // begins 4 bytes later.
    block_ = run_.runtime().ctx.gpr[quennivar::kRegV0] + 4;
}

State Machine::run(Kernel kernel, const State& before) {
    const auto block = to_block(before);
    for (unsigned i = 0; i < kBlockWords; ++i) run_.runtime().memory.write32(block_ + 4 * i, block[i]);
    const auto scenario = static_cast<std::uint32_t>(kernel);
    const std::string message = run_.run(scenario);
    EXPECT_EQ(message, kReturnedMessage) << "kernel " << scenario;
    const std::vector<std::uint32_t> words = run_.results(block_ - 4);
    // from_block indexes without checking, so a block of the wrong size must not reach it. The
    // input is returned instead, and the test carries on with a recorded failure.
    if (words.size() != kBlockWords) {
        ADD_FAILURE() << "kernel " << scenario << " left " << words.size() << " words";
        return before;
    }
    EXPECT_EQ(words[kKernelWord], scenario) << "another kernel ran";
    return from_block(words);
}

void expect_state(const State& expected, const State& actual, const std::string& what) {
    const auto compare = [&](const std::string& name, std::uint32_t want, std::uint32_t got) {
        // Compared as hex text so that a failure prints bit patterns; -0.0 and 0.0, or two
        // different NaNs, count as different.
        EXPECT_EQ(hex(got), hex(want)) << what << ": " << name;
    };
    for (unsigned i = 0; i < 128; ++i) {
        if (expected.v[i] != actual.v[i]) compare("vfpu[" + std::to_string(i) + "]", expected.v[i], actual.v[i]);
    }
    compare("S", expected.s, actual.s);
    compare("T", expected.t, actual.t);
    compare("D", expected.d, actual.d);
    compare("VCC", expected.vcc, actual.vcc);
    compare("v0", expected.v0, actual.v0);
    for (unsigned i = 0; i < kMemoryWords; ++i) {
        if (expected.memory[i] != actual.memory[i]) {
            compare("memory[" + std::to_string(i) + "]", expected.memory[i], actual.memory[i]);
        }
    }
}

// ---------------------------------------------------------------- the model

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
bool is_special(float value) { return (bits(value) & 0x7F800000) == 0x7F800000; }
bool is_nan(float value) { return is_special(value) && (bits(value) & 0x007FFFFF) != 0; }

float abs_through_double(float value) {
    std::uint32_t b = bits(value) & 0x7FFFFFFF;
    // A signalling NaN comes out quiet: 0xFF800001 becomes 0x7FC00001. Other values only lose
    // their sign.
    if (is_nan(from_bits(b))) b |= 0x00400000;
    return from_bits(b);
}

// Index in State::v of one lane of a register operand. Bits 2-4 of reg pick the matrix and bits
// 0-1 the column, or the row when bit 5 is set. A single uses bits 5-6 as its lane: 0x66 is matrix
// 1, column 2, lane 3, word 16 + 8 + 3 = 27.
unsigned vector_word(unsigned reg, unsigned n, unsigned lane) {
    const unsigned matrix = (reg >> 2) & 7;
    const unsigned first = reg & 3;
    if (n == 1) return matrix * 16 + first * 4 + ((reg >> 5) & 3);
    // Bit 6 moves the start by one for a triple and by two otherwise; a quad that starts at 2
    // wraps round to positions 2, 3, 0, 1.
    const unsigned start = n == 3 ? (reg >> 6) & 1 : 2 * ((reg >> 6) & 1);
    const unsigned position = (start + lane) % 4;
    // Bit 5: the lanes run along a row instead of down a column.
    if (reg & 0x20) return matrix * 16 + position * 4 + first;
    return matrix * 16 + first * 4 + position;
}

unsigned matrix_word(unsigned reg, unsigned n, unsigned vector, unsigned lane) {
    const unsigned matrix = (reg >> 2) & 7;
    // Vectors count on from the register's own column or row and wrap within the matrix.
    const unsigned first = ((reg & 3) + vector) % 4;
    const unsigned start = n == 3 ? (reg >> 6) & 1 : 2 * ((reg >> 6) & 1);
    const unsigned position = (start + lane) % 4;
    // Bit 5: vector i is a row instead of a column.
    if (reg & 0x20) return matrix * 16 + position * 4 + first;
    return matrix * 16 + first * 4 + position;
}

// Returns a copy, so a later write to an overlapping register cannot disturb the operands. Lanes
// from n on are 0.0.
Lanes read(const State& state, unsigned reg, unsigned n) {
    Lanes lanes{};
    for (unsigned i = 0; i < n; ++i) lanes[i] = state.f(vector_word(reg, n, i));
    return lanes;
}

float prefix_lane(std::uint32_t prefix, const Lanes& in, unsigned n, unsigned lane) {
    const unsigned swizzle = (prefix >> (2 * lane)) & 3;
    const bool abs = (prefix >> (8 + lane)) & 1;
    const bool constant = (prefix >> (12 + lane)) & 1;
    const bool negate = (prefix >> (16 + lane)) & 1;
    float x;
    if (constant) {
        // The abs bit serves as the high bit of the table index here: abs with swizzle 1 gives
        // entry 5, 1/3.
        x = kPrefixConstants[(abs ? 4 : 0) + swizzle];
    } else {
        // A swizzle past the operand's size yields 0.0, not the neighbouring register element.
        x = swizzle < n ? in[swizzle] : 0.0f;
        if (abs) x = abs_through_double(x);
    }
    // Negation comes last, so abs with negate gives -|x|, and it applies to constants too.
    // Flipping the bit keeps a NaN's payload.
    return negate ? from_bits(bits(x) ^ 0x80000000) : x;
}

Lanes through_prefix(std::uint32_t prefix, const Lanes& in, unsigned n) {
    Lanes out{};
    // All four lanes are computed whatever n is, because a lane past the size can still name a
    // real input or a constant.
    for (unsigned i = 0; i < 4; ++i) out[i] = prefix_lane(prefix, in, n, i);
    return out;
}

// Tells whether a lane gets the 0.0 that prefix_lane substitutes. For n = 3 and prefix 0x24, lane
// 3 names input 0, so the answer is false.
bool reads_beyond(std::uint32_t prefix, unsigned n, unsigned lane) {
    const bool constant = (prefix >> (12 + lane)) & 1;
    return !constant && ((prefix >> (2 * lane)) & 3) >= n;
}

void write(State& state, unsigned reg, unsigned n, const Lanes& result, std::uint32_t d_prefix) {
    for (unsigned i = 0; i < n; ++i) {
        float x = result[i];
        switch ((d_prefix >> (2 * i)) & 3) {
            // fmax returns its other argument for a NaN, so a NaN becomes 0.0 here and -1.0 in
            // mode 3.
            case 1: x = std::fmin(1.0f, std::fmax(0.0f, x)); break;
            case 3: x = std::fmin(1.0f, std::fmax(-1.0f, x)); break;
            default: break;
        }
        // A masked lane keeps the register's old value, whatever its saturation mode.
        if (!((d_prefix >> (8 + i)) & 1)) state.set(vector_word(reg, n, i), x);
    }
}

// For results that are bit patterns: D's mask applies, but its saturation modes are ignored.
void write_words(State& state, unsigned reg, unsigned n, const std::array<std::uint32_t, 4>& words,
                 std::uint32_t d_prefix) {
    for (unsigned i = 0; i < n; ++i) {
        if (!((d_prefix >> (8 + i)) & 1)) state.v[vector_word(reg, n, i)] = words[i];
    }
}

// Call it after the operands are read and the result is written, since it wipes the prefixes those
// steps use.
void consume(State& state) {
    state.s = kIdentityPrefix;
    state.t = kIdentityPrefix;
    state.d = 0;
}

}  // namespace kelvra2::guest_test::vfpu
