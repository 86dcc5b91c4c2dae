/* Frames the CPU draws into as well as the GE, as a game does that writes
 * a movie frame, a font or a fade into the frame buffer it also draws into.
 * Each frame one list fills the screen; then the CPU writes a 64 x 64
 * square of pixels straight into the frame buffer, and a second list draws
 * a 32 x 32 sprite inside it. The frame shows the square around the
 * sprite: the second list must see what the CPU wrote after the first. */
#include "cpu_frames.h"

#include "ge_scene.h"
#include "system.h"

#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define BACKGROUND_COLOR 0xFF204060u
#define SQUARE_COLOR 0xFF00C0FFu
#define SPRITE_COLOR 0xFFFF8000u
#define SQUARE_LEFT 200u
#define SQUARE_TOP 100u
#define SQUARE_SIDE 64u

static struct through_vertex background[2] __attribute__((aligned(16)));
static struct through_vertex sprite[2] __attribute__((aligned(16)));

static void write_square(unsigned framebuffer) {
    volatile unsigned* pixels = (volatile unsigned*)framebuffer;
    for (unsigned y = SQUARE_TOP; y < SQUARE_TOP + SQUARE_SIDE; ++y) {
        for (unsigned x = SQUARE_LEFT; x < SQUARE_LEFT + SQUARE_SIDE; ++x) pixels[y * STRIDE + x] = SQUARE_COLOR;
    }
}

void show_cpu_frames(void) {
    const unsigned framebuffer = (unsigned)sceGeEdramGetAddr();
    background[0] = (struct through_vertex){BACKGROUND_COLOR, 0.0f, 0.0f, 0.0f};
    background[1] = (struct through_vertex){BACKGROUND_COLOR, 480.0f, 272.0f, 0.0f};
    sprite[0] = (struct through_vertex){SPRITE_COLOR, 216.0f, 116.0f, 0.0f};
    sprite[1] = (struct through_vertex){SPRITE_COLOR, 248.0f, 148.0f, 0.0f};
    for (;;) {
        draw_through_sprites(framebuffer, background, 2);
        write_square(framebuffer);
        draw_through_sprites(framebuffer, sprite, 2);
        sceDisplaySetFrameBuf(framebuffer, STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
        sceDisplayWaitVblankStart();
    }
}
