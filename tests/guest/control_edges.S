# Transfers at the edges of 4 KiB translation units. Each function is placed
# so that its transfer is the last word of a unit and its delay slot the
# first word of the next one; the code before it in the unit is padding.
#
#   edge_branch(c)   bnez in the last word; not taken continues in the next unit
#   edge_likely(c)   bnezl in the last word; not taken skips the delay slot
#   edge_call(x)     jal in the last word; returns to the next unit's second word
#   edge_jump(x)     j in the last word
#   edge_return(x)   jr ra in the last word
#   edge_run(x)      straight-line code running from one unit into the next

    .set noreorder
    .section .text.edges, "ax", @progbits

# Pads to `words` words before the end of the next unit.
.macro AT_UNIT_END words
    .balign 4096
    .space 4096 - 4 * \words
.endm

    AT_UNIT_END 4
    .globl edge_branch
    .type edge_branch, @function
edge_branch:
    move    $v0, $zero
    addiu   $v0, $v0, 1
    nop
    bnez    $a0, 1f             # last word of the unit
    addiu   $v0, $v0, 2         # first word of the next unit
    addiu   $v0, $v0, 4
    jr      $ra
    nop
1:  addiu   $v0, $v0, 8
    jr      $ra
    nop
    .size edge_branch, .-edge_branch

    AT_UNIT_END 3
    .globl edge_likely
    .type edge_likely, @function
edge_likely:
    move    $v0, $zero
    addiu   $v0, $v0, 1
    bnezl   $a0, 1f             # last word
    addiu   $v0, $v0, 2         # runs only when taken
    addiu   $v0, $v0, 4
    jr      $ra
    nop
1:  addiu   $v0, $v0, 8
    jr      $ra
    nop
    .size edge_likely, .-edge_likely

    AT_UNIT_END 4
    .globl edge_call
    .type edge_call, @function
edge_call:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    move    $v0, $a0
    jal     edge_helper         # last word
    addiu   $v0, $v0, 3         # delay slot in the next unit
    lw      $ra, 4($sp)         # return site, second word of the unit
    addiu   $v0, $v0, 5
    jr      $ra
    addiu   $sp, $sp, 8
    .size edge_call, .-edge_call

edge_helper:
    jr      $ra
    sll     $v0, $v0, 1

    AT_UNIT_END 2
    .globl edge_jump
    .type edge_jump, @function
edge_jump:
    move    $v0, $a0
    j       1f                  # last word
    addiu   $v0, $v0, 7         # delay slot
    addiu   $v0, $v0, 1000      # never runs
1:  jr      $ra
    sll     $v0, $v0, 2
    .size edge_jump, .-edge_jump

    AT_UNIT_END 2
    .globl edge_return
    .type edge_return, @function
edge_return:
    move    $v0, $a0
    jr      $ra                 # last word
    addiu   $v0, $v0, 9         # delay slot in the next unit
    .size edge_return, .-edge_return

    AT_UNIT_END 3
    .globl edge_run
    .type edge_run, @function
edge_run:
    move    $v0, $a0
    addiu   $v0, $v0, 1
    sll     $v0, $v0, 1         # last word
    addiu   $v0, $v0, 1         # first word of the next unit
    jr      $ra
    sll     $v0, $v0, 1
    .size edge_run, .-edge_run
