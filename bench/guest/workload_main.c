/* The guest side of the workload: one result word, its checksum. */
#include "startup/guest_test.h"

extern unsigned workload(unsigned rounds);

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    record(workload(4));
    return &guest_results;
}
