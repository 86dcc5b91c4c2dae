/* The test game's text and sound effects, as a game uses the font library
 * and the SAS mixer: a font library made with the game's own allocator, a
 * string drawn glyph by glyph into a 4-bit buffer at the pen positions the
 * character records give, and one VAG voice with an envelope, a pitch and a
 * reverb send mixed grain by grain. Both buffers are dumped on the console
 * ("dump ..." lines) so that the boot test can check every pixel and every
 * sample. */
#include "font_sas.h"

#include "system.h"

/* The font library and SAS mixer functions, called through the import stubs
 * of testgame.imports (names as the PSP's libraries export them). */
void* sceFontNewLib(void* parameters, unsigned* error);
int sceFontDoneLib(void* library);
int sceFontOpen(void* library, int index, int mode, unsigned* error);
int sceFontClose(int font);
int sceFontGetFontInfo(int font, void* info);
int sceFontGetCharInfo(int font, unsigned code, void* info);
int sceFontGetCharGlyphImage(int font, unsigned code, void* image);
int __sceSasInit(void* core, int grain, int voices, int output_mode, int sample_rate);
int __sceSasCore(void* core, void* out);
int __sceSasSetVoice(void* core, int voice, const void* vag, int size, int loop);
int __sceSasSetPitch(void* core, int voice, int pitch);
int __sceSasSetVolume(void* core, int voice, int left, int right, int effect_left, int effect_right);
int __sceSasSetSimpleADSR(void* core, int voice, unsigned word1, unsigned word2);
int __sceSasSetKeyOn(void* core, int voice);
int __sceSasSetKeyOff(void* core, int voice);
int __sceSasGetEndFlag(void* core);
int __sceSasGetEnvelopeHeight(void* core, int voice);
int __sceSasRevType(void* core, int type);
int __sceSasRevEVOL(void* core, int left, int right);
int __sceSasRevVON(void* core, int dry, int wet);

/* ---- Console ---- */

struct text {
    /* The longest dump line, a row of sound, takes 155 characters; anything past 256 would be
       dropped. */
    char bytes[256];
    unsigned length;
};

static void put(struct text* text, const char* part) {
    while (*part != 0 && text->length < sizeof text->bytes) text->bytes[text->length++] = *part++;
}

/* Writes the lowest digits of value, highest first: 0x1F with 2 digits shifts by 4, then 0, and
   gives "1F". */
static void put_hex_digits(struct text* text, unsigned value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0 && text->length < sizeof text->bytes; shift -= 4) {
        text->bytes[text->length++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }
}

static void put_hex(struct text* text, unsigned value) {
    put(text, "0x");
    put_hex_digits(text, value, 8);
}

static void put_decimal(struct text* text, int value) {
    char digits[12];
    int count = 0;
    /* Unsigned negation also holds for the lowest int, whose magnitude does not fit in an int. */
    unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) put(text, "-");
    while (count > 0 && text->length < sizeof text->bytes) text->bytes[text->length++] = digits[--count];
}

static void print(struct text* text) {
    sceIoWrite(sceKernelStdout(), text->bytes, text->length);
    text->length = 0;
}

/* ---- Text ---- */

struct font_library_parameters {
    /* The library passes this back as the first argument of both callbacks. */
    void* user_data;
    unsigned fonts_open_at_once;
    void* cache;
    void* (*allocate)(void* user_data, unsigned size);
    void (*free)(void* user_data, void* block);
    void* unused[6];
};

/* The library fills the whole 264-byte record, so rest must keep its size although nothing here
   reads it. */
struct font_info {
    int metrics[10]; /* 26.6: max width, height, ascent, descent, ... */
    unsigned char rest[224];
};

struct char_info {
    unsigned width;
    unsigned height;
    /* left and top are whole pixels, unlike the advances below, so draw_text shifts only the
       advance. */
    int left;
    int top;
    int fixed[8];
    int advance_x; /* 26.6 */
    int advance_y;
    unsigned reserved;
};

struct glyph_image {
    unsigned format;
    int x; /* 26.6 */
    int y;
    unsigned short width;
    unsigned short height;
    unsigned short bytes_per_row;
    unsigned short pad;
    void* buffer;
};

#define GLYPH_FORMAT_4BIT_LOW_FIRST 0
/* Two pixels share a byte, so a row is 48 bytes and its dump line carries 96 hex digits. */
#define TEXT_WIDTH 96
#define TEXT_HEIGHT 24

static unsigned char allocator_pool[1024] __attribute__((aligned(64)));
/* Bytes handed out so far, a multiple of 64. It only grows, since release gives nothing back. */
static unsigned allocator_used;
static unsigned allocator_calls;
static unsigned free_calls;
static unsigned char text_buffer[TEXT_HEIGHT][TEXT_WIDTH / 2];

