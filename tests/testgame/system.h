/* The system functions of the test game, called through the import stubs
 * of testgame.imports. The game is built for the PSP's calling convention
 * (arguments in a0 to a3 and t0 to t3). */
#ifndef TESTGAME_SYSTEM_H
#define TESTGAME_SYSTEM_H

/* Declares the calls through which the test game reaches the PSP's files, threads, savedata,
   graphics, display, controller and sound, plus a few functions of the game itself. Most services
   hand out an id or descriptor that later calls take and a matching call gives back. The declared
   parameter types decide which register carries each argument, so a changed width moves the
   arguments after it. */
typedef long long SceOff;

int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
int sceIoRead(int fd, void* buffer, unsigned size);
int sceIoWrite(int fd, const void* buffer, unsigned size);
/* The 64-bit offset takes the aligned pair a2 and a3, leaving a1 unused, so whence travels in t0. */
SceOff sceIoLseek(int fd, SceOff offset, int whence);
int sceIoDopen(const char* path);
int sceIoDread(int fd, void* entry);
int sceIoDclose(int fd);
int sceKernelStdout(void);
int sceKernelStderr(void);

int sceKernelSetCompiledSdkVersion(unsigned version);
int sceKernelSetCompilerVersion(unsigned version);

typedef int (*ThreadEntry)(unsigned length, void* arguments);
int sceKernelCreateThread(const char* name, ThreadEntry entry, int priority, unsigned stack_size, unsigned attributes,
                          void* options);
/* A created thread stays dormant until this call; length is the size in bytes of the block at
   arguments. */
int sceKernelStartThread(int thread, unsigned length, void* arguments);
int sceKernelWaitThreadEnd(int thread, unsigned* timeout);
int sceKernelDelayThread(unsigned microseconds);
int sceKernelCreateSema(const char* name, unsigned attributes, int initial, int maximum, void* options);
int sceKernelSignalSema(int semaphore, int count);
int sceKernelWaitSema(int semaphore, int count, unsigned* timeout);
int sceKernelDeleteSema(int semaphore);
int sceKernelCreateEventFlag(const char* name, unsigned attributes, unsigned pattern, void* options);
int sceKernelSetEventFlag(int flag, unsigned bits);
int sceKernelWaitEventFlag(int flag, unsigned bits, unsigned mode, unsigned* pattern, unsigned* timeout);
int sceKernelDeleteEventFlag(int flag);

int sceUtilitySavedataInitStart(void* parameters);
/* Poll this once a frame after InitStart, calling Update while the dialog runs. At
   SAVEDATA_FINISHED call ShutdownStart, then keep polling until SAVEDATA_IDLE. */
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataShutdownStart(void);
int sceUtilitySavedataUpdate(int count);

void* sceGeEdramGetAddr(void);
int sceGeSetCallback(const void* callbacks);
int sceGeUnsetCallback(int callback);
/* The GE runs the list up to stall and waits there until sceGeListUpdateStallAddr moves it on; a
   null stall lets it run through. */
int sceGeListEnQueue(const void* list, const void* stall, int callback, const void* argument);
int sceGeListUpdateStallAddr(int list, const void* stall);
int sceGeListSync(int list, int mode);
int sceGeDrawSync(int mode);

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(unsigned address, int stride, int format, int sync);
int sceDisplayGetFrameBuf(unsigned* address, int* stride, int* format, int which);
unsigned sceDisplayGetVcount(void);
int sceDisplayWaitVblankStart(void);

/* One controller sample as sceCtrlReadBufferPositive fills it. */
struct controller_sample {
    unsigned time;
    unsigned buttons;
    /* The stick rests at 128 on both axes; 0 is left or up, 255 right or down. */
    unsigned char x;
    unsigned char y;
    unsigned char reserved[6];
};
int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(struct controller_sample* samples, int count);

int sceAudioChReserve(int channel, int samples, int format);
int sceAudioChRelease(int channel);
int sceAudioOutputPannedBlocking(int channel, int left, int right, void* buffer);
int sceAudioGetChannelRestLen(int channel);

int sceAtracGetAtracID(unsigned codec);
int sceAtracReleaseAtracID(int id);
int sceAtracSetData(int id, void* buffer, unsigned size);
int sceAtracDecodeData(int id, short* out, int* samples, int* end, int* remain);
int sceAtracGetRemainFrame(int id, int* remain);
int sceAtracGetStreamDataInfo(int id, unsigned char** write, unsigned* writable, unsigned* offset);
/* Call this after copying data to the place sceAtracGetStreamDataInfo gave, with the bytes really
   written, at most its writable count. */
int sceAtracAddStreamData(int id, unsigned bytes);
/* end_sample is the index of the last sample, so 14000 samples give 13999; both loop values are -1
   without a loop. */
int sceAtracGetSoundSample(int id, int* end_sample, int* loop_start, int* loop_end);

/* The test game's sound (audio_tone.c). */
void play_sound(void);

void kelvra2_test_fault(void);

/* render_check.c: draws a small scene, copies it back and reads the pixels
 * at its probe points. */
#define RENDER_PROBES 6
/* The array bound is not enforced in C: the caller must provide room for RENDER_PROBES values. */
void render_check(unsigned pixels[RENDER_PROBES]);

#define PSP_O_RDONLY 0x0001
#define PSP_SEEK_SET 0
/* Without this bit the wait needs all the requested bits, not just one. */
#define PSP_EVENT_WAIT_OR 0x01
#define PSP_EVENT_WAIT_CLEAR 0x20

/* Dialog status of the savedata utility. */
#define SAVEDATA_FINISHED 3
#define SAVEDATA_IDLE 0

#endif
