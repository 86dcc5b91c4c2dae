/* Integer arithmetic, logic, shifts, comparisons, HI/LO and loads and
 * stores, over a table of values: every operation the Allegrex shares with
 * MIPS, with results that qemu-mipsel computes the same way. */
#include "startup/guest_test.h"

/* Routines with a single real operand keep this two-argument shape too, so one loop can drive the
   whole table. */
typedef unsigned (*binary_op)(unsigned, unsigned);
typedef unsigned long long (*hilo_op)(unsigned, unsigned);

/* op_add, op_sub and the loads and stores are declared here but stay out of binary_ops: MIPS add
   and sub trap on signed overflow, and a memory routine needs an address as its first argument,
   not an arbitrary value. */
#define DECLARE(name) extern unsigned name(unsigned, unsigned);
DECLARE(op_addu) DECLARE(op_subu) DECLARE(op_and) DECLARE(op_or) DECLARE(op_xor) DECLARE(op_nor)
DECLARE(op_slt) DECLARE(op_sltu) DECLARE(op_sllv) DECLARE(op_srlv) DECLARE(op_srav) DECLARE(op_rotrv)
DECLARE(op_movz) DECLARE(op_movn) DECLARE(op_addiu_p) DECLARE(op_addiu_n) DECLARE(op_slti_p)
DECLARE(op_slti_n) DECLARE(op_sltiu_n) DECLARE(op_sltiu_p) DECLARE(op_andi) DECLARE(op_ori)
DECLARE(op_xori) DECLARE(op_lui) DECLARE(op_sll1) DECLARE(op_sll31) DECLARE(op_srl4) DECLARE(op_srl31)
DECLARE(op_sra4) DECLARE(op_sra31) DECLARE(op_rotr8) DECLARE(op_ext_3_9) DECLARE(op_ext_8_11)
DECLARE(op_ext_0_32) DECLARE(op_ins_3_9) DECLARE(op_ins_8_11) DECLARE(op_ins_31_1) DECLARE(op_seb)
DECLARE(op_seh) DECLARE(op_wsbh) DECLARE(op_add) DECLARE(op_sub) DECLARE(op_lwl) DECLARE(op_lwr)
DECLARE(op_swl) DECLARE(op_swr) DECLARE(op_lb) DECLARE(op_lbu) DECLARE(op_lh) DECLARE(op_lhu)
DECLARE(op_load_zero)
extern unsigned long long op_mult(unsigned, unsigned);
extern unsigned long long op_multu(unsigned, unsigned);
extern unsigned long long op_div(unsigned, unsigned);
extern unsigned long long op_divu(unsigned, unsigned);
extern unsigned long long op_mthi_mtlo(unsigned, unsigned);

/* Function pointer tables: every call below is a call through a register. */
static binary_op const binary_ops[] = {
    op_addu, op_subu, op_and, op_or, op_xor, op_nor, op_slt, op_sltu, op_sllv, op_srlv, op_srav,
    op_rotrv, op_movz, op_movn, op_addiu_p, op_addiu_n, op_slti_p, op_slti_n, op_sltiu_n, op_sltiu_p,
    op_andi, op_ori, op_xori, op_lui, op_sll1, op_sll31, op_srl4, op_srl31, op_sra4, op_sra31,
    op_rotr8, op_ext_3_9, op_ext_8_11, op_ext_0_32, op_ins_3_9, op_ins_8_11, op_ins_31_1, op_seb,
    op_seh, op_wsbh,
};
/* op_div and op_divu are left out because the table loop also passes zero as the second operand;
   hilo_tests calls them directly, behind guards. */
static hilo_op const hilo_ops[] = {op_mult, op_multu, op_mthi_mtlo};

/* External and not const, so the compiler has to load the operands instead of folding the C
   arithmetic on them. As shift counts, 0x1F is the largest that counts and 0x21 acts as 1, since
   the variable shifts use the low five bits. */
unsigned values[] = {
    0x00000000, 0x00000001, 0x00000002, 0x0000001F, 0x00000021, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
    0x12345678, 0xFFFF8000, 0x00008000, 0xFFFFFFF9, 0x00000005, 0xABCDABCD, 0x5A5A5A5A, 0x000000FF,
};
#define VALUE_COUNT (sizeof values / sizeof values[0])

/* The alignment makes the index of a byte modulo 4 equal to its address modulo 4, which the load
   and store tests rely on. */
static unsigned char bytes[32] __attribute__((aligned(4)));

/* Packing puts word at offset 1 and half at offset 5, for a size of 7. Neighbouring elements
   therefore shift by 7 bytes, and four in a row place word at all four alignments. */
struct __attribute__((packed)) packed {
    unsigned char pad;
    unsigned word;
    unsigned short half;
};
struct packed packed_values[4];

/* Plain C that gcc compiles to the same operations inline. */
__attribute__((noinline)) static unsigned mixed(unsigned a, unsigned b) {
    unsigned r = (a + 3 * b) ^ (a >> 3);
    /* The same operands are compared signed here and unsigned below: for a = 0xFFFFFFFF and b = 1
       this adds 7, yet the next line picks 0x200. */
    r += (int)a < (int)b ? 7 : 11;
    r ^= a < b ? 0x100 : 0x200;
    r += (a | 0x1234) - (b & 0xFF00);
    /* The cast makes the shift arithmetic under gcc, so 0x80000000 becomes 0xFC000000. */
    return r + (unsigned)((int)b >> 5) + ~a;
}

/* Records 40 operations over 16 by 16 operands, 10240 words, with the second operand changing
   fastest. */
