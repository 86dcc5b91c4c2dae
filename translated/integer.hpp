#pragma once
// What the Allegrex integer instructions compute. Values are 32-bit patterns;
// "signed" means their two's-complement reading, and arithmetic wraps. The
// helpers take register values and give the result for the destination:
// translated code reads register 0 as the constant 0 and never writes it, so
// it simply does not store a result whose destination is register 0. The
// multiply and divide group gives the new HI and LO as one HiLo value.

#include <bit>
#include <cstdint>

namespace quennivar::allegrex {

// ---- Immediates and transfer targets (also used at translation time) ----

// simm: the low 16 bits sign-extended.
constexpr std::uint32_t simm(std::uint32_t word) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF)));
}
// zimm: the low 16 bits zero-extended.
constexpr std::uint32_t zimm(std::uint32_t word) { return word & 0xFFFF; }

// Target of a branch at address: delay slot + (simm << 2).
constexpr std::uint32_t branch_target(std::uint32_t address, std::uint32_t word) {
    return address + 4 + (simm(word) << 2);
}
// Target of J and JAL at address: the delay slot's 256 MiB region.
constexpr std::uint32_t jump_target(std::uint32_t address, std::uint32_t word) {
    return ((address + 4) & 0xF0000000) | ((word & 0x03FFFFFF) << 2);
}
// The word after a call's delay slot, where the callee returns.
constexpr std::uint32_t return_site(std::uint32_t call_address) { return call_address + 8; }

// ---- Arithmetic and logic ----

constexpr std::int32_t as_signed(std::uint32_t v) { return static_cast<std::int32_t>(v); }

constexpr std::uint32_t lui(std::uint32_t imm16) { return imm16 << 16; }
constexpr std::uint32_t nor(std::uint32_t rs, std::uint32_t rt) { return ~(rs | rt); }
constexpr std::uint32_t slt(std::uint32_t rs, std::uint32_t rt) { return as_signed(rs) < as_signed(rt) ? 1 : 0; }
constexpr std::uint32_t sltu(std::uint32_t rs, std::uint32_t rt) { return rs < rt ? 1 : 0; }
// SLTI and SLTIU take the sign-extended immediate (simm); SLTIU compares
// it unsigned, so 0xFFFF stands for 0xFFFFFFFF.
constexpr std::uint32_t slti(std::uint32_t rs, std::uint32_t imm) { return slt(rs, imm); }
constexpr std::uint32_t sltiu(std::uint32_t rs, std::uint32_t imm) { return sltu(rs, imm); }

constexpr std::uint32_t max(std::uint32_t rs, std::uint32_t rt) { return as_signed(rs) >= as_signed(rt) ? rs : rt; }
constexpr std::uint32_t min(std::uint32_t rs, std::uint32_t rt) { return as_signed(rs) <= as_signed(rt) ? rs : rt; }

// MOVZ and MOVN: the new value of rd (its old value when nothing moves).
constexpr std::uint32_t movz(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return rt == 0 ? rs : rd; }
constexpr std::uint32_t movn(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) { return rt != 0 ? rs : rd; }

// ---- Shifts and rotations: sa is the 5-bit field, variable forms use rs & 31 ----

constexpr std::uint32_t sll(std::uint32_t rt, unsigned sa) { return rt << (sa & 31); }
constexpr std::uint32_t srl(std::uint32_t rt, unsigned sa) { return rt >> (sa & 31); }
constexpr std::uint32_t sra(std::uint32_t rt, unsigned sa) {
    return static_cast<std::uint32_t>(as_signed(rt) >> (sa & 31));
}
constexpr std::uint32_t rotr(std::uint32_t rt, unsigned sa) { return std::rotr(rt, static_cast<int>(sa & 31)); }
constexpr std::uint32_t sllv(std::uint32_t rt, std::uint32_t rs) { return sll(rt, rs); }
constexpr std::uint32_t srlv(std::uint32_t rt, std::uint32_t rs) { return srl(rt, rs); }
constexpr std::uint32_t srav(std::uint32_t rt, std::uint32_t rs) { return sra(rt, rs); }
constexpr std::uint32_t rotrv(std::uint32_t rt, std::uint32_t rs) { return rotr(rt, rs); }

