#pragma once
// The guest CPU state of one Allegrex thread. Plain data: the kernel copies
// it whole into and out of its thread records.

#include <array>
#include <cstdint>

namespace quennivar {

// Indices into AllegrexContext::vfpu_control.
inline constexpr int kVfpuPrefixS = 0;
inline constexpr int kVfpuPrefixT = 1;
inline constexpr int kVfpuPrefixD = 2;
inline constexpr int kVfpuCc = 3;

// The operand prefix that reads every lane unchanged (x, y, z, w in order).
inline constexpr std::uint32_t kVfpuIdentityPrefix = 0x000000E4;

struct AllegrexContext {
    std::array<std::uint32_t, 32> gpr{};
    std::uint32_t hi = 0;
    std::uint32_t lo = 0;
    std::uint32_t pc = 0;
    std::array<float, 32> fpr{};
    std::uint32_t fcr31 = 0;
    // Word of matrix m, column c, row r: vfpu[m * 16 + c * 4 + r].
    std::array<std::uint32_t, 128> vfpu{};
    // S prefix, T prefix, D prefix, VCC, then twelve that no operation uses.
    // A fresh context starts with the identity operand prefixes, so that the
    // first vector operation of a thread reads its operands as they are.
    std::array<std::uint32_t, 16> vfpu_control{kVfpuIdentityPrefix, kVfpuIdentityPrefix};
};

// Register names used in every message, by register number.
inline constexpr std::array<const char*, 32> kGprNames = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Register numbers that recur in handlers and messages.
inline constexpr int kRegV0 = 2;
inline constexpr int kRegV1 = 3;
inline constexpr int kRegA0 = 4;
inline constexpr int kRegA1 = 5;
inline constexpr int kRegA2 = 6;
inline constexpr int kRegA3 = 7;
inline constexpr int kRegT0 = 8;
inline constexpr int kRegGp = 28;
inline constexpr int kRegSp = 29;
inline constexpr int kRegRa = 31;

}  // namespace quennivar
