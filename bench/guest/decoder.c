/* Kernel 8 of the workload: a decoder driven by a state machine, the shape
 * of a game's script tokenizer and asset stream decoder. One loop takes the
 * stream byte by byte through a large switch on its state: text tokens
 * (names, decimal, hexadecimal and binary numbers, strings with escapes,
 * comments, one- and two-character operators) mixed with binary records
 * (varints, zigzag varints, run lengths, back references into the output,
 * literal blocks and escaped bytes). Each run encodes a stream from its seed
 * and decodes it a few times over, so that decoding rather than making the
 * input takes most of the time; the checksum covers every token and the
 * decoded output. */

#include "workload.h"

#define STREAM_BYTES 32768
/* Room the encoder keeps free for its largest token. */
#define TOKEN_ROOM 320
/* Must stay a power of two, because ring positions are masked with OUTPUT_BYTES - 1, and a
   multiple of four, because the final checksum reads the output four bytes at a time. */
#define OUTPUT_BYTES 4096
#define DECODE_PASSES 3

/* Binary records start with a byte of 0x80 and above. */
enum {
    kShortLiteral = 0x80, /* 0x80 + n: n raw bytes follow, n < 32 */
    kVarint = 0xA0,
    kZigzag = 0xA1,
    kRun = 0xA2,      /* varint count, then the byte to repeat */
    kBackRef = 0xA3,  /* varint distance, then a length byte */
    kLongLiteral = 0xA4, /* 16-bit length, low byte first, then the bytes */
    kEscape = 0xFF,   /* the next byte is a character token */
};

/* Where the decoder stands between two bytes. The numeric values reach the checksum through the
   closing TOKEN(0, state), so reordering the states can change the result for a stream that ends
   inside a token. */
enum state {
    S_START,
    S_NAME,
    S_ZERO,
    S_NUMBER,
    S_FRACTION,
    S_EXPONENT_SIGN,
    S_EXPONENT,
    S_HEX,
    S_BINARY,
    S_STRING,
    S_STRING_ESCAPE,
    S_STRING_HEX_HIGH,
    S_STRING_HEX_LOW,
    S_SLASH,
    S_LINE_COMMENT,
    S_BLOCK_COMMENT,
    S_BLOCK_STAR,
    S_OPERATOR_PAIR, /* after a character that may start a two-character operator */
    S_SHORT_LITERAL,
    S_VARINT,
    S_ZIGZAG,
    S_RUN_COUNT,
    S_RUN_VALUE,
    S_BACKREF_DISTANCE,
    S_BACKREF_LENGTH,
    S_LONG_LENGTH_LOW,
    S_LONG_LENGTH_HIGH,
    S_LONG_LITERAL,
    S_ESCAPE,
};

/* Token kinds in the checksum. */
enum token {
    /* Numbering starts at 1 because kind 0 marks the end of a pass. */
    T_NAME = 1, T_NUMBER, T_REAL, T_STRING, T_OPERATOR, T_COMMENT, T_VARINT, T_ZIGZAG, T_RUN, T_BACKREF,
    T_LITERAL, T_ESCAPED,
};

/* Character classes of the start state. */
enum char_class { C_SPACE, C_LETTER, C_DIGIT, C_ZERO, C_QUOTE, C_SLASH, C_OPERATOR, C_PAIRABLE, C_RECORD,
                  C_OTHER };

static unsigned char stream[STREAM_BYTES];
static unsigned char classes[256];

static void make_classes(void) {
    for (unsigned c = 0; c < 256; ++c) {
        unsigned char k = C_OTHER;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k = C_SPACE;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') k = C_LETTER;
        else if (c == '0') k = C_ZERO;
        else if (c >= '1' && c <= '9') k = C_DIGIT;
        else if (c == '"') k = C_QUOTE;
        else if (c == '/') k = C_SLASH;
        else if (c == '+' || c == '-' || c == '*' || c == '(' || c == ')' || c == '{' || c == '}' || c == ';' ||
                 c == ',')
            k = C_OPERATOR;
        else if (c == '<' || c == '>' || c == '=' || c == '&' || c == '|' || c == '!') k = C_PAIRABLE;
        else if (c >= 0x80) k = C_RECORD;
        classes[c] = k;
    }
}

static int is_name_char(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                                             (c >= '0' && c <= '9'); }

