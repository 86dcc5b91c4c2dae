/* The test game: a small PSP program of our own that the test build of the
 * probe boots from its disc image, using the system the way a game does:
 * threads, a semaphore and an event flag, files and a directory on the disc,
 * a save on the memory stick, sound (audio_tone.c), and the console, on which
 * it prints what it sees so that the test can compare.
 *
 * Its module thread returns at the end. Once the workers have ended too,
 * nothing is left to run and the kernel stops the run.
 *
 * A file "disc0:/SCENARIO.TXT" can ask for something else: "fault" makes the
 * host fault on purpose through the test build's own hook; "frames" draws
 * the GE scene and shows it frame after frame until the host ends the run;
 * "live" runs the frames an outside tool drives through the live-input
 * file; "cpu frames" shows frames the CPU draws into between two lists. */
#include "cpu_frames.h"
#include "font_sas.h"
#include "ge_scene.h"
#include "input_frames.h"
#include "live_frames.h"
#include "movie.h"
#include "scene_frames.h"
#include "system.h"

#define SDK_VERSION 0x06060010u
#define COMPILER_VERSION 0x00030306u

/* ---- Freestanding helpers (gcc may also call the first three itself) ---- */

void* memset(void* target, int value, unsigned long size) {
    unsigned char* bytes = target;
    while (size-- > 0) *bytes++ = (unsigned char)value;
    return target;
}

void* memcpy(void* target, const void* source, unsigned long size) {
    unsigned char* out = target;
    const unsigned char* in = source;
    while (size-- > 0) *out++ = *in++;
    return target;
}

int memcmp(const void* a, const void* b, unsigned long size) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; size > 0; --size, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

static unsigned text_length(const char* text) {
    unsigned length = 0;
    while (text[length] != 0) ++length;
    return length;
}

/* ---- Console lines ---- */

struct line {
    char text[200];
    unsigned length;
};

static void add_text(struct line* line, const char* text) {
    while (*text != 0 && line->length < sizeof line->text) line->text[line->length++] = *text++;
}

static void add_bytes(struct line* line, const char* bytes, unsigned count) {
    for (unsigned i = 0; i < count && line->length < sizeof line->text; ++i) line->text[line->length++] = bytes[i];
}

static void add_decimal(struct line* line, unsigned value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && line->length < sizeof line->text) line->text[line->length++] = digits[--count];
}

static void add_hex(struct line* line, unsigned value) {
    add_text(line, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789ABCDEF"[(value >> shift) & 0xF], 0};
        add_text(line, digit);
    }
}

static void print_line(struct line* line) {
    sceIoWrite(sceKernelStdout(), line->text, line->length);
    line->length = 0;
}

static void say(const char* text) { sceIoWrite(sceKernelStdout(), text, text_length(text)); }

static void say_value(const char* label, unsigned value) {
    struct line line = {{0}, 0};
    add_text(&line, label);
    add_hex(&line, value);
    print_line(&line);
}

/* ---- Threads, a semaphore and an event flag ---- */

static int done_semaphore;
static int steps_flag;

struct worker_arguments {
    unsigned tag;
};

/* Runs first of the two workers: wakes the second through the event flag,
 * then signals after a delay, so the main thread sees both signals only
 * after guest time has passed. */
static int first_worker(unsigned length, void* arguments) {
    const struct worker_arguments* given = arguments;
    struct line line = {{0}, 0};
    add_text(&line, "first worker started with ");
    add_decimal(&line, length);
    add_text(&line, " argument bytes, tag ");
    add_hex(&line, given->tag);
    print_line(&line);
    sceKernelSetEventFlag(steps_flag, 0x1);
    sceKernelDelayThread(1000);
    sceKernelSignalSema(done_semaphore, 1);
    return 0xA;
}

static int second_worker(unsigned length, void* arguments) {
    (void)length;
    (void)arguments;
    unsigned pattern = 0;
    const int result = sceKernelWaitEventFlag(steps_flag, 0x1, PSP_EVENT_WAIT_OR | PSP_EVENT_WAIT_CLEAR, &pattern, 0);
    struct line line = {{0}, 0};
    add_text(&line, "second worker woke with ");
    add_hex(&line, (unsigned)result);
    add_text(&line, ", pattern ");
    add_hex(&line, pattern);
    print_line(&line);
    sceKernelSignalSema(done_semaphore, 1);
    return 0xB;
}

