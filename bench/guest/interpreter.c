/* Kernel 7 of the workload: a bytecode interpreter in the shape of a game's
 * script engine. One large function fetches an instruction and dispatches
 * its opcode through a dense switch of over a hundred cases that do their
 * work inline (arithmetic, bit tricks, fixed-point and vector maths, memory,
 * a value stack, bytecode loops, calls and switches), so that the guest
 * compiler makes a jump table and the function spans several 4 KiB units.
 * Eight script handlers, called through a table of function pointers, stand
 * in units of their own.
 *
 * Each run generates its bytecode program from its seed: straight-line
 * code, counted loops, forward branches, subroutine calls, handler calls and
 * bytecode jump tables, all of it sure to end. */

#include "workload.h"

/* A register field is four bits wide, so 16 registers make any field value a valid index. The
   stack, call, memory and program sizes below are used as masks of size - 1 and must stay powers
   of two. */
#define VM_REGS 16
#define VM_STACK 64
#define VM_CALLS 16
#define VM_MEMORY 256
#define PROGRAM_WORDS 1024
#define SUBROUTINES 8
/* An upper limit on main-loop blocks; generate_program stops sooner once 960 program words are
   used. */
#define BLOCKS 64
#define OUTER_PASSES 96
/* Registers a generated plain operation may write; the rest hold loop
 * counters (14, 15) and values that are only read (12, 13). */
#define WRITABLE_REGS 12
#define READABLE_REGS 14
#define INNER_COUNTER 14
#define OUTER_COUNTER 15

/* The whole machine state that the interpreter and the handlers share. Nothing in it is
   bounds-checked: indices are masked where they are used, so a wild address or an unbalanced pop
   wraps around instead of leaving its array. */
struct vm {
    unsigned r[VM_REGS];
    unsigned stack[VM_STACK];
    /* Index of the next free stack slot. It runs freely and is masked on access, so a pop at 0
       moves it to 0xFFFFFFFF and reads slot 63. */
    unsigned sp;
    unsigned calls[VM_CALLS];
    unsigned csp;
    unsigned mem[VM_MEMORY];
    /* State of the OP_RAND generator, which must not be zero because its shifts and XORs would
       then yield zero for ever. */
    unsigned random;
    /* Counts respawns, hits and spawns in the handlers. It also steers later results: handle_noise
       mixes it in and handle_spawn picks its slot from it. */
    unsigned events;
};

/* An instruction word: the opcode in bits 0-7, registers a, b and c in
 * bits 8-11, 12-15 and 16-19; a signed immediate fills bits 16-31 where an
 * opcode takes one instead of c. Branch offsets count from the next
 * instruction. */
enum opcode {
    /* control */
    OP_HALT, OP_JMP, OP_JZ, OP_JNZ, OP_JLT, OP_JGEU, OP_LOOP, OP_CALL, OP_RET, OP_CALLH, OP_JTAB,
    /* register and register */
    OP_ADD, OP_SUB, OP_MUL, OP_AND, OP_OR, OP_XOR, OP_NOR, OP_SHL, OP_SHR, OP_SAR, OP_ROTL, OP_ROTR,
    OP_MIN, OP_MAX, OP_MINU, OP_MAXU, OP_DIVU, OP_REMU, OP_SLT, OP_SLTU, OP_SEQ, OP_SNE,
    /* register and immediate */
    OP_ADDI, OP_MULI, OP_ANDI, OP_ORI, OP_XORI, OP_SHLI, OP_SHRI, OP_SARI, OP_LUI, OP_MOVI, OP_SLTI,
    /* compound arithmetic */
    OP_MADD, OP_MSUB, OP_FMUL, OP_LERP, OP_CLAMP, OP_ABS, OP_NEG, OP_NOT, OP_SIGN, OP_AVG, OP_HASH,
    OP_POPCNT, OP_CLZ, OP_BSWAP, OP_BITREV, OP_ISQRT, OP_GCD, OP_SAT8, OP_SAT16, OP_SEXT8, OP_SEXT16,
    OP_SELECT, OP_CRC8, OP_MIX3, OP_ROUNDP2, OP_ALIGNUP, OP_EXTRACT, OP_DEPOSIT, OP_SINE, OP_RAND,
    OP_MEDIAN3, OP_WRAP, OP_DECAY, OP_APPROACH, OP_MORTON, OP_UNMORTON, OP_PARITY, OP_MULHI, OP_DIVMOD,
    OP_ATAN2, OP_EXP2, OP_LOG2,
    /* colours and bytes packed in a word */
    OP_BLEND, OP_PACK565, OP_UNPACK565, OP_ADDSB, OP_ABSDIFFB, OP_AVGB,
    /* memory */
    OP_LDW, OP_STW, OP_LDB, OP_STB, OP_LDX, OP_STX, OP_MSUM, OP_MFILL, OP_MCOPY, OP_MSWAP, OP_DIST2,
    OP_DOT3, OP_VADD3, OP_VSCALE3, OP_MANHATTAN, OP_MMAX, OP_XCHG, OP_ACCUM, OP_MAT2, OP_BEZIER,
    OP_STRHASH, OP_CMPSWAP, OP_INSIDE, OP_ROTATE2, OP_MPOPCNT, OP_HISTOGRAM,
    /* value stack */
    OP_PUSH, OP_POP, OP_DUP, OP_SWAPS, OP_OVER, OP_SADD, OP_SMUL, OP_PUSHI, OP_SROT,
    /* Must stay last, as it bounds the generator's random choice of opcode, and must not pass 256,
       as the opcode field has eight bits. */
    OP_COUNT
};

/* From here to OP_COUNT an opcode may be drawn at random with random operands. A branch or call
   placed after this point would be emitted with a random offset, and the program might not end. */
#define FIRST_PLAIN OP_ADD

/* ---- the script handlers, away from the interpreter's units ---- */

SEPARATE_UNIT static unsigned handle_damage(struct vm* vm, unsigned arg) {
    /* One of 32 words at 128 to 159. For arg 325 the low five bits give slot 133 and the next six
       give 10 damage. */
    unsigned* health = &vm->mem[128 + (arg & 31)];
    const unsigned damage = (arg >> 5) & 63;
    /* Equality counts as death, so the unsigned subtraction cannot wrap and the stored value stays
       above zero. With arg 325, a health of 10 is reset to 105 and one event is counted. */
    if (*health > damage) {
        *health -= damage;
    } else {
        *health = 100 + (arg & 15);
        ++vm->events;
    }
    return *health;
}

/* Walks twelve steps over memory seen as a wrapping 16 by 16 grid, paying 1 to 16 per cell, so the
   result lies between 12 and 192. Bits 0 to 11 of arg choose right or down for each step, and the
   low eight of them also give the starting cell. */
SEPARATE_FUNCTION static unsigned handle_path_cost(struct vm* vm, unsigned arg) {
    unsigned x = arg & 15, y = (arg >> 4) & 15, cost = 0;
    for (int step = 0; step < 12; ++step) {
        cost += (vm->mem[(x + 16 * y) & 255] & 15) + 1;
        if ((arg >> step) & 1) {
            x = (x + 1) & 15;
        } else {
            y = (y + 1) & 15;
        }
    }
    return cost;
}