/* Whether `first second` is a two-character operator: <= >= == != << >> && ||. */
static int makes_pair(unsigned first, unsigned second) {
    /* Expects a first character of class C_PAIRABLE. An equals sign joins <, >, = and !, but not &
       or |; otherwise only a doubled character counts, which leaves <<, >>, && and || and rejects
       !!. */
    if (second == '=') return first != '&' && first != '|';
    return second == first && first != '=' && first != '!';
}

static unsigned hex_value(unsigned c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    /* 16 lies outside the digit range, so S_HEX can take it as the end of the number; the string
       escapes mask it to 0 instead. */
    return 16;
}

/* ---- the decoder ---- */

struct decoded {
    unsigned check;
    unsigned tokens;
    /* A ring holding the last 4,096 bytes written, which back references read from. */
    unsigned char output[OUTPUT_BYTES];
    /* Counts every byte written and is masked only when used as an index: at 4097 the next byte
       goes to output[1]. */
    unsigned out;
};

/* Mixes a token into an order-dependent checksum, with the kind in the top byte: the operator +
   adds 0x0500002B. A value wider than 24 bits overlaps the kind, as the two are combined by
   exclusive or. Needs a variable d in scope. */
#define TOKEN(kind, value) (d->check = (d->check * 31u + ((unsigned)(kind) << 24 ^ (value))), ++d->tokens)
/* Ends a token at a character that belongs to the next one. */
#define RECONSUME_AFTER_TOKEN(kind, value) \
    do {                                   \
        TOKEN(kind, value);                \
        state = S_START;                   \
        goto again;                        \
    } while (0)
#define PUT(byte) (d->output[d->out++ & (OUTPUT_BYTES - 1)] = (unsigned char)(byte))

/* Makes one pass over the stream. The state and the locals start afresh on each call, while the
   checksum, token count and output in d carry on from the pass before. The locals change meaning
   with the state: value, for instance, is a hash in a name and a number in a varint. */