static void run_threads(void) {
    done_semaphore = sceKernelCreateSema("workers done", 0, 0, 2, 0);
    steps_flag = sceKernelCreateEventFlag("worker steps", 0, 0, 0);
    const int first = sceKernelCreateThread("first worker", first_worker, 40, 0x4000, 0, 0);
    const int second = sceKernelCreateThread("second worker", second_worker, 40, 0x4000, 0, 0);
    struct worker_arguments arguments = {0x5EED};
    sceKernelStartThread(first, sizeof arguments, &arguments);
    sceKernelStartThread(second, 0, 0);

    const int waited = sceKernelWaitSema(done_semaphore, 2, 0);
    say_value("both workers signalled: ", (unsigned)waited);
    const int first_status = sceKernelWaitThreadEnd(first, 0);
    const int second_status = sceKernelWaitThreadEnd(second, 0);
    struct line line = {{0}, 0};
    add_text(&line, "workers ended with ");
    add_hex(&line, (unsigned)first_status);
    add_text(&line, " and ");
    add_hex(&line, (unsigned)second_status);
    print_line(&line);
    sceKernelDeleteSema(done_semaphore);
    sceKernelDeleteEventFlag(steps_flag);
}

/* ---- Files and a directory on the disc ---- */

static unsigned char chunk[0x4000];

static void read_files(void) {
    struct line line = {{0}, 0};
    char text[64];
    const int hello = sceIoOpen("disc0:/PSP_GAME/USRDIR/HELLO.TXT", PSP_O_RDONLY, 0);
    const int count = sceIoRead(hello, text, sizeof text);
    add_text(&line, "HELLO.TXT: ");
    add_bytes(&line, text, count > 0 ? (unsigned)count : 0);
    print_line(&line);
    const SceOff position = sceIoLseek(hello, 6, PSP_SEEK_SET);
    const int word = sceIoRead(hello, text, 4);
    add_text(&line, "at ");
    add_decimal(&line, (unsigned)position);
    add_text(&line, ": ");
    add_bytes(&line, text, word > 0 ? (unsigned)word : 0);
    print_line(&line);
    sceIoClose(hello);

    /* The data file in chunks: its size and the sum of its bytes. */
    const int data = sceIoOpen("disc0:/PSP_GAME/USRDIR/DATA.BIN", PSP_O_RDONLY, 0);
    unsigned total = 0;
    unsigned sum = 0;
    for (int got; (got = sceIoRead(data, chunk, sizeof chunk)) > 0;) {
        total += (unsigned)got;
        for (int i = 0; i < got; ++i) sum += chunk[i];
    }
    sceIoClose(data);
    add_text(&line, "DATA.BIN: ");
    add_decimal(&line, total);
    add_text(&line, " bytes, sum ");
    add_decimal(&line, sum);
    print_line(&line);

    static unsigned char entry[344];
    const int directory = sceIoDopen("disc0:/PSP_GAME/USRDIR");
    add_text(&line, "USRDIR:");
    while (sceIoDread(directory, entry) > 0) {
        add_text(&line, " ");
        add_text(&line, (const char*)entry + 88);
    }
    print_line(&line);
    sceIoDclose(directory);
    say_value("missing file: ", (unsigned)sceIoOpen("disc0:/PSP_GAME/USRDIR/NOTHERE.BIN", PSP_O_RDONLY, 0));
}

/* ---- A save on the memory stick ---- */

#define SAVEDATA_BLOCK_SIZE 1536
#define SAVEDATA_MODE_LOAD 2
#define SAVEDATA_MODE_SAVE 3

static unsigned char savedata_block[SAVEDATA_BLOCK_SIZE] __attribute__((aligned(4)));
static unsigned char save_contents[256];
static unsigned char loaded_contents[256];

static void put_word(unsigned offset, unsigned value) {
    memcpy(savedata_block + offset, &value, sizeof value);
}