SEPARATE_FUNCTION static unsigned handle_sort4(struct vm* vm, unsigned arg) {
    /* The mask leaves a multiple of four up to 252, so v[3] is at most word 255. */
    unsigned* v = &vm->mem[arg & 252];
#define ORDER(i, j)                 \
    if (v[i] > v[j]) {              \
        const unsigned t = v[i];    \
        v[i] = v[j];                \
        v[j] = t;                   \
    }
    /* A sorting network for four unsigned values: sort both pairs, bring the smallest and largest
       to the ends, then settle the middle. 4 3 2 1 becomes 3 4 1 2, then 1 2 3 4. The order of the
       five steps matters. */
    ORDER(0, 1) ORDER(2, 3) ORDER(0, 2) ORDER(1, 3) ORDER(1, 2)
#undef ORDER
    return v[0] ^ v[3];
}

SEPARATE_FUNCTION static unsigned handle_checksum(struct vm* vm, unsigned arg) {
    unsigned sum = arg;
    for (unsigned i = 0; i < 16; ++i) {
        /* Rotating before each XOR makes the position of a word count, so the same words in
           another order generally give another sum. */
        sum = (sum << 5 | sum >> 27) ^ vm->mem[(arg + i) & 255];
    }
    return sum;
}

/* Hashes a grid point to a repeatable 16-bit value, so neighbouring noise cells agree on their
   shared corners without a stored table. The multiplications rely on unsigned wrap-around. */
SEPARATE_UNIT static unsigned lattice(unsigned x, unsigned y) {
    unsigned h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return (h ^ (h >> 16)) & 0xFFFF;
}

SEPARATE_FUNCTION static unsigned handle_noise(struct vm* vm, unsigned arg) {
    /* Bytes of arg from the lowest up: fraction in x, cell x, cell y, fraction in y. */
    const unsigned x = arg >> 8 & 0xFF, y = arg >> 16 & 0xFF, fx = arg & 0xFF, fy = (arg >> 24) & 0xFF;
    /* The two weights add up to 256 and a corner is at most 0xFFFF, so the sum stays below 2^24.
       The later shift by 8 makes room for the second weighting in the same way. */
    const unsigned top = lattice(x, y) * (256 - fx) + lattice(x + 1, y) * fx;
    const unsigned bottom = lattice(x, y + 1) * (256 - fx) + lattice(x + 1, y + 1) * fx;
    return ((top >> 8) * (256 - fy) + (bottom >> 8) * fy) >> 8 ^ (vm->events & 3);
}

SEPARATE_FUNCTION static unsigned handle_collide(struct vm* vm, unsigned arg) {
    /* Rectangles start at multiples of eight, at most 248, so their four words (x, y, width,
       height) stay inside memory. */
    const unsigned* a = &vm->mem[arg & 248];
    const unsigned* b = &vm->mem[(arg >> 8) & 248];
    const int ax = (int)(a[0] & 0x3FF), ay = (int)(a[1] & 0x3FF), aw = (int)(a[2] & 0x7F), ah = (int)(a[3] & 0x7F);
    const int bx = (int)(b[0] & 0x3FF), by = (int)(b[1] & 0x3FF), bw = (int)(b[2] & 0x7F), bh = (int)(b[3] & 0x7F);
    const int left = ax > bx ? ax : bx, right = ax + aw < bx + bw ? ax + aw : bx + bw;
    const int top = ay > by ? ay : by, bottom = ay + ah < by + bh ? ay + ah : by + bh;
    /* The overlap runs from the larger start to the smaller end. Spans 10 to 30 and 25 to 45
       overlap from 25 to 30, a width of 5. Touching edges and empty rectangles give no overlap and
       count no event. */
    if (right <= left || bottom <= top) return 0;
    ++vm->events;
    return (unsigned)((right - left) * (bottom - top));
}

SEPARATE_FUNCTION static unsigned handle_tween(struct vm* vm, unsigned arg) {
    const unsigned t = arg & 0xFFF; /* Q12 */
    unsigned eased;
    if (t < 0x800) {
        /* Cubic ease-in, four times t cubed, shifted back after each product so that it fits 32
           bits. For t = 0x400 the inner part is 1024 and the result 256, a sixteenth of the way at
           a quarter of the time. */
        eased = (4 * t * t >> 12) * t >> 12;
    } else {
        /* The second half mirrors the first about its end. At t = 0x800 both formulas give 0x800,
           so the curve has no step there. */
        const unsigned u = 0x1000 - t;
        eased = 0x1000 - ((4 * u * u >> 12) * u >> 12);
    }
    /* The top byte of arg is at most 255 and needs no mask. The added 0 to 7 can lift the result a
       little above 0x1000. */
    return eased + (vm->mem[arg >> 24] & 7);
}

SEPARATE_FUNCTION static unsigned handle_spawn(struct vm* vm, unsigned arg) {
    /* Sixteen records of four words fill 192 to 255. As handle_damage and handle_collide advance
       the same counter, successive spawns need not use neighbouring slots. */
    const unsigned slot = 192 + (vm->events & 15) * 4;
    vm->mem[slot] = arg;
    vm->mem[slot + 1] = arg >> 16;
    vm->mem[slot + 2] = vm->r[0] ^ arg;
    vm->mem[slot + 3] = 100;
    ++vm->events;
    return slot;
}

typedef unsigned (*handler)(struct vm*, unsigned);
/* The position in this table is the handler number taken from field c. OP_CALLH masks it with 7,
   so the table needs all eight entries. */
static handler const handlers[8] = {handle_damage, handle_path_cost, handle_sort4, handle_checksum,
                                    handle_noise,  handle_collide,   handle_tween, handle_spawn};

/* ---- the interpreter ---- */

#define R(i) vm->r[i]
/* This and the other access macros expect a variable named vm in scope. Addresses are word indices
   and wrap, so 256 means word 0 again. */
#define MEM(i) vm->mem[(i) & (VM_MEMORY - 1)]
#define STACK(i) vm->stack[(i) & (VM_STACK - 1)]
/* Addresses are byte indices, 0 to 1023 after masking. Which byte of a word an index reaches
   depends on the machine's byte order, and so do the byte loads, the byte stores and OP_STRHASH. */
#define MEMBYTE(i) (((unsigned char*)vm->mem)[(i) & (VM_MEMORY * 4 - 1)])

/* The checksum of the machine when the program halts. */
static unsigned vm_state(const struct vm* vm) {
    /* Multiplying before each addition makes the position of a value count. The contents of the
       two stacks and the random state are left out; of the stacks only the two indices enter. */
    unsigned check = vm->events;
    for (unsigned i = 0; i < VM_REGS; ++i) check = check * 31u + vm->r[i];
    for (unsigned i = 0; i < VM_MEMORY; ++i) check = check * 33u + vm->mem[i];
    return check + vm->sp * 7u + vm->csp;
}

/* Runs until OP_HALT or an unknown opcode returns. Each case takes its operands straight from vm,
   and the handlers change the same structure, so nothing of the machine but pc is held locally
   across instructions. */
