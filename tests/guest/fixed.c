/* The results the translated code fixes where a MIPS CPU gives another (or
 * faults). The order of the records is the order of the expected table in
 * parts_results_test.cpp. */
#include "startup/guest_test.h"

extern unsigned allegrex_clz(unsigned), allegrex_clo(unsigned), allegrex_wsbw(unsigned), allegrex_bitrev(unsigned);
extern unsigned allegrex_max(unsigned, unsigned), allegrex_min(unsigned, unsigned);
extern unsigned long long allegrex_div(unsigned, unsigned), allegrex_divu(unsigned, unsigned);
extern unsigned unaligned_lw(unsigned), unaligned_lh(unsigned), unaligned_lhu(unsigned);
extern void unaligned_sw(unsigned, unsigned), unaligned_sh(unsigned, unsigned);
extern unsigned mul_zero_constant_by(unsigned), mul_by_read_only_infinity(unsigned);
extern unsigned mul_read_only_two_by_integer(unsigned), mul_changed_data_by(unsigned, unsigned);
extern unsigned mul_integer_by(unsigned, unsigned), mul_joined_by(unsigned, unsigned);
extern unsigned mul_in_delay_slot_and_target(unsigned, unsigned, unsigned);
extern unsigned mul_product_by(unsigned, unsigned, unsigned), mul_product_squared(unsigned, unsigned);
extern unsigned mul_product_stored_between(unsigned, unsigned);
extern unsigned strided_sum(const unsigned*, unsigned), strided_sum_jumped_into(const unsigned*, unsigned);
extern unsigned unstrided_sum(const unsigned*, unsigned), strided_head_in_delay_slot(const unsigned*, unsigned);
extern unsigned long long multiple_chain(unsigned);
extern unsigned multiple_base_changes(unsigned, unsigned), multiple_joined(unsigned, unsigned);
extern unsigned short* strided_copy_reversed(unsigned short*, const unsigned short*, unsigned);

/* The union reinterprets the bits without converting the number: 1.0f gives 0x3F800000. */
static unsigned bits(float f) {
    union { float f; unsigned u; } b;
    b.f = f;
    return b.u;
}
static float from_bits(unsigned u) {
    union { float f; unsigned u; } b;
    b.u = u;
    return b.f;
}

/* These instructions leave an integer in a floating-point register. The output is therefore
   declared float and passed through bits; a numeric cast would convert the integer pattern as if
   it were a float. */
#define TO_WORD(name, op)                                              \
    static unsigned name(unsigned a) {                                 \
        float r;                                                       \
        __asm__ volatile(op " %0, %1" : "=f"(r) : "f"(from_bits(a)));  \
        return bits(r);                                                \
    }
TO_WORD(trunc_w, "trunc.w.s") TO_WORD(round_w, "round.w.s") TO_WORD(floor_w, "floor.w.s")
TO_WORD(ceil_w, "ceil.w.s") TO_WORD(cvt_w, "cvt.w.s")

#define FLOAT_OP(name, op)                                                                      \
    static unsigned name(unsigned a, unsigned b) {                                              \
        float r;                                                                                \
        __asm__ volatile(op " %0, %1, %2" : "=f"(r) : "f"(from_bits(a)), "f"(from_bits(b)));   \
        return bits(r);                                                                         \
    }
FLOAT_OP(mul_s, "mul.s")

#define FLOAT_UNARY(name, op)                                                  \
    static unsigned name(unsigned a) {                                         \
        float r;                                                               \
        __asm__ volatile(op " %0, %1" : "=f"(r) : "f"(from_bits(a)));          \
        return bits(r);                                                        \
    }
FLOAT_UNARY(abs_s, "abs.s") FLOAT_UNARY(neg_s, "neg.s") FLOAT_UNARY(mov_s, "mov.s")

static unsigned char buffer[16] __attribute__((aligned(4)));
/* Each element fills its own decimal digit, so a sum shows which elements went into it: all six
   make 654321. */
