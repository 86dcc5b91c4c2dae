#pragma once
// What a decoded Allegrex instruction does, as control-flow and data-flow
// analysis and the emitter need it: its branches and jumps with their delay
// slots, the general registers it reads and writes, its memory access and its
// VFPU operands.

#include <cstdint>
#include <optional>

#include "tools/translator/instruction.hpp"

namespace kelvra2::allegrex {

// ---------------------------------------------------------------- control flow
// Every branch and jump of the Allegrex has one delay slot, and these are all
// the instructions that have one.

// PC-relative branches, conditional or not: BEQ ... BGTZL, the REGIMM
// branches (link forms included), BC1F/T(L) and bvf/bvt(l).
bool is_branch(const Instruction& instruction);
// The likely forms, which skip their delay slot when not taken.
bool is_likely(const Instruction& instruction);
// J, JAL, JR, JALR.
bool is_jump(const Instruction& instruction);
// JR, JALR: the target is a register's value.
bool is_register_jump(const Instruction& instruction);
// Writes a return address: JAL, JALR, BLTZAL, BGEZAL, BLTZALL, BGEZALL.
bool is_call(const Instruction& instruction);
// A branch or a jump.
bool is_control_transfer(const Instruction& instruction);
bool has_delay_slot(const Instruction& instruction);
// Transfers whatever the registers hold: J, JAL, JR, JALR, and the branches
// whose condition is always true (BEQ(L) r, r; BGEZ(AL)(L) zero; BLEZ(L) zero).
bool is_unconditional(const Instruction& instruction);

// The constant target of a branch or J/JAL at `address`; nullopt for every
// other instruction, register jumps included.
std::optional<std::uint32_t> static_target(const Instruction& instruction, std::uint32_t address);
// The register a call writes its return address to (31, or JALR's rd).
std::optional<std::uint8_t> link_register(const Instruction& instruction);
// Where a call at `address` returns to: the word after its delay slot.
inline constexpr std::uint32_t return_site(std::uint32_t address) { return address + 8; }

// A branch or jump whose delay slot holds another one is not lowered: the
// outer one carries kDelaySlotControlFlow. kNone for every other pair.
TrapReason delay_slot_trap(const Instruction& transfer, const Instruction& delay_slot);

// ---------------------------------------------------------------- registers
// Bit r set for each general register r (1..31) the instruction reads or
// writes. Register 0 never appears: it reads as 0 and ignores writes. A
// conditional write (MOVZ, MOVN) counts as a write and as a read of its
// destination, a partial one (LWL, LWR, INS) as a read too.
std::uint32_t gpr_reads(const Instruction& instruction);
std::uint32_t gpr_writes(const Instruction& instruction);

// ---------------------------------------------------------------- memory
enum class AccessPart : std::uint8_t {
    kWhole,  // the addressed bytes
    kLeft,   // LWL, SWL, lvl.q, svl.q: the part up to the address
    kRight,  // LWR, SWR, lvr.q, svr.q: the part from the address
};

struct MemoryAccess {
    bool store = false;
    std::uint8_t width = 0;    // bytes: 1, 2, 4, or 16 for a quad
    bool sign_extend = false;  // LB, LH
    AccessPart part = AccessPart::kWhole;
    std::uint8_t base = 0;  // general register
    std::int32_t offset = 0;
};

// Loads and stores of every unit (integer, FPU, VFPU, LL/SC); nullopt for
// everything else, CACHE included.
std::optional<MemoryAccess> memory_access(const Instruction& instruction);

// ---------------------------------------------------------------- VFPU operands
enum class VfpuOperandKind : std::uint8_t { kNone, kSingle, kVector, kMatrix };

struct VfpuOperand {
    VfpuOperandKind kind = VfpuOperandKind::kNone;
    std::uint8_t n = 0;    // lanes of a vector, order of a matrix, 1 for a single
    std::uint8_t reg = 0;  // 7-bit register number
};

// The shape of each VFPU register operand: d (written), s and t (read), as
// the operation's size rules give them (mixed sizes, vhtfm's shorter t,
// vcmp's conditions that read fewer operands). vmmul's s keeps the raw field.
// vcmovt and vcmovf also read d: the lanes they do not move keep d's value.
struct VfpuOperands {
    VfpuOperand d;
    VfpuOperand s;
    VfpuOperand t;
};

VfpuOperands vfpu_operands(const Instruction& instruction);

}  // namespace kelvra2::allegrex
