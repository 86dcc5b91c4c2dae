/* Runs that end in a trap: scenario n runs one case and records the address
 * where the run must stop before it; scenario 0 only returns the result
 * buffer, so that the test can find it. */
#include "startup/guest_test.h"

typedef unsigned (*unary)(unsigned);
typedef void (*trap_case)(unsigned* site);

extern void trap_jump_middle(unsigned*), trap_add_overflow(unsigned*), trap_sub_overflow(unsigned*),
    trap_break(unsigned*), trap_syscall(unsigned*), trap_madd(unsigned*), trap_vfpu(unsigned*), trap_ll(unsigned*),
    trap_delay_slot(unsigned*), trap_lvl_q(unsigned*), trap_after_vfpu(unsigned*), trap_regimm(unsigned*),
    trap_cop1(unsigned*), trap_cfc1(unsigned*), trap_ctc1(unsigned*), trap_cop2(unsigned*), trap_vfpu1(unsigned*),
    trap_vfpu3(unsigned*), trap_special3(unsigned*), trap_strided_past_ram(unsigned*);

__attribute__((noinline)) unsigned tripled(unsigned x) { return x * 3 + 1; }

unsigned volatile skip = 8;

/* A call through a register into the middle of a function. */
static void call_into_middle(unsigned* site) {
    unary f = (unary)((unsigned long)tripled + skip);
    *site = (unsigned)(unsigned long)f;
    record(f(1));
}

static trap_case const cases[] = {
    call_into_middle, trap_jump_middle, trap_add_overflow, trap_sub_overflow, trap_break,
    trap_syscall,     trap_madd,        trap_vfpu,         trap_ll,           trap_delay_slot,
    trap_lvl_q,       trap_after_vfpu,  trap_regimm,       trap_cop1,         trap_cfc1,
    trap_ctc1,        trap_cop2,        trap_vfpu1,        trap_vfpu3,        trap_special3,
    trap_strided_past_ram,
};

struct guest_results* run_tests(unsigned scenario) {
    if (scenario != 0 && scenario <= sizeof cases / sizeof cases[0]) {
        guest_results.count = 1;
        cases[scenario - 1](&guest_results.words[0]);
        record(0xBAD);
    }
    return &guest_results;
}
