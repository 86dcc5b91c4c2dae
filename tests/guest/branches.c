/* The branch and jump forms of branches.S. */
#include "startup/guest_test.h"

extern unsigned* branch_tests(unsigned* out);

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    unsigned* end = branch_tests(guest_results.words + guest_results.count);
    guest_results.count = (unsigned)(end - guest_results.words);
    return &guest_results;
}
