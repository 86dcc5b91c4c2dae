/* The guest side of the workload: scenario n runs kernel n (0: all of them)
 * and records its checksum. */
#include "startup/guest_test.h"
#include "workload.h"

struct guest_results* run_tests(unsigned scenario) {
    record(run_kernel(scenario));
    return &guest_results;
}
