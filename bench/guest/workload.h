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
    kKernelNone = 9, /* runs nothing: what starting the program costs */
};

#ifdef __cplusplus
extern "C" {
#endif
/* The checksum of one kernel, or of kernels 1 to 5 in a row (kKernelAll); 0
 * for any other number. */
unsigned run_kernel(unsigned kernel);
#ifdef __cplusplus
}
#endif

#endif
