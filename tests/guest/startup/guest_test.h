/* The result protocol of the guest test programs. A program records 32-bit
 * words in order; its run_tests gives the buffer back. On the runtime the
 * translated _start returns its address in v0; under qemu-mipsel the start
 * code writes the count and the words to standard output. The test compares
 * the two, or the words with the expected values it lists itself. */
#ifndef GUEST_TEST_H
#define GUEST_TEST_H

#define GUEST_MAX_RESULTS 16384

struct guest_results {
    unsigned count;
    unsigned words[GUEST_MAX_RESULTS];
};

extern struct guest_results guest_results;

static inline void record(unsigned value) {
    if (guest_results.count < GUEST_MAX_RESULTS) guest_results.words[guest_results.count++] = value;
}

static inline void record_float(float value) {
    union {
        float f;
        unsigned u;
    } bits;
    bits.f = value;
    record(bits.u);
}

/* The program's tests. scenario chooses among the runs of a program that
 * has several (0 under qemu-mipsel). */
struct guest_results* run_tests(unsigned scenario);

#endif
