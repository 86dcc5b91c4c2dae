/*
 * Turns a trap into a stop request on the runtime, and does ADD and SUB on a register array
 * through one shared read helper and one shared write helper.
 */
#include "translated/traps.hpp"

#include <string>

#include "runtime/runtime.hpp"
#include "translated/integer.hpp"

namespace quennivar {
namespace {

std::uint32_t source(const std::array<std::uint32_t, 32>& gpr, unsigned index) {
    index &= 0x1F;
    return index == 0 ? 0 : gpr[index];
}

// An rd outside 1 to 31 drops the result yet still gives true, because only overflow counts as
// failure.
bool commit_unless(bool overflows, std::array<std::uint32_t, 32>& gpr, unsigned rd, std::uint32_t result) {
    if (overflows) return false;
    if (rd >= 1 && rd <= 31) gpr[rd] = result;
    return true;
}

}  // namespace

void trap(Runtime& runtime, std::uint32_t address, std::uint32_t word, std::string_view reason) {
    runtime.unsupported_instruction(address, word, std::string(reason));
}

// 0x7FFFFFFF plus 1 wraps to 0x80000000, so gpr[rd] keeps its value and the result is false.
bool checked_add32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt) {
    const std::uint32_t a = source(gpr, rs), b = source(gpr, rt);
    return commit_unless(allegrex::add_overflows(a, b), gpr, rd, a + b);
}

bool checked_sub32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt) {
    const std::uint32_t a = source(gpr, rs), b = source(gpr, rt);
    return commit_unless(allegrex::sub_overflows(a, b), gpr, rd, a - b);
}

}  // namespace quennivar
