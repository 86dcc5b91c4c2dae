/* The test game's sound: a short ATRAC3plus track from the disc, decoded
 * once from memory and once streamed from the file as a game streams its
 * music, the first decode played on an audio channel; then a tone on another
 * channel. The track's frames decode to silence, so what the host hears is
 * the tone alone, after the silence of the track. */
#include "system.h"

#define TRACK_PATH "disc0:/PSP_GAME/USRDIR/TRACK.AT3"
/* play_sound reads the file in one call of at most this many bytes, so a longer track would reach
   the memory decode cut short. */
#define TRACK_MAX 8192
#define STREAM_BUFFER 1024
#define CODEC_ATRAC3PLUS 0x1000
#define FORMAT_STEREO 0
#define ANY_CHANNEL (-1)
#define UNIT_VOLUME 0x8000
#define HALF_VOLUME 0x4000

/* Stereo frames in one output call. Channels are reserved with this length, so each call must
   supply exactly this many frames, 2,048 shorts. */
#define BLOCK 1024
#define TONE_BLOCKS 24
/* In samples: 441 Hz at the 44,100 Hz output rate. 1,024 is not a multiple of 100, so each repeat
   of the block restarts the wave 24 samples into a period. */
#define TONE_PERIOD 100
#define TONE_LEVEL 0x2000

static unsigned char track[TRACK_MAX] __attribute__((aligned(64)));
static unsigned char stream_buffer[STREAM_BUFFER] __attribute__((aligned(64)));
/* Room for the 2,048 stereo frames an ATRAC3plus decode call gives at most, two shorts each. */
static short decoded[2 * 2048] __attribute__((aligned(64)));
/* Shared by the track player and the tone; play_tone overwrites it whole, so it must run after
   finish_playing. */
static short block[2 * BLOCK] __attribute__((aligned(64)));

void* memset(void* target, int value, unsigned long size);

/* ---- Console lines ---- */

struct text {
    char chars[160];
    unsigned length;
};

/* Text past the end of the array is dropped, and no terminator is stored: print goes by length. */
static void put(struct text* text, const char* more) {
    while (*more != 0 && text->length < sizeof text->chars) text->chars[text->length++] = *more++;
}

static void put_number(struct text* text, int value) {
    char digits[12];
    int count = 0;
    /* Negating as unsigned keeps the lowest int from overflowing. The digits come out last first
       and are copied back in reverse. */
    unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    if (value < 0) put(text, "-");
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0 && text->length < sizeof text->chars) text->chars[text->length++] = digits[--count];
}

static void print(struct text* text) {
    sceIoWrite(sceKernelStdout(), text->chars, text->length);
    text->length = 0;
}

/* ---- Playing blocks of any length on one channel ---- */

struct player {
    int channel;
    unsigned filled; /* stereo frames in block */
    int blocks;
};

/* Gathers decoded frames of any count into whole blocks. From empty, 1,500 frames play one block
   and leave 476 waiting for the next call or for finish_playing. */
static void play_pairs(struct player* player, const short* pairs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        block[2 * player->filled] = pairs[2 * i];
        block[2 * player->filled + 1] = pairs[2 * i + 1];
        /* Playing as soon as the block is full keeps filled below BLOCK between frames, so the
           next write stays inside the array. */
        if (++player->filled == BLOCK) {
            sceAudioOutputPannedBlocking(player->channel, UNIT_VOLUME, UNIT_VOLUME, block);
            player->filled = 0;
            ++player->blocks;
        }
    }
}

/* Pads the last block with silence and plays it. */
static void finish_playing(struct player* player) {
    if (player->filled == 0) return;
    /* The offset counts shorts, the size bytes: with 476 frames waiting, 548 frames or 2,192 bytes
       are cleared. */
    memset(block + 2 * player->filled, 0, (BLOCK - player->filled) * 2 * sizeof block[0]);
    sceAudioOutputPannedBlocking(player->channel, UNIT_VOLUME, UNIT_VOLUME, block);
    player->filled = 0;
    ++player->blocks;
}

/* ---- The track ---- */

static int is_silent(const short* pairs, int count) {
    /* Checks both sides of each frame; a count of 0 passes as silent. */
    for (int i = 0; i < 2 * count; ++i) {
        if (pairs[i] != 0) return 0;
    }
    return 1;
}