static unsigned words[6] = {1, 20, 300, 4000, 50000, 600000};
static unsigned short halves[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
/* One element longer than halves, so that a copy of five leaves the last one zero. */
static unsigned short copied[6];

/* The low word goes first, so each call takes two places in the expected table. */
static void record_hilo(unsigned long long r) {
    record((unsigned)r);
    record((unsigned)(r >> 32));
}

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    /* Allegrex-only instructions. */
    record(allegrex_clz(0));
    record(allegrex_clz(1));
    /* This input has twenty leading zeros, and 0xFFF00000 below has twelve leading ones; the
       all-zero and all-one words are the ends where no opposite bit stops the count. */
    record(allegrex_clz(0x00000FFF));
    record(allegrex_clo(0xFFFFFFFF));
    record(allegrex_clo(0xFFF00000));
    record(allegrex_clo(0));
    /* 0xFFFFFFFF is -1 when signed and the largest value when unsigned, so the result tells which
       comparison was made. */
    record(allegrex_max(0, 0xFFFFFFFF));
    record(allegrex_min(0xFF000000, 0x80000000));
    record(allegrex_max(0x7FFFFFFF, 0x80000000));
    record(allegrex_min(5, 7));
    /* Four different bytes make any change of their order visible. */
    record(allegrex_wsbw(0x11223344));
    record(allegrex_bitrev(0x12345678));
    /* The same 16-bit pattern in the upper half and then in the lower half, so both directions of
       movement are seen. */
    record(allegrex_bitrev(0x13570000));
    record(allegrex_bitrev(0x00001357));
    /* Division by zero and the signed overflow case. */
    record_hilo(allegrex_div(7, 0));
    /* A negative dividend beside the positive one above, as the result for a zero divisor may
       depend on the sign. */
    record_hilo(allegrex_div((unsigned)-7, 0));
    record_hilo(allegrex_div(0, 0));
    /* The true quotient, 2147483648, is one more than the largest int. */
    record_hilo(allegrex_div(0x80000000, 0xFFFFFFFF));
    record_hilo(allegrex_divu(7, 0));
    record_hilo(allegrex_divu(0xFFFFFFFF, 0));
    /* Conversions to integer: saturation, non-finite values and halves. */
    record(trunc_w(0x4F000000));  /* 2147483648.0 */
    /* The largest float below 2 to the 31: floats of this size are 128 apart, so the next one is
       already out of range. */
    record(trunc_w(0x4EFFFFFF));  /* 2147483520.0 */
    /* Unlike its positive counterpart, this value fits an int exactly; the next line goes beyond
       it. */
    record(trunc_w(0xCF000000));  /* -2147483648.0 */
    record(trunc_w(0xCF32D05E));  /* -3000000000.0 */
    record(trunc_w(0x7FC00000));  /* NaN */
    record(trunc_w(0x7F800000));  /* +infinity */
    record(trunc_w(0xFF800000));  /* -infinity */
    record(floor_w(0x7FC00000));
    record(ceil_w(0xFF800000));
    /* The halves tell the tie rules apart: to even, 0.5, 1.5 and 2.5 become 0, 2 and 2; away from
       zero they become 1, 2 and 3. */
    record(round_w(0x3F000000));  /* 0.5 */
    record(round_w(0xBF000000));  /* -0.5 */
    record(round_w(0x3FC00000));  /* 1.5 */
    record(round_w(0x40200000));  /* 2.5 */
    record(round_w(0xC0200000));  /* -2.5 */
    /* The float just below one half. Adding 0.5 in single precision gives exactly 1.0, so rounding
       done as an addition and a truncation would return 1 instead of 0. */
    record(round_w(0x3EFFFFFF));  /* 0.49999997 */
    /* cvt.w.s follows the rounding mode in the control register, whereas round.w.s has its mode
       fixed. */
    record(cvt_w(0x40200000));    /* 2.5 */
    record(cvt_w(0xC0200000));    /* -2.5 */
    /* Rounding down gives -1 here, while rounding up in the next line gives 0. */
    record(floor_w(0xBF000000));  /* -0.5 */
    record(ceil_w(0xBF000000));   /* -0.5 */
    record(ceil_w(0x4EFFFFFF));   /* 2147483520.0 */
    /* Infinity times zero, and sign operations on NaNs. */
    record(mul_s(0x7F800000, 0x00000000));
    /* Infinity times zero is an invalid operation that yields a NaN. These cases vary the signs
       and the side on which the zero stands, because the bits of the NaN might depend on them. */
    record(mul_s(0xFF800000, 0x00000000));
    record(mul_s(0x7F800000, 0x80000000));
    record(mul_s(0x00000000, 0xFF800000));
    /* The input is a NaN with its sign bit set, so the word shows whether the operation touches
       that bit. */
    record(abs_s(0xFFC00000));
    record(neg_s(0x7FC00000));
    /* Flipping the sign gives 0x80000000; computing 0 - x instead would give plus zero. */
    record(neg_s(0x00000000));
    record(mov_s(0x7F800001));    /* a signalling NaN keeps its bits */
    /* The same rule where the translator knows something about an operand. */
    record(mul_zero_constant_by(0x7F800000));
    record(mul_by_read_only_infinity(0x80000000));
    record(mul_read_only_two_by_integer(3));
    record(mul_read_only_two_by_integer(0));
    record(mul_changed_data_by(0x00000000, 0xFF800000));
    /* An ordinary product beside the infinite ones, to check that finite results stay as they are. */
    record(mul_changed_data_by(0x40400000, 0x40000000)); /* 3.0 * 2.0 */
    record(mul_integer_by(0, 0x7F800000));
    record(mul_joined_by(0x00000000, 0x7F800000));
    record(mul_joined_by(0x40400000, 0));               /* 3.0 * 2.0 */
    record(mul_in_delay_slot_and_target(0x7F800000, 0, 1));
    /* The last argument differs from the call above, and the expected product becomes a finite
       one. */
    record(mul_in_delay_slot_and_target(0x7F800000, 0, 0)); /* 2.0 * 2.0 */
    /* Two products with one test. */
    record(mul_product_by(0x7F800000, 0x00000000, 0x40000000));
    /* Taken in argument order, infinity and zero meet in the second product here; in the call
       above they meet in the first. */
    record(mul_product_by(0x40000000, 0x7F800000, 0x80000000));
    record(mul_product_by(0x40400000, 0x40000000, 0x3F000000)); /* 3.0 * 2.0 * 0.5 */
    record(mul_product_squared(0x00000000, 0xFF800000));
    /* -6.0 squared is 36.0, or 0x42100000. */
    record(mul_product_squared(0x40400000, 0xC0000000));        /* (3.0 * -2.0)^2 */
    record(mul_product_stored_between(0xFF800000, 0x80000000));
    /* Loops whose head tests their bases once. */
    record(strided_sum(words, 6));
    /* One element at the very end of the array, where a read further on would leave it. */
    record(strided_sum(words + 5, 1));
    record(strided_sum_jumped_into(words, 3));
    record(unstrided_sum(words, 6));
    record(strided_head_in_delay_slot(words, 6));
    /* The difference of pointers counts elements, so the word does not depend on where the module
       is loaded. */
    record((unsigned)(strided_copy_reversed(copied, halves, 5) - copied));
    record(copied[0] | (unsigned)copied[1] << 16);
    /* The upper half comes from copied[5], beyond the five elements asked for, and reveals a copy
       that runs too far. */
    record(copied[4] | (unsigned)copied[5] << 16);
    /* Products by a constant written as shifts, adds and subtracts. */
    record_hilo(multiple_chain(7));
    record(multiple_base_changes(3, 5));
    record(multiple_joined(7, 0));
    record(multiple_joined(7, 1));
    /* Loads and stores at unaligned addresses. */
    for (unsigned i = 0; i < sizeof buffer; ++i) buffer[i] = (unsigned char)(0x10 + i);
    const unsigned base = (unsigned)(unsigned long)buffer;
    /* The buffer holds 0x10 upward and is word aligned, so the little-endian word at offset 1 is
       0x14131211. */
    record(unaligned_lw(base + 1));
    record(unaligned_lw(base + 3));
    record(unaligned_lh(base + 1));
    record(unaligned_lhu(base + 5));
    /* Bytes 9 to 12 straddle the third and fourth words, and the halfword below straddles the
       first and second. */
    unaligned_sw(base + 9, 0xA1B2C3D4);
    unaligned_sh(base + 3, 0xEEFF);
    /* Reading back the whole buffer also shows bytes that the two stores should have left alone. */
    for (unsigned i = 0; i < sizeof buffer / 4; ++i) record(((unsigned*)buffer)[i]);
    return &guest_results;
}
