/* The frames an outside tool drives through the live-input file. Every
 * frame the game draws one sprite with the GE, sets the frame buffer for the
 * next frame, waits for the vertical blank, reads one controller sample, and
 * prints the buttons whenever they change, with the number of the frame it
 * set (the host counts frames the same way). The loop never ends by itself:
 * the host ends the run at its frame limit. */
#include "live_frames.h"

#include "system.h"

#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define ANALOG_MODE 1
#define THROUGH_COLOR_POSITION ((7u << 2) | (3u << 7) | (1u << 23))
#define SPRITES 6u
#define MARKER_COLOR 0xFF40C0FFu

struct controller_sample {
    unsigned time;
    unsigned buttons;
    unsigned char x;
    unsigned char y;
    unsigned char reserved[6];
};

struct vertex {
    unsigned color;
    float x, y, z;
};

int sceDisplaySetFrameBuf(unsigned address, int stride, int format, int sync);
int sceDisplayWaitVblankStart(void);
int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(struct controller_sample* samples, int count);

static unsigned list[16] __attribute__((aligned(16)));
static struct vertex corners[2] __attribute__((aligned(16)));

static unsigned command(unsigned opcode, unsigned argument) { return opcode << 24 | (argument & 0xFFFFFFu); }

/* A 16 x 16 square that moves one pixel down each frame. */
static void draw_marker(unsigned framebuffer, unsigned frame) {
    const float y = (float)(frame % 256u);
    corners[0] = (struct vertex){MARKER_COLOR, 8.0f, y, 0.0f};
    corners[1] = (struct vertex){MARKER_COLOR, 24.0f, y + 16.0f, 0.0f};
    const unsigned address = (unsigned)corners;
    unsigned n = 0;
    list[n++] = command(0x9C, framebuffer);
    list[n++] = command(0x9D, (framebuffer >> 24) << 16 | STRIDE);
    list[n++] = command(0xD2, FORMAT_8888);
    list[n++] = command(0x10, (address >> 8) & 0x0F0000u);
    list[n++] = command(0x01, address);
    list[n++] = command(0x12, THROUGH_COLOR_POSITION);
    list[n++] = command(0x04, SPRITES << 16 | 2);
    list[n++] = command(0x0F, 0);
    list[n++] = command(0x0C, 0);
    const int id = sceGeListEnQueue(list, 0, -1, 0);
    sceGeListSync(id, 0);
    sceGeDrawSync(0);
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
