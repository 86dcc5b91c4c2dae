/* Calls of system functions through import stubs: directly, through a
 * function pointer and as a tail call; scenario 1 calls an import that has
 * no handler. */
#include "startup/guest_test.h"

extern int test_add(int a, int b);
extern void test_note(unsigned value);
extern int missing_function(void);

int (*volatile add_pointer)(int, int) = test_add;

__attribute__((noinline)) int tail_add(int a, int b) { return test_add(a + 1, b); }

struct guest_results* run_tests(unsigned scenario) {
    record((unsigned)test_add(2, 3));
    record((unsigned)add_pointer(40, 2));
    record((unsigned)tail_add(7, 8));
    test_note(0x1234);
    test_note(0x5678);
    record(0xC0DE);
    if (scenario == 1) record((unsigned)missing_function());
    return &guest_results;
}
