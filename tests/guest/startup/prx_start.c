/* Module entry of the PSP build: the test driver puts the scenario in a0 and
 * a return address that ends the run in ra; v0 carries the results back. */
#include "guest_test.h"

struct guest_results* _start(unsigned scenario) { return run_tests(scenario); }
