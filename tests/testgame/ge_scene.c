/* The test game's GE scene: one display list that clears the frame buffer,
 * draws a sprite with a CLUT-indexed swizzled texture, a lit triangle list
 * through 16-bit indices and a Bezier patch, and finishes with a code that
 * the finish callback records. The list is queued stalled at its first word,
 * released with a stall update, and waited for with list sync and draw sync;
 * the console says what each call answered. */
#include "ge_scene.h"

#include "system.h"

#define GE_FINISH_CODE 0xABCDu

/* Vertex types. */
#define VTYPE_THROUGH 0x800000u
#define VTYPE_UV16 0x2u
#define VTYPE_COLOR8888 (7u << 2)
#define VTYPE_NORMAL_FLOAT (3u << 5)
#define VTYPE_POS16 (2u << 7)
#define VTYPE_POS_FLOAT (3u << 7)
#define VTYPE_INDEX16 (2u << 11)

#define PRIM_TRIANGLES 3u
#define PRIM_SPRITES 6u

struct clear_vertex {
    unsigned color;
    short x, y, z, pad;
};

struct sprite_vertex {
    unsigned short u, v;
    unsigned color;
    short x, y, z, pad;
};

struct lit_vertex {
    float nx, ny, nz;
    float x, y, z;
};

struct patch_point {
    unsigned color;
    float x, y, z;
};

struct ge_callbacks {
    void (*signal)(int code, void* argument);
    void* signal_argument;
    void (*finish)(int code, void* argument);
    void* finish_argument;
};

static const struct clear_vertex clear_vertices[2] = {
    {0xFF302010u, 0, 0, 0, 0},
    {0xFF302010u, 480, 272, 0, 0},
};

static const struct sprite_vertex sprite_vertices[2] = {
    {0, 0, 0xFFFFFFFFu, 100, 50, 0, 0},
    {16, 16, 0xFFFFFFFFu, 164, 114, 0, 0},
};

/* Vertex 0 is never drawn: the indices start at 1, so the draw carries
 * vertices 1 to 4 and indices rebased to 0. */
static const struct lit_vertex lit_vertices[5] = {
    {0, 0, 1, 9, 9, 9},   {0, 0, 1, -1, -1, 0}, {0, 0, 1, 1, -1, 0},
    {0, 0, 1, -1, 1, 0},  {0, 0, 1, 1, 1, 0},
};
static const unsigned short lit_indices[6] __attribute__((aligned(4))) = {1, 2, 3, 3, 2, 4};

static struct patch_point patch_points[16];

/* A 16 x 16 texture of 8-bit CLUT indices, stored swizzled, and its CLUT. */
static unsigned char texture[16 * 16] __attribute__((aligned(16)));
static unsigned clut[256] __attribute__((aligned(16)));

static unsigned list[256] __attribute__((aligned(16)));
static unsigned list_length;

static volatile unsigned finish_calls;
static volatile unsigned finish_code;
static volatile unsigned finish_argument;

/* Runs on the interrupt pseudo-thread once the list has finished. */
static void on_finish(int code, void* argument) {
    ++finish_calls;
    finish_code = (unsigned)code;
    finish_argument = (unsigned)argument;
}

static void put(unsigned opcode, unsigned argument) { list[list_length++] = opcode << 24 | (argument & 0xFFFFFFu); }

static unsigned float_argument(float value) {
    union {
        float f;
        unsigned u;
    } bits;
    bits.f = value;
    return bits.u >> 8;
}

static unsigned low24(const void* pointer) { return (unsigned)pointer & 0xFFFFFFu; }
/* The high byte of an address as a width command carries it (bits 16-23). */
static unsigned high_byte(const void* pointer) { return ((unsigned)pointer >> 24) << 16; }

static void put_identity_4x3(unsigned index_opcode) {
    put(index_opcode, 0);
    for (unsigned i = 0; i < 12; ++i) put(index_opcode + 1, float_argument(i % 4 == 0 ? 1.0f : 0.0f));
}

static void prepare_data(void) {
    for (unsigned i = 0; i < sizeof texture; ++i) texture[i] = (unsigned char)(i * 13);
    for (unsigned i = 0; i < 256; ++i) clut[i] = 0xFF000000u | i * 0x010203u;
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned i = 0; i < 4; ++i) {
            struct patch_point* point = &patch_points[j * 4 + i];
            point->color = j == 0 && i == 0 ? 0xFF0000FFu : 0xFF00FF00u;
            point->x = (float)i - 2.0f;
            point->y = (float)j - 2.0f;
            point->z = (i == 1 || i == 2) && (j == 1 || j == 2) ? 1.0f : 0.0f;
        }
    }
}

