# Entry of the qemu-mipsel build: a freestanding Linux program that runs the
# same tests (scenario 0), writes the result buffer (count, then the words)
# to standard output and exits with status 0.

    .set noreorder
    .text
    .globl _start
    .type _start, @function
_start:
    addiu   $sp, $sp, -32
    jal     run_tests
    move    $a0, $zero
    move    $s0, $v0            # the result buffer
    lw      $s1, 0($s0)
    sll     $s1, $s1, 2
    addiu   $s1, $s1, 4         # bytes left to write
1:  li      $a0, 1
    move    $a1, $s0
    move    $a2, $s1
    li      $v0, 4004           # write
    syscall
    bnez    $a3, 2f             # an error
    nop
    blez    $v0, 2f
    nop
    addu    $s0, $s0, $v0
    subu    $s1, $s1, $v0
    bgtz    $s1, 1b
    nop
    li      $a0, 0
    li      $v0, 4001           # exit
    syscall
2:  li      $a0, 1
    li      $v0, 4001
    syscall
    .size _start, .-_start
