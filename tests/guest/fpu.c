/* Single-precision arithmetic, moves, conversions and comparisons where the
 * results of a MIPS FPU and of the Allegrex agree: no NaN results, no
 * conversions out of range or of halves (those are listed apart). */
#include "startup/guest_test.h"

/* 16777217 is 2 to the 24 plus 1 and is already rounded to 16777216 as a float. The last value is
   about 2 to the -24, half the spacing of floats just above 1.0, so adding it to 1.0 tests a tie. */
float values[] = {0.0f,  -0.0f, 1.0f,  -1.5f,       2.75f, 3.0f,     1e10f,       -1e-5f,
                  0.1f,  -7.25f, 1e30f, 123456.79f, 0.4f,  -1.6f,    16777217.0f, 5.9604645e-8f};
#define VALUE_COUNT (sizeof values / sizeof values[0])

/* Several of these need more than the 24 significant bits of a float, so their conversions must
   round: 0x7FFFFFFF becomes 2147483648.0. */
unsigned integers[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 16777217, 123456789, 0xFFFF0000};

/* The condition a comparison leaves, read through bc1t. */
#define COMPARE(name, cond)                                                                          \
    static unsigned name(float a, float b) {                                                         \
        unsigned r;                                                                                  \
        __asm__ volatile(".set push\n\t.set noreorder\n\t"                                          \
                         "c." cond ".s %1, %2\n\tnop\n\tbc1t 1f\n\tli %0, 1\n\tli %0, 0\n1:\n\t" \
                         ".set pop"                                                                  \
                         : "=&r"(r)                                                                  \
                         : "f"(a), "f"(b));                                                          \
        return r;                                                                                    \
    }
/* In the macro, the li of 1 sits in the delay slot of bc1t and runs on both paths; when the branch
   is not taken, the li of 0 overwrites it. The noreorder directive keeps the assembler from moving
   these instructions. */
COMPARE(c_f, "f") COMPARE(c_un, "un") COMPARE(c_eq, "eq") COMPARE(c_ueq, "ueq") COMPARE(c_olt, "olt")
COMPARE(c_ult, "ult") COMPARE(c_ole, "ole") COMPARE(c_ule, "ule") COMPARE(c_sf, "sf") COMPARE(c_ngle, "ngle")
COMPARE(c_seq, "seq") COMPARE(c_ngl, "ngl") COMPARE(c_lt, "lt") COMPARE(c_nge, "nge") COMPARE(c_le, "le")
COMPARE(c_ngt, "ngt")

typedef unsigned (*compare)(float, float);
/* The order follows the condition codes 0 to 15 of the compare instruction, so the loop index
   equals the code. */
static compare const compares[] = {c_f,  c_un, c_eq,   c_ueq, c_olt, c_ult, c_ole, c_ule,
                                   c_sf, c_ngle, c_seq, c_ngl, c_lt,  c_nge, c_le,  c_ngt};

#define UNARY(name, op)                                                        \
    static float name(float a) {                                              \
        float r;                                                               \
        __asm__ volatile(op " %0, %1" : "=f"(r) : "f"(a));                     \
        return r;                                                              \
    }
UNARY(sqrt_s, "sqrt.s") UNARY(abs_s, "abs.s") UNARY(neg_s, "neg.s") UNARY(mov_s, "mov.s")

#define TO_WORD(name, op)                                                      \
    static unsigned name(float a) {                                            \
        float r;                                                               \
        __asm__ volatile(op " %0, %1" : "=f"(r) : "f"(a));                     \
        union { float f; unsigned u; } bits;                                   \
        bits.f = r;                                                            \
        return bits.u;                                                         \
    }
TO_WORD(trunc_w, "trunc.w.s") TO_WORD(round_w, "round.w.s") TO_WORD(floor_w, "floor.w.s")
TO_WORD(ceil_w, "ceil.w.s") TO_WORD(cvt_w, "cvt.w.s")

static float from_bits(unsigned u) {
    union { float f; unsigned u; } bits;
    bits.u = u;
    return bits.f;
}

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    for (unsigned i = 0; i < VALUE_COUNT; ++i) {
        for (unsigned j = 0; j < VALUE_COUNT; ++j) {
            const float a = values[i], b = values[j];
            record_float(a + b);
            record_float(a - b);
            record_float(a * b);
            /* Minus zero also compares equal to 0.0f, so this skips both zeros and with them the
               NaN of 0 / 0. */
            if (b != 0.0f) record_float(a / b);
            for (unsigned c = 0; c < sizeof compares / sizeof compares[0]; ++c) record(compares[c](a, b));
        }
        const float a = values[i];
        /* Minus zero passes this test, and its square root is minus zero again; the negative
           values, whose root would be a NaN, do not. */
        if (a >= 0.0f) record_float(sqrt_s(a));
        record_float(abs_s(a));
        record_float(neg_s(a));
        record_float(mov_s(a));
        /* In range and away from halves, every rounding agrees. */
        if (a < 2e9f && a > -2e9f) {
            /* The bounds lie inside the int range of about 2.147e9 and drop 1e10 and 1e30. */
            record(trunc_w(a));
            record(floor_w(a));
            record(ceil_w(a));
            record((unsigned)(int)a);
            /* The cast truncates toward zero, so the fraction keeps the sign of the value: 2.75
               leaves 0.75, while -1.5 leaves -0.5 and skips the two roundings below. */
            const float fraction = a - (float)(int)a;
            if (fraction != 0.5f && fraction != -0.5f) {
                record(round_w(a));
                record(cvt_w(a));
            }
        }
    }
    /* Comparisons with infinities and a NaN. */
    const float specials[] = {from_bits(0x7F800000), from_bits(0xFF800000), from_bits(0x7FC00000), 1.0f};
    /* The pairs include each special with itself, so the NaN also meets a NaN; it is unordered
       even then, which separates conditions such as eq and ueq. */
    for (unsigned i = 0; i < 4; ++i) {
        for (unsigned j = 0; j < 4; ++j) {
            for (unsigned c = 0; c < sizeof compares / sizeof compares[0]; ++c) record(compares[c](specials[i], specials[j]));
        }
    }
    for (unsigned i = 0; i < sizeof integers / sizeof integers[0]; ++i) {
        /* The same bits are converted as signed and then as unsigned: 0xFFFFFFFF gives -1.0 and
           then 4294967296.0. MIPS cvt.s.w is signed, so the unsigned form needs extra code for
           values with the top bit set. */
        record_float((float)(int)integers[i]);
        record_float((float)integers[i]);
    }
    /* The condition bit through CTC1 and CFC1 of FCR31. */
    for (unsigned bit = 0; bit < 2; ++bit) {
        unsigned taken, read;
        /* ctc1 replaces the whole control register, including the rounding mode and flags, so this
           comes after the arithmetic. Bit 23 is the condition that bc1t tests. */
        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "ctc1 %2, $31\n\tnop\n\tcfc1 %1, $31\n\tbc1t 1f\n\tli %0, 1\n\tli %0, 0\n1:\n\t.set pop"
                         : "=&r"(taken), "=&r"(read)
                         : "r"(bit << 23));
        record(taken);
        /* The mask leaves just the condition bit, so the expected pairs are 0 and 0, then 1 and
           0x00800000. */
        record(read & 0x00800000);
    }
    return &guest_results;
}
