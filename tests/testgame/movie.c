/* The test game's movie: "disc0:/MOVIE/INTRO.PMF" played to its end the
 * way a game plays one. The movie library reads the file through a ring of
 * packets that our callback fills; the game takes video access units,
 * decodes them into its YCbCr buffer, converts each picture into one of two
 * frame buffers and shows it from the next frame on, decodes every audio
 * frame, and at the end of the stream drains the pictures the decoder still
 * holds. It prints what it saw: the pictures and the colours of the shown
 * frame's two halves. */
#include "movie.h"

#include "system.h"

/* The movie library, called through the import stubs of testgame.imports. */
struct mpeg_ring {
    /* The program never reads these words; it only passes the struct's address, so the movie
       library owns the contents from construct to destruct. */
    unsigned words[12];
};
struct mpeg_access_unit {
    unsigned pts_high, pts_low, dts_high, dts_low, es_buffer, size;
};
/* Counts in packets, not bytes, both in the request and in the result; argument is the pointer
   given to sceMpegRingbufferConstruct. */
typedef int (*RingCallback)(void* data, int packets, void* argument);

int sceMpegInit(void);
int sceMpegFinish(void);
int sceMpegQueryMemSize(int mode);
int sceMpegRingbufferQueryMemSize(int packets);
int sceMpegRingbufferConstruct(struct mpeg_ring* ring, int packets, void* data, int size, RingCallback callback,
                               void* argument);
int sceMpegRingbufferDestruct(struct mpeg_ring* ring);
int sceMpegRingbufferAvailableSize(struct mpeg_ring* ring);
int sceMpegRingbufferPut(struct mpeg_ring* ring, int packets, int available);
int sceMpegCreate(unsigned* handle, void* work, int size, struct mpeg_ring* ring, int width, int mode, int ddr_top);
int sceMpegDelete(unsigned* handle);
int sceMpegQueryStreamOffset(unsigned* handle, void* header, unsigned* offset);
int sceMpegQueryStreamSize(void* header, unsigned* size);
int sceMpegRegistStream(unsigned* handle, int type, int number);
int sceMpegUnRegistStream(unsigned* handle, int stream);
int sceMpegMallocAvcEsBuf(unsigned* handle);
int sceMpegFreeAvcEsBuf(unsigned* handle, int buffer);
int sceMpegInitAu(unsigned* handle, int es_buffer, struct mpeg_access_unit* au);
int sceMpegQueryAtracEsSize(unsigned* handle, unsigned* es_size, unsigned* out_size);
int sceMpegGetAvcAu(unsigned* handle, int stream, struct mpeg_access_unit* au, unsigned* flag);
int sceMpegGetAtracAu(unsigned* handle, int stream, struct mpeg_access_unit* au, unsigned* flag);
int sceMpegAvcDecodeMode(unsigned* handle, unsigned* mode);
int sceMpegAvcQueryYCbCrSize(unsigned* handle, int mode, int width, int height, unsigned* size);
int sceMpegAvcInitYCbCr(unsigned* handle, int mode, int width, int height, void* buffer);
int sceMpegAvcDecodeYCbCr(unsigned* handle, struct mpeg_access_unit* au, void** buffer, int* got);
int sceMpegAvcDecodeStopYCbCr(unsigned* handle, void** buffer, int* got);
int sceMpegAvcCsc(unsigned* handle, void* buffer, unsigned* range, int stride, void* destination);
int sceMpegAtracDecode(unsigned* handle, struct mpeg_access_unit* au, void* output, int reset);

#define MOVIE_WIDTH 480
#define MOVIE_HEIGHT 272
/* Pixels from one row to the next, more than the 480 that are visible, so row y starts at pixel y
   * 512. */
#define FRAME_STRIDE 512
#define RING_PACKETS 8
#define PACKET_SIZE 2048
#define STREAM_VIDEO 0
#define STREAM_AUDIO 1
#define PIXEL_MODE_8888 3
#define FRAME_BUFFER_A 0x04000000u
/* Directly behind buffer A: 512 * 272 pixels of 4 bytes are 0x88000 bytes. A larger stride or
   height would make the two overlap. */
#define FRAME_BUFFER_B 0x04088000u
#define FORMAT_8888 3
#define SYNC_NEXT_FRAME 1
#define SHOW_CURRENT 1

static unsigned char header[2048] __attribute__((aligned(64)));
static unsigned char work[0x10000] __attribute__((aligned(64)));
/* The ring is constructed with the size the library asks for, not with sizeof, so this array must
   hold at least that much for RING_PACKETS packets. */
