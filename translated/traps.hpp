#pragma once
// Traps of translated code and the overflow-checked ADD and SUB. A trap
// requests a stop with a fixed reason (there is nothing to fall back on) and
// the unit body returns at once, leaving the context as it was before the
// trapping instruction; the dispatch loop ends at its next step.

#include <array>
#include <cstdint>
#include <string_view>

namespace quennivar {

class Runtime;

// The reason texts of Runtime::unsupported_instruction, one per kind of
// encoding the translation does not lower.
inline constexpr std::string_view kTrapInvalidEntry = "invalid internal function entry";
inline constexpr std::string_view kTrapSpecial = "special? not lowered yet";
inline constexpr std::string_view kTrapSyscall = "syscall not lowered yet";
inline constexpr std::string_view kTrapRegimm = "regimm? not lowered yet";
inline constexpr std::string_view kTrapDelaySlotControlFlow = "control flow in delay slot";
inline constexpr std::string_view kTrapCop1 = "cop1? not lowered yet";
inline constexpr std::string_view kTrapCfc1 = "unsupported CFC1 control register";
inline constexpr std::string_view kTrapCtc1 = "unsupported CTC1 control register";
inline constexpr std::string_view kTrapCop2 = "cop2/vfpu not lowered yet";
inline constexpr std::string_view kTrapVfpu0 = "vfpu0 not lowered yet";
inline constexpr std::string_view kTrapVfpu1 = "vfpu1 not lowered yet";
inline constexpr std::string_view kTrapVfpu3 = "vfpu3 not lowered yet";
inline constexpr std::string_view kTrapVfpu4 = "vfpu4 not lowered yet";
inline constexpr std::string_view kTrapVfpu = "vfpu not lowered yet";
inline constexpr std::string_view kTrapSpecial3 = "special3? not lowered yet";
inline constexpr std::string_view kTrapUnknown = "unknown not lowered yet";

// Requests the stop "Unsupported Allegrex instruction <word> at <address>:
// <reason>". The caller returns from the unit body right after.
[[gnu::cold]] void trap(Runtime& runtime, std::uint32_t address, std::uint32_t word, std::string_view reason);

// ADD and SUB: the sum or difference of two sign-extended registers. When
// it fits 32 bits it goes to gpr[rd] (never to register 0) and the result is
// true; on overflow nothing is written and the result is false, and the
// caller calls Runtime::arithmetic_overflow and returns. Source register 0
// reads as 0. Translated code, which holds the registers in locals, makes
// the same test with allegrex::add_overflows and sub_overflows instead.
bool checked_add32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt);
bool checked_sub32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt);

}  // namespace quennivar
