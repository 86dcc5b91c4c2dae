/* Assembler macros that write vector-unit instructions as words: Debian's
 * assembler has no Allegrex mode. Register operands are the 7-bit VFPU
 * register numbers, general registers their numbers (a0 = 4, a1 = 5,
 * v0 = 2, t0 = 8). Include from a .S file. */
#ifndef VFPU_WORDS_H
#define VFPU_WORDS_H

/* The size field: bit 15 and bit 7. */
    .set SZ_S, 0x0000
    .set SZ_P, 0x0080
    .set SZ_T, 0x8000
    .set SZ_Q, 0x8080

/* Operations with d in bits 6..0, s in 14..8 and t (or a function number,
 * a scale or a selector) in 22..16. */
    .set VADD,   0x60000000
    .set VSUB,   0x60800000
    .set VDIV,   0x63800000
    .set VMUL,   0x64000000
    .set VDOT,   0x64800000
    .set VSCL,   0x65000000
    .set VHDP,   0x66000000
    .set VCMP,   0x6C000000   /* d = the condition */
    .set VMIN,   0x6D000000
    .set VMAX,   0x6D800000
    .set VSCMP,  0x6E800000
    .set VSGE,   0x6F000000
    .set VSLT,   0x6F800000
    .set VNEG,   0xD0020000
    .set VSAT0,  0xD0040000
    .set VRCP,   0xD0100000
    .set VRSQ,   0xD0110000
    .set VSIN,   0xD0120000
    .set VCOS,   0xD0130000
    .set VSQRT,  0xD0160000
    .set VASIN,  0xD0170000
    .set VI2UC,  0xD03C0000
    .set VI2C,   0xD03D0000
    .set VI2US,  0xD03E0000
    .set VI2S,   0xD03F0000
    .set VOCP,   0xD0440000
    .set VT4444, 0xD0590000
    .set VT5551, 0xD05A0000
    .set VT5650, 0xD05B0000
    .set VF2IN,  0xD2000000   /* t = the scale exponent */
    .set VF2ID,  0xD2600000
    .set VCMOVT, 0xD2A00000   /* t = the VCC selector */
    .set VCMOVF, 0xD2A80000
    .set VMMUL,  0xF0000000   /* s as encoded: the assembler's first source with bit 5 flipped */
    .set VTFM2,  0xF0800000   /* size .p: vtfm2; size .s: vhtfm2 */
    .set VTFM3,  0xF1000000   /* size .t: vtfm3; size .p: vhtfm3 */
    .set VTFM4,  0xF1800000   /* size .q: vtfm4; size .t: vhtfm4 */
    .set VMSCL,  0xF2000000
    .set VCRSP,  0xF2800000   /* size .t: vcrsp; size .q: vqmul */
    .set VMIDT,  0xF3830000
    .set VMZERO, 0xF3860000
    .set VMONE,  0xF3870000

.macro VOP op, size, d, s, t
    .word (\op) | (\size) | ((\t) << 16) | ((\s) << 8) | (\d)
.endm

/* Prefixes: the 24-bit immediate is the whole prefix word. */
.macro VPFXS imm
    .word 0xDC000000 | (\imm)
.endm
.macro VPFXT imm
    .word 0xDD000000 | (\imm)
.endm
.macro VPFXD imm
    .word 0xDE000000 | (\imm)
.endm

/* Loads and stores: register bits 4..0 in 20..16, the rest at the bottom
 * (bits 6..5 in 1..0 for a single, bit 5 in bit 0 for a quad). */
.macro LVS reg, offset, base
    .word 0xC8000000 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 3)
.endm
.macro SVS reg, offset, base
    .word 0xE8000000 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 3)
.endm
.macro LVQ reg, offset, base
    .word 0xD8000000 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 1)
.endm
.macro SVQ reg, offset, base
    .word 0xF8000000 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 1)
.endm
/* sv.q with its write-back bit (bit 1). */
.macro SVQ_WB reg, offset, base
    .word 0xF8000002 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 1)
.endm
.macro SVLQ reg, offset, base
    .word 0xF4000000 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 1)
.endm
.macro SVRQ reg, offset, base
    .word 0xF4000002 | ((\base) << 21) | (((\reg) & 31) << 16) | ((\offset) & 0xFFFC) | (((\reg) >> 5) & 1)
.endm

/* Moves between general and VFPU registers; control registers are 128..143
 * (128 S, 129 T, 130 D, 131 VCC). */
.macro MTV rt, reg
    .word 0x48E00000 | ((\rt) << 16) | (\reg)
.endm
.macro MFV rt, reg
    .word 0x48600000 | ((\rt) << 16) | (\reg)
.endm
.macro MTVC rt, creg
    .word 0x48E00000 | ((\rt) << 16) | (\creg)
.endm
.macro MFVC rt, creg
    .word 0x48600000 | ((\rt) << 16) | (\creg)
.endm

/* VFPU branches on VCC bit cc; the offset counts from the delay slot. */
.macro VBRANCH base, cc, target
    .word (\base) | ((\cc) << 18) | ((((\target) - . - 4) >> 2) & 0xFFFF)
.endm
.macro BVF cc, target
    VBRANCH 0x49000000, \cc, \target
.endm
.macro BVT cc, target
    VBRANCH 0x49010000, \cc, \target
.endm
.macro BVFL cc, target
    VBRANCH 0x49020000, \cc, \target
.endm
.macro BVTL cc, target
    VBRANCH 0x49030000, \cc, \target
.endm

#endif
