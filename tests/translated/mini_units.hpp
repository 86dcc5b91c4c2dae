#pragma once
// A miniature translated program of two units, written by hand exactly as
// the translator writes units: this header is what it emits so that units
// can call each other's bodies, the two sources are two generated units.
//
// The guest program (the entry points are marked):
//
// unit 0000
//   08804000 E1  addu  s0, ra, zero
//   08804004     addiu a0, zero, 7
//   08804008     jal   0x08805000          call unit 0001, entry 1
//   0880400C     addiu a1, zero, 5         (delay slot)
//   08804010 E2  addu  v0, v0, a0          return site
//   08804014     jr    s0
//   08804018     nop
//   0880401C E3  lui   t0, 0x0880
//   08804020     ori   t0, t0, 0x4030
//   08804024     jr    t0                  register jump inside the unit
//   08804028     addiu v0, zero, 1         (delay slot)
//   0880402C     addiu v0, zero, 99        never runs
//   08804030 E4  addiu v0, v0, 10
//   08804034     jr    t1                  register jump, target set by the test
//   08804038     nop
//   0880403C E5  lui   t9, 0x0880
//   08804040     ori   t9, t9, 0x5010
//   08804044     jalr  t9, t9              call through a register, linking into itself
//   08804048     addiu a2, zero, 1         (delay slot)
//   0880404C E6  addu  v0, v0, a2          return site
//   08804050     jr    ra
//   08804054     nop
//   08804058 E7  addiu s1, s1, 1
//   0880405C     jr    t2                  a loop when t2 is 0x08804058
//   08804060     nop
//   08804064 E8  bltzal a3, 0x08804080     links whether taken or not
//   08804068     addu  v0, ra, zero        (delay slot) sees the link
//   0880406C     bnel  a3, zero, 0x08804080
//   08804070     addiu v1, v1, 1           (delay slot) only when taken
//   08804074     bne   a3, zero, 0x08804080
//   08804078     addiu a3, zero, 5         (delay slot) always; the branch decided before it
//   0880407C     addiu v1, v1, 10
//   08804080     jr    t1
//   08804084     nop
//
// unit 0001
//   08805000 E1  sll   v0, a1, 1
//   08805004     sw    v0, 0(sp)
//   08805008     jr    ra
//   0880500C     addiu v1, zero, 3         (delay slot)
//   08805010 E2  addiu v0, zero, 20
//   08805014     jr    t9
//   08805018     nop
//   0880501C E3  j     0x08804030          jump into unit 0000, entry 4
//   08805020     addiu v0, zero, 100       (delay slot)
//   08805024 E4  add   v0, a0, a1          overflow-checked
//   08805028     break 7                   not translated: a trap
//   0880502C E5  addiu v0, zero, 42        last word: runs into the next unit

#include "translated/translated.hpp"

namespace quennivar::unit_0000 {
void unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view);
void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx);
void unit_registration(Runtime& runtime);
}  // namespace quennivar::unit_0000

namespace quennivar::unit_0001 {
void unit_body(Runtime& runtime, AllegrexContext& ctx, std::uint16_t entry, GuestMemoryView* view);
void unit_entry_thunk(Runtime& runtime, AllegrexContext& ctx);
void unit_registration(Runtime& runtime);
}  // namespace quennivar::unit_0001