static void build_list(void) {
    const unsigned framebuffer = (unsigned)sceGeEdramGetAddr();
    list_length = 0;
    /* Vertex and index addresses take bits 24-27 from BASE. */
    put(0x10, ((unsigned)lit_vertices >> 8) & 0x0F0000u);
    put(0x9C, framebuffer & 0xFFFFFFu);
    put(0x9D, (framebuffer >> 24) << 16 | 512);
    put(0xD2, 3);

    /* Clear the whole screen. */
    put(0xD3, 0x0701);
    put(0x12, VTYPE_THROUGH | VTYPE_COLOR8888 | VTYPE_POS16);
    put(0x01, low24(clear_vertices));
    put(0x04, PRIM_SPRITES << 16 | 2);
    put(0xD3, 0);

    /* A sprite with the CLUT-indexed swizzled texture. */
    put(0x1E, 1);
    put(0xA0, low24(texture));
    put(0xA8, high_byte(texture) | 16);
    put(0xB8, 4 | 4 << 8);
    put(0xC3, 5); /* 8-bit CLUT indices */
    put(0xC2, 1);
    put(0xB0, low24(clut));
    put(0xB1, high_byte(clut));
    put(0xC5, 0xFF << 8 | 3); /* 8888 entries, mask 0xFF */
    put(0xC4, 256 * 4 / 32);
    put(0xC9, 0x0100);
    put(0x12, VTYPE_THROUGH | VTYPE_UV16 | VTYPE_COLOR8888 | VTYPE_POS16);
    put(0x01, low24(sprite_vertices));
    put(0x04, PRIM_SPRITES << 16 | 2);
    put(0x1E, 0);

    /* A lit quad of two indexed triangles. */
    put(0x17, 1);
    put(0x18, 1);
    put(0x5F, 0);
    put(0x6F, float_argument(0.0f));
    put(0x70, float_argument(0.0f));
    put(0x71, float_argument(1.0f));
    put(0x90, 0xFFFFFF);
    put(0x56, 0xC08040);
    put(0x5C, 0x202020);
    put_identity_4x3(0x3A);
    put_identity_4x3(0x3C);
    put(0x3E, 0);
    for (unsigned i = 0; i < 16; ++i) put(0x3F, float_argument(i % 5 == 0 ? 1.0f : 0.0f));
    put(0x12, VTYPE_NORMAL_FLOAT | VTYPE_POS_FLOAT | VTYPE_INDEX16);
    put(0x02, low24(lit_indices));
    put(0x01, low24(lit_vertices));
    put(0x04, PRIM_TRIANGLES << 16 | 6);
    put(0x17, 0);

    /* A 4 x 4 Bezier patch, four divisions each way. */
    put(0x12, VTYPE_COLOR8888 | VTYPE_POS_FLOAT);
    put(0x02, 0);
    put(0x01, low24(patch_points));
    put(0x36, 4 | 4 << 8);
    put(0x37, 0);
    put(0x05, 4 | 4 << 8);

    put(0x0F, GE_FINISH_CODE);
    put(0x0C, 0);
}

static void print_text(const char* text) {
    unsigned length = 0;
    while (text[length] != 0) ++length;
    sceIoWrite(sceKernelStdout(), text, length);
}

/* text + "0x" and eight uppercase digits, as many times as given. */
static void print_values(const char* const* labels, const unsigned* values, unsigned count) {
    char line[256];
    unsigned length = 0;
    for (unsigned i = 0; i < count; ++i) {
        for (const char* c = labels[i]; *c != 0 && length < sizeof line - 10; ++c) line[length++] = *c;
        line[length++] = '0';
        line[length++] = 'x';
        for (int shift = 28; shift >= 0; shift -= 4) line[length++] = "0123456789ABCDEF"[(values[i] >> shift) & 0xF];
    }
    sceIoWrite(sceKernelStdout(), line, length);
}

void run_ge_scene(void) {
    prepare_data();
    build_list();
    const struct ge_callbacks callbacks = {0, 0, on_finish, (void*)0x1234};
    const int callback = sceGeSetCallback(&callbacks);
    const int id = sceGeListEnQueue(list, list, callback, 0);
    const int stalled = sceGeListSync(id, 1);
    const int waiting = sceGeDrawSync(1);
    const int updated = sceGeListUpdateStallAddr(id, list + list_length);
    const int synced = sceGeListSync(id, 0);
    const int drawn = sceGeDrawSync(0);

    const char* const queued_labels[] = {"GE list ", " queued: list state ", ", draw state "};
    const unsigned queued[] = {(unsigned)id, (unsigned)stalled, (unsigned)waiting};
    print_values(queued_labels, queued, 3);
    const char* const done_labels[] = {"GE list completed: stall update ", ", list sync ", ", draw sync "};
    const unsigned done[] = {(unsigned)updated, (unsigned)synced, (unsigned)drawn};
    print_values(done_labels, done, 3);
    const char* const finish_labels[] = {"GE finish callback: calls ", ", code ", ", argument "};
    const unsigned finish[] = {finish_calls, finish_code, finish_argument};
    print_values(finish_labels, finish, 3);
    if (sceGeUnsetCallback(callback) != 0) print_text("GE callback could not be unset");
}