// ---- Bit counts, byte and bit shuffles ----

constexpr std::uint32_t clz(std::uint32_t rs) { return static_cast<std::uint32_t>(std::countl_zero(rs)); }
constexpr std::uint32_t clo(std::uint32_t rs) { return static_cast<std::uint32_t>(std::countl_one(rs)); }

constexpr std::uint32_t seb(std::uint32_t rt) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(rt & 0xFF)));
}
constexpr std::uint32_t seh(std::uint32_t rt) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(rt & 0xFFFF)));
}
// The two bytes of each halfword swapped.
constexpr std::uint32_t wsbh(std::uint32_t rt) { return ((rt & 0x00FF00FF) << 8) | ((rt >> 8) & 0x00FF00FF); }
// The four bytes reversed.
constexpr std::uint32_t wsbw(std::uint32_t rt) {
    return (rt << 24) | ((rt & 0xFF00) << 8) | ((rt >> 8) & 0xFF00) | (rt >> 24);
}
// The 32 bits reversed.
constexpr std::uint32_t bitrev(std::uint32_t rt) {
    std::uint32_t v = rt;
    v = ((v >> 1) & 0x55555555) | ((v & 0x55555555) << 1);
    v = ((v >> 2) & 0x33333333) | ((v & 0x33333333) << 2);
    v = ((v >> 4) & 0x0F0F0F0F) | ((v & 0x0F0F0F0F) << 4);
    return wsbw(v);
}

// A mask of the low n bits, n from 0 to 32.
constexpr std::uint32_t low_bits(unsigned n) { return n >= 32 ? 0xFFFFFFFF : (std::uint32_t{1} << n) - 1; }

// EXT rt, rs, pos, size with the fields as encoded: lsb = sa = pos,
// msbd = rd = size - 1. A field reaching past bit 31 takes the bits there are.
constexpr std::uint32_t ext(std::uint32_t rs, unsigned lsb, unsigned msbd) {
    return (rs >> (lsb & 31)) & low_bits((msbd & 31) + 1);
}
// INS rt, rs, pos, size with the fields as encoded: lsb = sa = pos,
// msb = rd = pos + size - 1. Gives the new rt: bits lsb..msb replaced by the
// low bits of rs. An encoding with msb below lsb names no field and leaves rt
// as it was.
constexpr std::uint32_t ins(std::uint32_t rt, std::uint32_t rs, unsigned lsb, unsigned msb) {
    lsb &= 31;
    msb &= 31;
    if (msb < lsb) return rt;
    const std::uint32_t field = low_bits(msb - lsb + 1) << lsb;
    return (rt & ~field) | ((rs << lsb) & field);
}

// ---- HI and LO ----

// HI and LO as one 64-bit value, HI in the upper half: the multiply and
// divide group writes both at once, and translated code holds them in one
// local of this type (one host register).
struct HiLo {
    std::uint64_t value = 0;
    friend constexpr bool operator==(const HiLo&, const HiLo&) = default;
};

constexpr HiLo hilo_of(std::uint32_t hi, std::uint32_t lo) { return HiLo{(std::uint64_t{hi} << 32) | lo}; }
constexpr std::uint32_t hi(HiLo hilo) { return static_cast<std::uint32_t>(hilo.value >> 32); }
constexpr std::uint32_t lo(HiLo hilo) { return static_cast<std::uint32_t>(hilo.value); }
// MTHI and MTLO: one half replaced.
constexpr HiLo with_hi(HiLo hilo, std::uint32_t rs) { return hilo_of(rs, lo(hilo)); }
constexpr HiLo with_lo(HiLo hilo, std::uint32_t rs) { return hilo_of(hi(hilo), rs); }

