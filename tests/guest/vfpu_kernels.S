# Vector-unit kernels: each loads the whole VFPU state from a state block in
# guest memory (lv.q of every column, the control words through mtvc), runs
# a few hand-encoded VFPU words and stores the state back (sv.q, mfvc). The
# block (a0) holds, in words:
#     0..127    the VFPU registers in context order (matrix, column, row)
#     128..131  S, T, D and VCC
#     132       v0, loaded before the kernel's words and stored after them
#     133       the kernel's number, stored after them
#     134       a byte offset: a1 = the address of word 136 plus it
#     136..167  guest memory for the loads and stores
# The kernels are numbered from 1 in the order they are written here, which
# is the order of the table vfpu_kernels (vfpu_guest.hpp lists the same).

#include "vfpu_words.h"

    .set noreorder
    .set STATE_CONTROL, 512
    .set STATE_GPR, 528
    .set STATE_KERNEL, 532
    .set STATE_OFFSET, 536
    .set STATE_MEMORY, 544
    .set A0, 4
    .set A1, 5
    .set V0, 2
    .set T0, 8

    .pushsection .data.vfpu_kernels, "aw"
    .globl vfpu_kernels
vfpu_kernels:
    .popsection
    .set kernel_count, 0

    .text

# a0: the state block. Sets a1 and v0; keeps a0.
    .globl vfpu_load_state
    .type vfpu_load_state, @function
vfpu_load_state:
    .irp m, 0, 1, 2, 3, 4, 5, 6, 7
    .irp c, 0, 1, 2, 3
    LVQ     (\c | (\m << 2)), ((\m * 16 + \c * 4) * 4), A0
    .endr
    .endr
    .irp k, 0, 1, 2, 3
    lw      $t0, STATE_CONTROL + 4 * \k($a0)
    MTVC    T0, 128 + \k
    .endr
    lw      $v0, STATE_GPR($a0)
    lw      $t0, STATE_OFFSET($a0)
    addiu   $a1, $a0, STATE_MEMORY
    jr      $ra
    addu    $a1, $a1, $t0
    .size vfpu_load_state, .-vfpu_load_state

# a0: the state block; t9: the kernel's number.
    .globl vfpu_store_state
    .type vfpu_store_state, @function
vfpu_store_state:
    .irp m, 0, 1, 2, 3, 4, 5, 6, 7
    .irp c, 0, 1, 2, 3
    SVQ     (\c | (\m << 2)), ((\m * 16 + \c * 4) * 4), A0
    .endr
    .endr
    .irp k, 0, 1, 2, 3
    MFVC    T0, 128 + \k
    sw      $t0, STATE_CONTROL + 4 * \k($a0)
    .endr
    sw      $v0, STATE_GPR($a0)
    jr      $ra
    sw      $t9, STATE_KERNEL($a0)
    .size vfpu_store_state, .-vfpu_store_state

.macro BEGIN name
    .set kernel_count, kernel_count + 1
    .pushsection .data.vfpu_kernels, "aw"
    .word   \name
    .popsection
    .globl \name
    .type \name, @function
\name:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     vfpu_load_state
    nop
.endm

.macro END name
    jal     vfpu_store_state
    li      $t9, kernel_count
    lw      $ra, 4($sp)
    jr      $ra
    addiu   $sp, $sp, 8
    .size \name, .-\name
.endm

# A kernel of one line of words.
.macro KERNEL name, body:vararg
    BEGIN   \name
    \body
    END     \name
.endm

