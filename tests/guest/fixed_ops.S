# Operations whose results on the Allegrex, as translated, differ from what a
# MIPS CPU (or qemu-mipsel) gives: the Allegrex-only instructions (written as
# words, since the assembler has no Allegrex mode), division by zero and its
# overflow case, and loads and stores at unaligned addresses. Operands in a0
# and a1, result in v0 (HI in v1).

    .set noreorder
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

    OP allegrex_clz,    .word 0x00801016    # clz v0, a0
    OP allegrex_clo,    .word 0x00801017    # clo v0, a0
    OP allegrex_max,    .word 0x0085102C    # max v0, a0, a1
    OP allegrex_min,    .word 0x0085102D    # min v0, a0, a1
    OP allegrex_wsbw,   .word 0x7C0410E0    # wsbw v0, a0
    OP allegrex_bitrev, .word 0x7C041520    # bitrev v0, a0

    .globl allegrex_div
    .type allegrex_div, @function
allegrex_div:
    div     $zero, $a0, $a1
    mflo    $v0
    jr      $ra
    mfhi    $v1
    .size allegrex_div, .-allegrex_div

    .globl allegrex_divu
    .type allegrex_divu, @function
allegrex_divu:
    divu    $zero, $a0, $a1
    mflo    $v0
    jr      $ra
    mfhi    $v1
    .size allegrex_divu, .-allegrex_divu

    OP unaligned_lw, lw $v0, 0($a0)
    OP unaligned_lh, lh $v0, 0($a0)
    OP unaligned_lhu, lhu $v0, 0($a0)
    OP unaligned_sw, sw $a1, 0($a0)
    OP unaligned_sh, sh $a1, 0($a0)
