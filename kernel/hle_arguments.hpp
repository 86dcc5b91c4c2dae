#pragma once
// The guest side of an HLE call: arguments in a0 to a3, t0 and t1, the
// result in v0.

#include <cstddef>
#include <cstdint>

#include "runtime/context.hpp"

namespace kelvra2::kernel {

// Argument 0 to 5: a0, a1, a2, a3, t0, t1.
inline std::uint32_t arg(const quennivar::AllegrexContext& ctx, int index) {
    return ctx.gpr[static_cast<std::size_t>(quennivar::kRegA0 + index)];
}

inline std::int32_t signed_arg(const quennivar::AllegrexContext& ctx, int index) {
    return static_cast<std::int32_t>(arg(ctx, index));
}

inline void set_result(quennivar::AllegrexContext& ctx, std::uint32_t value) { ctx.gpr[quennivar::kRegV0] = value; }

}  // namespace kelvra2::kernel
