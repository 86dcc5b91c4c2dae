/* The GE scene as a game shows it. Once the scene is drawn, every frame a
 * small list redraws the scene's bottom strip with a white marker that moves
 * 8 pixels to the right each frame, the frame buffer is set for the next
 * frame, and the game waits for the vertical blank. The loop never ends by
 * itself: the host ends the run (a frame limit, or the player closing the
 * window). */
#include "scene_frames.h"

#include "ge_scene.h"
#include "system.h"

#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define STRIP_TOP 256.0f
#define MARKER_WIDTH 32u
#define MARKER_STEP 8u
#define SCENE_CLEAR_COLOR 0xFF302010u
#define MARKER_COLOR 0xFFFFFFFFu

static struct through_vertex vertices[4] __attribute__((aligned(16)));

static void set_sprite(unsigned index, unsigned color, float x0, float y0, float x1, float y1) {
    vertices[2 * index] = (struct through_vertex){color, x0, y0, 0.0f};
    vertices[2 * index + 1] = (struct through_vertex){color, x1, y1, 0.0f};
}

static void draw_strip(unsigned framebuffer, unsigned frame) {
    const float x = (float)(frame * MARKER_STEP % (480u - MARKER_WIDTH));
    set_sprite(0, SCENE_CLEAR_COLOR, 0.0f, STRIP_TOP, 480.0f, 272.0f);
    set_sprite(1, MARKER_COLOR, x, STRIP_TOP + 4.0f, x + (float)MARKER_WIDTH, 268.0f);
    draw_through_sprites(framebuffer, vertices, 4);
}

void show_scene_frames(void) {
    const unsigned framebuffer = (unsigned)sceGeEdramGetAddr();
    for (unsigned frame = 0;; ++frame) {
        draw_strip(framebuffer, frame);
        sceDisplaySetFrameBuf(framebuffer, STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
        sceDisplayWaitVblankStart();
    }
}
