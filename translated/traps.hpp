#pragma once
// Traps of translated code and the overflow-checked ADD and SUB. A trap
// requests a stop with a fixed reason (there is nothing to fall back on) and
// the unit body returns at once, leaving the context as it was before the
// trapping instruction; the dispatch loop ends at its next step.

#include <array>
#include <cstdint>
#include <string_view>

#include "translated/trap_reasons.hpp"

namespace quennivar {

class Runtime;

// The reason texts translated units pass, one per kind of encoding the
// translation does not lower (the names generated code uses).
inline constexpr std::string_view kTrapInvalidEntry = trap_reason_text(TrapReason::kInvalidEntry);
inline constexpr std::string_view kTrapSpecial = trap_reason_text(TrapReason::kSpecial);
inline constexpr std::string_view kTrapSyscall = trap_reason_text(TrapReason::kSyscall);
inline constexpr std::string_view kTrapRegimm = trap_reason_text(TrapReason::kRegimm);
inline constexpr std::string_view kTrapDelaySlotControlFlow = trap_reason_text(TrapReason::kDelaySlotControlFlow);
inline constexpr std::string_view kTrapCop1 = trap_reason_text(TrapReason::kCop1);
inline constexpr std::string_view kTrapCfc1 = trap_reason_text(TrapReason::kCfc1Register);
inline constexpr std::string_view kTrapCtc1 = trap_reason_text(TrapReason::kCtc1Register);
inline constexpr std::string_view kTrapCop2 = trap_reason_text(TrapReason::kCop2Vfpu);
inline constexpr std::string_view kTrapVfpu0 = trap_reason_text(TrapReason::kVfpu0);
inline constexpr std::string_view kTrapVfpu1 = trap_reason_text(TrapReason::kVfpu1);
inline constexpr std::string_view kTrapVfpu3 = trap_reason_text(TrapReason::kVfpu3);
inline constexpr std::string_view kTrapVfpu4 = trap_reason_text(TrapReason::kVfpu4);
inline constexpr std::string_view kTrapVfpu = trap_reason_text(TrapReason::kVfpu);
inline constexpr std::string_view kTrapSpecial3 = trap_reason_text(TrapReason::kSpecial3);
inline constexpr std::string_view kTrapUnknown = trap_reason_text(TrapReason::kUnknown);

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