UNIT_OF_ITS_OWN static void decode(const unsigned char* in, unsigned size, struct decoded* d) {
    unsigned state = S_START;
    unsigned value = 0, count = 0, shift = 0, fraction = 0, exponent = 0, negative = 0, distance = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned c = in[i];
    /* Looks at the same byte again in a new state, without advancing i. S_START never jumps back
       here, so a byte is retried at most twice, as the semicolon in "0;" is: S_ZERO, S_NUMBER,
       S_START. */
    again:
        switch (state) {
            case S_START:
                switch (classes[c]) {
                    case C_SPACE: break;
                    case C_LETTER: value = c; state = S_NAME; break;
                    case C_ZERO: value = 0; state = S_ZERO; break;
                    case C_DIGIT: value = c - '0'; state = S_NUMBER; break;
                    /* The start value and the multiplier used in S_STRING are those of the 32-bit
                       FNV-1a hash. Names use the same step but start from their first character. */
                    case C_QUOTE: value = 2166136261u; count = 0; state = S_STRING; break;
                    case C_SLASH: state = S_SLASH; break;
                    case C_OPERATOR: TOKEN(T_OPERATOR, c); break;
                    case C_PAIRABLE: value = c; state = S_OPERATOR_PAIR; break;
                    case C_RECORD:
                        /* The varint states OR bits into value, and a short literal hashes into
                           it, so both need it cleared here. */
                        value = 0;
                        shift = 0;
                        switch (c) {
                            case kVarint: state = S_VARINT; break;
                            case kZigzag: state = S_ZIGZAG; break;
                            case kRun: state = S_RUN_COUNT; break;
                            case kBackRef: state = S_BACKREF_DISTANCE; break;
                            case kLongLiteral: state = S_LONG_LENGTH_LOW; break;
                            case kEscape: state = S_ESCAPE; break;
                            default:
                                if (c < kShortLiteral + 32) {
                                    count = c - kShortLiteral;
                                    /* An empty literal must not enter S_SHORT_LITERAL: its --count
                                       would wrap from 0 to the largest unsigned value and swallow
                                       the rest of the stream. Byte 0x85 gives a count of 5. */
                                    state = count == 0 ? S_START : S_SHORT_LITERAL;
                                } else {
                                    /* The extra bit keeps an unassigned record byte distinct from
                                       the same byte sent after kEscape. */
                                    TOKEN(T_ESCAPED, 0x100 | c);
                                }
                                break;
                        }
                        break;
                    default: TOKEN(T_ESCAPED, c); break;
                }
                break;
            case S_NAME:
                if (is_name_char(c)) {
                    value = (value ^ c) * 16777619u;
                } else {
                    RECONSUME_AFTER_TOKEN(T_NAME, value);
                }
                break;
            case S_ZERO:
                if (c == 'x' || c == 'X') {
                    state = S_HEX;
                } else if (c == 'b' || c == 'B') {
                    state = S_BINARY;
                } else {
                    /* A plain zero, or a number such as 07 or 0.5: value is already 0, so S_NUMBER
                       can take this byte as it would after any digit. */
                    state = S_NUMBER;
                    goto again;
                }
                break;
            case S_NUMBER:
                if (c >= '0' && c <= '9') {
                    value = value * 10 + (c - '0');
                } else if (c == '.') {
                    fraction = 0;
                    count = 0;
                    state = S_FRACTION;
                } else if (c == 'e' || c == 'E') {
                    /* An exponent may follow the whole part directly, so the fraction must be
                       cleared here as well; count may still hold a number from an earlier token. */
                    fraction = 0;
                    count = 0;
                    state = S_EXPONENT_SIGN;
                } else {
                    RECONSUME_AFTER_TOKEN(T_NUMBER, value);
                }
                break;
            case S_FRACTION:
                if (c >= '0' && c <= '9') {
                    /* Digits after the sixth are read but dropped. The count of kept digits goes
                       into the token, so 1.5 (fraction 5, count 1) and 1.05 (fraction 5, count 2)
                       differ. */
                    if (count < 6) fraction = fraction * 10 + (c - '0'), ++count;
                } else if (c == 'e' || c == 'E') {
                    state = S_EXPONENT_SIGN;
                } else {
                    RECONSUME_AFTER_TOKEN(T_REAL, value * 1000003u + fraction * 31u + count);
                }
                break;
            case S_EXPONENT_SIGN:
                exponent = 0;
                negative = c == '-';
                state = S_EXPONENT;
                /* Without a sign this byte is already the first exponent digit, or ends the
                   number, so S_EXPONENT must see it too. */
                if (c != '-' && c != '+') goto again;
                break;
            case S_EXPONENT:
                if (c >= '0' && c <= '9') {
                    exponent = exponent * 10 + (c - '0');
                } else {
                    RECONSUME_AFTER_TOKEN(T_REAL, value * 1000003u + fraction * 31u + count + (negative ? 0u - exponent : exponent) * 7u);
                }
                break;
            case S_HEX: {
                const unsigned digit = hex_value(c);
                if (digit < 16) {
                    value = value << 4 | digit;
                } else {
                    RECONSUME_AFTER_TOKEN(T_NUMBER, value);
                }
                break;
            }
            case S_BINARY:
                if (c == '0' || c == '1') {
                    value = value << 1 | (c - '0');
                } else {
                    /* Flipping the top bit sets 0b101 apart from a decimal 5 or 0x5, which would
                       otherwise give the same token. */
                    RECONSUME_AFTER_TOKEN(T_NUMBER, value ^ 0x80000000u);
                }
                break;
            case S_STRING:
                if (c == '"') {
                    TOKEN(T_STRING, value ^ count);
                    state = S_START;
                } else if (c == '\\') {
                    state = S_STRING_ESCAPE;
                } else {
                    value = (value ^ c) * 16777619u;
                    ++count;
                }
                break;
            case S_STRING_ESCAPE: {
                unsigned decoded = c;
                state = S_STRING;
                switch (c) {
                    case 'n': decoded = '\n'; break;
                    case 't': decoded = '\t'; break;
                    case 'r': decoded = '\r'; break;
                    case '0': decoded = 0; break;
                    case 'x': state = S_STRING_HEX_HIGH; break;
                    default: break;
                }
                if (state == S_STRING) {
                    value = (value ^ decoded) * 16777619u;
                    ++count;
                }
                break;
            }
            case S_STRING_HEX_HIGH:
                /* Borrows distance for the high half of the byte; a back reference sets it anew
                   before reading it. For \x41 it holds 0x40 until the next digit arrives. */
                distance = (hex_value(c) & 15) << 4;
                state = S_STRING_HEX_LOW;
                break;
            case S_STRING_HEX_LOW:
                value = (value ^ (distance | (hex_value(c) & 15))) * 16777619u;
                ++count;
                state = S_STRING;
                break;
            case S_SLASH:
                if (c == '/') {
                    count = 0;
                    state = S_LINE_COMMENT;
                } else if (c == '*') {
                    count = 0;
                    state = S_BLOCK_COMMENT;
                } else {
                    RECONSUME_AFTER_TOKEN(T_OPERATOR, '/');
                }
                break;
            case S_LINE_COMMENT:
                if (c == '\n') {
                    TOKEN(T_COMMENT, count);
                    state = S_START;
                } else {
                    ++count;
                }
                break;
            case S_BLOCK_COMMENT:
                ++count;
                if (c == '*') state = S_BLOCK_STAR;
                break;
            case S_BLOCK_STAR:
                if (c == '/') {
                    TOKEN(T_COMMENT, count | 0x10000);
                    state = S_START;
                } else if (c != '*') {
                    ++count;
                    state = S_BLOCK_COMMENT;
                }
                break;
            case S_OPERATOR_PAIR:
                /* Set before the test because both outcomes return to the start state. A pair puts
                   its first character in the higher byte, so <= becomes 0x3C3D; otherwise the
                   second character is read again as a new token. */
                state = S_START;
                if (makes_pair(value, c)) {
                    TOKEN(T_OPERATOR, value << 8 | c);
                } else {
                    TOKEN(T_OPERATOR, value);
                    goto again;
                }
                break;
            case S_SHORT_LITERAL:
            case S_LONG_LITERAL:
                PUT(c);
                value = value * 33u + c;
                /* Relies on count being at least 1 on entry, which both ways into this state
                   check. */
                if (--count == 0) {
                    TOKEN(T_LITERAL, value);
                    state = S_START;
                }
                break;
            case S_VARINT:
            case S_ZIGZAG:
            case S_RUN_COUNT:
            case S_BACKREF_DISTANCE:
                /* Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + 256 = 300. Shifting by
                   32 or more would be undefined, so later bytes of an overlong varint are consumed
                   but add nothing. */
                if (shift < 32) value |= (c & 0x7F) << shift;
                shift += 7;
                if (c & 0x80) break;
                if (state == S_VARINT) {
                    TOKEN(T_VARINT, value);
                    state = S_START;
                } else if (state == S_ZIGZAG) {
                    /* Undoes zigzag coding: 4 becomes 2, and 5 becomes 2 with all bits inverted,
                       which is -3 modulo 2^32. */
                    TOKEN(T_ZIGZAG, (value >> 1) ^ (0u - (value & 1)));
                    state = S_START;
                } else if (state == S_RUN_COUNT) {
                    /* Caps a run at 4,095 bytes, less than one turn of the ring. */
                    count = value & 0xFFF;
                    state = S_RUN_VALUE;
                } else {
                    /* Makes the distance odd and between 1 and 4,095, so 10 becomes 11. A distance
                       of 0 would read the slot about to be written. */
                    distance = (value & (OUTPUT_BYTES - 1)) | 1;
                    state = S_BACKREF_LENGTH;
                }
                break;
            case S_RUN_VALUE:
                for (unsigned k = 0; k < count; ++k) PUT(c);
                TOKEN(T_RUN, count << 8 | c);
                state = S_START;
                break;
            case S_BACKREF_LENGTH:
                /* Has to copy byte by byte: when the distance is shorter than the length, the copy
                   reads bytes it has just written, and distance 1 repeats the last byte. A
                   distance beyond out wraps in the ring: out 0 and distance 1 read slot 4095. */
                for (unsigned k = 0; k < c; ++k) {
                    const unsigned char byte = d->output[(d->out - distance) & (OUTPUT_BYTES - 1)];
                    PUT(byte);
                }
                TOKEN(T_BACKREF, distance << 8 | c);
                state = S_START;
                break;
            case S_LONG_LENGTH_LOW:
                count = c;
                state = S_LONG_LENGTH_HIGH;
                break;
            case S_LONG_LENGTH_HIGH:
                count |= c << 8;
                value = 0;
                /* Skips an empty literal for the same reason as the short form. */
                state = count == 0 ? S_START : S_LONG_LITERAL;
                break;
            case S_ESCAPE:
                TOKEN(T_ESCAPED, c);
                state = S_START;
                break;
            default: state = S_START; break;
        }
    }
    /* Marks the end of the pass and counts as a token. A token cut off by the end of the stream
       shows only as its state; streams from encode end in white space and finish in S_START. */
    TOKEN(0, state);
}

