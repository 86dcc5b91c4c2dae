#include "translated/traps.hpp"

#include <string>

#include "runtime/runtime.hpp"

namespace quennivar {
namespace {

std::int64_t source(const std::array<std::uint32_t, 32>& gpr, unsigned index) {
    index &= 0x1F;
    return index == 0 ? 0 : static_cast<std::int32_t>(gpr[index]);
}

bool commit_if_in_range(std::array<std::uint32_t, 32>& gpr, unsigned rd, std::int64_t result) {
    if (static_cast<std::uint64_t>(result) + 0x80000000u > 0xFFFFFFFFu) return false;
    if (rd >= 1 && rd <= 31) gpr[rd] = static_cast<std::uint32_t>(result);
    return true;
}

}  // namespace

void trap(Runtime& runtime, std::uint32_t address, std::uint32_t word, std::string_view reason) {
    runtime.unsupported_instruction(address, word, std::string(reason));
}

bool checked_add32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt) {
    return commit_if_in_range(gpr, rd, source(gpr, rs) + source(gpr, rt));
}

bool checked_sub32(std::array<std::uint32_t, 32>& gpr, unsigned rd, unsigned rs, unsigned rt) {
    return commit_if_in_range(gpr, rd, source(gpr, rs) - source(gpr, rt));
}

}  // namespace quennivar