/* The game's allocator: called by the library, synchronously. */
static void* allocate(void* user_data, unsigned size) {
    (void)user_data;
    /* Counted before the size check, so refused requests show in the printed number too. */
    ++allocator_calls;
    /* Comparing with the space left avoids the overflow that adding size to allocator_used could
       cause. That space is a multiple of 64, so the rounding below cannot pass the end of the
       pool. */
    if (size > sizeof allocator_pool - allocator_used) return 0;
    void* block = allocator_pool + allocator_used;
    /* Rounds up to keep each block aligned to 64 bytes: a request for 100 bytes uses 128. */
    allocator_used += (size + 63) & ~63u;
    return block;
}

static void release(void* user_data, void* block) {
    (void)user_data;
    (void)block;
    /* The count is the only effect; draw_text prints it after the library is closed. */
    ++free_calls;
}

static void draw_text(void) {
    static const char message[] = "Kelvra 2";
    struct font_library_parameters parameters = {(void*)0x5EED, 1, 0, allocate, release, {0}};
    /* A value the library is not expected to store, so the console shows whether it wrote a
       result. */
    unsigned error = 0xFFFFFFFF;
    void* library = sceFontNewLib(&parameters, &error);
    struct text line = {{0}, 0};
    put(&line, "font: library ");
    put(&line, library != 0 ? "made" : "missing");
    put(&line, ", error ");
    put_hex(&line, error);
    put(&line, ", allocator calls ");
    put_decimal(&line, (int)allocator_calls);
    print(&line);

    const int font = sceFontOpen(library, 0, 0, &error);
    static struct font_info info;
    sceFontGetFontInfo(font, &info);
    /* Drops the 26.6 fraction: 960 becomes 15 pixels. */
    const int ascent = info.metrics[2] >> 6;
    put(&line, "font: open error ");
    put_hex(&line, error);
    put(&line, ", height ");
    put_decimal(&line, info.metrics[1] >> 6);
    put(&line, ", ascent ");
    put_decimal(&line, ascent);
    put(&line, ", descent ");
    put_decimal(&line, info.metrics[3] >> 6);
    print(&line);

    /* Each glyph's box top sits its top bearing above the baseline. */
    int pen = 2;
    for (const char* c = message; *c != 0; ++c) {
        struct char_info character;
        sceFontGetCharInfo(font, (unsigned)*c, &character);
        /* Position goes in as 26.6, the buffer's shape in pixels and bytes. With ascent 15 and top
           12 the box starts at row 3, passed as 192. All glyphs are drawn into the same buffer. */
        struct glyph_image image = {GLYPH_FORMAT_4BIT_LOW_FIRST,
                                    (pen + character.left) << 6,
                                    (ascent - character.top) << 6,
                                    TEXT_WIDTH,
                                    TEXT_HEIGHT,
                                    TEXT_WIDTH / 2,
                                    0,
                                    text_buffer};
        const int drawn = sceFontGetCharGlyphImage(font, (unsigned)*c, &image);
        /* An error is printed but does not stop the string; the pen still moves on. */
        if (drawn != 0) {
            put(&line, "font: glyph error ");
            put_hex(&line, (unsigned)drawn);
            print(&line);
        }
        /* The fraction is dropped at each glyph, keeping the pen on whole pixels: an advance of
           560, or 8.75 pixels, moves it by 8. */
        pen += character.advance_x >> 6;
    }
    put(&line, "font: pen ends at ");
    put_decimal(&line, pen);
    print(&line);
    for (int y = 0; y < TEXT_HEIGHT; ++y) {
        put(&line, "dump text ");
        /* Each byte prints its high digit first, while the low half is the left pixel: "2F" means
           F on the left and 2 on the right. */
        for (int x = 0; x < TEXT_WIDTH / 2; ++x) put_hex_digits(&line, text_buffer[y][x], 2);
        print(&line);
    }

    sceFontClose(font);
    /* Comes after the font is closed and before free_calls is printed, so that blocks freed here
       are counted. */
    const int done = sceFontDoneLib(library);
    put(&line, "font: done ");
    put_hex(&line, (unsigned)done);
    put(&line, ", free calls ");
    put_decimal(&line, (int)free_calls);
    print(&line);
}

/* ---- Sound ---- */

#define SAS_GRAIN 256
#define SAS_GRAINS 3
/* 12 blocks of 28 samples make 336, or 672 output frames at half pitch. The sample data thus runs
   out within the third grain, which covers frames 512 to 767. */
#define VAG_BLOCKS 12
#define SAS_VOICE 3

/* The mixer's state, kept between calls: the same block must go to each of them. */
static unsigned char sas_core[0x80] __attribute__((aligned(64)));
static unsigned char vag[VAG_BLOCKS * 16] __attribute__((aligned(16)));
/* Indexed by grain, frame and side, so each grain is a contiguous run of 1,024 bytes that the
   mixer can fill directly. */
