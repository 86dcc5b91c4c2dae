# Assembly side of the loader test program: absolute addresses made with
# la (a high and a low half), a call by jal and words that hold addresses.

    .set noreorder
    .text
    .globl asm_sum
    .type asm_sum, @function
asm_sum:
    la      $t0, asm_total
    move    $v0, $zero
1:  blez    $a1, 2f
    nop
    lw      $t1, 0($a0)
    addiu   $a0, $a0, 4
    addiu   $a1, $a1, -1
    jal     asm_add
    nop
    b       1b
    nop
2:  jr      $ra
    sw      $v0, 0($t0)
    .size asm_sum, .-asm_sum

asm_add:
    jr      $ra
    addu    $v0, $v0, $t1

    .data
    .balign 4
asm_total:
    .word 0
asm_pointers:
    .word asm_sum, asm_add, asm_total + 4