static void binary_tests(void) {
    for (unsigned op = 0; op < sizeof binary_ops / sizeof binary_ops[0]; ++op) {
        for (unsigned i = 0; i < VALUE_COUNT; ++i) {
            for (unsigned j = 0; j < VALUE_COUNT; ++j) record(binary_ops[op](values[i], values[j]));
        }
    }
}

static void hilo_tests(void) {
    for (unsigned op = 0; op < sizeof hilo_ops / sizeof hilo_ops[0]; ++op) {
        for (unsigned i = 0; i < VALUE_COUNT; ++i) {
            /* The step of 3 takes six second operands for each first one: 0, 0x1F, 0x80000000,
               0xFFFF8000, 5 and 0xFF. */
            for (unsigned j = 0; j < VALUE_COUNT; j += 3) {
                unsigned long long r = hilo_ops[op](values[i], values[j]);
                record((unsigned)r);
                record((unsigned)(r >> 32));
            }
        }
    }
    /* Division where MIPS defines the result: no zero divisor, no
     * 0x80000000 / -1 (the expected values of those are listed apart). */
    for (unsigned i = 0; i < VALUE_COUNT; ++i) {
        for (unsigned j = 0; j < VALUE_COUNT; ++j) {
            unsigned a = values[i], b = values[j];
            /* The C divisions below need this guard as well, since dividing by zero is undefined
               there. */
            if (b == 0) continue;
            unsigned long long q = op_divu(a, b);
            record((unsigned)q);
            record((unsigned)(q >> 32));
            /* The unsigned words are already recorded, so this pair adds two words where others
               add seven. The quotient 2147483648 does not fit an int. */
            if (a == 0x80000000 && b == 0xFFFFFFFF) continue;
            q = op_div(a, b);
            record((unsigned)q);
            record((unsigned)(q >> 32));
            /* Division truncates toward zero and the remainder takes the sign of the dividend: -7
               and 5 give -1 and -2. */
            record((unsigned)((int)a / (int)b));
            record((unsigned)((int)a % (int)b));
            record(a / b + a % b);
        }
    }
}

static void add_sub_tests(void) {
    /* These pairs reach the edge of the signed range without crossing it, for example 0x7FFFFFFE +
       1 = 0x7FFFFFFF, so nothing traps. */
    record(op_add(0x7FFFFFFE, 1));
    record(op_add(0x80000000, 0x7FFFFFFF));
    record(op_add(0xFFFFFFFF, 0xFFFFFFFF));
    record(op_sub(0x80000001, 1));
    record(op_sub(0xFFFFFFFF, 0x7FFFFFFF));
    record(op_sub(5, 7));
    for (unsigned i = 0; i < VALUE_COUNT; ++i) {
        for (unsigned j = 0; j < VALUE_COUNT; ++j) record(mixed(values[i], values[j]));
    }
}

static void load_store_tests(void) {
    /* Because 29 is odd, the 32 bytes differ from one another before the two replacements, which
       makes a load from a wrong position visible. */
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(0x71 + 29 * i);
    /* The smallest and largest signed byte, to tell sign extension from zero extension. */
    bytes[5] = 0x80;
    bytes[6] = 0x7F;
    for (unsigned at = 0; at < 12; ++at) {
        unsigned address = (unsigned)(unsigned long)&bytes[at];
        record(op_lb(address, 0));
        record(op_lbu(address, 0));
        /* Halfword loads need an even address. */
        if (at % 2 == 0) {
            record(op_lh(address, 0));
            record(op_lhu(address, 0));
        }
        /* The second argument is the register content to merge into, so the bytes a partial load
           leaves alone show up in the result. */
        record(op_lwl(address, 0x11223344));
        record(op_lwr(address, 0x11223344));
        /* The usual unaligned word: lwl at the last byte, lwr at the first. */
        record(op_lwr(address, op_lwl(address + 3, 0)));
    }
    record(op_load_zero((unsigned)(unsigned long)&bytes[4], 0));
    for (unsigned at = 0; at < 8; ++at) {
        unsigned address = (unsigned)(unsigned long)&bytes[8 + at];
        /* The swl address climbs from byte 8 to 15 while the swr address falls from 24 to 17, so
           each meets every alignment twice. The value changes with at, which keeps the stores
           distinguishable. */
        op_swl(address, 0xA1B2C3D4 + at);
        op_swr(address + 16 - 2 * at, 0x5E6F7081 - at);
    }
    for (unsigned i = 0; i < sizeof bytes / 4; ++i) record(((unsigned*)bytes)[i]);

    /* Unaligned fields: gcc reads and writes them with lwl/lwr and swl/swr. */
    for (unsigned i = 0; i < 4; ++i) {
        /* The product binds tighter than the XOR: for i = 1 this is 0x80000000 ^ 0x01020304 =
           0x81020304. */
        packed_values[i].word = values[i + 5] ^ 0x01020304u * i;
        packed_values[i].half = (unsigned short)(values[i + 8] >> 3);
    }
    for (unsigned i = 0; i < 4; ++i) {
        record(packed_values[i].word);
        record(packed_values[i].half);
    }
    const unsigned char* raw = (const unsigned char*)packed_values;
    /* The raw bytes include the four pads, which are never assigned and stay zero unless a
       neighbouring store spills over. */
    for (unsigned i = 0; i < sizeof packed_values; ++i) record(raw[i]);
}

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    binary_tests();
    hilo_tests();
    add_sub_tests();
    load_store_tests();
    return &guest_results;
}
