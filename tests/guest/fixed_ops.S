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

# MUL.S whose operands the translator knows something about: it multiplies
# without the infinity-times-zero rule only where it can show that the rule
# cannot apply. Each routine returns the product's bits; the operands in a0
# and a1 make the rule apply unless noted.

    .section .rodata
    .align 2
read_only_infinity:
    .word 0x7F800000
read_only_two:
    .word 0x40000000

    .data
    .align 2
# 2.0 until a routine stores over it: a writable word proves nothing.
changing_float:
    .word 0x40000000

    .text

.macro BEGIN name
    .globl \name
    .type \name, @function
\name:
.endm

.macro END name
    jr      $ra
    mfc1    $v0, $f0
    .size \name, .-\name
.endm

# +0 from a constant (never infinite, but zero) times a0.
BEGIN mul_zero_constant_by
    mtc1    $zero, $f0
    mtc1    $a0, $f2
    mul.s   $f0, $f0, $f2
END mul_zero_constant_by

# a0 times +infinity from a read-only section (never zero, but infinite).
BEGIN mul_by_read_only_infinity
    lui     $t0, %hi(read_only_infinity)
    lwc1    $f0, %lo(read_only_infinity)($t0)
    mtc1    $a0, $f2
    mul.s   $f0, $f2, $f0
END mul_by_read_only_infinity

# 2.0 from a read-only section times a0 converted from an integer: the
# plain product.
BEGIN mul_read_only_two_by_integer
    lui     $t0, %hi(read_only_two)
    lwc1    $f0, %lo(read_only_two)($t0)
    mtc1    $a0, $f2
    cvt.s.w $f2, $f2
    mul.s   $f0, $f0, $f2
END mul_read_only_two_by_integer

# a1 stored over the writable 2.0, read back and multiplied by a0.
BEGIN mul_changed_data_by
    lui     $t0, %hi(changing_float)
    sw      $a1, %lo(changing_float)($t0)
    lwc1    $f0, %lo(changing_float)($t0)
    mtc1    $a0, $f2
    mul.s   $f0, $f0, $f2
END mul_changed_data_by

# a0 converted from an integer (never infinite, but zero) times a1.
BEGIN mul_integer_by
    mtc1    $a0, $f0
    cvt.s.w $f0, $f0
    mtc1    $a1, $f2
    mul.s   $f0, $f0, $f2
END mul_integer_by

# 2.0 from a read-only section on one way in, a1 on the other (a1 not 0),
# times a0 where the ways meet.
BEGIN mul_joined_by
    lui     $t0, %hi(read_only_two)
    beqz    $a1, 1f
    lwc1    $f0, %lo(read_only_two)($t0)
    mtc1    $a1, $f0
1:  mtc1    $a0, $f2
    mul.s   $f0, $f0, $f2
END mul_joined_by

# A MUL.S in the delay slot of a branch that is also the target of another:
# through the branch it multiplies 2.0 by 2.0, through the other way a0 by a1
# (taken when a2 is not 0).
BEGIN mul_in_delay_slot_and_target
    lui     $t0, %hi(read_only_two)
    mtc1    $a0, $f0
    bnez    $a2, 1f
    mtc1    $a1, $f2
    lwc1    $f0, %lo(read_only_two)($t0)
    lwc1    $f2, %lo(read_only_two)($t0)
    b       2f
1:  mul.s   $f0, $f0, $f2
2:
END mul_in_delay_slot_and_target

# Products that share one test: a0 times a1, then that product times a2.
# Between them another FPU instruction and a store that do not touch f0.
BEGIN mul_product_by
    mtc1    $a0, $f0
    mtc1    $a1, $f2
    mtc1    $a2, $f4
    mul.s   $f0, $f0, $f2
    add.s   $f6, $f4, $f4
    lui     $t0, %hi(changing_float)
    swc1    $f6, %lo(changing_float)($t0)
    mul.s   $f0, $f4, $f0
END mul_product_by

# a0 times a1, squared.
BEGIN mul_product_squared
    mtc1    $a0, $f0
    mtc1    $a1, $f2
    mul.s   $f0, $f0, $f2
    mul.s   $f0, $f0, $f0
END mul_product_squared

# a0 times a1 stored before that product is multiplied by a1 again: the
# store sees the first product, which therefore keeps its own test. Returns
# the stored word.
BEGIN mul_product_stored_between
    mtc1    $a0, $f0
    mtc1    $a1, $f2
    mul.s   $f0, $f0, $f2
    lui     $t0, %hi(changing_float)
    swc1    $f0, %lo(changing_float)($t0)
    mul.s   $f0, $f0, $f2
    jr      $ra
    lw      $v0, %lo(changing_float)($t0)
    .size mul_product_stored_between, .-mul_product_stored_between

# Loops whose head tests their memory bases once: a counter register that
# moves by a constant step each pass until it equals an end register, and
# other registers that move by a constant stride.

# The sum of the a1 (at least 1) words from a0; the counter is the base and
# moves before the branch.
    .globl strided_sum
    .type strided_sum, @function
strided_sum:
    sll     $t1, $a1, 2
    addu    $t1, $a0, $t1
    move    $v0, $zero
1:  lw      $t0, 0($a0)
    addiu   $a0, $a0, 4
    bne     $a0, $t1, 1b
    addu    $v0, $v0, $t0
    jr      $ra
    nop
    .size strided_sum, .-strided_sum