# ---------------------------------------------------------------- element-wise
# d = C000 (0), s = C100 (4), t = C200 (8), or the singles S000, S100, S200.
    KERNEL vk_vadd_q,  VOP VADD,  SZ_Q, 0, 4, 8
    KERNEL vk_vsub_q,  VOP VSUB,  SZ_Q, 0, 4, 8
    KERNEL vk_vmul_q,  VOP VMUL,  SZ_Q, 0, 4, 8
    KERNEL vk_vadd_s,  VOP VADD,  SZ_S, 0, 4, 8
    KERNEL vk_vmul_p,  VOP VMUL,  SZ_P, 0, 4, 8
    KERNEL vk_vneg_q,  VOP VNEG,  SZ_Q, 0, 4, 0
    KERNEL vk_vsqrt_q, VOP VSQRT, SZ_Q, 0, 4, 0
    KERNEL vk_vrcp_q,  VOP VRCP,  SZ_Q, 0, 4, 0
    KERNEL vk_vrsq_q,  VOP VRSQ,  SZ_Q, 0, 4, 0
    KERNEL vk_vsin_q,  VOP VSIN,  SZ_Q, 0, 4, 0
    KERNEL vk_vcos_q,  VOP VCOS,  SZ_Q, 0, 4, 0
    KERNEL vk_vasin_q, VOP VASIN, SZ_Q, 0, 4, 0
    KERNEL vk_vsat0_q, VOP VSAT0, SZ_Q, 0, 4, 0
    KERNEL vk_vocp_q,  VOP VOCP,  SZ_Q, 0, 4, 0
    KERNEL vk_vscl_q,  VOP VSCL,  SZ_Q, 0, 4, 8
    KERNEL vk_vmin_q,  VOP VMIN,  SZ_Q, 0, 4, 8
    KERNEL vk_vmax_q,  VOP VMAX,  SZ_Q, 0, 4, 8
    KERNEL vk_vscmp_q, VOP VSCMP, SZ_Q, 0, 4, 8
    KERNEL vk_vsge_q,  VOP VSGE,  SZ_Q, 0, 4, 8
    KERNEL vk_vslt_q,  VOP VSLT,  SZ_Q, 0, 4, 8
    KERNEL vk_vmin_s,  VOP VMIN,  SZ_S, 0, 4, 8
    KERNEL vk_vmax_s,  VOP VMAX,  SZ_S, 0, 4, 8
    KERNEL vk_vscmp_s, VOP VSCMP, SZ_S, 0, 4, 8
    KERNEL vk_vsge_s,  VOP VSGE,  SZ_S, 0, 4, 8
    KERNEL vk_vslt_s,  VOP VSLT,  SZ_S, 0, 4, 8
    KERNEL vk_vocp_s,  VOP VOCP,  SZ_S, 0, 4, 0
    KERNEL vk_vsat0_s, VOP VSAT0, SZ_S, 0, 4, 0
    KERNEL vk_vsqrt_s, VOP VSQRT, SZ_S, 0, 4, 0
    KERNEL vk_vrsq_s,  VOP VRSQ,  SZ_S, 0, 4, 0
    KERNEL vk_vrcp_s,  VOP VRCP,  SZ_S, 0, 4, 0
    KERNEL vk_vsin_s,  VOP VSIN,  SZ_S, 0, 4, 0
    KERNEL vk_vcos_s,  VOP VCOS,  SZ_S, 0, 4, 0
    KERNEL vk_vasin_s, VOP VASIN, SZ_S, 0, 4, 0
    KERNEL vk_vneg_s,  VOP VNEG,  SZ_S, 0, 4, 0
    KERNEL vk_vmin_t,  VOP VMIN,  SZ_T, 0, 4, 8

# Register numbers of every shape: rows, start offsets, a quad that wraps.
    KERNEL vk_vadd_t_rows,  VOP VADD, SZ_T, 0x2D, 0x5D, 0x36   # R301, C711, R502
    KERNEL vk_vsub_p_mixed, VOP VSUB, SZ_P, 0x62, 0x35, 0x13   # C022, R510, C430
    KERNEL vk_vmul_s_rows,  VOP VMUL, SZ_S, 0x7D, 0x1D, 0x3D   # S713, S710, S711
    KERNEL vk_vadd_q_wrap,  VOP VADD, SZ_Q, 0x70, 0x40, 0x2C   # rows 2, 3, 0, 1 of column 0 of matrix 4
    KERNEL vk_vscl_t_rows,  VOP VSCL, SZ_T, 0x2E, 0x45, 0x7F   # R302, C111, S733

# ---------------------------------------------------------------- compares and conditional moves
    .irp cond, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    KERNEL vk_vcmp_q_\cond, VOP VCMP, SZ_Q, \cond, 4, 8
    .endr
    KERNEL vk_vcmp_s_ne, VOP VCMP, SZ_S, 5, 4, 8
    KERNEL vk_vcmp_t_eq, VOP VCMP, SZ_T, 1, 4, 8
    KERNEL vk_vcmp_p_lt, VOP VCMP, SZ_P, 2, 0x35, 0x62
    KERNEL vk_vcmp_s_le, VOP VCMP, SZ_S, 3, 4, 8
    KERNEL vk_vcmp_s_fl, VOP VCMP, SZ_S, 0, 4, 8

    KERNEL vk_vcmovt_q_0, VOP VCMOVT, SZ_Q, 0, 4, 0
    KERNEL vk_vcmovt_s_1, VOP VCMOVT, SZ_S, 0, 4, 1
    KERNEL vk_vcmovf_t_5, VOP VCMOVF, SZ_T, 0, 4, 5
    KERNEL vk_vcmovt_q_6, VOP VCMOVT, SZ_Q, 0, 4, 6
    KERNEL vk_vcmovf_p_4, VOP VCMOVF, SZ_P, 0x22, 0x45, 4