/* ---- the encoder ---- */

struct encoder {
    unsigned char* out;
    unsigned at;
    /* Generator state, advanced by every draw. The order of the draws fixes the stream, so adding
       or moving one changes everything after it for a given seed. */
    unsigned random;
};

/* Gives 0 to n - 1; n must not be 0. */
static unsigned pick(struct encoder* e, unsigned n) { return next_random(&e->random) % n; }
static unsigned any_byte(struct encoder* e) { return next_random(&e->random) & 0xFF; }
/* A value of up to 24 bits whose size varies: the value is drawn first. */
static unsigned any_value(struct encoder* e, unsigned max_shift) {
    /* Kept as its own statement because C does not fix the order in which the operands of a shift
       are evaluated, and swapped draws would give another stream. */
    const unsigned value = next_random(&e->random);
    return value >> pick(e, max_shift);
}
/* Does no bounds check; the loop in encode keeps enough room free. */
static void put(struct encoder* e, unsigned byte) { e->out[e->at++] = (unsigned char)byte; }

/* The inverse of the decoder's varint state: every byte but the last has its top bit set. */
static void put_varint(struct encoder* e, unsigned value) {
    while (value >= 0x80) {
        put(e, (value & 0x7F) | 0x80);
        value >>= 7;
    }
    put(e, value);
}

