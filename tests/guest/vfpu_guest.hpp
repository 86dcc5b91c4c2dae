#pragma once
// The vector-unit kernels of vfpu_kernels.S, translated and run on the
// runtime, and a model of the vector unit written from its rules, from which
// the tests compute what each kernel must leave.
//
// A kernel sees the whole VFPU state, one general register (v0) and 128
// bytes of guest memory: Machine::run writes a State into the guest's state
// block, runs one kernel (its lv.q and mtvc load everything, its words run,
// its sv.q and mfvc store everything back) and reads the block again.

#include <array>
#include <cstdint>
#include <string>

#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test::vfpu {

// The kernels in the order of vfpu_kernels.S; each is a scenario number.
enum class Kernel : std::uint32_t {
    // element-wise: d = C000, s = C100, t = C200 (singles S000, S100, S200)
    kVaddQ = 1,
    kVsubQ,
    kVmulQ,
    kVaddS,
    kVmulP,
    kVnegQ,
    kVsqrtQ,
    kVrcpQ,
    kVrsqQ,
    kVsinQ,
    kVcosQ,
    kVasinQ,
    kVsat0Q,
    kVocpQ,
    kVsclQ,
    kVminQ,
    kVmaxQ,
    kVscmpQ,
    kVsgeQ,
    kVsltQ,
    kVminS,
    kVmaxS,
    kVscmpS,
    kVsgeS,
    kVsltS,
    kVocpS,
    kVsat0S,
    kVsqrtS,
    kVrsqS,
    kVrcpS,
    kVsinS,
    kVcosS,
    kVasinS,
    kVnegS,
    kVminT,
    // register numbers of every shape
    kVaddTRows,
    kVsubPMixed,
    kVmulSRows,
    kVaddQWrap,
    kVsclTRows,
    // vcmp.q with each condition 0..15, then other sizes
    kVcmpQ0,
    kVcmpQ1,
    kVcmpQ2,
    kVcmpQ3,
    kVcmpQ4,
    kVcmpQ5,
    kVcmpQ6,
    kVcmpQ7,
    kVcmpQ8,
    kVcmpQ9,
    kVcmpQ10,
    kVcmpQ11,
    kVcmpQ12,
    kVcmpQ13,
    kVcmpQ14,
    kVcmpQ15,
    kVcmpSNe,
    kVcmpTEq,
    kVcmpPLt,
    kVcmpSLe,
    kVcmpSFl,
    kVcmovtQ0,
    kVcmovtS1,
    kVcmovfT5,
    kVcmovtQ6,
    kVcmovfP4,
    // conversions and packings
    kVf2inQ8,
    kVf2idQ31,
    kVf2inT0,
    kVf2idS4,
    kVi2ucQ,
    kVi2cQ,
    kVi2usQ,
    kVi2usP,
    kVi2sQ,
    kVi2sP,
    kVt4444Q,
    kVt5551Q,
    kVt5650Q,
    // products and matrices
    kVdotQ,
    kVdotT,
    kVdotP,
    kVhdpQ,
    kVhdpT,
    kVhdpP,
    kVcrspT,
    kVqmulQ,
    kVtfm4Q,
    kVtfm3T,
    kVtfm2P,
    kVhtfm4Q,
    kVhtfm3T,
    kVhtfm2P,
    kVtfm4QRows,
    kVmmulQ,
    kVmmulQTransposed,
    kVmmulT,
    kVmmulP,
    kVmsclT,
    kVmsclQ,
    kVmidtQ,
    kVmzeroT,
    kVmoneP,
    // loads, stores and moves
    kLvS,
    kSvS,
    kLvQ,
    kSvQ,
    kUsvQ,
    kSvlQ,
    kSvrQ,
    kMtv,
    kMfv,
    kMtvcMfvc,
    kMfvcAfterVcmp,
    // prefixes
    kPrefixesOnly,
    kPrefixesHeld,
    kPrefixesMasked,
    // VFPU branches
    kBvt5,
    kBvf0,
    kBvtl4,
    kBvfl2,
    kBvtCompareInDelaySlot,
    kBvtlLoop,
};

