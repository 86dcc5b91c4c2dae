# One small function per integer operation, each taking its operands in a0
# and a1 and leaving the result in v0 (HI in v1 for the multiply and divide
# group), so that the C side can run every operation over a table of
# values. The MIPS32r2 instructions the Allegrex shares (same encodings)
# are assembled as such; qemu-mipsel runs them as well.

    .set noreorder
    .set push
    .set mips32r2
    .text

.macro OP name, body:vararg
    .globl \name
    .type \name, @function
\name:
    \body
    jr      $ra
    nop
    .size \name, .-\name
.endm

.macro OP2 name, first, second
    .globl \name
    .type \name, @function
\name:
    \first
    \second
    jr      $ra
    nop
    .size \name, .-\name
.endm

    # register-register
    OP op_addu,  addu $v0, $a0, $a1
    OP op_subu,  subu $v0, $a0, $a1
    OP op_and,   and $v0, $a0, $a1
    OP op_or,    or $v0, $a0, $a1
    OP op_xor,   xor $v0, $a0, $a1
    OP op_nor,   nor $v0, $a0, $a1
    OP op_slt,   slt $v0, $a0, $a1
    OP op_sltu,  sltu $v0, $a0, $a1
    OP op_sllv,  sllv $v0, $a0, $a1
    OP op_srlv,  srlv $v0, $a0, $a1
    OP op_srav,  srav $v0, $a0, $a1
    OP op_rotrv, rotrv $v0, $a0, $a1
    OP2 op_movz, "li $v0, 0x5A5A", "movz $v0, $a0, $a1"
    OP2 op_movn, "li $v0, 0x5A5A", "movn $v0, $a0, $a1"
    # register-immediate (a1 unused)
    OP op_addiu_p,  addiu $v0, $a0, 0x7FFF
    OP op_addiu_n,  addiu $v0, $a0, -0x8000
    OP op_slti_p,   slti $v0, $a0, 0x7FFF
    OP op_slti_n,   slti $v0, $a0, -1
    OP op_sltiu_n,  sltiu $v0, $a0, -1
    OP op_sltiu_p,  sltiu $v0, $a0, 100
    OP op_andi,     andi $v0, $a0, 0x8F0F
    OP op_ori,      ori $v0, $a0, 0x8F0F
    OP op_xori,     xori $v0, $a0, 0xFFFF
    OP op_lui,      lui $v0, 0x8765
    OP op_sll1,     sll $v0, $a0, 1
    OP op_sll31,    sll $v0, $a0, 31
    OP op_srl4,     srl $v0, $a0, 4
    OP op_srl31,    srl $v0, $a0, 31
    OP op_sra4,     sra $v0, $a0, 4
    OP op_sra31,    sra $v0, $a0, 31
    OP op_rotr8,    rotr $v0, $a0, 8
    OP op_ext_3_9,  ext $v0, $a0, 3, 9
    OP op_ext_8_11, ext $v0, $a0, 8, 11
    OP op_ext_0_32, ext $v0, $a0, 0, 32
    OP2 op_ins_3_9, "move $v0, $a1", "ins $v0, $a0, 3, 9"
    OP2 op_ins_8_11, "move $v0, $a1", "ins $v0, $a0, 8, 11"
    OP2 op_ins_31_1, "move $v0, $a1", "ins $v0, $a0, 31, 1"
    OP op_seb,      seb $v0, $a0
    OP op_seh,      seh $v0, $a0
    OP op_wsbh,     wsbh $v0, $a0
    # HI and LO: v0 = LO, v1 = HI
    .macro HILO name, op
    .globl \name
    .type \name, @function
\name:
    \op     $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop
    .size \name, .-\name
    .endm
    HILO op_mult, mult
    HILO op_multu, multu
    HILO op_div, "div $zero,"
    HILO op_divu, "divu $zero,"

    .globl op_mthi_mtlo
    .type op_mthi_mtlo, @function
op_mthi_mtlo:
    mthi    $a0
    mtlo    $a1
    mfhi    $v1
    jr      $ra
    mflo    $v0
    .size op_mthi_mtlo, .-op_mthi_mtlo

    # ADD and SUB that do not overflow
    OP op_add, add $v0, $a0, $a1
    OP op_sub, sub $v0, $a0, $a1

    # Unaligned word access: the left and right parts at a0, merging with a1.
    OP2 op_lwl, "move $v0, $a1", "lwl $v0, 0($a0)"
    OP2 op_lwr, "move $v0, $a1", "lwr $v0, 0($a0)"
    OP op_swl, swl $a1, 0($a0)
    OP op_swr, swr $a1, 0($a0)
    OP op_lb,  lb $v0, 0($a0)
    OP op_lbu, lbu $v0, 0($a0)
    OP op_lh,  lh $v0, 0($a0)
    OP op_lhu, lhu $v0, 0($a0)
    # A load into register 0 has no effect on the registers.
    OP2 op_load_zero, "lw $zero, 0($a0)", "move $v0, $zero"
    .set pop
