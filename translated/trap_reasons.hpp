#pragma once
// Why a guest word becomes a trap instead of host code, and the exact text of
// each reason. The translator decides the reason of every word; translated
// units pass the text to Runtime::unsupported_instruction, and the stop
// message quotes it. One table serves both, so the two never drift apart.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quennivar {

enum class TrapReason : std::uint8_t {
    kNone,  // the word is lowered; no trap
    // Context traps: the decoder never gives these for a word alone.
    kInvalidEntry,          // a unit body entered at a PC that is none of its entry points
    kDelaySlotControlFlow,  // a branch or jump whose delay slot holds another one
    // Word traps, given by the decoder.
    kSpecial,
    kSyscall,
    kRegimm,
    kCop1,
    kCfc1Register,
    kCtc1Register,
    kCop2Vfpu,
    kVfpu0,
    kVfpu1,
    kVfpu3,
    kVfpu4,
    kVfpu,
    kSpecial3,
    kUnknown,
};

inline constexpr std::size_t kTrapReasonCount = static_cast<std::size_t>(TrapReason::kUnknown) + 1;

// The reason text; empty for kNone.
constexpr std::string_view trap_reason_text(TrapReason reason) {
    switch (reason) {
        case TrapReason::kNone: return {};
        case TrapReason::kInvalidEntry: return "invalid internal function entry";
        case TrapReason::kDelaySlotControlFlow: return "control flow in delay slot";
        case TrapReason::kSpecial: return "special? not lowered yet";
        case TrapReason::kSyscall: return "syscall not lowered yet";
        case TrapReason::kRegimm: return "regimm? not lowered yet";
        case TrapReason::kCop1: return "cop1? not lowered yet";
        case TrapReason::kCfc1Register: return "unsupported CFC1 control register";
        case TrapReason::kCtc1Register: return "unsupported CTC1 control register";
        case TrapReason::kCop2Vfpu: return "cop2/vfpu not lowered yet";
        case TrapReason::kVfpu0: return "vfpu0 not lowered yet";
        case TrapReason::kVfpu1: return "vfpu1 not lowered yet";
        case TrapReason::kVfpu3: return "vfpu3 not lowered yet";
        case TrapReason::kVfpu4: return "vfpu4 not lowered yet";
        case TrapReason::kVfpu: return "vfpu not lowered yet";
        case TrapReason::kSpecial3: return "special3? not lowered yet";
        case TrapReason::kUnknown: return "unknown not lowered yet";
    }
    return {};
}

}  // namespace quennivar