static unsigned get_word(unsigned offset) {
    unsigned value;
    memcpy(&value, savedata_block + offset, sizeof value);
    return value;
}

static void put_text(unsigned offset, const char* text) {
    memcpy(savedata_block + offset, text, text_length(text) + 1);
}

static void prepare_savedata(unsigned mode, void* buffer, unsigned capacity, unsigned size) {
    memset(savedata_block, 0, sizeof savedata_block);
    put_word(0, SAVEDATA_BLOCK_SIZE);
    put_word(48, mode);
    put_text(60, "KLVT00001");
    put_text(76, "SLOT0");
    put_text(100, "DATA.BIN");
    put_word(116, (unsigned)buffer);
    put_word(120, capacity);
    put_word(124, size);
    put_text(128, "Test game");
    put_text(256, "Test save");
    put_text(384, "Written by the test game");
}

/* Starts the request and follows the dialog to its end, as a game's frame
 * loop does; the request's result word. */
static unsigned run_savedata(void) {
    const int started = sceUtilitySavedataInitStart(savedata_block);
    if (started != 0) return (unsigned)started;
    while (sceUtilitySavedataGetStatus() != SAVEDATA_FINISHED) {
        sceUtilitySavedataUpdate(1);
        sceKernelDelayThread(16000);
    }
    sceUtilitySavedataShutdownStart();
    while (sceUtilitySavedataGetStatus() != SAVEDATA_IDLE) sceKernelDelayThread(16000);
    return get_word(28);
}

static void save_and_load(void) {
    for (unsigned i = 0; i < sizeof save_contents; ++i) save_contents[i] = (unsigned char)(i * 7 + 1);
    prepare_savedata(SAVEDATA_MODE_SAVE, save_contents, sizeof save_contents, sizeof save_contents);
    say_value("save result: ", run_savedata());

    prepare_savedata(SAVEDATA_MODE_LOAD, loaded_contents, sizeof loaded_contents, 0);
    say_value("load result: ", run_savedata());
    struct line line = {{0}, 0};
    add_text(&line, "loaded ");
    add_decimal(&line, get_word(124));
    add_text(&line, " bytes, ");
    add_text(&line, memcmp(save_contents, loaded_contents, sizeof save_contents) == 0 ? "as saved" : "NOT as saved");
    print_line(&line);
}

/* ---- The renderer ---- */

static void check_rendering(void) {
    unsigned pixels[RENDER_PROBES];
    render_check(pixels);
    struct line line = {{0}, 0};
    add_text(&line, "render check:");
    for (unsigned i = 0; i < RENDER_PROBES; ++i) {
        add_text(&line, " ");
        add_hex(&line, pixels[i]);
    }
    print_line(&line);
}

/* ---- The module thread ---- */

static int scenario_is(const char* name) {
    char text[16];
    const int file = sceIoOpen("disc0:/SCENARIO.TXT", PSP_O_RDONLY, 0);
    if (file < 0) return 0;
    const int count = sceIoRead(file, text, sizeof text);
    sceIoClose(file);
    const unsigned length = text_length(name);
    return count >= (int)length && memcmp(text, name, length) == 0;
}

int _start(unsigned length, const char* argument) {
    sceKernelSetCompiledSdkVersion(SDK_VERSION);
    sceKernelSetCompilerVersion(COMPILER_VERSION);
    struct line line = {{0}, 0};
    add_text(&line, "test game started: ");
    add_decimal(&line, length);
    add_text(&line, " bytes, ");
    add_text(&line, argument);
    print_line(&line);
    sceIoWrite(sceKernelStderr(), "to standard error\n", 18);

    if (scenario_is("fault")) kelvra2_test_fault();
    if (scenario_is("live")) run_live_frames();
    if (scenario_is("cpu frames")) show_cpu_frames();
    if (scenario_is("frames")) {
        run_ge_scene();
        show_scene_frames();
    }

    run_threads();
    read_files();
    save_and_load();
    run_ge_scene();
    check_rendering();
    draw_text_and_mix_sound();
    run_input_frames();
    play_movie();
    play_sound();
    say("test game done");
    return 0;
}