# Copies a2 (at least 1) halfwords from a1 to a0, the source walking down
# from its last halfword; the counter (the destination) moves in the
# branch's delay slot, so the branch sees the halfword just written.
# Returns the destination's end.
    .globl strided_copy_reversed
    .type strided_copy_reversed, @function
strided_copy_reversed:
    addiu   $t1, $a2, -1
    sll     $t1, $t1, 1
    addu    $a1, $a1, $t1
    addu    $t1, $a0, $t1
1:  lhu     $t0, 0($a1)
    addiu   $a1, $a1, -2
    sh      $t0, 0($a0)
    bne     $a0, $t1, 1b
    addiu   $a0, $a0, 2
    jr      $ra
    move    $v0, $a0
    .size strided_copy_reversed, .-strided_copy_reversed

# The sum of every other word of a1 (at least 1) pairs from a0, with the
# loop's head reached by a jump rather than by falling into it.
    .globl strided_sum_jumped_into
    .type strided_sum_jumped_into, @function
strided_sum_jumped_into:
    sll     $t1, $a1, 3
    addu    $t1, $a0, $t1
    b       2f
    move    $v0, $zero
    addiu   $v0, $v0, 1000    # never runs
2:  lw      $t0, 0($a0)
    addiu   $a0, $a0, 8
    bne     $a0, $t1, 2b
    addu    $v0, $v0, $t0
    jr      $ra
    nop
    .size strided_sum_jumped_into, .-strided_sum_jumped_into

# The same sum as strided_sum with the base moving twice a pass: it moves by
# no one stride, so every access keeps its own test.
    .globl unstrided_sum
    .type unstrided_sum, @function
unstrided_sum:
    sll     $t1, $a1, 2
    addu    $t1, $a0, $t1
    move    $v0, $zero
1:  lw      $t0, 0($a0)
    addiu   $a0, $a0, 2
    addiu   $a0, $a0, 2
    bne     $a0, $t1, 1b
    addu    $v0, $v0, $t0
    jr      $ra
    nop
    .size unstrided_sum, .-unstrided_sum

# The sum of a1 (at least 2) words from a0 by a loop whose head is also the
# delay slot of the jump before it: that copy of the head runs outside the
# loop, so the loop tests no bases at its head.
    .globl strided_head_in_delay_slot
    .type strided_head_in_delay_slot, @function
strided_head_in_delay_slot:
    sll     $t1, $a1, 2
    addu    $t1, $a0, $t1
    move    $v0, $zero
    j       3f
1:  lw      $t3, 0($a0)
    addiu   $a0, $a0, 4
    bne     $a0, $t1, 1b
    addu    $v0, $v0, $t3
    jr      $ra
    nop
3:  addu    $v0, $v0, $t3
    addiu   $a0, $a0, 4
    b       1b
    nop
    .size strided_head_in_delay_slot, .-strided_head_in_delay_slot

# Products by a constant written the long way, as the guest compiler writes
# them: shifts, adds and subtracts of one register.

# 100 steps of x = x * 1103515245 + 12345 from a0, the first step of each
# product in the likely branch's delay slot; t4 keeps a middle step of the
# last product. Returns x; v1 gets t4.
    .globl multiple_chain
    .type multiple_chain, @function
multiple_chain:
    li      $t3, 100
    move    $v1, $a0
    sll     $v0, $v1, 8
1:  subu    $v0, $v0, $v1
    sll     $v0, $v0, 3
    addu    $v0, $v0, $v1
    sll     $v0, $v0, 7
    addu    $v0, $v0, $v1
    sll     $v0, $v0, 3
    subu    $v0, $v0, $v1
    sll     $t4, $v0, 5
    addu    $v0, $v0, $t4
    sll     $v0, $v0, 2
    subu    $v0, $v0, $v1
    sll     $v0, $v0, 2
    addu    $v1, $v0, $v1
    addiu   $v1, $v1, 12345
    addiu   $t3, $t3, -1
    bnezl   $t3, 1b
    sll     $v0, $v1, 8
    move    $v0, $v1
    jr      $ra
    move    $v1, $t4
    .size multiple_chain, .-multiple_chain

# a0 * 40 + a1 * 9, where the register multiplied changes between the steps
# (a0 becomes a1), then the negative of a multiple and a move of one.
    .globl multiple_base_changes
    .type multiple_base_changes, @function
multiple_base_changes:
    sll     $t0, $a0, 2
    addu    $t0, $t0, $a0         # a0 * 5
    move    $a0, $a1
    sll     $t1, $a0, 3
    addu    $t1, $t1, $a0         # a1 * 9
    sll     $t0, $t0, 3           # a0 (the old one) * 40
    subu    $t2, $zero, $t1       # a1 * -9
    addu    $t3, $t2, $zero       # moved
    subu    $v0, $t0, $t3
    jr      $ra
    nop
    .size multiple_base_changes, .-multiple_base_changes

# a0 * 3 on one way into a label and a0 * 5 on the other, then times 2.
    .globl multiple_joined
    .type multiple_joined, @function
multiple_joined:
    sll     $t0, $a0, 1
    beqz    $a1, 1f
    addu    $t0, $t0, $a0         # a0 * 3
    sll     $t0, $a0, 2
    addu    $t0, $t0, $a0         # a0 * 5
1:  sll     $v0, $t0, 1
    jr      $ra
    nop
    .size multiple_joined, .-multiple_joined
