# Every branch and jump form with its delay slot: taken and not taken, the
# likely forms (whose delay slot runs only when taken), the linking forms
# (which link whether taken or not), FPU condition branches, calls through
# registers with another link register, a delay slot that changes the
# branch's own operand, and a branch into another branch's delay slot.
#
# unsigned* branch_tests(unsigned* out): writes one word per case and
# returns the end. Each case starts v0 at 0 and adds 1 in the delay slot,
# 16 on the fall-through path and 256 at the target, so the word tells
# which paths ran.

    .set noreorder
    .text

.macro SAVE
    sw      $v0, 0($s0)
    addiu   $s0, $s0, 4
.endm

.macro BR2 op, a, b
    li      $t0, \a
    li      $t1, \b
    move    $v0, $zero
    \op     $t0, $t1, 1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
1:  addiu   $v0, $v0, 256
    SAVE
.endm

.macro BR1 op, a
    li      $t0, \a
    move    $v0, $zero
    \op     $t0, 1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
1:  addiu   $v0, $v0, 256
    SAVE
.endm

# Linking branches: also the link's distance from the return site.
.macro BRLINK op, a
    li      $t0, \a
    move    $v0, $zero
    move    $ra, $zero
    \op     $t0, 1f
    addiu   $v0, $v0, 1
2:  addiu   $v0, $v0, 16
1:  addiu   $v0, $v0, 256
    SAVE
    la      $t2, 2b
    subu    $v0, $ra, $t2
    SAVE
.endm

# FPU condition branches after a comparison of two bit patterns.
.macro FBR op, cmp, a, b
    li      $t0, \a
    li      $t1, \b
    mtc1    $t0, $f4
    mtc1    $t1, $f6
    \cmp    $f4, $f6
    move    $v0, $zero
    \op     1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
1:  addiu   $v0, $v0, 256
    SAVE
.endm

    .globl branch_tests
    .type branch_tests, @function
branch_tests:
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    sw      $s0, 8($sp)
    move    $s0, $a0

    .irp pair, "1, 1", "1, 2", "-1, 1", "0x80000000, 0x7FFFFFFF", "0, 0"
    .irp op, beq, bne, beql, bnel
    BR2     \op, \pair
    .endr
    .endr

    .irp value, -1, 0, 1, 0x80000000, 0x7FFFFFFF
    .irp op, blez, bgtz, bltz, bgez, blezl, bgtzl, bltzl, bgezl
    BR1     \op, \value
    .endr
    .irp op, bltzal, bgezal, bltzall, bgezall
    BRLINK  \op, \value
    .endr
    .endr

    # 1.0 and 2.0, -0.0 and +0.0, and a NaN
    .irp pair, "0x3F800000, 0x40000000", "0x40000000, 0x3F800000", "0x80000000, 0x00000000", "0x7FC00000, 0x3F800000"
    .irp cmp, c.eq.s, c.lt.s, c.le.s, c.ult.s, c.un.s
    .irp op, bc1t, bc1f, bc1tl, bc1fl
    FBR     \op, \cmp, \pair
    .endr
    .endr
    .endr

    # The delay slot clears the register the branch tests: the branch was
    # decided before.
    li      $t0, 1
    move    $v0, $zero
    bnez    $t0, 1f
    move    $t0, $zero
    addiu   $v0, $v0, 16
1:  addiu   $v0, $v0, 256
    SAVE
    move    $v0, $t0
    SAVE

    # J, and JAL to a local function whose delay slot runs first.
    move    $v0, $zero
    j       1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
1:  SAVE
    move    $v0, $zero
    jal     add_100
    addiu   $v0, $v0, 1
    SAVE

    # JALR linking into t4, and JR through it back.
    move    $v0, $zero
    la      $t9, return_through_t4
    jalr    $t4, $t9
    addiu   $v0, $v0, 1
2:  SAVE
    la      $t2, 2b
    subu    $v0, $t4, $t2
    SAVE

    # JR to a computed local label.
    move    $v0, $zero
    la      $t3, 3f
    jr      $t3
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
3:  addiu   $v0, $v0, 256
    SAVE

    # A branch into the delay slot of another branch, then that branch
    # taken (second pass) and not taken (third pass).
    move    $v0, $zero
    move    $t5, $zero
    li      $t0, 1
    b       5f
    nop
4:  beqz    $t0, 6f
5:  addiu   $v0, $v0, 1
    addiu   $v0, $v0, 16
6:  SAVE
    addiu   $t5, $t5, 1
    move    $v0, $zero
    li      $t6, 1
    beq     $t5, $t6, 4b
    move    $t0, $zero
    li      $t6, 2
    li      $t0, 1
    beq     $t5, $t6, 4b
    move    $v0, $zero

    # A backward loop.
    li      $t0, 10
    move    $v0, $zero
9:  addiu   $t0, $t0, -1
    bgtz    $t0, 9b
    addiu   $v0, $v0, 3
    SAVE

    move    $v0, $s0
    lw      $s0, 8($sp)
    lw      $ra, 12($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .size branch_tests, .-branch_tests

add_100:
    jr      $ra
    addiu   $v0, $v0, 100

return_through_t4:
    jr      $t4
    addiu   $v0, $v0, 1000

# Data after the last function, as compilers leave tables and constants in
# the code: two words that decode as calls, the first with the second in its
# delay slot, and a zero. Nothing runs them; the translator must still take
# them (the first becomes a trap, the rest is translated as it decodes).
    .word   0x0F0F0F0F, 0x0F0F0F0F, 0