static unsigned char ring_data[RING_PACKETS * 2152] __attribute__((aligned(64)));
/* One and a half bytes per pixel, 195,840 for 480 x 272, and 128 spare bytes. */
static unsigned char ycbcr[MOVIE_WIDTH * MOVIE_HEIGHT * 3 / 2 + 128] __attribute__((aligned(64)));
static unsigned char audio_es[2112] __attribute__((aligned(64)));
static short pcm[4096] __attribute__((aligned(64)));
static struct mpeg_ring ring;
static unsigned handle;
/* The buffer the next picture is converted into; show_picture swaps it only after a picture has
   gone on show. */
static unsigned back_buffer = FRAME_BUFFER_A;

static void print_text(const char* text) {
    unsigned length = 0;
    while (text[length] != 0) ++length;
    sceIoWrite(sceKernelStdout(), text, length);
}

/* text, then value in decimal or as 0x and eight digits. */
static char* put_text(char* out, const char* text) {
    while (*text != 0) *out++ = *text++;
    /* Points behind the last character and writes no terminating zero, so calls can be chained and
       the caller gets the length from end - line. */
    return out;
}

static char* put_decimal(char* out, unsigned value) {
    /* Ten digits are enough for the largest 32-bit value, 4294967295. They come out lowest first,
       305 as 5, 0, 3, and are then copied backwards. */
    char digits[10];
    int count = 0;
    /* The test comes after the first digit, so that zero still prints as "0". */
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

static char* put_hex(char* out, unsigned value) {
    out = put_text(out, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
    return out;
}

/* The ring callback: reads whole packets from the movie file. */
static int read_packets(void* data, int packets, void* argument) {
    const int got = sceIoRead((int)argument, data, (unsigned)packets * PACKET_SIZE);
    /* Division drops an incomplete last packet: 5000 bytes count as 2 packets, and fewer than 2048
       as 0. Zero and error codes go back unchanged. */
    return got > 0 ? got / PACKET_SIZE : got;
}

/* Converts the decoded picture into the frame buffer not on show, shows it
 * from the next frame on and waits for that frame. */
static int show_picture(void) {
    unsigned range[4] = {0, 0, MOVIE_WIDTH, MOVIE_HEIGHT};
    /* After a failed conversion nothing is shown or swapped, so the next picture reuses the same
       buffer and this one adds 0 to the count. */
    if (sceMpegAvcCsc(&handle, ycbcr, range, FRAME_STRIDE, (void*)back_buffer) != 0) return 0;
    sceDisplaySetFrameBuf(back_buffer, FRAME_STRIDE, FORMAT_8888, SYNC_NEXT_FRAME);
    /* Has to come before the swap: until the blank the other buffer is still on screen, and
       converting the next picture into it would show. */
    sceDisplayWaitVblankStart();
    back_buffer = back_buffer == FRAME_BUFFER_A ? FRAME_BUFFER_B : FRAME_BUFFER_A;
    return 1;
}

void play_movie(void) {
    char line[160];
    char* end;
    const int file = sceIoOpen("disc0:/MOVIE/INTRO.PMF", PSP_O_RDONLY, 0);
    sceIoRead(file, header, sizeof header);

    sceMpegInit();
    const int ring_size = sceMpegRingbufferQueryMemSize(RING_PACKETS);
    /* The file descriptor travels as the callback's argument and read_packets casts it back, so
       the file must stay open while the ring can still be filled. */
    sceMpegRingbufferConstruct(&ring, RING_PACKETS, ring_data, ring_size, read_packets, (void*)file);
    sceMpegCreate(&handle, work, sceMpegQueryMemSize(0), &ring, FRAME_STRIDE, 0, 0);
    unsigned offset = 0;
    unsigned size = 0;
    sceMpegQueryStreamOffset(&handle, header, &offset);
    sceMpegQueryStreamSize(header, &size);
    /* Reading the header left the file position behind it; the callback reads on from wherever the
       file stands, so the seek must precede the first fill. */
    sceIoLseek(file, offset, PSP_SEEK_SET);

    const int video = sceMpegRegistStream(&handle, STREAM_VIDEO, 0);
    const int audio = sceMpegRegistStream(&handle, STREAM_AUDIO, 0);
    const int es_buffer = sceMpegMallocAvcEsBuf(&handle);
    struct mpeg_access_unit video_au;
    struct mpeg_access_unit audio_au;
    sceMpegInitAu(&handle, es_buffer, &video_au);
    /* Audio units use our own array, while video units use the buffer allocated by the library,
       which must be freed at the end. */
    sceMpegInitAu(&handle, (int)audio_es, &audio_au);
    unsigned mode[2] = {0xFFFFFFFFu, PIXEL_MODE_8888};
    sceMpegAvcDecodeMode(&handle, mode);
    unsigned ycbcr_size = 0;
    /* The size is only printed; the buffer itself is the fixed ycbcr array. */
    sceMpegAvcQueryYCbCrSize(&handle, 1, MOVIE_WIDTH, MOVIE_HEIGHT, &ycbcr_size);
    sceMpegAvcInitYCbCr(&handle, 1, MOVIE_WIDTH, MOVIE_HEIGHT, ycbcr);
    unsigned es_size = 0;
    unsigned out_size = 0;
    sceMpegQueryAtracEsSize(&handle, &es_size, &out_size);

    end = put_text(line, "movie: ");
    end = put_decimal(end, size / PACKET_SIZE);
    end = put_text(end, " packets, YCbCr buffer of ");
    end = put_decimal(end, ycbcr_size);
    end = put_text(end, " bytes, audio buffers of ");
    end = put_decimal(end, es_size);
    end = put_text(end, " and ");
    end = put_decimal(end, out_size);
    end = put_text(end, " bytes");
    sceIoWrite(sceKernelStdout(), line, (unsigned)(end - line));

    /* One frame of the game per round: fill the ring, take what is ready. */
    void* buffer = ycbcr;
    unsigned pictures = 0;
    unsigned audio_frames = 0;
    for (;;) {
        const int free = sceMpegRingbufferAvailableSize(&ring);
        /* With no free space nothing is read, and the 1 keeps a full ring from looking like the
           end of the file. */
        const int put = free > 0 ? sceMpegRingbufferPut(&ring, free, free) : 1;
        while (sceMpegGetAvcAu(&handle, video, &video_au, 0) == 0) {
            int got = 0;
            sceMpegAvcDecodeYCbCr(&handle, &video_au, &buffer, &got);
            /* A decoded unit need not yield a picture yet; those held back come out in the loop
               after this one. */
            if (got) pictures += show_picture();
        }
        while (sceMpegGetAtracAu(&handle, audio, &audio_au, 0) == 0) {
            /* Each frame overwrites pcm; the samples are counted but not played. */
            if (sceMpegAtracDecode(&handle, &audio_au, pcm, 0) == 0) ++audio_frames;
        }
        /* Tested only after both decode loops, so units already in the ring are still used in the
           last round. */
        if (put <= 0) break;
        sceDisplayWaitVblankStart();
    }
    for (;;) {
        /* Starting from 0 ends the loop even if the call leaves got untouched. */
        int got = 0;
        sceMpegAvcDecodeStopYCbCr(&handle, &buffer, &got);
        if (!got) break;
        pictures += show_picture();
    }

    end = put_text(line, "movie played: ");
    end = put_decimal(end, pictures);
    end = put_text(end, " pictures, ");
    end = put_decimal(end, audio_frames);
    end = put_text(end, " audio frames");
    sceIoWrite(sceKernelStdout(), line, (unsigned)(end - line));
    unsigned shown = 0;
    int stride = 0;
    int format = 0;
    /* The last show_picture waited for the blank, so the current buffer is the one holding the
       final picture. */
    sceDisplayGetFrameBuf(&shown, &stride, &format, SHOW_CURRENT);
    const unsigned* pixels = (const unsigned*)shown;
    end = put_text(line, "shown frame ");
    end = put_hex(end, shown);
    end = put_text(end, ": top ");
    /* The middle column of row 68, halfway down the upper half: with a stride of 512, pixel 512 *
       68 + 240 = 35056. The bottom probe does the same at row 204. */
    end = put_hex(end, pixels[(unsigned)stride * (MOVIE_HEIGHT / 4) + MOVIE_WIDTH / 2]);
    end = put_text(end, ", bottom ");
    end = put_hex(end, pixels[(unsigned)stride * (MOVIE_HEIGHT * 3 / 4) + MOVIE_WIDTH / 2]);
    sceIoWrite(sceKernelStdout(), line, (unsigned)(end - line));

    /* Teardown runs from the users to what they use: streams and buffer before the decoder, the
       decoder before its ring, and the file the callback reads last. */
    sceMpegUnRegistStream(&handle, video);
    sceMpegUnRegistStream(&handle, audio);
    sceMpegFreeAvcEsBuf(&handle, es_buffer);
    sceMpegDelete(&handle);
    sceMpegRingbufferDestruct(&ring);
    sceMpegFinish();
    sceIoClose(file);
    print_text("movie done");
}
