/* The renderer's share of the test game. One GE list clears a frame buffer
 * in EDRAM and draws two overlapping rectangles into it; a second list
 * copies the top-left 64 x 64 pixels into RAM with a block transfer, which
 * makes the renderer write the frame buffer back first. The game prints the
 * probe pixels it finds in the copy. */
#include "system.h"

#define FRAME_BUFFER 0x04000000u
#define COPY_SIDE 64u
#define THROUGH_COLOR_POSITION ((7u << 2) | (3u << 7) | (1u << 23))
#define SPRITES 6u

struct vertex {
    unsigned color;
    float x, y, z;
};

static unsigned list[64] __attribute__((aligned(16)));
static struct vertex vertices[6] __attribute__((aligned(16)));
static unsigned copy[COPY_SIDE * COPY_SIDE] __attribute__((aligned(16)));

static unsigned command(unsigned opcode, unsigned argument) { return opcode << 24 | (argument & 0xFFFFFFu); }

static void set_rectangle(unsigned index, unsigned color, float x0, float y0, float x1, float y1) {
    vertices[2 * index] = (struct vertex){color, x0, y0, 0.0f};
    vertices[2 * index + 1] = (struct vertex){color, x1, y1, 0.0f};
}

static unsigned draw_list(void) {
    unsigned n = 0;
    const unsigned address = (unsigned)vertices;
    list[n++] = command(0x9C, FRAME_BUFFER);
    list[n++] = command(0x9D, (FRAME_BUFFER >> 24) << 16 | 512);
    list[n++] = command(0xD2, 3);
    list[n++] = command(0x10, (address >> 8) & 0x0F0000u);
    list[n++] = command(0x01, address);
    list[n++] = command(0x12, THROUGH_COLOR_POSITION);
    list[n++] = command(0xD3, 1 | (7u << 8)); /* clear colour, alpha and depth */
    list[n++] = command(0x04, SPRITES << 16 | 2);
    list[n++] = command(0xD3, 0);
    list[n++] = command(0x04, SPRITES << 16 | 4);
    list[n++] = command(0x0F, 0);
    list[n++] = command(0x0C, 0);
    return n;
}

static unsigned copy_list(void) {
    unsigned n = 0;
    const unsigned target = (unsigned)copy;
    list[n++] = command(0xB2, FRAME_BUFFER);
    list[n++] = command(0xB3, (FRAME_BUFFER >> 24) << 16 | 512);
    list[n++] = command(0xB4, target);
    list[n++] = command(0xB5, (target >> 24) << 16 | COPY_SIDE);
    list[n++] = command(0xEB, 0);
    list[n++] = command(0xEC, 0);
    list[n++] = command(0xEE, (COPY_SIDE - 1) | (COPY_SIDE - 1) << 10);
    list[n++] = command(0xEA, 1); /* 32-bit pixels */
    list[n++] = command(0x0F, 0);
    list[n++] = command(0x0C, 0);
    return n;
}

static void run_list(void) {
    const int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceGeDrawSync(0);
}

void render_check(unsigned pixels[RENDER_PROBES]) {
    set_rectangle(0, 0xFF112233u, 0.0f, 0.0f, 480.0f, 272.0f);
    set_rectangle(1, 0xFF0000FFu, 8.0f, 8.0f, 40.0f, 24.0f);
    set_rectangle(2, 0xFF00FF00u, 20.0f, 16.0f, 60.0f, 48.0f);
    draw_list();
    run_list();
    copy_list();
    run_list();
    static const unsigned probes[RENDER_PROBES][2] = {{10, 10}, {30, 20}, {50, 40}, {39, 12}, {60, 48}, {7, 8}};
    for (unsigned i = 0; i < RENDER_PROBES; ++i) pixels[i] = copy[probes[i][1] * COPY_SIDE + probes[i][0]];
}
