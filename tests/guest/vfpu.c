/* Runs one vector-unit kernel (vfpu_kernels.S) on the state block the test
 * wrote into the result buffer, and hands the block back as the results.
 * Scenario n runs kernel n; scenario 0 only returns the buffer, so that the
 * test can find it. */
#include "startup/guest_test.h"

#define VFPU_STATE_WORDS 168

typedef void (*vfpu_kernel)(unsigned* state);

extern vfpu_kernel const vfpu_kernels[];
extern unsigned const vfpu_kernel_count;

struct guest_results* run_tests(unsigned scenario) {
    if (scenario != 0 && scenario <= vfpu_kernel_count) {
        vfpu_kernels[scenario - 1](guest_results.words);
        guest_results.count = VFPU_STATE_WORDS;
    }
    return &guest_results;
}