# ---------------------------------------------------------------- conversions and packings
    KERNEL vk_vf2in_q_8,  VOP VF2IN, SZ_Q, 0, 4, 8
    KERNEL vk_vf2id_q_31, VOP VF2ID, SZ_Q, 0, 4, 31
    KERNEL vk_vf2in_t_0,  VOP VF2IN, SZ_T, 0, 4, 0
    KERNEL vk_vf2id_s_4,  VOP VF2ID, SZ_S, 0, 4, 4

    KERNEL vk_vi2uc_q,  VOP VI2UC,  SZ_Q, 0, 4, 0
    KERNEL vk_vi2c_q,   VOP VI2C,   SZ_Q, 0, 4, 0
    KERNEL vk_vi2us_q,  VOP VI2US,  SZ_Q, 0, 4, 0
    KERNEL vk_vi2us_p,  VOP VI2US,  SZ_P, 0, 4, 0
    KERNEL vk_vi2s_q,   VOP VI2S,   SZ_Q, 0, 4, 0
    KERNEL vk_vi2s_p,   VOP VI2S,   SZ_P, 0, 4, 0
    KERNEL vk_vt4444_q, VOP VT4444, SZ_Q, 0, 4, 0
    KERNEL vk_vt5551_q, VOP VT5551, SZ_Q, 0, 4, 0
    KERNEL vk_vt5650_q, VOP VT5650, SZ_Q, 0, 4, 0

# ---------------------------------------------------------------- products and matrices
# d = S000 or C000 or M000, s = C100 or M100, t = C200 or S200 or M200.
    KERNEL vk_vdot_q, VOP VDOT, SZ_Q, 0, 4, 8
    KERNEL vk_vdot_t, VOP VDOT, SZ_T, 0, 4, 8
    KERNEL vk_vdot_p, VOP VDOT, SZ_P, 0, 4, 8
    KERNEL vk_vhdp_q, VOP VHDP, SZ_Q, 0, 4, 8
    KERNEL vk_vhdp_t, VOP VHDP, SZ_T, 0, 4, 8
    KERNEL vk_vhdp_p, VOP VHDP, SZ_P, 0, 4, 8
    KERNEL vk_vcrsp_t, VOP VCRSP, SZ_T, 0, 4, 8
    KERNEL vk_vqmul_q, VOP VCRSP, SZ_Q, 0, 4, 8
    KERNEL vk_vtfm4_q,  VOP VTFM4, SZ_Q, 0, 4, 8
    KERNEL vk_vtfm3_t,  VOP VTFM3, SZ_T, 0, 4, 8
    KERNEL vk_vtfm2_p,  VOP VTFM2, SZ_P, 0, 4, 8
    KERNEL vk_vhtfm4_q, VOP VTFM4, SZ_T, 0, 4, 8
    KERNEL vk_vhtfm3_t, VOP VTFM3, SZ_P, 0, 4, 8
    KERNEL vk_vhtfm2_p, VOP VTFM2, SZ_S, 0, 4, 8
    KERNEL vk_vtfm4_q_rows, VOP VTFM4, SZ_Q, 0x3C, 0x24, 0x2B   # R700, E100, R203
    # vmmul.q M000, M100, M200: s is encoded with bit 5 flipped (E100).
    KERNEL vk_vmmul_q, VOP VMMUL, SZ_Q, 0, 0x24, 8
    KERNEL vk_vmmul_q_transposed, VOP VMMUL, SZ_Q, 0x20, 0x04, 0x28
    KERNEL vk_vmmul_t, VOP VMMUL, SZ_T, 0x41, 0x24, 0x48
    KERNEL vk_vmmul_p, VOP VMMUL, SZ_P, 0x42, 0x26, 0x0A
    KERNEL vk_vmscl_t, VOP VMSCL, SZ_T, 0, 4, 8
    KERNEL vk_vmscl_q, VOP VMSCL, SZ_Q, 0x20, 0x24, 0x6A
    KERNEL vk_vmidt_q,  VOP VMIDT,  SZ_Q, 0, 0, 0
    KERNEL vk_vmzero_t, VOP VMZERO, SZ_T, 0x44, 0, 0
    KERNEL vk_vmone_p,  VOP VMONE,  SZ_P, 0x2A, 0, 0