/* Decodes the whole track from memory and plays it. */
static void decode_from_memory(unsigned size) {
    const int id = sceAtracGetAtracID(CODEC_ATRAC3PLUS);
    const int set = sceAtracSetData(id, track, size);
    int end_sample = 0, loop_start = 0, loop_end = 0;
    sceAtracGetSoundSample(id, &end_sample, &loop_start, &loop_end);
    struct text line = {{0}, 0};
    put(&line, "atrac id ");
    put_number(&line, id);
    put(&line, ": set data ");
    put_number(&line, set);
    put(&line, ", last sample ");
    put_number(&line, end_sample);
    put(&line, ", loop ");
    put_number(&line, loop_start);
    put(&line, "..");
    put_number(&line, loop_end);
    print(&line);

    struct player player = {sceAudioChReserve(ANY_CHANNEL, BLOCK, FORMAT_STEREO), 0, 0};
    int total = 0, calls = 0, silent = 1, end = 0;
    /* The limit of 64 calls ends the loop even if the decoder never raises end. */
    while (!end && calls < 64) {
        int samples = 0, remain = 0;
        /* A failed call leaves before the counters change, so the printed totals cover successful
           decodes only. */
        if (sceAtracDecodeData(id, decoded, &samples, &end, &remain) != 0) break;
        ++calls;
        total += samples;
        /* Once a loud sample is found this stays 0 and later frames are no longer scanned. */
        silent = silent && is_silent(decoded, samples);
        play_pairs(&player, decoded, (unsigned)samples);
    }
    /* Must come before the report, because the padded block counts in player.blocks. */
    finish_playing(&player);
    put(&line, "atrac from memory: ");
    put_number(&line, total);
    put(&line, " samples in ");
    put_number(&line, calls);
    put(&line, silent ? " calls, silent" : " calls, NOT silent");
    put(&line, ", played as ");
    put_number(&line, player.blocks);
    put(&line, " blocks on channel ");
    put_number(&line, player.channel);
    print(&line);
    sceAudioChRelease(player.channel);
    sceAtracReleaseAtracID(id);
}

/* Decodes the track streamed from its file through a small buffer, asking
 * the library where each next part of the file goes. */
static void decode_streamed(int file) {
    const int id = sceAtracGetAtracID(CODEC_ATRAC3PLUS);
    /* play_sound has already read from this descriptor, so the position has to go back to the
       start. */
    sceIoLseek(file, 0, PSP_SEEK_SET);
    sceIoRead(file, stream_buffer, STREAM_BUFFER);
    /* Only the first 1,024 bytes are handed over; the loop below supplies the rest as the library
       asks for it. */
    const int set = sceAtracSetData(id, stream_buffer, STREAM_BUFFER);
    int remain = 0;
    sceAtracGetRemainFrame(id, &remain);
    struct text line = {{0}, 0};
    put(&line, "atrac streamed: set data ");
    put_number(&line, set);
    put(&line, ", ");
    put_number(&line, remain);
    put(&line, " frames in the buffer");
    print(&line);
    int total = 0, calls = 0, reads = 0, silent = 1, end = 0;
    while (!end && calls < 64) {
        unsigned char* write = 0;
        unsigned writable = 0, offset = 0;
        /* Gives the place in the buffer, the number of bytes wanted and their offset in the file.
           Asking before each decode refills the buffer ahead of need. */
        sceAtracGetStreamDataInfo(id, &write, &writable, &offset);
        if (writable > 0) {
            sceIoLseek(file, offset, PSP_SEEK_SET);
            sceIoRead(file, write, writable);
            /* The library counts the new bytes as available only after this call, so it has to
               follow the read. */
            sceAtracAddStreamData(id, writable);
            ++reads;
        }
        int samples = 0;
        /* Also updates remain, so the report shows the value after the last decode. */
        if (sceAtracDecodeData(id, decoded, &samples, &end, &remain) != 0) break;
        ++calls;
        total += samples;
        silent = silent && is_silent(decoded, samples);
    }
    put(&line, "atrac streamed: ");
    put_number(&line, total);
    put(&line, " samples in ");
    put_number(&line, calls);
    put(&line, " calls from ");
    put_number(&line, reads);
    put(&line, silent ? " reads, silent, remain " : " reads, NOT silent, remain ");
    put_number(&line, remain);
    print(&line);
    sceAtracReleaseAtracID(id);
}

/* ---- The tone ---- */

/* A square wave, left and right in opposite phase, played at half volume. */
static void play_tone(void) {
    for (int i = 0; i < BLOCK; ++i) {
        /* Samples 0 to 49 of each period are 8,192 and samples 50 to 99 are -8,192. */
        const short level = i % TONE_PERIOD < TONE_PERIOD / 2 ? TONE_LEVEL : -TONE_LEVEL;
        block[2 * i] = level;
        block[2 * i + 1] = (short)-level;
    }
    const int channel = sceAudioChReserve(ANY_CHANNEL, BLOCK, FORMAT_STEREO);
    int accepted = 0;
    for (int i = 0; i < TONE_BLOCKS; ++i) {
        /* The call returns the number of samples it took, so an error leaves accepted below
           TONE_BLOCKS. */
        if (sceAudioOutputPannedBlocking(channel, HALF_VOLUME, HALF_VOLUME, block) == BLOCK) ++accepted;
    }
    struct text line = {{0}, 0};
    put(&line, "tone: ");
    put_number(&line, accepted);
    put(&line, " blocks on channel ");
    put_number(&line, channel);
    put(&line, ", ");
    /* Has to be asked while the channel is still reserved. */
    put_number(&line, sceAudioGetChannelRestLen(channel));
    put(&line, " samples still to play");
    print(&line);
    sceAudioChRelease(channel);
}

void play_sound(void) {
    const int file = sceIoOpen(TRACK_PATH, PSP_O_RDONLY, 0);
    const int size = sceIoRead(file, track, TRACK_MAX);
    struct text line = {{0}, 0};
    put(&line, "track: ");
    put_number(&line, size);
    put(&line, " bytes");
    print(&line);
    /* An empty or failed read skips both decodes, but the tone still plays. */
    if (size > 0) {
        decode_from_memory((unsigned)size);
        decode_streamed(file);
    }
    /* Closed only now because decode_streamed reads through the same descriptor. */
    sceIoClose(file);
    play_tone();
}
