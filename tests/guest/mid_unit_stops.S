# Runs that stop in the middle of a unit right after writing every register:
# each scenario sets every general register (register n to n * 0x01010101),
# HI, LO, every FPU register (f0 a signalling NaN, fn the float bits
# (0x3F80 + n) << 16) and FCR31, and then
#   1  traps on a word that is not translated,
#   2  overflows a trapping ADD (at becomes 0x7FFFFFFF first),
#   3  calls an import whose handler stops the run,
#   4  loops through register jumps inside the unit until the body leaves at
#      the 2048th, counting in s0, while a budget of one dispatch ends the
#      run there.
# Everything lies in the first unit, so that a scenario runs as one dispatch.

    .set noreorder
    .set noat
    .text

.macro SET_FPU n, bits
    lui     $t0, \bits
    mtc1    $t0, $f\n
.endm

.macro SET_ALL
    SET_FPU 0, 0x7F81
    .irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    SET_FPU \n, (0x3F80 + \n)
    .endr
    li      $t0, 0xCAFEF00D
    mthi    $t0
    li      $t0, 0x0BADBEEF
    mtlo    $t0
    li      $t0, 0x00800003
    ctc1    $t0, $31
    .irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    li      $\n, (\n * 0x01010101)
    .endr
.endm

    .globl _start
    .type _start, @function
_start:
    li      $t0, 1
    beq     $a0, $t0, stop_by_trap
    li      $t0, 2
    beq     $a0, $t0, stop_by_overflow
    li      $t0, 3
    beq     $a0, $t0, stop_by_handler
    li      $t0, 4
    beq     $a0, $t0, stop_by_budget
    nop
    jr      $ra
    nop

stop_by_trap:
    SET_ALL
    break

stop_by_overflow:
    SET_ALL
    li      $at, 0x7FFFFFFF
    add     $at, $at, $at

stop_by_handler:
    SET_ALL
    jal     stop_in_handler
    nop

stop_by_budget:
    SET_ALL
1:  jal     2f
    addiu   $s0, $s0, 1
    b       1b
    nop
2:  jr      $ra
    nop
    .size _start, .-_start