static void put_decimal(struct encoder* e, unsigned value) {
    /* Ten digits hold the largest 32-bit value. They come out lowest first and are written in
       reverse; the do loop makes 0 write one digit. */
    char digits[10];
    unsigned n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n != 0) put(e, (unsigned char)digits[--n]);
}

static void put_name(struct encoder* e) {
    static const char first[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char rest[] = "abcdefghijklmnopqrstuvwxyz_0123456789";
    /* The - 1 leaves out the string's terminating zero, which must not be picked. */
    put(e, (unsigned char)first[pick(e, sizeof first - 1)]);
    for (unsigned n = pick(e, 12); n != 0; --n) put(e, (unsigned char)rest[pick(e, sizeof rest - 1)]);
}

static void put_number(struct encoder* e) {
    static const char hex[] = "0123456789abcdefABCDEF";
    switch (pick(e, 4)) {
        case 0: put_decimal(e, any_value(e, 20)); break;
        case 1:
            put_decimal(e, pick(e, 1000));
            put(e, '.');
            /* Reaches up to 1,048,575, seven digits, so the decoder's cut after six is exercised. */
            put_decimal(e, next_random(&e->random) & 0xFFFFF);
            if (pick(e, 2)) {
                put(e, 'e');
                if (pick(e, 2)) put(e, pick(e, 2) ? '-' : '+');
                put_decimal(e, pick(e, 40));
            }
            break;
        case 2:
            put(e, '0');
            put(e, 'x');
            for (unsigned n = 1 + pick(e, 8); n != 0; --n) put(e, (unsigned char)hex[pick(e, sizeof hex - 1)]);
            break;
        default:
            put(e, '0');
            put(e, 'b');
            for (unsigned n = 1 + pick(e, 24); n != 0; --n) put(e, '0' + pick(e, 2));
            break;
    }
}

static void put_string(struct encoder* e) {
    static const char escapes[] = "ntr0\\\"";
    static const char hex[] = "0123456789abcdef";
    put(e, '"');
    for (unsigned n = pick(e, 40); n != 0; --n) {
        const unsigned kind = pick(e, 16);
        if (kind == 0) {
            put(e, '\\');
            put(e, (unsigned char)escapes[pick(e, sizeof escapes - 1)]);
        } else if (kind == 1) {
            put(e, '\\');
            put(e, 'x');
            put(e, (unsigned char)hex[pick(e, 16)]);
            put(e, (unsigned char)hex[pick(e, 16)]);
        } else {
            const unsigned c = '!' + pick(e, 94);
            /* A bare quote would end the string early and a bare backslash would start an escape,
               so both become q. */
            put(e, c == '"' || c == '\\' ? 'q' : c);
        }
    }
    put(e, '"');
}

static void put_comment(struct encoder* e) {
    const int block = (int)pick(e, 2);
    put(e, '/');
    put(e, block ? '*' : '/');
    for (unsigned n = pick(e, 60); n != 0; --n) {
        const unsigned c = ' ' + pick(e, 95);
        /* Without a slash in its text, a block comment cannot close before its own ending. Line
           comments may keep theirs, as only a newline ends them. */
        put(e, c == '/' && block ? '.' : c);
    }
    if (block) {
        put(e, '*');
        put(e, '/');
    } else {
        put(e, '\n');
    }
}

static void put_operator(struct encoder* e) {
    static const char* const operators[] = {"+", "-", "*", "/", "(", ")", "{", "}", ";", ",", "<", "<=", "<<",
                                            ">", ">=", ">>", "=", "==", "!", "!=", "&", "&&", "|", "||"};
    const char* text = operators[pick(e, sizeof operators / sizeof operators[0])];
    while (*text != 0) put(e, (unsigned char)*text++);
}

static void put_record(struct encoder* e) {
    switch (pick(e, 7)) {
        case 0: {
            /* Never 0, as the decoder gives no token for an empty literal. */
            const unsigned n = 1 + pick(e, 31);
            put(e, kShortLiteral + n);
            for (unsigned k = 0; k < n; ++k) put(e, any_byte(e));
            break;
        }
        case 1:
            put(e, kVarint);
            put_varint(e, any_value(e, 24));
            break;
        case 2:
            put(e, kZigzag);
            put_varint(e, any_value(e, 16));
            break;
        case 3:
            put(e, kRun);
            put_varint(e, 1 + pick(e, 200));
            put(e, any_byte(e));
            break;
        case 4:
            put(e, kBackRef);
            put_varint(e, 1 + pick(e, OUTPUT_BYTES - 1));
            put(e, 1 + pick(e, 64));
            break;
        case 5: {
            /* 32 to 231 bytes, starting where the short form stops; the high length byte is
               therefore always 0. */
            const unsigned n = 32 + pick(e, 200);
            put(e, kLongLiteral);
            put(e, n & 0xFF);
            put(e, n >> 8);
            for (unsigned k = 0; k < n; ++k) put(e, any_byte(e));
            break;
        }
        default:
            put(e, kEscape);
            put(e, any_byte(e));
            break;
    }
}

/* At least one space after each token keeps neighbours apart: without it 12 and 34 would decode as
   1234, and a slash could open a comment. */
static void put_space(struct encoder* e) {
    static const char spaces[] = " \t\n";
    for (unsigned n = 1 + pick(e, 2); n != 0; --n) put(e, (unsigned char)spaces[pick(e, 3)]);
}

static unsigned encode(unsigned char* out, unsigned size, unsigned seed) {
    struct encoder e = {out, 0, seed};
    /* The largest token is a long literal of 3 + 231 bytes, and up to 2 spaces follow, so one
       round writes at most 236 bytes. Raise TOKEN_ROOM if a token may grow beyond it. */
    while (e.at + TOKEN_ROOM < size) {
        switch (pick(&e, 10)) {
            case 0:
            case 1: put_name(&e); break;
            case 2:
            case 3: put_number(&e); break;
            case 4: put_string(&e); break;
            case 5: put_comment(&e); break;
            case 6: put_operator(&e); break;
            /* Three draws in ten make a binary record. */
            default: put_record(&e); break;
        }
        put_space(&e);
    }
    return e.at;
}

/* Static, so it outlives a run; decoder_kernel resets each field before decoding, which keeps runs
   with the same seed equal. */
static struct decoded result;

unsigned decoder_kernel(unsigned seed) {
    /* Must come before decode, which looks up each token's first byte in this table. */
    make_classes();
    const unsigned size = encode(stream, STREAM_BYTES, seed);
    result.check = seed;
    result.tokens = 0;
    result.out = 0;
    for (unsigned i = 0; i < OUTPUT_BYTES; ++i) result.output[i] = 0;
    /* Each pass starts from the output the last one left, so its back
     * references copy other bytes. */
    for (unsigned pass = 0; pass < DECODE_PASSES; ++pass) decode(stream, size, &result);
    unsigned check = result.check * 31u + result.tokens;
    for (unsigned i = 0; i < OUTPUT_BYTES; i += 4) {
        /* Builds each word from bytes, lowest first, so the checksum does not depend on the
           machine's byte order. The cast keeps a top byte of 0x80 or more from being shifted into
           the sign bit of an int. */
        check = check * 33u + (result.output[i] | result.output[i + 1] << 8 | result.output[i + 2] << 16 |
                               (unsigned)result.output[i + 3] << 24);
    }
    return check + result.out;
}
