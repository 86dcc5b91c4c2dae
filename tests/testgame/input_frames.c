/* The controller and the display as a game's frame loop uses them: every
 * frame it latches a frame buffer for the next frame, waits for the vertical
 * blank and reads one controller sample, and it prints the input whenever
 * it changes, with the frame and the sample's time. The loop runs until the
 * first sample at or after one second of guest time, so the frames it prints
 * do not depend on how long the game took before; a timed input script
 * decides what it sees. */
#include "input_frames.h"

#include "system.h"

#define FRAME_BUFFER_A 0x04000000u
#define FRAME_BUFFER_B 0x04088000u
#define STRIDE 512
#define FORMAT_8888 3
#define SYNC_IMMEDIATE 0
#define SYNC_NEXT_FRAME 1
#define SHOW_CURRENT 1
#define SHOW_REQUESTED 0
#define ANALOG_MODE 1
#define LOOP_END_US 1000000u

/* ---- One console line ---- */

static char text[120];
static unsigned length;

static void put_text(const char* part) {
    while (*part != 0 && length < sizeof text) text[length++] = *part++;
}

static void put_decimal(unsigned value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && length < sizeof text) text[length++] = digits[--count];
}

static void put_hex(unsigned value) {
    put_text("0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        if (length < sizeof text) text[length++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }
}

static void end_line(void) {
    sceIoWrite(sceKernelStdout(), text, length);
    length = 0;
}

/* ---- The frame loop ---- */

static void print_sample(const struct controller_sample* sample) {
    put_text("controller at frame ");
    put_decimal(sceDisplayGetVcount());
    put_text(" (");
    put_decimal(sample->time);
    put_text(" us): buttons ");
    put_hex(sample->buttons);
    put_text(", stick ");
    put_decimal(sample->x);
    put_text(",");
    put_decimal(sample->y);
    end_line();
}

static unsigned shown_buffer(int which) {
    unsigned address = 0;
    int stride = 0;
    int format = 0;
    sceDisplayGetFrameBuf(&address, &stride, &format, which);
    return address;
}

/* A buffer set for the next frame shows once that frame has begun. */
static void check_latch(void) {
    sceDisplaySetFrameBuf(FRAME_BUFFER_B, STRIDE, FORMAT_8888, SYNC_IMMEDIATE);
    sceDisplaySetFrameBuf(FRAME_BUFFER_A, STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
    const unsigned before = shown_buffer(SHOW_CURRENT);
    const unsigned requested = shown_buffer(SHOW_REQUESTED);
    sceDisplayWaitVblankStart();
    put_text("display shows ");
    put_hex(before);
    put_text(" until the next frame, then ");
    put_hex(shown_buffer(SHOW_CURRENT));
    put_text(" (requested ");
    put_hex(requested);
    put_text(")");
    end_line();
}

void run_input_frames(void) {
    sceDisplaySetMode(0, 480, 272);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(ANALOG_MODE);
    struct controller_sample last = {0, 0, 128, 128, {0}};
    struct controller_sample sample;
    for (;;) {
        const unsigned frame = sceDisplayGetVcount();
        sceDisplaySetFrameBuf((frame & 1) != 0 ? FRAME_BUFFER_B : FRAME_BUFFER_A, STRIDE, FORMAT_8888,
                              SYNC_NEXT_FRAME);
        sceDisplayWaitVblankStart();
        const int count = sceCtrlReadBufferPositive(&sample, 1);
        if (count != 1) {
            put_text("controller read gave ");
            put_hex((unsigned)count);
            end_line();
            return;
        }
        if (sample.buttons != last.buttons || sample.x != last.x || sample.y != last.y) print_sample(&sample);
        last = sample;
        if (sample.time >= LOOP_END_US) break;
    }
    put_text("controller read until frame ");
    put_decimal(sceDisplayGetVcount());
    end_line();
    check_latch();
}
