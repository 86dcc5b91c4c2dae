#pragma once
// Assembler text for one Allegrex word, as the generated code's comments and
// the debugging tools show it: "addiu sp, sp, -32", "jal 0x08804A10",
// "lw a0, 16(sp)", "add.s f0, f1, f2", "vadd.q C000, C010, C020".
//
// General registers use the runtime's names (zero, at, v0 ... fp, ra), FPU
// registers f0..f31, VFPU registers the Xmcr names (S single, C column,
// R row, M matrix, E transposed matrix). Branch and jump targets are absolute
// addresses. Common aliases are used where they read better: nop, move, li,
// negu, b, bal, beqz, bnez, beqzl, bnezl. A word that encodes no instruction
// prints as ".word 0x........".

#include <cstdint>
#include <string>

#include "tools/translator/decoder.hpp"
#include "tools/translator/instruction_facts.hpp"

namespace kelvra2::allegrex {

std::string disassemble(std::uint32_t word, std::uint32_t address);
std::string disassemble(const Instruction& instruction, std::uint32_t address);

// The name of a VFPU operand: three digits for matrix, column and row of the
// first element it touches, after a letter for its shape. Register numbers
// that no assembler can write (a quad starting at row 2, say) still get the
// name of that first element.
std::string vfpu_register_name(const VfpuOperand& operand);

}  // namespace kelvra2::allegrex
