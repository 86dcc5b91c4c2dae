/* The kernels of the translated-code benchmark (workload.c), shared by the
 * guest program and the host build that it is compared with. */
#ifndef BENCH_WORKLOAD_H
#define BENCH_WORKLOAD_H

enum {
    kKernelAll = 0,
    kKernelSort = 1,
    kKernelCrc = 2,
    kKernelMatrix = 3,
    kKernelFloat = 4,
    kKernelRecursion = 5,
    kKernelAcrossUnits = 6,
    kKernelInterpreter = 7,
    kKernelDecoder = 8,
    kKernelUpdateTree = 9,
    kKernelCompute = 10, /* kernels 1 to 5 in a row */
    kKernelEngine = 11,  /* kernels 7 to 9 in a row */
    kKernelNone = 99,    /* runs nothing: what starting the program costs */
};

#ifdef __cplusplus
extern "C" {
#endif
/* The checksum of one kernel, or of several in a row: the compute kernels 1
 * to 5 (kKernelCompute), the engine shapes 7 to 9 (kKernelEngine), or both
 * (kKernelAll); 0 for any other number. */
unsigned run_kernel(unsigned kernel);
#ifdef __cplusplus
}
#endif

/* What follows is for the kernels' own sources. */
#ifndef __cplusplus

/* One run of a kernel: its checksum for the input that seed makes. The
 * kernels of the engine shapes live in sources of their own. */
unsigned interpreter_kernel(unsigned seed);
unsigned decoder_kernel(unsigned seed);
unsigned update_tree_kernel(unsigned seed);

/* The small generator every kernel makes its input with. */
static inline unsigned next_random(unsigned* state) {
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

/* The guest code of a function so marked starts a 4 KiB translation unit of
 * its own. */
#define UNIT_OF_ITS_OWN __attribute__((noinline, aligned(4096)))
/* A function compiled as if it stood in a source of its own, as the engine
 * code these kernels stand for does: never inlined, cloned or specialised,
 * so every call stays a call. */
#define SEPARATE_FUNCTION __attribute__((noipa))
/* Both: the function starts a unit, and the plain separate functions that
 * follow it share that unit. */
#define SEPARATE_UNIT __attribute__((noipa, aligned(4096)))

#endif

#endif
