/* The compute-heavy program of translated_code_bench: kernels of the kinds
 * game code spends its time in, each run alone or all in a row. Plain C that
 * builds for the guest (translated, and under qemu-mipsel) and for the host
 * alike; each kernel gives a checksum, the same on all three.
 *
 *   1 merge sort    sorting records of keys, merged into a scratch buffer
 *                   and copied back, with insertion sort for short runs
 *   2 crc32         bitwise CRC-32 over a buffer
 *   3 matrix        integer matrix product
 *   4 float loop    a spring system stepped in single precision
 *   5 recursion     call-heavy recursion (the Takeuchi function and a
 *                   recursive tree walk)
 *   6 across units  a recursive tree walk whose two functions lie in two
 *                   translation units, so that every call and return goes
 *                   through the dispatch loop, as most calls of a game do
 *                   (not part of "all": it measures the dispatch loop more
 *                   than the code)
 *   7 interpreter   a bytecode interpreter whose switch spans several units
 *                   and whose handlers lie in others (interpreter.c)
 *   8 decoder       a tokenizer and stream decoder driven by a large switch
 *                   on its state (decoder.c)
 *   9 update tree   a scene update whose small functions call each other
 *                   across many units (update_tree.c)
 *
 * Every kernel makes its own input with the same small generator, so that
 * each run starts from the same state. */

#include "workload.h"

#define SORT_COUNT 4096
#define CRC_BYTES 32768
#define MATRIX 48
#define BODIES 256
#define STEPS 512
#define TREE_DEPTH 15
/* Runs of each kernel per call, each from its own seed, so that every kernel
 * takes a few milliseconds natively. */
#define RUNS 8

static unsigned keys[SORT_COUNT];
static unsigned scratch[SORT_COUNT];
static unsigned char bytes[CRC_BYTES];
static int ma[MATRIX][MATRIX], mb[MATRIX][MATRIX], mc[MATRIX][MATRIX];
static float position[BODIES], velocity[BODIES], mass[BODIES];

/* ---- 1: merge sort with its copy-back ---- */

static void insertion_sort(unsigned* values, unsigned count) {
    for (unsigned i = 1; i < count; ++i) {
        unsigned v = values[i], j = i;
        for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
        values[j] = v;
    }
}

static void merge_sort(unsigned* values, unsigned* temp, unsigned count) {
    if (count <= 16) {
        insertion_sort(values, count);
        return;
    }
    unsigned half = count / 2;
    merge_sort(values, temp, half);
    merge_sort(values + half, temp, count - half);
    unsigned i = 0, j = half, k = 0;
    while (i < half && j < count) temp[k++] = values[i] <= values[j] ? values[i++] : values[j++];
    while (i < half) temp[k++] = values[i++];
    while (j < count) temp[k++] = values[j++];
    for (k = 0; k < count; ++k) values[k] = temp[k];
}

static unsigned sort_kernel(unsigned seed) {
    unsigned state = seed;
    for (unsigned i = 0; i < SORT_COUNT; ++i) keys[i] = next_random(&state);
    merge_sort(keys, scratch, SORT_COUNT);
    unsigned check = 0;
    for (unsigned i = 0; i < SORT_COUNT; i += 64) check = check * 33u + keys[i];
    return check;
}

/* ---- 2: CRC-32 ---- */

static unsigned crc32(const unsigned char* data, unsigned size) {
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static unsigned crc_kernel(unsigned seed) {
    unsigned state = seed;
    for (unsigned i = 0; i < CRC_BYTES; ++i) bytes[i] = (unsigned char)next_random(&state);
    return crc32(bytes, CRC_BYTES);
}

/* ---- 3: integer matrix product ---- */

static unsigned matrix_kernel(unsigned seed) {
    unsigned state = seed;
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) {
            ma[i][j] = (int)(next_random(&state) & 0xFF) - 128;
            mb[i][j] = (int)(next_random(&state) & 0xFF) - 128;
        }
    }
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) {
            int sum = 0;
            for (int k = 0; k < MATRIX; ++k) sum += ma[i][k] * mb[k][j];
            mc[i][j] = sum;
        }
    }
    unsigned check = 0;
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) check = check * 31u + (unsigned)mc[i][j];
    }
    return check;
}

/* ---- 4: float loop ---- */