# ---------------------------------------------------------------- loads, stores and moves
# a1 points into the block's guest memory.
    BEGIN vk_lv_s
    LVS 0x66, 0, A1
    LVS 0x1D, 8, A1
    END vk_lv_s
    BEGIN vk_sv_s
    SVS 0x66, 0, A1
    SVS 0x7D, -4, A1
    END vk_sv_s
    BEGIN vk_lv_q
    LVQ 0x04, 0, A1
    LVQ 0x29, 16, A1
    END vk_lv_q
    BEGIN vk_sv_q
    SVQ 0x01, 0, A1
    SVQ_WB 0x21, 16, A1
    END vk_sv_q
    # The pair that stores a quad at any word address: left half at +12,
    # right half at +0.
    BEGIN vk_usv_q
    SVLQ 0x08, 12, A1
    SVRQ 0x08, 0, A1
    END vk_usv_q
    KERNEL vk_svl_q, SVLQ 0x24, 0, A1
    KERNEL vk_svr_q, SVRQ 0x24, 0, A1
    BEGIN vk_mtv
    MTV V0, 0x66
    MTV 0, 0x1D
    END vk_mtv
    BEGIN vk_mfv
    MFV V0, 0x3D
    MFV 0, 0x66
    END vk_mfv
    BEGIN vk_mtvc_mfvc
    MTVC V0, 131
    MFVC V0, 129
    END vk_mtvc_mfvc
    BEGIN vk_mfvc_after_vcmp
    VOP VCMP, SZ_T, 7, 4, 8
    nop
    MFVC V0, 131
    END vk_mfvc_after_vcmp

# ---------------------------------------------------------------- prefixes
# The prefix words alone: nothing consumes them.
    BEGIN vk_prefixes_only
    VPFXS 0xF5A1B4
    VPFXT 0x0C3E1
    VPFXD 0x00A0D
    END vk_prefixes_only

# The prefixes wait through loads, moves and a branch for the next
# computing operation; the one after it sees them reset.
    BEGIN vk_prefixes_held
    VPFXS   0x0A51B
    VPFXT   0x9C0E4
    VPFXD   0x00607
    LVQ     0x0C, 0, A1
    MTV     V0, 0x1C
    b       1f
    nop
1:  VOP     VADD, SZ_Q, 0, 4, 8
    VOP     VADD, SZ_Q, 1, 5, 9
    END vk_prefixes_held

# A D mask over every lane: nothing is written, the prefixes still reset.
    BEGIN vk_prefixes_masked
    VPFXS 0x1B
    VPFXD 0xF00
    VOP VADD, SZ_Q, 0, 4, 8
    END vk_prefixes_masked

# ---------------------------------------------------------------- VFPU branches
# v0 += 1 in the delay slot, += 16 when the branch is not taken, += 256 at
# its target.
.macro BRANCH_KERNEL name, branch, cc
    BEGIN   \name
    \branch \cc, 1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
    b       2f
    nop
1:  addiu   $v0, $v0, 256
2:
    END     \name
.endm
    BRANCH_KERNEL vk_bvt_5,  BVT,  5
    BRANCH_KERNEL vk_bvf_0,  BVF,  0
    BRANCH_KERNEL vk_bvtl_4, BVTL, 4
    BRANCH_KERNEL vk_bvfl_2, BVFL, 2

# The branch reads VCC before its delay slot: the compare there (vcmp.s FL
# clears bit 0) changes VCC but not the branch.
    BEGIN vk_bvt_compare_in_delay_slot
    BVT     0, 1f
    VOP     VCMP, SZ_S, 0, 0, 0
    addiu   $v0, $v0, 16
    b       2f
    nop
1:  addiu   $v0, $v0, 256
2:
    END vk_bvt_compare_in_delay_slot

# A loop closed by a likely VFPU branch: S000 += S100 until it is no longer
# below S200, v0 counting the rounds.
    BEGIN vk_bvtl_loop
1:  VOP     VADD, SZ_S, 0, 0, 4
    addiu   $v0, $v0, 1
    VOP     VCMP, SZ_S, 2, 0, 8
    BVTL    0, 1b
    nop
    END vk_bvtl_loop

    .data
    .globl vfpu_kernel_count
vfpu_kernel_count:
    .word   kernel_count
