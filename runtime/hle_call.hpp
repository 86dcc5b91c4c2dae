#pragma once
// The guest side of an emulated system call, for every emulated library:
// arguments in a0..a3 and t0..t3 (argument 0 to 7), a 64-bit argument in an
// aligned register pair (low word first), the result in v0 and, for 64-bit
// results, the high word in v1. Handlers read and write registers only
// through these; code that switches threads or sets up a thread's first
// registers is the only other writer of registers by index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "runtime/guest_memory.hpp"

namespace quennivar {

// Argument 0 to 7: a0, a1, a2, a3, t0, t1, t2, t3.
inline std::uint32_t arg(const AllegrexContext& ctx, int index) {
    return ctx.gpr[static_cast<std::size_t>(kRegA0 + index)];
}

inline std::int32_t signed_arg(const AllegrexContext& ctx, int index) {
    return static_cast<std::int32_t>(arg(ctx, index));
}

// A 64-bit argument in the pair starting at argument index (even): low word
// in the first register, high word in the second.
inline std::uint64_t arg64(const AllegrexContext& ctx, int index) {
    return static_cast<std::uint64_t>(arg(ctx, index)) | static_cast<std::uint64_t>(arg(ctx, index + 1)) << 32;
}

inline std::int64_t signed_arg64(const AllegrexContext& ctx, int index) {
    return static_cast<std::int64_t>(arg64(ctx, index));
}

inline std::uint32_t result(const AllegrexContext& ctx) { return ctx.gpr[kRegV0]; }

inline void set_result(AllegrexContext& ctx, std::uint32_t value) { ctx.gpr[kRegV0] = value; }

inline void set_result(AllegrexContext& ctx, std::int32_t value) { set_result(ctx, static_cast<std::uint32_t>(value)); }

// A float result, in FPU register f0.
inline void set_float_result(AllegrexContext& ctx, float value) { ctx.fpr[0] = value; }

// Low word in v0, high word in v1.
inline void set_result64(AllegrexContext& ctx, std::uint64_t value) {
    ctx.gpr[kRegV0] = static_cast<std::uint32_t>(value);
    ctx.gpr[kRegV1] = static_cast<std::uint32_t>(value >> 32);
}

// The calling guest code's return address and global pointer.
inline std::uint32_t return_address(const AllegrexContext& ctx) { return ctx.gpr[kRegRa]; }
inline std::uint32_t global_pointer(const AllegrexContext& ctx) { return ctx.gpr[kRegGp]; }
inline std::uint32_t stack_pointer(const AllegrexContext& ctx) { return ctx.gpr[kRegSp]; }

// The bytes before the first zero among at most max_bytes at address, or
// nothing when they leave guest memory or no zero comes within max_bytes;
// the caller answers that with its own error code.
inline std::optional<std::string> read_guest_string(const GuestMemory& memory, std::uint32_t address,
                                                    std::uint64_t max_bytes) {
    try {
        return memory.read_string(address, max_bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace quennivar