static unsigned float_kernel(unsigned seed) {
    unsigned state = seed;
    for (int i = 0; i < BODIES; ++i) {
        position[i] = (float)(int)(next_random(&state) & 0x3FF) * 0.0625f - 32.0f;
        velocity[i] = 0.0f;
        mass[i] = 1.0f + (float)(int)(next_random(&state) & 0xF) * 0.25f;
    }
    const float dt = 0.015625f, stiffness = 4.0f, damping = 0.125f;
    float energy = 0.0f;
    for (int step = 0; step < STEPS; ++step) {
        for (int i = 0; i < BODIES; ++i) {
            const float left = i > 0 ? position[i - 1] : 0.0f;
            const float right = i + 1 < BODIES ? position[i + 1] : 0.0f;
            const float force = stiffness * (left + right - 2.0f * position[i]) - damping * velocity[i];
            velocity[i] += force / mass[i] * dt;
        }
        for (int i = 0; i < BODIES; ++i) {
            position[i] += velocity[i] * dt;
            energy += 0.5f * mass[i] * velocity[i] * velocity[i];
        }
    }
    unsigned check = 0;
    for (int i = 0; i < BODIES; ++i) check = check * 31u + (unsigned)(int)(position[i] * 256.0f);
    return check + (unsigned)(int)energy;
}

/* ---- 5: call-heavy recursion ---- */

__attribute__((noinline)) static int tak(int x, int y, int z) {
    if (y >= x) return z;
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y));
}

/* A complete binary tree of TREE_DEPTH levels, walked without storing it:
 * each node's value comes from its path. */
__attribute__((noinline)) static unsigned tree_sum(unsigned path, int depth) {
    if (depth == 0) return (path * 2654435761u) >> 20;
    return tree_sum(path * 2, depth - 1) + (tree_sum(path * 2 + 1, depth - 1) ^ path);
}

static unsigned recursion_kernel(unsigned seed) {
    const int n = (int)(seed & 1) + 16;
    return (unsigned)tak(n, n / 2, n / 4) * 65599u + tree_sum(seed & 7, TREE_DEPTH);
}

/* ---- 6: recursion across units ---- */

UNIT_OF_ITS_OWN static unsigned walk_b(unsigned path, int depth);
UNIT_OF_ITS_OWN static unsigned walk_a(unsigned path, int depth) {
    if (depth == 0) return path * 3u;
    return walk_b(path * 2, depth - 1) + (walk_b(path * 2 + 1, depth - 1) ^ path);
}
UNIT_OF_ITS_OWN static unsigned walk_b(unsigned path, int depth) {
    if (depth == 0) return path * 5u;
    return walk_a(path * 2, depth - 1) + walk_a(path * 2 + 1, depth - 1);
}

static unsigned across_units_kernel(unsigned seed) { return walk_a(seed & 7, 13); }

/* ---- the workload ---- */

static unsigned runs(unsigned (*kernel)(unsigned), unsigned seed) {
    unsigned check = 0;
    for (unsigned run = 0; run < RUNS; ++run) check = check * 33u + kernel(seed + run);
    return check;
}

/* The checksum of kernels first to last in a row. */
static unsigned in_a_row(unsigned first, unsigned last) {
    unsigned check = 0;
    for (unsigned k = first; k <= last; ++k) check = check * 33u + run_kernel(k);
    return check;
}

unsigned run_kernel(unsigned kernel) {
    switch (kernel) {
        case kKernelSort: return runs(sort_kernel, 1);
        case kKernelCrc: return runs(crc_kernel, 2);
        case kKernelMatrix: return runs(matrix_kernel, 3);
        case kKernelFloat: return runs(float_kernel, 4);
        case kKernelRecursion: return runs(recursion_kernel, 5);
        case kKernelAcrossUnits: return runs(across_units_kernel, 6);
        case kKernelInterpreter: return runs(interpreter_kernel, 7);
        case kKernelDecoder: return runs(decoder_kernel, 8);
        case kKernelUpdateTree: return runs(update_tree_kernel, 9);
        case kKernelCompute: return in_a_row(kKernelSort, kKernelRecursion);
        case kKernelEngine: return in_a_row(kKernelInterpreter, kKernelUpdateTree);
        case kKernelAll: return run_kernel(kKernelCompute) * 33u + run_kernel(kKernelEngine);
        default: return 0;
    }
}
