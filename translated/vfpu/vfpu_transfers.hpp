#pragma once
// The VFPU instructions that move bits without computing: loads and stores,
// moves between general and VFPU registers, the control-register moves, the
// prefix setters and the VCC test of the VFPU branches. None of them reads
// or consumes the prefixes, so an armed prefix waits for the next computing
// operation across any number of them.
//
// Loads and stores take the base register and offset of the address, and
// reach guest memory through a body's RAM window as the integer loads and
// stores do (guest_memory_view.hpp): in place in RAM, through GuestMemory
// elsewhere, which throws quennivar::Error outside guest memory. Words are
// accessed one at a time in lane order, so the lanes loaded and the words
// stored before a failing word stay done. No alignment is checked.

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/context.hpp"
#include "runtime/guest_memory.hpp"
#include "translated/guest_memory_view.hpp"
#include "translated/vfpu/vfpu_registers.hpp"

namespace quennivar {

static_assert(std::endian::native == std::endian::little, "guest words are stored in host byte order");

// The control registers as the move instructions number them (128 + index
// of AllegrexContext::vfpu_control).
inline constexpr unsigned kVfpuFirstControlRegister = 128;
inline constexpr unsigned kVfpuControlRegisterCount = 16;

// lv.s / sv.s: one word into or out of the single register `reg`.
inline void vfpu_lv_s(AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                      std::uint32_t offset) {
    ctx.vfpu[vfpu_register_index(reg, 1, 0)] = allegrex::lw(ram, base, offset);
}

inline void vfpu_sv_s(const AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                      std::uint32_t offset) {
    allegrex::sw(ram, base, offset, ctx.vfpu[vfpu_register_index(reg, 1, 0)]);
}

// lv.q: lanes 0..3 from address, address + 4, + 8, + 12, each lane written
// right after its own load.
inline void vfpu_lv_q(AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                      std::uint32_t offset) {
    for (unsigned lane = 0; lane < 4; ++lane) {
        ctx.vfpu[vfpu_register_index(reg, 4, lane)] = allegrex::lw(ram, base, offset + 4 * lane);
    }
}

// sv.q (with or without its write-back bit, which stores the same words):
// lanes 0..3 to address, address + 4, + 8, + 12.
inline void vfpu_sv_q(const AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                      std::uint32_t offset) {
    std::uint32_t lanes[4];
    for (unsigned lane = 0; lane < 4; ++lane) lanes[lane] = ctx.vfpu[vfpu_register_index(reg, 4, lane)];
    for (unsigned lane = 0; lane < 4; ++lane) allegrex::sw(ram, base, offset + 4 * lane, lanes[lane]);
}

// The unaligned quad store halves. With w = address & ~3 and
// k = (w >> 2) & 3, the right half stores lanes 0..3-k at w up to the end of
// w's 16-byte block, the left half lanes 3-k..3 from the block's start up to
// and including w. The left half at offset 12 and the right half at offset 0
// of one base together store a quad to any word-aligned address.
inline void vfpu_svr_q(const AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                       std::uint32_t offset) {
    std::uint32_t lanes[4];
    for (unsigned lane = 0; lane < 4; ++lane) lanes[lane] = ctx.vfpu[vfpu_register_index(reg, 4, lane)];
    const std::uint32_t word = (base + offset) & ~3u;
    const unsigned k = (word >> 2) & 3;
    for (unsigned lane = 0; lane <= 3 - k; ++lane) allegrex::sw(ram, word, 4 * lane, lanes[lane]);
}

inline void vfpu_svl_q(const AllegrexContext& ctx, const RamWindow& ram, unsigned reg, std::uint32_t base,
                       std::uint32_t offset) {
    std::uint32_t lanes[4];
    for (unsigned lane = 0; lane < 4; ++lane) lanes[lane] = ctx.vfpu[vfpu_register_index(reg, 4, lane)];
    const std::uint32_t word = (base + offset) & ~3u;
    const unsigned k = (word >> 2) & 3;
    const std::uint32_t block = word & ~15u;
    for (unsigned i = 0; i <= k; ++i) allegrex::sw(ram, block, 4 * i, lanes[3 - k + i]);
}

// mtv rt, reg / mfv rt, reg: the 32 bits of one word, unchanged. Translated
// code holds the general registers in locals: mtv takes the value of rt, mfv
// gives the value for rt (nothing is written for register 0).
inline void vfpu_mtv(AllegrexContext& ctx, std::uint32_t value, unsigned reg) {
    ctx.vfpu[vfpu_register_index(reg, 1, 0)] = value;
}

inline std::uint32_t vfpu_mfv(const AllegrexContext& ctx, unsigned reg) {
    return ctx.vfpu[vfpu_register_index(reg, 1, 0)];
}

// mtvc rt, creg / mfvc rt, creg with creg = 128..143 (128 S, 129 T, 130 D,
// 131 VCC). A number outside that range names no register: nothing moves,
// and mfvc gives rt's value back unchanged. Writing S, T or D this way arms
// that prefix like vpfxs/vpfxt/vpfxd.
inline void vfpu_mtvc(AllegrexContext& ctx, std::uint32_t value, unsigned creg) {
    const unsigned index = creg - kVfpuFirstControlRegister;
    if (index < kVfpuControlRegisterCount) ctx.vfpu_control[index] = value;
}

inline std::uint32_t vfpu_mfvc(const AllegrexContext& ctx, unsigned creg, std::uint32_t rt) {
    const unsigned index = creg - kVfpuFirstControlRegister;
    return index < kVfpuControlRegisterCount ? ctx.vfpu_control[index] : rt;
}

// vpfxs / vpfxt / vpfxd: the instruction's 24-bit immediate becomes the
// whole prefix word; nothing else changes and nothing is consumed.
inline void vfpu_vpfxs(AllegrexContext& ctx, std::uint32_t immediate) { ctx.vfpu_control[kVfpuPrefixS] = immediate; }
inline void vfpu_vpfxt(AllegrexContext& ctx, std::uint32_t immediate) { ctx.vfpu_control[kVfpuPrefixT] = immediate; }
inline void vfpu_vpfxd(AllegrexContext& ctx, std::uint32_t immediate) { ctx.vfpu_control[kVfpuPrefixD] = immediate; }

// The condition of bvt / bvtl (taken when true) and bvf / bvfl (taken when
// false): VCC bit k (0..3 lanes, 4 any, 5 all), read when the branch
// executes, before its delay slot.
inline bool vfpu_vcc_bit(const AllegrexContext& ctx, unsigned k) {
    return ((ctx.vfpu_control[kVfpuCc] >> (k & 31)) & 1) != 0;
}

}  // namespace quennivar
