/* Calls and returns between translation units, recursion, a switch
 * compiled to a jump table, function pointers, labels as values, and the
 * transfers at unit edges of control_edges.S. */
#include "startup/guest_test.h"

typedef unsigned (*unary)(unsigned);

extern unsigned edge_branch(unsigned), edge_likely(unsigned), edge_call(unsigned), edge_jump(unsigned),
    edge_return(unsigned), edge_run(unsigned);

/* Each in a unit of its own. */
__attribute__((noinline, aligned(4096))) unsigned far_square(unsigned x) { return x * x + 1; }
__attribute__((noinline, aligned(4096))) int is_odd(unsigned n);
/* The two functions take turns counting down: is_even(3), is_odd(2), is_even(1), is_odd(0) gives
   0. */
__attribute__((noinline, aligned(4096))) int is_even(unsigned n) { return n == 0 ? 1 : is_odd(n - 1); }
int is_odd(unsigned n) { return n == 0 ? 0 : is_even(n - 1); }

__attribute__((noinline)) static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* The arguments must stay small because the recursion grows very fast with m; ackermann(1, 8) is
   10 and ackermann(2, 3) is 9. */
__attribute__((noinline)) static unsigned ackermann(unsigned m, unsigned n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

/* Being volatile, it forces a real store, and case 6 below has to load the value back before
   adding 1. */
unsigned volatile sink;

/* Different work in every case, so that gcc keeps a jump table. */
__attribute__((noinline)) static unsigned dispatch_case(unsigned x) {
    switch (x) {
    case 0: return far_square(x + 3);
    case 1: return fib(x + 5);
    case 2: sink = x; return 0x55;
    case 3: return edge_run(x) ^ 0x1000;
    case 4: return (unsigned)is_even(x * 7);
    case 5: return x << 9;
    case 6: sink = x * 3; return sink + 1;
    case 7: return edge_call(x);
    case 8: return ackermann(1, x);
    case 9: return far_square(x) - fib(x);
    default: return 0xDEAD0000 | x;
    }
}

/* The labels fall through, so the entry point decides how much is added: i = 0 gives 0 + 1 + 20 +
   300 = 321, i = 1 gives 330 and i = 2 gives 320. */
__attribute__((noinline)) static unsigned by_label(unsigned i) {
    static void* const labels[] = {&&first, &&second, &&third};
    unsigned r = i * 10;
    goto* labels[i % 3];
first:
    r += 1;
second:
    r += 20;
third:
    return r + 300;
}

static unsigned twice(unsigned x) { return 2 * x + 1; }
static unary const functions[] = {far_square, twice, edge_branch, edge_likely, edge_call, edge_jump,
                                  edge_return, edge_run, (unary)is_even};

/* Two calls through the same pointer; the mask keeps the second argument below 256 whatever the
   first call returned. */
__attribute__((noinline)) static unsigned apply(unary f, unsigned x) { return f(f(x) & 0xFF); }

struct guest_results* run_tests(unsigned scenario) {
    (void)scenario;
    for (unsigned c = 0; c < 2; ++c) {
        record(edge_branch(c));
        record(edge_likely(c));
    }
    record(edge_call(10));
    record(edge_jump(10));
    record(edge_return(10));
    record(edge_run(10));
    /* Indices 10 and 11 lie past the last case and take the default. */
    for (unsigned i = 0; i < 12; ++i) record(dispatch_case(i));
    for (unsigned i = 0; i < 6; ++i) record(by_label(i));
    for (unsigned i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        /* The argument depends on the table position, so entry 1, twice, gets 3 and returns 7. */
        record(functions[i](i + 2));
        record(apply(functions[i], i));
    }
    record(fib(15));
    record(ackermann(2, 3));
    /* An even n records 1 and an odd n records 2; 0 or 3 would mean that the two functions
       contradict each other. */
    for (unsigned n = 0; n < 40; n += 7) record((unsigned)is_even(n) + 2 * (unsigned)is_odd(n));
    return &guest_results;
}
