/* The frames an outside tool drives through the live-input file. Every
 * frame the game draws one sprite with the GE, sets the frame buffer for the
 * next frame, waits for the vertical blank, reads one controller sample, and
 * prints the buttons whenever they change, with the number of the frame it
 * set (the host counts frames the same way). The loop never ends by itself:
 * the host ends the run at its frame limit. */
#include "live_frames.h"

#include "ge_scene.h"
#include "system.h"

#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define ANALOG_MODE 1
#define MARKER_COLOR 0xFF40C0FFu

static struct through_vertex corners[2] __attribute__((aligned(16)));

/* A 16 x 16 square that moves one pixel down each frame. */
static void draw_marker(unsigned framebuffer, unsigned frame) {
    const float y = (float)(frame % 256u);
    corners[0] = (struct through_vertex){MARKER_COLOR, 8.0f, y, 0.0f};
    corners[1] = (struct through_vertex){MARKER_COLOR, 24.0f, y + 16.0f, 0.0f};
    draw_through_sprites(framebuffer, corners, 2);
}

static void print_buttons(unsigned frame, unsigned buttons) {
    char text[64];
    unsigned length = 0;
    const char* label = "live frame ";
    while (*label != 0) text[length++] = *label++;
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + frame % 10);
        frame /= 10;
    } while (frame != 0);
    while (count > 0) text[length++] = digits[--count];
    label = ": buttons 0x";
    while (*label != 0) text[length++] = *label++;
    for (int shift = 28; shift >= 0; shift -= 4) text[length++] = "0123456789ABCDEF"[(buttons >> shift) & 0xF];
    sceIoWrite(sceKernelStdout(), text, length);
}

void run_live_frames(void) {
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(ANALOG_MODE);
    const unsigned framebuffer = (unsigned)sceGeEdramGetAddr();
    unsigned shown = 0xFFFFFFFFu;
    struct controller_sample sample;
    for (unsigned frame = 1;; ++frame) {
        draw_marker(framebuffer, frame);
        sceDisplaySetFrameBuf(framebuffer, STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
        sceDisplayWaitVblankStart();
        if (sceCtrlReadBufferPositive(&sample, 1) == 1 && sample.buttons != shown) {
            shown = sample.buttons;
            print_buttons(frame, shown);
        }
    }
}