UNIT_OF_ITS_OWN static unsigned interpret(struct vm* vm, const unsigned* code) {
    unsigned pc = 0;
    for (;;) {
        /* pc already points past the instruction when its case runs, which is why offsets count
           from the next one. Only the fetch is masked; pc itself may wrap harmlessly because 1024
           divides 2^32. */
        const unsigned w = code[pc++ & (PROGRAM_WORDS - 1)];
        const unsigned a = (w >> 8) & 15, b = (w >> 12) & 15, c = (w >> 16) & 15;
        /* The signed shift carries the sign down, so adding the unsigned result also moves
           backwards: 0xFFF0 becomes 0xFFFFFFF0, which is -16 modulo 2^32. */
        const unsigned imm = (unsigned)((int)w >> 16);
        switch (w & 0xFF) {
            case OP_HALT: return vm_state(vm);
            case OP_JMP: pc += imm; break;
            case OP_JZ:
                if (R(a) == 0) pc += imm;
                break;
            case OP_JNZ:
                if (R(a) != 0) pc += imm;
                break;
            case OP_JLT:
                if ((int)R(a) < (int)R(b)) pc += imm;
                break;
            case OP_JGEU:
                if (R(a) >= R(b)) pc += imm;
                break;
            case OP_LOOP:
                /* Decrements before testing, so a body that ends here runs as often as the counter
                   says. A counter of 0 would wrap and run 2^32 times; the generator loads 2 to 5
                   or 96. */
                if (--R(a) != 0) pc += imm;
                break;
            case OP_CALL:
                /* Saves the address after the call. Nesting deeper than 16 would overwrite the
                   oldest entry, but generated subroutines contain no calls, so one entry is in use
                   at most. */
                vm->calls[vm->csp++ & (VM_CALLS - 1)] = pc;
                pc += imm;
                break;
            case OP_RET: pc = vm->calls[--vm->csp & (VM_CALLS - 1)]; break;
            case OP_CALLH: R(a) = handlers[c & 7](vm, R(b)); break;
            /* Picks one of four equally long cases that follow. With a stride of 3 and a register
               value of 6, 6 & 3 is 2 and pc moves on by 6. */
            case OP_JTAB: pc += (R(a) & 3) * (imm & 0xFF); break;

            case OP_ADD: R(a) = R(b) + R(c); break;
            case OP_SUB: R(a) = R(b) - R(c); break;
            case OP_MUL: R(a) = R(b) * R(c); break;
            case OP_AND: R(a) = R(b) & R(c); break;
            case OP_OR: R(a) = R(b) | R(c); break;
            case OP_XOR: R(a) = R(b) ^ R(c); break;
            case OP_NOR: R(a) = ~(R(b) | R(c)); break;
            /* Shift counts are cut to 0 to 31 here and below, because shifting a 32-bit value by
               32 or more is undefined. */
            case OP_SHL: R(a) = R(b) << (R(c) & 31); break;
            case OP_SHR: R(a) = R(b) >> (R(c) & 31); break;
            case OP_SAR: R(a) = (unsigned)((int)R(b) >> (R(c) & 31)); break;
            case OP_ROTL: {
                const unsigned s = R(c) & 31;
                /* A count of 0 needs its own path, as the other half would be shifted by 32. */
                R(a) = s == 0 ? R(b) : R(b) << s | R(b) >> (32 - s);
                break;
            }
            case OP_ROTR: {
                const unsigned s = R(c) & 31;
                R(a) = s == 0 ? R(b) : R(b) >> s | R(b) << (32 - s);
                break;
            }
            /* Registers are unsigned, so signed comparisons cast both sides; the U forms compare
               them as they are. */
            case OP_MIN: R(a) = (int)R(b) < (int)R(c) ? R(b) : R(c); break;
            case OP_MAX: R(a) = (int)R(b) > (int)R(c) ? R(b) : R(c); break;
            case OP_MINU: R(a) = R(b) < R(c) ? R(b) : R(c); break;
            case OP_MAXU: R(a) = R(b) > R(c) ? R(b) : R(c); break;
            /* Setting the low bit rules out division by zero, at the price of rounding even
               divisors up: 80 divided by 8 is worked out as 80 / 9 = 8. */
            case OP_DIVU: R(a) = R(b) / (R(c) | 1); break;
            case OP_REMU: R(a) = R(b) % (R(c) | 1); break;
            case OP_SLT: R(a) = (int)R(b) < (int)R(c); break;
            case OP_SLTU: R(a) = R(b) < R(c); break;
            case OP_SEQ: R(a) = R(b) == R(c); break;
            case OP_SNE: R(a) = R(b) != R(c); break;

            case OP_ADDI: R(a) = R(b) + imm; break;
            case OP_MULI: R(a) = R(b) * imm; break;
            /* Logical immediates are zero-extended, unlike arithmetic ones. An immediate of 0xFFFF
               keeps the low half here but makes OP_ADDI subtract 1. */
            case OP_ANDI: R(a) = R(b) & (imm & 0xFFFF); break;
            case OP_ORI: R(a) = R(b) | (imm & 0xFFFF); break;
            case OP_XORI: R(a) = R(b) ^ (imm & 0xFFFF); break;
            case OP_SHLI: R(a) = R(b) << (imm & 31); break;
            case OP_SHRI: R(a) = R(b) >> (imm & 31); break;
            case OP_SARI: R(a) = (unsigned)((int)R(b) >> (imm & 31)); break;
            /* Replaces the upper half and keeps the lower half of b, so a full constant takes two
               instructions. */
            case OP_LUI: R(a) = imm << 16 | (R(b) & 0xFFFF); break;
            case OP_MOVI: R(a) = imm; break;
            case OP_SLTI: R(a) = (int)R(b) < (int)imm; break;

            case OP_MADD: R(a) += R(b) * R(c); break;
            case OP_MSUB: R(a) -= R(b) * R(c); break;
            case OP_FMUL: {
                /* 16.16 fixed point without a 64-bit product */
                const unsigned x = R(b), y = R(c);
                /* Splits both operands into halves and adds the four partial products, each
                   already moved to its place. 1.5 times 2.0 is 0x18000 times 0x20000: 2 << 16 plus
                   0x8000 * 2 gives 0x30000, which is 3.0. Operands count as unsigned and bits
                   above 32 are lost. */
                const unsigned xh = x >> 16, xl = x & 0xFFFF, yh = y >> 16, yl = y & 0xFFFF;
                R(a) = (xh * yh << 16) + xh * yl + xl * yh + (xl * yl >> 16);
                break;
            }
            case OP_LERP: {
                const unsigned t = R(c) & 0xFF;
                /* Dividing before multiplying keeps the signed product within an int, but loses
                   precision: from 0 to 1000 with t = 128 gives 3 * 128 = 384. A gap smaller than
                   256 moves nothing. */
                R(a) = R(a) + (unsigned)((int)(R(b) - R(a)) / 256 * (int)t);
                break;
            }
            case OP_CLAMP: {
                /* The lower bound lies between -32768 and 32767 and the upper adds an unsigned
                   width, so hi is never below lo. */
                const int lo = (int)(R(b) & 0xFFFF) - 0x8000, hi = lo + (int)(R(c) & 0xFFFF);
                const int v = (int)R(a);
                R(a) = (unsigned)(v < lo ? lo : v > hi ? hi : v);
                break;
            }
            /* Negating as unsigned avoids signed overflow; 0x80000000 has no positive counterpart
               and stays as it is. */
            case OP_ABS: R(a) = (int)R(b) < 0 ? 0u - R(b) : R(b); break;
            case OP_NEG: R(a) = 0u - R(b); break;
            case OP_NOT: R(a) = ~R(b); break;
            case OP_SIGN: R(a) = (int)R(b) > 0 ? 1u : (int)R(b) < 0 ? 0xFFFFFFFFu : 0u; break;
            /* Shared bits count in full and differing bits by half, so the sum cannot overflow. It
               rounds down: 5 and 8 give 6. */
            case OP_AVG: R(a) = (R(b) & R(c)) + ((R(b) ^ R(c)) >> 1); break;
            case OP_HASH: {
                unsigned h = R(b) ^ (R(c) * 0x9E3779B9u);
                /* Each XOR-shift and each odd multiplication can be undone, so two different
                   values of h at this point never end up equal. */
                h ^= h >> 16;
                h *= 0x85EBCA6Bu;
                h ^= h >> 13;
                h *= 0xC2B2AE35u;
                h ^= h >> 16;
                R(a) = h;
                break;
            }
            case OP_POPCNT: {
                unsigned v = R(b);
                /* Counts bits in pairs, then in nibbles, then in bytes; the final multiplication
                   adds the four byte counts into the top byte. For 1011 the pairs hold 1 and 2,
                   and the nibble holds 3. */
                v = v - ((v >> 1) & 0x55555555u);
                v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
                v = (v + (v >> 4)) & 0x0F0F0F0Fu;
                R(a) = (v * 0x01010101u) >> 24;
                break;
            }
            case OP_CLZ: {
                unsigned v = R(b), n = 0;
                /* Zero needs its own answer, since the halving steps below would stop at 31. */
                if (v == 0) {
                    n = 32;
                } else {
                    /* Halves the search each time: if the upper part is empty, its width is
                       counted and the value moves up. For 1 the steps add 16, 8, 4, 2 and 1,
                       making 31. */
                    if ((v >> 16) == 0) n += 16, v <<= 16;
                    if ((v >> 24) == 0) n += 8, v <<= 8;
                    if ((v >> 28) == 0) n += 4, v <<= 4;
                    if ((v >> 30) == 0) n += 2, v <<= 2;
                    if ((v >> 31) == 0) n += 1;
                }
                R(a) = n;
                break;
            }
            case OP_BSWAP: {
                const unsigned v = R(b);
                R(a) = v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
                break;
            }
            case OP_BITREV: {
                unsigned v = R(b);
                /* Swaps neighbouring bits, then pairs, nibbles, bytes and at last the halves,
                   which reverses all 32 bits in five steps. */
                v = (v >> 1 & 0x55555555u) | (v & 0x55555555u) << 1;
                v = (v >> 2 & 0x33333333u) | (v & 0x33333333u) << 2;
                v = (v >> 4 & 0x0F0F0F0Fu) | (v & 0x0F0F0F0Fu) << 4;
                v = (v >> 8 & 0x00FF00FFu) | (v & 0x00FF00FFu) << 8;
                R(a) = v >> 16 | v << 16;
                break;
            }
            case OP_ISQRT: {
                /* Finds the root one binary digit at a time, starting from the largest power of
                   four not above the value. For 10, bit 4 leaves 6 with root 4, then bit 1 leaves
                   1 with root 3. For 0, bit shifts down to nothing and the root stays 0. */
                unsigned v = R(b), root = 0, bit = 1u << 30;
                while (bit > v) bit >>= 2;
                while (bit != 0) {
                    if (v >= root + bit) {
                        v -= root + bit;
                        root = (root >> 1) + bit;
                    } else {
                        root >>= 1;
                    }
                    bit >>= 2;
                }
                R(a) = root;
                break;
            }
            case OP_GCD: {
                /* Euclid's algorithm. The forced low bit makes x odd and non-zero, so the result
                   is odd too; if y is 0 the result is x itself. */
                unsigned x = R(b) | 1, y = R(c) & 0xFFFF;
                while (y != 0) {
                    const unsigned t = x % y;
                    x = y;
                    y = t;
                }
                R(a) = x;
                break;
            }
            case OP_SAT8: {
                const int v = (int)R(b);
                R(a) = (unsigned)(v < -128 ? -128 : v > 127 ? 127 : v);
                break;
            }
            case OP_SAT16: {
                const int v = (int)R(b);
                R(a) = (unsigned)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
                break;
            }
            case OP_SEXT8: R(a) = (unsigned)(int)(signed char)R(b); break;
            case OP_SEXT16: R(a) = (unsigned)(int)(short)R(b); break;
            case OP_SELECT: R(a) = R(c) != 0 ? R(b) : R(a); break;
            case OP_CRC8: {
                unsigned crc = R(a) ^ (R(b) & 0xFF);
                /* One byte step of the reflected CRC-32. The negated low bit is either all ones or
                   zero and so applies the polynomial without a branch. The usual inversions at
                   start and end are not done here. */
                for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
                R(a) = crc;
                break;
            }
            case OP_MIX3: {
                /* Works on copies, so b and c keep their values even though all three take part in
                   the mixing. */
                unsigned x = R(a), y = R(b), z = R(c);
                x -= z;
                x ^= z << 4 | z >> 28;
                z += y;
                y -= x;
                y ^= x << 6 | x >> 26;
                x += z;
                z -= y;
                z ^= y << 8 | y >> 24;
                R(a) = x ^ y ^ z;
                break;
            }
            case OP_ROUNDP2: {
                /* Subtracting 1 first keeps an exact power of two unchanged. 5 becomes 4, is
                   smeared to 7 and ends as 8. Both 0 and values above 0x80000000 come out as 0. */
                unsigned v = R(b) - 1;
                v |= v >> 1;
                v |= v >> 2;
                v |= v >> 4;
                v |= v >> 8;
                v |= v >> 16;
                R(a) = v + 1;
                break;
            }
            case OP_ALIGNUP: {
                const unsigned align = 1u << (R(c) & 15);
                /* Works because align is a power of two, 1 to 32768. 13 aligned to 8 is (13 + 7) &
                   ~7 = 16; a value near the top of the range wraps to 0. */
                R(a) = (R(b) + align - 1) & ~(align - 1);
                break;
            }
            case OP_EXTRACT: {
                /* The field is 1 to 16 bits wide, so the mask shift stays defined. An immediate of
                   100 gives position 4 and size 4, which selects bits 4 to 7. */
                const unsigned pos = imm & 31, size = ((imm >> 5) & 15) + 1;
                R(a) = R(b) >> pos & ((1u << size) - 1);
                break;
            }
            case OP_DEPOSIT: {
                /* Position is at most 15 and width at most 16, so the field ends at bit 30 or
                   lower and the mask does not overflow. */
                const unsigned pos = imm & 15, mask = ((1u << (((imm >> 5) & 15) + 1)) - 1) << pos;
                R(a) = (R(a) & ~mask) | (R(b) << pos & mask);
                break;
            }
            case OP_SINE: {
                /* Bhaskara's approximation on a 1024-step turn, Q12 */
                const unsigned angle = R(b) & 1023, half = angle & 511;
                const unsigned x = half * (512 - half);
                /* The peak is exact: at half = 256, x is 65536 and 1048576 / 256 gives 4096. The
                   shifted divisor stays between 256 and 320, so it cannot be zero. */
                const unsigned value = 16 * x / ((5 * 512 * 512 - 4 * x) >> 12);
                R(a) = angle < 512 ? value : 0u - value;
                break;
            }
            case OP_RAND: {
                /* A xorshift step, which keeps a non-zero state non-zero. The bound is forced odd,
                   so it is at least 1 and the remainder is defined. */
                unsigned x = vm->random;
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                vm->random = x;
                R(a) = x % ((R(b) & 0xFFFF) | 1);
                break;
            }
            case OP_MEDIAN3: {
                const unsigned x = R(a), y = R(b), z = R(c);
                /* Orders the first two, unsigned, and then clamps the third between them. */
                const unsigned lo = x < y ? x : y, hi = x < y ? y : x;
                R(a) = z < lo ? lo : z > hi ? hi : z;
                break;
            }
            case OP_WRAP: {
                /* The range is odd and between 1 and 65535, which excludes a zero divisor. C's
                   remainder takes the sign of the dividend, so -3 in a range of 5 gives -3 and is
                   lifted to 2. */
                const int range = (int)(R(c) & 0xFFFF) | 1;
                const int v = (int)R(b) % range;
                R(a) = (unsigned)(v < 0 ? v + range : v);
                break;
            }
            case OP_DECAY: {
                const unsigned s = (R(c) & 7) + 1;
                /* Moves a towards b by a fraction of 1/2 to 1/256. With s = 3, 800 heading for 0
                   becomes 700. Both shifts truncate, so a value below 8 would stay where it is. */
                R(a) = R(a) - (R(a) >> s) + (R(b) >> s);
                break;
            }
            case OP_APPROACH: {
                const unsigned from = R(a), to = R(b), step = R(c) & 0xFF;
                /* The direction is decided signed but the distance is taken unsigned, which stays
                   right even when the gap exceeds the largest int. The last step lands on the
                   target instead of passing it. */
                if ((int)from < (int)to) {
                    R(a) = to - from > step ? from + step : to;
                } else {
                    R(a) = from - to > step ? from - step : to;
                }
                break;
            }
            case OP_MORTON: {
                unsigned x = R(b) & 0xFFFF, y = R(c) & 0xFFFF;
                /* Each line opens gaps between ever smaller groups until the 16 bits sit in even
                   positions; y then fills the odd ones. For x = 3 and y = 1 the parts are 101 and
                   10, giving 7. */
                x = (x | x << 8) & 0x00FF00FFu;
                x = (x | x << 4) & 0x0F0F0F0Fu;
                x = (x | x << 2) & 0x33333333u;
                x = (x | x << 1) & 0x55555555u;
                y = (y | y << 8) & 0x00FF00FFu;
                y = (y | y << 4) & 0x0F0F0F0Fu;
                y = (y | y << 2) & 0x33333333u;
                y = (y | y << 1) & 0x55555555u;
                R(a) = x | y << 1;
                break;
            }
            case OP_UNMORTON: {
                unsigned x = R(b) & 0x55555555u;
                /* Closes the gaps again in the reverse order of OP_MORTON. An instruction has a
                   single destination, so the two halves are folded into one: 7 yields x = 3 and y
                   = 1, and 3 ^ 3 is 0. */
                x = (x | x >> 1) & 0x33333333u;
                x = (x | x >> 2) & 0x0F0F0F0Fu;
                x = (x | x >> 4) & 0x00FF00FFu;
                x = (x | x >> 8) & 0x0000FFFFu;
                unsigned y = R(b) >> 1 & 0x55555555u;
                y = (y | y >> 1) & 0x33333333u;
                y = (y | y >> 2) & 0x0F0F0F0Fu;
                y = (y | y >> 4) & 0x00FF00FFu;
                y = (y | y >> 8) & 0x0000FFFFu;
                R(a) = x ^ y * 3u;
                break;
            }
            case OP_PARITY: {
                unsigned v = R(b) ^ R(c);
                v ^= v >> 16;
                v ^= v >> 8;
                v ^= v >> 4;
                /* The constant serves as a table of 16 bits in which bit n is the parity of n. For
                   a folded nibble of 7, bit 7 is 1, as three bits are set. */
                R(a) = (0x6996u >> (v & 15)) & 1;
                break;
            }
            case OP_MULHI: {
                const unsigned x = R(b), y = R(c);
                const unsigned xl = x & 0xFFFF, xh = x >> 16, yl = y & 0xFFFF, yh = y >> 16;
                const unsigned low = xl * yl, mid1 = xh * yl, mid2 = xl * yh;
                /* The upper half of the 64-bit unsigned product needs the carry out of the middle
                   column. Three 16-bit parts are added there, so the sum fits easily and the carry
                   is at most 2. */
                const unsigned carry = ((low >> 16) + (mid1 & 0xFFFF) + (mid2 & 0xFFFF)) >> 16;
                R(a) = xh * yh + (mid1 >> 16) + (mid2 >> 16) + carry;
                break;
            }
            case OP_DIVMOD: {
                const unsigned divisor = (R(c) & 0xFFFF) | 1;
                /* The remainder goes on the stack before the quotient is stored, because a and b
                   may be the same register. */
                STACK(vm->sp++) = R(b) % divisor;
                R(a) = R(b) / divisor;
                break;
            }
            case OP_ATAN2: {
                /* an angle of 1024 steps a turn from the octant and a ratio */
                int x = (int)(short)R(c), y = (int)(short)R(b);
                unsigned base = 0;
                /* Turns the point by half a turn and, if y is still negative, by three quarters
                   more, until it lies in the first quadrant. For x = -1, y = 1 the base reaches
                   1280 and the ratio adds 128; masked, that is 384, three eighths of a turn. */
                if (x < 0) x = -x, y = -y, base = 512;
                if (y < 0) {
                    const int t = x;
                    x = -y;
                    y = t;
                    base += 768;
                }
                unsigned angle;
                /* Must precede the divisions: with both zero, y <= x holds and x would be the
                   divisor. */
                if (x == 0 && y == 0) {
                    angle = 0;
                } else if (y <= x) {
                    angle = (unsigned)(128 * y / x);
                } else {
                    /* Past the diagonal the ratio is inverted, so it stays at most 1 and the angle
                       counts back from a quarter turn. Here y exceeds x and cannot be zero. */
                    angle = 256 - (unsigned)(128 * x / y);
                }
                R(a) = (base + angle) & 1023;
                break;
            }
            case OP_EXP2: {
                /* 2 to the power of a Q8 number, Q8 result */
                const unsigned v = R(b) & 0x1FFF, whole = v >> 8, f = v & 0xFF;
                /* A quadratic stands in for the fractional power, rising from 256 at f = 0 to 510
                   at f = 255; f = 128 gives 364. */
                const unsigned poly = 256 + (f * (177 + (f * 79 >> 8)) >> 8);
                R(a) = whole < 24 ? poly << whole >> 8 : poly << 23;
                break;
            }
            case OP_LOG2: {
                /* log2 in Q8 by squaring the mantissa */
                unsigned v = R(b) | 1, whole = 0;
                while (v >= 2) v >>= 1, ++whole;
                /* Shifts the leading one to bit 15. It starts from the register again because the
                   loop above has reduced v to 1. */
                unsigned m = (R(b) | 1) << (31 - whole) >> 16; /* Q15, 1.0 .. 2.0 */
                unsigned fraction = 0;
                for (int bit = 7; bit >= 0; --bit) {
                    /* Squaring doubles the logarithm, so a result of 2.0 or more means the next
                       fraction bit is set, and halving restores the range. For 5, whole is 2 and m
                       is 1.25; bits 6, 4 and 1 are set, giving 2 and 82/256. */
                    m = m * m >> 15;
                    if (m >= 0x10000) m >>= 1, fraction |= 1u << bit;
                }
                R(a) = whole << 8 | fraction;
                break;
            }
            case OP_BLEND: {
                const unsigned x = R(b), y = R(c), alpha = R(a) & 0xFF, rest = 255 - alpha;
                unsigned out = 0;
                for (unsigned shift = 0; shift < 32; shift += 8) {
                    /* The weights sum to 255 and 127 rounds to nearest, so a channel cannot exceed
                       255 and spill into the next. An alpha of 255 returns x exactly. */
                    const unsigned channel = ((x >> shift & 0xFF) * alpha + (y >> shift & 0xFF) * rest + 127) / 255;
                    out |= channel << shift;
                }
                R(a) = out;
                break;
            }
            case OP_PACK565: {
                const unsigned v = R(b);
                /* Keeps the top 5, 6 and 5 bits of the three lower bytes and drops the top byte:
                   0x00FF8040 becomes 0xFC08. */
                R(a) = (v >> 8 & 0xF800) | (v >> 5 & 0x07E0) | (v >> 3 & 0x001F);
                break;
            }
            case OP_UNPACK565: {
                const unsigned v = R(b);
                const unsigned r5 = v >> 11 & 31, g6 = v >> 5 & 63, b5 = v & 31;
                /* Repeats the top bits of each field in its empty low bits, so 31 and 63 widen to
                   255 and 0 stays 0. The top byte is set to 255. */
                R(a) = (r5 << 3 | r5 >> 2) << 16 | (g6 << 2 | g6 >> 4) << 8 | (b5 << 3 | b5 >> 2) | 0xFF000000u;
                break;
            }
            case OP_ADDSB: {
                const unsigned x = R(b), y = R(c);
                /* Adds the low seven bits of each byte, so no carry can cross into the next byte;
                   the top bits are handled apart. */
                const unsigned sum = (x & 0x7F7F7F7Fu) + (y & 0x7F7F7F7Fu);
                /* A byte overflows if both top bits are set, or if one is set and a carry arrives
                   from below. 0xF0 + 0x20 leaves 0x90 in sum with one top bit set, so the byte
                   saturates to 0xFF. */
                const unsigned high = (x | y) & 0x80808080u, carries = (sum & high) | (x & y & 0x80808080u);
                const unsigned saturate = (carries >> 7) * 0xFF;
                R(a) = (sum ^ high) | saturate;
                break;
            }
            case OP_ABSDIFFB: {
                const unsigned x = R(b), y = R(c);
                unsigned total = 0;
                for (unsigned shift = 0; shift < 32; shift += 8) {
                    const int d = (int)(x >> shift & 0xFF) - (int)(y >> shift & 0xFF);
                    total += (unsigned)(d < 0 ? -d : d);
                }
                R(a) = total;
                break;
            }
            /* Averages four bytes at once, rounding up: 5 and 8 give 13 - 6 = 7. The mask clears
               each byte's low bit so that the shift cannot push it into the byte below. */
            case OP_AVGB: R(a) = (R(b) | R(c)) - (((R(b) ^ R(c)) & 0xFEFEFEFEu) >> 1); break;

            case OP_LDW: R(a) = MEM(R(b) + imm); break;
            case OP_STW: MEM(R(b) + imm) = R(a); break;
            case OP_LDB: R(a) = MEMBYTE(R(b) + imm); break;
            case OP_STB: MEMBYTE(R(b) + imm) = (unsigned char)R(a); break;
            case OP_LDX: R(a) = MEM(R(b) + R(c)); break;
            case OP_STX: MEM(R(b) + R(c)) = R(a); break;
            case OP_MSUM: {
                const unsigned base = R(b);
                unsigned sum = 0;
                for (unsigned i = 0; i < 8; ++i) sum += MEM(base + i);
                R(a) = sum;
                break;
            }
            case OP_MFILL: {
                const unsigned base = R(b);
                for (unsigned i = 0; i < 8; ++i) MEM(base + i) = R(a) + i;
                break;
            }
            case OP_MCOPY: {
                const unsigned from = R(b), to = R(a);
                /* Copies upwards word by word, so an overlap with the target just above the source
                   repeats data: from 0 to 1 fills words 1 to 8 with word 0. A memmove would change
                   the results. */
                for (unsigned i = 0; i < 8; ++i) MEM(to + i) = MEM(from + i);
                break;
            }
            case OP_MSWAP: {
                const unsigned i = R(b), j = R(c);
                const unsigned t = MEM(i);
                MEM(i) = MEM(j);
                MEM(j) = t;
                break;
            }
            case OP_DIST2: {
                const unsigned i = R(b), j = R(c);
                const int dx = (int)(MEM(i) & 0xFFFF) - (int)(MEM(j) & 0xFFFF);
                const int dy = (int)(MEM(i + 1) & 0xFFFF) - (int)(MEM(j + 1) & 0xFFFF);
                /* A difference of 65535 squared exceeds an int but fits an unsigned, hence the
                   casts; the sum may still wrap. */
                R(a) = (unsigned)dx * (unsigned)dx + (unsigned)dy * (unsigned)dy;
                break;
            }
            case OP_DOT3: {
                const unsigned i = R(b), j = R(c);
                R(a) = MEM(i) * MEM(j) + MEM(i + 1) * MEM(j + 1) + MEM(i + 2) * MEM(j + 2);
                break;
            }
            case OP_VADD3: {
                const unsigned i = R(a), j = R(b), k = R(c);
                /* Elements are stored one at a time, so when the target overlaps a source, later
                   elements see the new values. */
                MEM(i) = MEM(j) + MEM(k);
                MEM(i + 1) = MEM(j + 1) + MEM(k + 1);
                MEM(i + 2) = MEM(j + 2) + MEM(k + 2);
                break;
            }
            case OP_VSCALE3: {
                const unsigned i = R(a), s = R(c) & 0xFF;
                /* Shifts before multiplying to leave room for the factor, which costs the low
                   eight bits of each element. */
                MEM(i) = (unsigned)((int)MEM(i) >> 8) * s;
                MEM(i + 1) = (unsigned)((int)MEM(i + 1) >> 8) * s;
                MEM(i + 2) = (unsigned)((int)MEM(i + 2) >> 8) * s;
                break;
            }
            case OP_MANHATTAN: {
                const unsigned i = R(b), j = R(c);
                const int dx = (int)(MEM(i) & 0xFFFF) - (int)(MEM(j) & 0xFFFF);
                const int dy = (int)(MEM(i + 1) & 0xFFFF) - (int)(MEM(j + 1) & 0xFFFF);
                const int dz = (int)(MEM(i + 2) & 0xFFFF) - (int)(MEM(j + 2) & 0xFFFF);
                R(a) = (unsigned)((dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) + (dz < 0 ? -dz : dz));
                break;
            }
            case OP_MMAX: {
                const unsigned base = R(b);
                unsigned best = MEM(base), at = 0;
                for (unsigned i = 1; i < 8; ++i) {
                    /* The strict comparison keeps the first of equal maxima. Value and position
                       are combined into the one result. */
                    if (MEM(base + i) > best) best = MEM(base + i), at = i;
                }
                R(a) = best ^ at;
                break;
            }
            case OP_XCHG: {
                const unsigned t = MEM(R(b) + imm);
                MEM(R(b) + imm) = R(a);
                /* Stored last because a and b may be the same register, and both lines above need
                   the old address. */
                R(a) = t;
                break;
            }
            case OP_ACCUM: {
                const unsigned slot = imm & 63;
                MEM(slot) += R(b);
                R(a) = MEM(slot);
                break;
            }
            case OP_MAT2: {
                /* a 2x2 Q8 matrix at b times the one at c, into the one at a */
                const unsigned i = R(b), j = R(c), k = R(a);
                /* signed 16-bit elements, products summed modulo 2^32 */
                const unsigned m0 = (unsigned)(short)MEM(i), m1 = (unsigned)(short)MEM(i + 1),
                               m2 = (unsigned)(short)MEM(i + 2), m3 = (unsigned)(short)MEM(i + 3);
                /* All eight elements are read before the first store, so the target may overlap
                   either source. Sign extension and wrapping unsigned products avoid signed
                   overflow; the cast back to int keeps the sign in the shift. */
                const unsigned n0 = (unsigned)(short)MEM(j), n1 = (unsigned)(short)MEM(j + 1),
                               n2 = (unsigned)(short)MEM(j + 2), n3 = (unsigned)(short)MEM(j + 3);
                MEM(k) = (unsigned)((int)(m0 * n0 + m1 * n2) >> 8);
                MEM(k + 1) = (unsigned)((int)(m0 * n1 + m1 * n3) >> 8);
                MEM(k + 2) = (unsigned)((int)(m2 * n0 + m3 * n2) >> 8);
                MEM(k + 3) = (unsigned)((int)(m2 * n1 + m3 * n3) >> 8);
                break;
            }
            case OP_BEZIER: {
                const unsigned i = R(b), t = R(c) & 0xFF, u = 256 - t;
                const unsigned p0 = MEM(i) & 0xFFFF, p1 = MEM(i + 1) & 0xFFFF, p2 = MEM(i + 2) & 0xFFFF;
                /* The weights add up to 256 at most: t = 128 gives 64, 128 and 64. With 16-bit
                   points the sum fits 32 bits. As t ends at 255, the curve stops just short of its
                   last point. */
                R(a) = (p0 * (u * u >> 8) + p1 * (2 * u * t >> 8) + p2 * (t * t >> 8)) >> 8;
                break;
            }
            case OP_STRHASH: {
                unsigned h = 2166136261u;
                const unsigned at = R(b) * 4;
                /* FNV-1a over eight bytes, which are the two words starting at word b. */
                for (unsigned i = 0; i < 8; ++i) h = (h ^ MEMBYTE(at + i)) * 16777619u;
                R(a) = h;
                break;
            }
            case OP_CMPSWAP: {
                const unsigned at = R(b), old = MEM(at);
                /* Compares only the low four bits, and returns the old word whether or not the
                   store happens. */
                if ((old & 0xF) == (R(c) & 0xF)) MEM(at) = R(a);
                R(a) = old;
                break;
            }
            case OP_INSIDE: {
                const unsigned box = R(c);
                const int x = (int)(R(b) & 0xFFFF), y = (int)(R(b) >> 16);
                const int left = (int)(MEM(box) & 0xFFFF), top = (int)(MEM(box + 1) & 0xFFFF);
                const int right = left + (int)(MEM(box + 2) & 0x3FFF), bottom = top + (int)(MEM(box + 3) & 0x3FFF);
                /* One bit per edge, so 15 means inside. Right and bottom edges are excluded: with
                   left 10, width 5 and y in range, x = 15 gives 13. */
                R(a) = (x >= left) + (x < right) * 2 + (y >= top) * 4 + (y < bottom) * 8;
                break;
            }
            case OP_ROTATE2: {
                /* the vector at a turned by a Q8 cosine and sine at b */
                const unsigned i = R(a), j = R(b);
                const int cosine = (int)(signed char)MEM(j), sine = (int)(signed char)MEM(j + 1);
                /* Both coordinates are read before either is written, since each result needs the
                   two old values. */
                const int x = (int)(short)MEM(i), y = (int)(short)MEM(i + 1);
                MEM(i) = (unsigned)((x * cosine - y * sine) >> 7);
                MEM(i + 1) = (unsigned)((x * sine + y * cosine) >> 7);
                break;
            }
            case OP_MPOPCNT: {
                const unsigned base = R(b);
                unsigned total = 0;
                for (unsigned i = 0; i < 4; ++i) {
                    unsigned v = MEM(base + i);
                    v = v - ((v >> 1) & 0x55555555u);
                    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
                    total += ((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u >> 24;
                }
                R(a) = total;
                break;
            }
            /* Sixteen counters at words 64 to 79, chosen by the top four bits of the value. */
            case OP_HISTOGRAM: R(a) = ++MEM(64 + (R(b) >> 28)); break;

            case OP_PUSH: STACK(vm->sp++) = R(b); break;
            case OP_POP: R(a) = STACK(--vm->sp); break;
            case OP_DUP: {
                /* Read into a local first, because reading sp and incrementing it within one
                   assignment would have no defined order. */
                const unsigned top = STACK(vm->sp - 1);
                STACK(vm->sp++) = top;
                break;
            }
            case OP_SWAPS: {
                const unsigned top = STACK(vm->sp - 1);
                STACK(vm->sp - 1) = STACK(vm->sp - 2);
                STACK(vm->sp - 2) = top;
                break;
            }
            case OP_OVER: {
                const unsigned second = STACK(vm->sp - 2);
                STACK(vm->sp++) = second;
                break;
            }
            case OP_SADD: {
                const unsigned top = STACK(--vm->sp);
                /* Pops one operand and replaces the other with the sum, so the stack shrinks by
                   one. Unlike OP_SMUL, it also copies the result to a register. */
                STACK(vm->sp - 1) += top;
                R(a) = STACK(vm->sp - 1);
                break;
            }
            case OP_SMUL: {
                const unsigned top = STACK(--vm->sp);
                STACK(vm->sp - 1) *= top;
                break;
            }
            case OP_PUSHI: STACK(vm->sp++) = imm; break;
            case OP_SROT: {
                /* Brings the third entry to the top: 1 2 3, with 3 on top, becomes 2 3 1. */
                const unsigned third = STACK(vm->sp - 3);
                STACK(vm->sp - 3) = STACK(vm->sp - 2);
                STACK(vm->sp - 2) = STACK(vm->sp - 1);
                STACK(vm->sp - 1) = third;
                break;
            }
            default: return 0xBAD0C0DEu ^ w;
        }
    }
}

/* ---- the program generator ----
 *
 * Every draw of the generator is a statement or a declarator of its own:
 * the order of a function's arguments differs between the guest and the
 * host compiler, and the program must be the same on both. */

struct emitter {
    unsigned* code;
    /* Index of the next instruction to be emitted, and so the address that branch offsets are
       worked out from. */
    unsigned count;
    unsigned random;
};

/* Yields 0 to n - 1 and advances the emitter's state; n must not be zero. */
static unsigned random_below(struct emitter* e, unsigned n) { return next_random(&e->random) % n; }

static void emit(struct emitter* e, unsigned op, unsigned a, unsigned b, unsigned rest) {
    /* A full buffer drops instructions without notice, so the callers' size limits matter. The
       rest field carries either register c in its low four bits or a 16-bit immediate. */
    if (e->count < PROGRAM_WORDS) e->code[e->count++] = op | a << 8 | b << 12 | rest << 16;
}

/* A branch at `from` to `to`, both instruction indices. */
static unsigned offset(unsigned from, unsigned to) { return (to - (from + 1)) & 0xFFFF; }

/* What most of a script's instructions are: moves, loads and stores, plain
 * arithmetic and compares; three plain operations in four come from here,
 * the rest from all of them. */
static const unsigned char common_ops[] = {OP_ADD,  OP_SUB,  OP_ADDI, OP_MOVI, OP_LDW, OP_STW, OP_LDX, OP_AND,
                                           OP_SHLI, OP_SHRI, OP_SLT,  OP_SLTI, OP_SEQ, OP_MUL, OP_XOR, OP_MIN,
                                           OP_MAX,  OP_SELECT, OP_PUSH, OP_POP};

static void emit_plain(struct emitter* e) {
    /* sizeof serves as the element count because the table holds single bytes. */
    const unsigned op = random_below(e, 4) != 0 ? common_ops[random_below(e, sizeof common_ops)]
                                                : FIRST_PLAIN + random_below(e, OP_COUNT - FIRST_PLAIN);
    const unsigned a = random_below(e, WRITABLE_REGS), b = random_below(e, READABLE_REGS);
    /* Immediate and register c share these bits. The low four are left clear and then filled with
       0 to 13, so a random c cannot name a loop counter. */
    unsigned rest = next_random(&e->random) & 0xFFF0;
    rest |= random_below(e, READABLE_REGS); /* c, where the opcode takes it */
    emit(e, op, a, b, rest);
}

static void emit_plain_run(struct emitter* e, unsigned count) {
    for (unsigned i = 0; i < count; ++i) emit_plain(e);
}

static void emit_handler_call(struct emitter* e) {
    /* The result register is kept below 12, so a handler's return value cannot disturb a loop
       counter. */
    const unsigned a = random_below(e, WRITABLE_REGS), b = random_below(e, READABLE_REGS);
    emit(e, OP_CALLH, a, b, random_below(e, 8));
}

/* A forward branch over a few plain operations. */
static void emit_if(struct emitter* e) {
    static const unsigned char branches[] = {OP_JZ, OP_JNZ, OP_JLT, OP_JGEU};
    const unsigned skipped = 1 + random_below(e, 4), branch = branches[random_below(e, 4)];
    const unsigned a = random_below(e, READABLE_REGS), b = random_below(e, READABLE_REGS);
    /* The offset is simply the number of operations skipped, since it counts from the instruction
       after the branch. */
    emit(e, branch, a, b, skipped);
    emit_plain_run(e, skipped);
}

/* A bytecode switch: four cases of equal length, each ending in a jump past
 * the last. */
static void emit_switch(struct emitter* e) {
    const unsigned body = 1 + random_below(e, 3), stride = body + 1;
    emit(e, OP_JTAB, random_below(e, READABLE_REGS), 0, stride);
    /* With a body of 2 and the table jump at 100, cases start at 101, 104, 107 and 110, and end is
       113. The jump at 103 then gets the offset 9 and the last one 0. */
    const unsigned end = e->count + 4 * stride;
    for (unsigned k = 0; k < 4; ++k) {
        emit_plain_run(e, body);
        emit(e, OP_JMP, 0, 0, offset(e->count, end));
    }
}

/* Anything but a loop. */
static void emit_simple_block(struct emitter* e, const unsigned* subroutines) {
    /* Half the draws fall to the default run. The largest outcome is a switch with 1 + 4 * 4 = 17
       words. */
    switch (random_below(e, 8)) {
        case 0: emit_if(e); break;
        case 1: emit_switch(e); break;
        case 2: emit_handler_call(e); break;
        case 3: {
            const unsigned target = subroutines[random_below(e, SUBROUTINES)];
            /* Subroutines lie before the main loop, so the offset is negative: a call at 200 to 20
               gives -181, stored as 0xFF4B and sign-extended again on execution. */
            emit(e, OP_CALL, 0, 0, offset(e->count, target));
            break;
        }
        default: emit_plain_run(e, 2 + random_below(e, 5)); break;
    }
}

static void emit_inner_loop(struct emitter* e, const unsigned* subroutines) {
    emit(e, OP_MOVI, INNER_COUNTER, 0, 2 + random_below(e, 4));
    /* Taken after the counter is loaded; a head one earlier would reload it on each turn and the
       loop would not end. */
    const unsigned head = e->count;
    const unsigned blocks = 1 + random_below(e, 3);
    /* Simple blocks contain no loops, so one inner counter register is enough. At most three of
       them make this loop 53 words long. */
    for (unsigned i = 0; i < blocks; ++i) emit_simple_block(e, subroutines);
    emit(e, OP_LOOP, INNER_COUNTER, 0, offset(e->count, head));
}

/* Subroutines first, behind a jump, then the main loop; leaves room for the
 * largest block whenever it starts one. */
static void generate_program(unsigned* code, unsigned seed) {
    struct emitter e = {code, 0, seed};
    unsigned subroutines[SUBROUTINES];
    emit(&e, OP_JMP, 0, 0, 0); /* patched below */
    for (unsigned s = 0; s < SUBROUTINES; ++s) {
        subroutines[s] = e.count;
        /* Plain operations, an optional handler call and a return: with no calls or loops inside,
           a subroutine is sure to come back. */
        emit_plain_run(&e, 3 + random_below(&e, 6));
        if (random_below(&e, 2) == 0) emit_handler_call(&e);
        emit(&e, OP_RET, 0, 0, 0);
    }
    /* Now that the length of the subroutines is known, the first word can jump over them. */
    code[0] = OP_JMP | offset(0, e.count) << 16;
    /* Immediates are sign-extended, so registers start between -32768 and 32767. This runs before
       the loop head, so later passes carry on with the values left by earlier ones. */
    for (unsigned i = 0; i < READABLE_REGS; ++i) emit(&e, OP_MOVI, i, 0, next_random(&e.random) & 0xFFFF);
    emit(&e, OP_MOVI, OUTER_COUNTER, 0, OUTER_PASSES);
    const unsigned head = e.count;
    /* The last block starts at 959 or before and takes at most 53 words, so the closing loop and
       halt still fit and emit drops nothing. A larger kind of block needs this reserve of 64
       checked again. */
    for (unsigned block = 0; block < BLOCKS && e.count < PROGRAM_WORDS - 64; ++block) {
        if (random_below(&e, 4) == 0) {
            emit_inner_loop(&e, subroutines);
        } else {
            emit_simple_block(&e, subroutines);
        }
    }
    emit(&e, OP_LOOP, OUTER_COUNTER, 0, offset(e.count, head));
    emit(&e, OP_HALT, 0, 0, 0);
}

/* Static and reused on each run, as is the machine, so two runs must not overlap in time. Words
   left after the halt from a longer earlier program are not reached. */
static unsigned program[PROGRAM_WORDS];
static struct vm machine;

unsigned interpreter_kernel(unsigned seed) {
    generate_program(program, seed);
    struct vm* vm = &machine;
    /* Gives the memory contents a starting state different from the one the generator uses. */
    unsigned state = seed ^ 0x5EED;
    for (unsigned i = 0; i < VM_REGS; ++i) vm->r[i] = 0;
    /* Random programs pop without matching pushes, so old stack contents would show up in results.
       The call array needs no clearing, as each generated return follows its own call. */
    for (unsigned i = 0; i < VM_STACK; ++i) vm->stack[i] = 0;
    for (unsigned i = 0; i < VM_MEMORY; ++i) vm->mem[i] = next_random(&state);
    vm->sp = vm->csp = vm->events = 0;
    /* The set low bit keeps the xorshift state of OP_RAND non-zero for any seed. */
    vm->random = seed | 1;
    return interpret(vm, program);
}
