#pragma once
// Why a guest word becomes a trap instead of host code. The texts are the
// exact reasons the translated units pass to
// quennivar::Runtime::unsupported_instruction; the stop message quotes them.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace kelvra2::allegrex {

inline constexpr std::string_view kReasonInvalidEntry = "invalid internal function entry";
inline constexpr std::string_view kReasonSpecial = "special? not lowered yet";
inline constexpr std::string_view kReasonSyscall = "syscall not lowered yet";
inline constexpr std::string_view kReasonRegimm = "regimm? not lowered yet";
inline constexpr std::string_view kReasonDelaySlotControlFlow = "control flow in delay slot";
inline constexpr std::string_view kReasonCop1 = "cop1? not lowered yet";
inline constexpr std::string_view kReasonCfc1Register = "unsupported CFC1 control register";
inline constexpr std::string_view kReasonCtc1Register = "unsupported CTC1 control register";
inline constexpr std::string_view kReasonCop2Vfpu = "cop2/vfpu not lowered yet";
inline constexpr std::string_view kReasonVfpu0 = "vfpu0 not lowered yet";
inline constexpr std::string_view kReasonVfpu1 = "vfpu1 not lowered yet";
inline constexpr std::string_view kReasonVfpu3 = "vfpu3 not lowered yet";
inline constexpr std::string_view kReasonVfpu4 = "vfpu4 not lowered yet";
inline constexpr std::string_view kReasonVfpu = "vfpu not lowered yet";
inline constexpr std::string_view kReasonSpecial3 = "special3? not lowered yet";
inline constexpr std::string_view kReasonUnknown = "unknown not lowered yet";

enum class TrapReason : std::uint8_t {
    kNone,  // the word is lowered; no trap
    // Context traps: the decoder never gives these for a word alone.
    kInvalidEntry,          // a unit body entered at a PC that is none of its entry points
    kDelaySlotControlFlow,  // a branch or jump whose delay slot holds another one
    // Word traps, given by decode().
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
std::string_view trap_reason_text(TrapReason reason);

// How many traps of each reason a translation emitted, for its summary.
class TrapCounter {
public:
    void add(TrapReason reason, std::uint64_t count = 1);
    std::uint64_t count(TrapReason reason) const;
    // All traps, kNone excluded.
    std::uint64_t total() const;
    // One line per reason that occurred, in the order of TrapReason:
    //     1234  special? not lowered yet
    // then a line with the total. Nothing at all when no trap was counted.
    void print(std::ostream& out) const;

private:
    std::array<std::uint64_t, kTrapReasonCount> counts_{};
};

}  // namespace kelvra2::allegrex