constexpr std::uint64_t signed_product(std::uint32_t rs, std::uint32_t rt) {
    return static_cast<std::uint64_t>(std::int64_t{as_signed(rs)} * std::int64_t{as_signed(rt)});
}
constexpr std::uint64_t unsigned_product(std::uint32_t rs, std::uint32_t rt) {
    return std::uint64_t{rs} * std::uint64_t{rt};
}

constexpr HiLo mult(std::uint32_t rs, std::uint32_t rt) { return HiLo{signed_product(rs, rt)}; }
constexpr HiLo multu(std::uint32_t rs, std::uint32_t rt) { return HiLo{unsigned_product(rs, rt)}; }
// HI:LO plus or minus the 64-bit product, wrapping.
constexpr HiLo madd(HiLo hilo, std::uint32_t rs, std::uint32_t rt) { return HiLo{hilo.value + signed_product(rs, rt)}; }
constexpr HiLo maddu(HiLo hilo, std::uint32_t rs, std::uint32_t rt) {
    return HiLo{hilo.value + unsigned_product(rs, rt)};
}
constexpr HiLo msub(HiLo hilo, std::uint32_t rs, std::uint32_t rt) { return HiLo{hilo.value - signed_product(rs, rt)}; }
constexpr HiLo msubu(HiLo hilo, std::uint32_t rs, std::uint32_t rt) {
    return HiLo{hilo.value - unsigned_product(rs, rt)};
}

// Division never faults. By zero: LO is 1 for a negative dividend and
// 0xFFFFFFFF otherwise, HI the dividend. 0x80000000 / -1: LO 0x80000000, HI 0.
constexpr HiLo div(std::uint32_t rs, std::uint32_t rt) {
    if (rt == 0) return hilo_of(rs, as_signed(rs) < 0 ? 1u : 0xFFFFFFFFu);
    if (rs == 0x80000000 && rt == 0xFFFFFFFF) return hilo_of(0, 0x80000000);
    return hilo_of(static_cast<std::uint32_t>(as_signed(rs) % as_signed(rt)),
                   static_cast<std::uint32_t>(as_signed(rs) / as_signed(rt)));
}
// By zero: LO 0xFFFFFFFF, HI the dividend.
constexpr HiLo divu(std::uint32_t rs, std::uint32_t rt) {
    if (rt == 0) return hilo_of(rs, 0xFFFFFFFF);
    return hilo_of(rs % rt, rs / rt);
}

// ---- Overflow-checked ADD and SUB ----

// Whether the sum or difference of the two sign-extended registers leaves
// the signed 32-bit range; when it does not, the result is the plain
// wrapping one (rs + rt, rs - rt).
constexpr bool add_overflows(std::uint32_t rs, std::uint32_t rt) {
    const std::int64_t sum = std::int64_t{as_signed(rs)} + as_signed(rt);
    return static_cast<std::uint64_t>(sum) + 0x80000000u > 0xFFFFFFFFu;
}
constexpr bool sub_overflows(std::uint32_t rs, std::uint32_t rt) {
    const std::int64_t difference = std::int64_t{as_signed(rs)} - as_signed(rt);
    return static_cast<std::uint64_t>(difference) + 0x80000000u > 0xFFFFFFFFu;
}

// ---- Branch conditions, on register values read before the delay slot ----

constexpr bool beq(std::uint32_t rs, std::uint32_t rt) { return rs == rt; }
constexpr bool bne(std::uint32_t rs, std::uint32_t rt) { return rs != rt; }
constexpr bool blez(std::uint32_t rs) { return as_signed(rs) <= 0; }
constexpr bool bgtz(std::uint32_t rs) { return as_signed(rs) > 0; }
// Also the conditions of BLTZAL and BGEZAL and their likely forms, which
// write the return site to register 31 whether or not they branch.
constexpr bool bltz(std::uint32_t rs) { return as_signed(rs) < 0; }
constexpr bool bgez(std::uint32_t rs) { return as_signed(rs) >= 0; }

}  // namespace quennivar::allegrex
