# Entry of the qemu-mipsel build: a freestanding Linux program that runs the
# same tests (scenario 0, or the decimal number given as its first argument),
# writes the result buffer (count, then the words) to standard output and
# exits with status 0.

    .set noreorder
    .text
    .globl _start
    .type _start, @function
_start:
    lw      $t0, 0($sp)         # argc
    move    $a0, $zero          # the scenario
    slti    $t1, $t0, 2
    bnez    $t1, 2f
    lw      $t2, 8($sp)         # argv[1]
1:  lbu     $t3, 0($t2)
    beqz    $t3, 2f
    addiu   $t3, $t3, -48
    sll     $t4, $a0, 3
    sll     $a0, $a0, 1
    addu    $a0, $a0, $t4
    addu    $a0, $a0, $t3
    b       1b
    addiu   $t2, $t2, 1
2:  addiu   $sp, $sp, -32
    jal     run_tests
    nop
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
