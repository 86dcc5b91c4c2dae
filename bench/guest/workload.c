/* The compute-heavy program of translated_code_bench: an insertion-and-merge
 * sort, a CRC-32 and integer and float matrix products. Plain C that builds
 * for the guest (translated, and under qemu-mipsel) and for the host alike;
 * the result is a checksum, the same on all three. */

#define SORT_COUNT 2048
#define CRC_BYTES 65536
#define MATRIX 24

static unsigned keys[SORT_COUNT];
static unsigned scratch[SORT_COUNT];
static unsigned char bytes[CRC_BYTES];
static int ma[MATRIX][MATRIX], mb[MATRIX][MATRIX], mc[MATRIX][MATRIX];
static float fa[MATRIX][MATRIX], fb[MATRIX][MATRIX], fc[MATRIX][MATRIX];

static unsigned next_random(unsigned* state) {
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

static void merge_sort(unsigned* values, unsigned* temp, unsigned count) {
    if (count <= 16) {
        for (unsigned i = 1; i < count; ++i) {
            unsigned v = values[i], j = i;
            for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
            values[j] = v;
        }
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

static unsigned crc32(const unsigned char* data, unsigned size) {
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static unsigned matrices(unsigned seed) {
    unsigned state = seed;
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) {
            ma[i][j] = (int)(next_random(&state) & 0xFF) - 128;
            mb[i][j] = (int)(next_random(&state) & 0xFF) - 128;
            fa[i][j] = (float)ma[i][j] * 0.125f;
            fb[i][j] = (float)mb[i][j] * 0.5f;
        }
    }
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) {
            int sum = 0;
            float fsum = 0.0f;
            for (int k = 0; k < MATRIX; ++k) {
                sum += ma[i][k] * mb[k][j];
                fsum += fa[i][k] * fb[k][j];
            }
            mc[i][j] = sum;
            fc[i][j] = fsum;
        }
    }
    unsigned check = 0;
    for (int i = 0; i < MATRIX; ++i) {
        for (int j = 0; j < MATRIX; ++j) check = check * 31u + (unsigned)mc[i][j] + (unsigned)(int)fc[i][j];
    }
    return check;
}

unsigned workload(unsigned rounds) {
    unsigned check = 0, state = 1;
    for (unsigned round = 0; round < rounds; ++round) {
        for (unsigned i = 0; i < SORT_COUNT; ++i) keys[i] = next_random(&state);
        merge_sort(keys, scratch, SORT_COUNT);
        check = check * 33u + keys[0] + keys[SORT_COUNT / 2] + keys[SORT_COUNT - 1];
        for (unsigned i = 0; i < CRC_BYTES; ++i) bytes[i] = (unsigned char)next_random(&state);
        check ^= crc32(bytes, CRC_BYTES);
        check += matrices(round + 7);
    }
    return check;
}
