/* Small globals that the compiler reaches through gp (built with -G 8): the
 * module carries a gp-relative relocation for every such access, as the
 * standard PSP toolchain writes them, and must load and run wherever it is
 * placed. */
#include "startup/guest_test.h"

static int counter = 5;
static short pair[2] = {7, -3};
static unsigned mixed;
unsigned char small_flag = 1;

__attribute__((noinline)) static void bump(int by) {
    counter += by;
    mixed ^= (unsigned)counter << 3;
}

__attribute__((noinline)) static int* counter_address(void) { return &counter; }

struct guest_results* run_tests(unsigned scenario) {
    for (int i = 0; i < 10; ++i) bump(i + (int)scenario);
    record((unsigned)counter);
    record(mixed);
    record((unsigned)(pair[0] + pair[1]));
    pair[1] = 40;
    record((unsigned)(pair[0] + pair[1]));
    small_flag ^= 3;
    record(small_flag);
    /* An address built from gp reaches the same word as the direct access. */
    volatile int* through_address = counter_address();
    *through_address += 1000;
    record((unsigned)counter);
    record((unsigned)counter_address());
    return &guest_results;
}