static short mixed[SAS_GRAINS][SAS_GRAIN][2] __attribute__((aligned(4)));

/* A square wave of period 8: filter 0, shift 2, nibbles 3 and -3 (3,072 and
 * -3,072); the last block ends the sample. */
static void make_vag(void) {
    for (int block = 0; block < VAG_BLOCKS; ++block) {
        unsigned char* bytes = vag + 16 * block;
        /* The high half of this byte is the filter, the low half the shift. Nibble 3 is placed at
           the top of 16 bits, 12,288, then shifted down by 2 to 3,072. */
        bytes[0] = 2;
        bytes[1] = block == VAG_BLOCKS - 1 ? 1 : 0;
        for (int i = 0; i < 14; ++i) {
            const int first = 2 * i;
            /* Counting from the start of the sample keeps the wave unbroken across blocks: block 1
               starts at sample 28, which is 4 modulo 8, in the negative half. 0xD is -3 in four
               bits. */
            const unsigned low = ((block * 28 + first) % 8) < 4 ? 3 : 0xD;
            const unsigned high = ((block * 28 + first + 1) % 8) < 4 ? 3 : 0xD;
            /* The low half is decoded first, so it holds the earlier sample. */
            bytes[2 + i] = (unsigned char)(low | high << 4);
        }
    }
}

/* FNV-1a over the mixed bytes. */
static unsigned hash_bytes(const unsigned char* bytes, unsigned count) {
    unsigned hash = 2166136261u;
    /* The product wraps at 32 bits, as the hash requires; unsigned arithmetic makes that well
       defined. */
    for (unsigned i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

static void mix_sound(void) {
    make_vag();
    struct text line = {{0}, 0};
    /* Has to precede the other mixer calls, which work on the state it sets up. */
    const int init = __sceSasInit(sas_core, SAS_GRAIN, 32, 0, 44100);
    __sceSasSetVoice(sas_core, SAS_VOICE, vag, sizeof vag, 0);
    /* 0x1000 is the recorded rate, so 0x800 is half of it and the wave's period grows from 8 to 16
       output frames. */
    __sceSasSetPitch(sas_core, SAS_VOICE, 0x800);
    /* Left is twice as loud as right, so swapped sides would show in the dump. The last two values
       are the send to the reverb. */
    __sceSasSetVolume(sas_core, SAS_VOICE, 0x1000, 0x800, 0x800, 0x800);
    __sceSasSetSimpleADSR(sas_core, SAS_VOICE, 0x000F, 0x1FC0);
    __sceSasRevType(sas_core, 1);
    __sceSasRevEVOL(sas_core, 0x1000, 0x1000);
    __sceSasRevVON(sas_core, 1, 1);
    /* Starts the voice once its data, pitch, volumes and envelope are in place. */
    const int key_on = __sceSasSetKeyOn(sas_core, SAS_VOICE);
    put(&line, "sas: init ");
    put_hex(&line, (unsigned)init);
    put(&line, ", key on ");
    put_hex(&line, (unsigned)key_on);
    put(&line, ", end flags ");
    put_hex(&line, (unsigned)__sceSasGetEndFlag(sas_core));
    print(&line);

    for (int grain = 0; grain < SAS_GRAINS; ++grain) {
        /* Released before the last grain, so the hash covers the envelope's release as well as the
           held note. */
        if (grain == SAS_GRAINS - 1) __sceSasSetKeyOff(sas_core, SAS_VOICE);
        const int result = __sceSasCore(sas_core, mixed[grain]);
        if (result != 0) {
            put(&line, "sas: mix error ");
            put_hex(&line, (unsigned)result);
            print(&line);
        }
    }
    put(&line, "sas: end flags ");
    put_hex(&line, (unsigned)__sceSasGetEndFlag(sas_core));
    put(&line, ", envelope ");
    put_hex(&line, (unsigned)__sceSasGetEnvelopeHeight(sas_core, SAS_VOICE));
    print(&line);
    put(&line, "sas: hash ");
    /* Covers all three grains, 3,072 bytes, whereas the dump below shows only the first 32 frames. */
    put_hex(&line, hash_bytes((const unsigned char*)mixed, sizeof mixed));
    print(&line);
    for (int row = 0; row < 2; ++row) {
        put(&line, "dump sound ");
        for (int j = 0; j < 16; ++j) {
            const int index = row * 16 + j;
            /* Left then right, as 16-bit two's complement: -3,072 would print as F400. */
            put_hex_digits(&line, (unsigned short)mixed[0][index][0], 4);
            put_hex_digits(&line, (unsigned short)mixed[0][index][1], 4);
            put(&line, " ");
        }
        print(&line);
    }
}

void draw_text_and_mix_sound(void) {
    draw_text();
    mix_sound();
}