inline constexpr unsigned kMemoryWords = 32;
inline constexpr std::uint32_t kIdentityPrefix = 0xE4;

// Word indices of the operands the plain kernels use: C000, C100 and C200
// (or S000, S100, S200) start at these words of the register file.
inline constexpr unsigned kD = 0;
inline constexpr unsigned kS = 16;
inline constexpr unsigned kT = 32;

struct State {
    std::array<std::uint32_t, 128> v{};
    std::uint32_t s = kIdentityPrefix;
    std::uint32_t t = kIdentityPrefix;
    std::uint32_t d = 0;
    std::uint32_t vcc = 0;
    std::uint32_t v0 = 0;
    // a1 = the address of memory word 0 plus this many bytes.
    std::uint32_t memory_offset = 0;
    std::array<std::uint32_t, kMemoryWords> memory{};

    float f(unsigned word) const;
    void set(unsigned word, float value);
    // Consecutive words from `first`: floats, or raw bit patterns.
    void put(unsigned first, std::initializer_list<float> values);
    void put_bits(unsigned first, std::initializer_list<std::uint32_t> values);
};

// Finite values of both signs and magnitudes from 1/4 to 8 with random
// mantissas in every register, random VCC, v0 and memory, identity
// prefixes. The same seed gives the same state.
State random_state(std::uint32_t seed);
// S and T with random fields in bits 0..19, D with random fields in bits
// 0..11.
void randomise_prefixes(State& state, std::uint32_t seed);

class Machine {
public:
    Machine();
    // Runs one kernel on `before`; fails the calling test when the run does
    // not return or another kernel ran.
    State run(Kernel kernel, const State& before);
    // The guest address of memory word 0.
    std::uint32_t memory_address() const { return block_ + 4 * kMemoryWord; }

private:
    static constexpr unsigned kMemoryWord = 136;
    GuestRun run_;
    std::uint32_t block_ = 0;
};

// Compares every word of two states and names each one that differs.
void expect_state(const State& expected, const State& actual, const std::string& what);

// ---------------------------------------------------------------- the model
// Written from the rules of the register file, the prefixes and VCC; the
// tests build each operation's expected result on these.

using Lanes = std::array<float, 4>;

std::uint32_t bits(float value);
float from_bits(std::uint32_t bits);
bool is_nan(float value);
// Infinity or NaN: the exponent field is all ones.
bool is_special(float value);
// |x| as taken through double precision: sign cleared, a signalling NaN quieted.
float abs_through_double(float value);

// The word of lane `lane` of register `reg` read as an n-lane vector (n = 1:
// the single value), and of element (vector, lane) of an n x n matrix.
unsigned vector_word(unsigned reg, unsigned n, unsigned lane);
unsigned matrix_word(unsigned reg, unsigned n, unsigned vector, unsigned lane);

// The n lanes of a vector, 0.0 beyond them.
Lanes read(const State& state, unsigned reg, unsigned n);
// Lane i of an n-lane operand seen through a source prefix word, and all
// four lanes so (each computed from the lanes as given).
float prefix_lane(std::uint32_t prefix, const Lanes& in, unsigned n, unsigned lane);
Lanes through_prefix(std::uint32_t prefix, const Lanes& in, unsigned n);
// Whether lane i of a source prefix reads an input lane at or beyond n (the
// lanes that vmin, vmax, the set-on-compare operations and vocp force to +0.0).
bool reads_beyond(std::uint32_t prefix, unsigned n, unsigned lane);
// Writes lanes 0..n-1 through a destination prefix word: saturation, then
// the mask.
void write(State& state, unsigned reg, unsigned n, const Lanes& result, std::uint32_t d_prefix);
// Writes integer words: the lanes whose mask bit is clear, unsaturated.
void write_words(State& state, unsigned reg, unsigned n, const std::array<std::uint32_t, 4>& words,
                 std::uint32_t d_prefix);
// S = T = 0xE4, D = 0.
void consume(State& state);

}  // namespace kelvra2::guest_test::vfpu
