#include "tools/translator/instruction.hpp"

#include <iterator>

namespace kelvra2::allegrex {
namespace {

// Size masks of the sizes column of ops.def.
constexpr std::uint8_t S = 1;
constexpr std::uint8_t P = 2;
constexpr std::uint8_t T = 4;
constexpr std::uint8_t Q = 8;

constexpr OpInfo kOpTable[] = {
    // A word that names nothing takes the trap of its opcode (the decoder says which).
    OpInfo{"invalid", Form::kNone, 0, TrapReason::kNone},
#define ALLEGREX_OP(name, mnemonic, form, sizes, trap) \
    OpInfo{mnemonic, Form::k##form, static_cast<std::uint8_t>(sizes), TrapReason::k##trap},
#include "tools/translator/ops.def"
#undef ALLEGREX_OP
};
static_assert(std::size(kOpTable) == kOpCount);

}  // namespace

const OpInfo& op_info(Op op) {
    const auto index = static_cast<std::size_t>(op);
    return index < std::size(kOpTable) ? kOpTable[index] : kOpTable[0];
}

}  // namespace kelvra2::allegrex
