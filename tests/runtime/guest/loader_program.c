/* A guest program whose image holds every kind of address the loader
 * relocates: calls (26-bit jumps), high and low halves of addresses in code
 * (including ones whose low half turns negative at the game's load address),
 * pointers in data and read-only data, a jump table, and calls of imports
 * through their stubs. */

extern int sceIoOpen(const char* path, int flags, int mode);
extern int sceIoRead(int fd, void* buffer, unsigned size);
extern int sceIoClose(int fd);
extern void sceDisplayWaitVblankStart(void);
extern int asm_sum(const int* values, int count);

static const char* const paths[] = {"disc0:/PSP_GAME/USRDIR/a.bin", "disc0:/PSP_GAME/USRDIR/b.bin"};
static int values[4] = {1, 2, 3, 4};
int* value_pointer = &values[2];
int (*read_function)(int, void*, unsigned) = sceIoRead;

/* Big enough that addresses inside it have low halves on both sides of
 * 0x8000 once 0x08804000 is added. */
static unsigned char big[0x14000];
unsigned char* const big_marks[] = {&big[0x3FF8], &big[0x4000], &big[0x7FFC], &big[0xBFFC], &big[0x13FFC]};

__attribute__((noinline)) static int pick(int which) {
    switch (which) {
    case 0: return values[0] + 11;
    case 1: return values[1] * 7;
    case 2: return sceIoClose(which);
    case 3: return (int)(long)&big[0x7FFC];
    case 4: return (int)(long)&big[0x4000];
    case 5: return asm_sum(values, 4);
    default: return -1;
    }
}

void _start(void) {
    int fd = sceIoOpen(paths[1], 1, 0);
    read_function(fd, &big[0xBFFC], 4);
    big[0x3FF8] = (unsigned char)pick(*value_pointer);
    big[0x13FFC] = (unsigned char)pick(fd & 7);
    sceDisplayWaitVblankStart();
}
