/* The GE scene as a game shows it. Once the scene is drawn, every frame a
 * small list redraws the scene's bottom strip with a white marker that moves
 * 8 pixels to the right each frame, the frame buffer is set for the next
 * frame, and the game waits for the vertical blank. The loop never ends by
 * itself: the host ends the run (a frame limit, or the player closing the
 * window). */
#include "scene_frames.h"

#include "system.h"

#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define THROUGH_COLOR_POSITION ((7u << 2) | (3u << 7) | (1u << 23))
#define SPRITES 6u
#define STRIP_TOP 256.0f
#define MARKER_WIDTH 32u
#define MARKER_STEP 8u
#define SCENE_CLEAR_COLOR 0xFF302010u
#define MARKER_COLOR 0xFFFFFFFFu

int sceDisplaySetFrameBuf(unsigned address, int stride, int format, int sync);
int sceDisplayWaitVblankStart(void);

struct vertex {
    unsigned color;
    float x, y, z;
};

static unsigned list[16] __attribute__((aligned(16)));
static struct vertex vertices[4] __attribute__((aligned(16)));

static unsigned command(unsigned opcode, unsigned argument) { return opcode << 24 | (argument & 0xFFFFFFu); }

static void set_sprite(unsigned index, unsigned color, float x0, float y0, float x1, float y1) {
    vertices[2 * index] = (struct vertex){color, x0, y0, 0.0f};
    vertices[2 * index + 1] = (struct vertex){color, x1, y1, 0.0f};
}

static void draw_strip(unsigned framebuffer, unsigned frame) {
    const float x = (float)(frame * MARKER_STEP % (480u - MARKER_WIDTH));
    set_sprite(0, SCENE_CLEAR_COLOR, 0.0f, STRIP_TOP, 480.0f, 272.0f);
    set_sprite(1, MARKER_COLOR, x, STRIP_TOP + 4.0f, x + (float)MARKER_WIDTH, 268.0f);
    const unsigned address = (unsigned)vertices;
    unsigned n = 0;
    list[n++] = command(0x9C, framebuffer);
    list[n++] = command(0x9D, (framebuffer >> 24) << 16 | STRIDE);
    list[n++] = command(0xD2, FORMAT_8888);
    list[n++] = command(0x10, (address >> 8) & 0x0F0000u);
    list[n++] = command(0x01, address);
    list[n++] = command(0x12, THROUGH_COLOR_POSITION);
    list[n++] = command(0x04, SPRITES << 16 | 4);
    list[n++] = command(0x0F, 0);
    list[n++] = command(0x0C, 0);
    const int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceGeDrawSync(0);
}

void show_scene_frames(void) {
    const unsigned framebuffer = (unsigned)sceGeEdramGetAddr();
    for (unsigned frame = 0;; ++frame) {
        draw_strip(framebuffer, frame);
        sceDisplaySetFrameBuf(framebuffer, STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
        sceDisplayWaitVblankStart();
    }
}
