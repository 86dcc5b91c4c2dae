#pragma once
// The Allegrex decoder shared by the translator's analysis, its emitter and
// the disassembler: word -> Instruction (instruction_facts.hpp says what a
// decoded instruction does).

#include <cstdint>

#include "tools/translator/instruction.hpp"

namespace kelvra2::allegrex {

// Decodes one word. Total: every 32-bit value gives an Instruction that
// either names a lowered operation (trap == kNone) or carries exactly one
// trap reason. Fields that an encoding leaves unused are ignored, as the
// hardware ignores them; fields that select an operation (function codes,
// sub-operations, VFPU sizes, control register numbers) must name one that
// exists, or the word is Op::kInvalid.
Instruction decode(std::uint32_t word);

// The float bits of a vfim half-float: sign, exponent + 112, fraction << 13.
// Exponent 0 gives a signed zero (no denormals); exponent 31 gives exponent
// 255 with the fraction copied unshifted (infinity or NaN), as the hardware
// does.
std::uint32_t half_to_float_bits(std::uint16_t half);

}  // namespace kelvra2::allegrex
