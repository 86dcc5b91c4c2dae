# Words the translation does not lower, and a register jump to an address
# that no entry point covers. Each function stores the address of the word
# that ends the run at a0 first.

    .set noreorder
    .text

.macro SITE label
    la      $t0, \label
    sw      $t0, 0($a0)
.endm

    # A register jump into the middle of a function, at an address computed
    # at run time that no relocation names.
    .globl trap_jump_middle
    .type trap_jump_middle, @function
trap_jump_middle:
    la      $t0, 2f
    addiu   $t0, $t0, 8
    sw      $t0, 0($a0)
    jr      $t0
    nop
2:  li      $v0, 1
    addiu   $v0, $v0, 2
    addiu   $v0, $v0, 4
    jr      $ra
    nop
    .size trap_jump_middle, .-trap_jump_middle

    .globl trap_add_overflow
trap_add_overflow:
    SITE    1f
    li      $t1, 0x7FFFFFFF
    li      $t2, 1
    li      $v0, 0x1234
1:  add     $v0, $t1, $t2
    jr      $ra
    nop

    .globl trap_sub_overflow
trap_sub_overflow:
    SITE    1f
    li      $t1, 0x80000000
    li      $t2, 1
1:  sub     $zero, $t1, $t2
    jr      $ra
    nop

    .globl trap_break
trap_break:
    SITE    1f
1:  break
    jr      $ra
    nop

    .globl trap_syscall
trap_syscall:
    SITE    1f
1:  syscall
    jr      $ra
    nop

    .globl trap_madd
trap_madd:
    SITE    1f
1:  .word   0x0085001C              # madd a0, a1
    jr      $ra
    nop

    .globl trap_vfpu
trap_vfpu:
    SITE    1f
1:  .word   0x63800000              # vdiv.s S000, S000, S000
    jr      $ra
    nop

    # The left half of an unaligned quad load: its whole opcode traps.
    .globl trap_lvl_q
trap_lvl_q:
    SITE    1f
1:  .word   0xD480000C              # lvl.q C000, 12(a0)
    jr      $ra
    nop

    # A vector compare and the branch on its result run; the word after them
    # does not.
    .globl trap_after_vfpu
trap_after_vfpu:
    SITE    2f
    .word   0x6C000004              # vcmp.s TR, S000, S000 (sets VCC bit 5)
    .word   0x49150003              # bvt 5, 2f
    nop
    jr      $ra
    nop
2:  .word   0xD0008080              # vmov.q C000, C000
    jr      $ra
    nop

    .globl trap_ll
trap_ll:
    SITE    1f
1:  .word   0xC3A90000              # ll t1, 0(sp) (the assembler would put a sync before it)
    jr      $ra
    nop

    .globl trap_delay_slot
trap_delay_slot:
    SITE    1f
1:  b       2f
    b       2f
2:  jr      $ra
    nop

# One word of each remaining reason; each function stops at its word.
.macro TRAP_WORD name, word
    .globl \name
\name:
    SITE    1f
1:  .word   \word
    jr      $ra
    nop
.endm
    TRAP_WORD trap_regimm,   0x04040000     # REGIMM rt 0x04
    TRAP_WORD trap_cop1,     0x44200000     # COP1 rs 0x01
    TRAP_WORD trap_cfc1,     0x44425000     # cfc1 v0, $10
    TRAP_WORD trap_ctc1,     0x44C25800     # ctc1 v0, $11
    TRAP_WORD trap_cop2,     0x48000000     # COP2 rs 0
    TRAP_WORD trap_vfpu1,    0x66808000     # vcrs.t C000, C000, C000
    TRAP_WORD trap_vfpu3,    0x6C800000     # VFPU3 sub-operation 001
    TRAP_WORD trap_special3, 0x7C000011     # SPECIAL3 function 0x11

# A loop that sums the words from 16 bytes below the end of 32 MiB of RAM to
# 16 bytes past it: the head's test must find that the base leaves RAM, and
# the access at the end of RAM must stop the run.
    .globl trap_strided_past_ram
trap_strided_past_ram:
    SITE    1f
    li      $t1, 0x09FFFFF0
    li      $t2, 0x0A000010
    move    $v0, $zero
1:  lw      $t0, 0($t1)
    addiu   $t1, $t1, 4
    bne     $t1, $t2, 1b
    addu    $v0, $v0, $t0
    jr      $ra
    nop
