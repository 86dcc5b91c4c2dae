/*
 * Holds the expected results for the kernels: a factory for each kind of operation captures
 * register numbers and returns a closure that rewrites a State as that operation must leave it.
 * Within a closure the operands are copied out through the S and T prefixes first, the result is
 * then stored under D, and consume comes last because the store still needs the old prefix words.
 * Copying first also lets a destination overlap its sources. Two tables pair these closures with
 * kernels and titles; model_of looks one up, and expect_models_hold runs model and kernel on the
 * same random states and compares every word.
 */
#include "tests/guest/vfpu_models.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

namespace kelvra2::guest_test::vfpu {
namespace {

using Words = std::array<std::uint32_t, 4>;
using Matrix = std::array<Lanes, 4>;  // [vector][lane]

// Works on the bit pattern, so zeros and NaNs change sign as well: 0.0 becomes -0.0, and a NaN
// keeps its payload.
float flip_sign(float x) { return from_bits(bits(x) ^ 0x80000000); }
float clear_sign(float x) { return from_bits(bits(x) & 0x7FFFFFFF); }

// ---------------------------------------------------------------- element-wise

// Reads s (and t) through S (and T) over n lanes, computes each lane, writes
// through D and consumes the prefixes.
Model unary(unsigned n, unsigned d, unsigned s, std::function<float(float)> op) {
    // Captures by value, since the closure is stored in a table and runs long after the factory
    // has returned.
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        // Only the first n lanes are computed; the rest stay 0.0 and are not written.
        Lanes r{};
        for (unsigned i = 0; i < n; ++i) r[i] = op(a[i]);
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// Two-operand form of unary. Both operands are read before the write, so d may name registers that
// s or t also cover.
Model binary(unsigned n, unsigned d, unsigned s, unsigned t, std::function<float(float, float)> op) {
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        const Lanes b = through_prefix(st.t, read(st, t, n), n);
        Lanes r{};
        for (unsigned i = 0; i < n; ++i) r[i] = op(a[i], b[i]);
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// Like binary, but a lane whose S or T swizzle reads beyond the operand
// (not a constant) is +0.0 whatever op gives.
Model binary_in_range(unsigned n, unsigned d, unsigned s, unsigned t, std::function<float(float, float)> op) {
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        const Lanes b = through_prefix(st.t, read(st, t, n), n);
        Lanes r{};
        for (unsigned i = 0; i < n; ++i) {
            // The test looks at each lane's swizzle, not at its value. It matters for vsge, where
            // two equal lanes would give 1.0: a lane that reads beyond the operand must still give
            // 0.0.
            r[i] = reads_beyond(st.s, n, i) || reads_beyond(st.t, n, i) ? 0.0f : op(a[i], b[i]);
        }
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// The order of the tests matters. The first turns -0.0 into +0.0; the second must come before
// fmin, because fmin(1.0, NaN) is 1.0 and would lose the NaN.
float vsat0(float x) {
    if (x <= 0.0f) return 0.0f;
    if (is_nan(x)) return x;
    return std::fmin(1.0f, x);
}

// vmin and vmax: finite values compare as floats, b on ties; with an
// infinity or NaN the bit patterns compare as signed integers, the order
// reversed when both are negative.
float min_max(float a, float b, bool is_max) {
    // Returning b on a tie is visible for zeros: the minimum or maximum of +0.0 and -0.0 is
    // whichever is in b.
    if (!is_special(a) && !is_special(b)) return is_max ? (a > b ? a : b) : (a < b ? a : b);
    const auto ia = static_cast<std::int32_t>(bits(a));
    const auto ib = static_cast<std::int32_t>(bits(b));
    const bool both_negative = ia < 0 && ib < 0;
    // For two negative floats the larger signed pattern is the lower value. With a = -infinity
    // (0xFF800000) and b = -2.0 (0xC0000000), ia > ib, so a counts as below: min gives -infinity
    // and max gives -2.0. A positive NaN sorts above +infinity, so max(1.0, NaN) is the NaN and
    // min is 1.0.
    const bool a_below = both_negative ? ia > ib : ia < ib;
    const bool b_below = both_negative ? ib > ia : ib < ia;
    return is_max ? (b_below ? a : b) : (a_below ? a : b);
}

// Gives the sign of a - b as 1.0, 0.0 or -1.0. The difference is NaN when an input is NaN or both
// are the same infinity, and only then are the bit patterns ordered instead.
float vscmp(float a, float b) {
    const float difference = a - b;
    if (!is_nan(difference)) return difference > 0.0f ? 1.0f : difference < 0.0f ? -1.0f : 0.0f;
    // Maps the pattern to an integer that rises with the value, with both zeros at 0. Two equal
    // infinities therefore compare as 0.0, and a positive NaN against +infinity gives 1.0.
    const auto sign_magnitude = [](float x) {
        const std::int64_t magnitude = bits(x) & 0x7FFFFFFF;
        return (bits(x) >> 31) ? -magnitude : magnitude;
    };
    const std::int64_t ia = sign_magnitude(a);
    const std::int64_t ib = sign_magnitude(b);
    return ia > ib ? 1.0f : ia < ib ? -1.0f : 0.0f;
}

// Multiplies each lane of s by one single register. t is read as a single whatever n is, so its
// number is not a vector number here.
Model vscl(unsigned n, unsigned d, unsigned s, unsigned t) {
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        const Lanes scalar{st.f(vector_word(t, 1, 0)), 0.0f, 0.0f, 0.0f};
        Lanes r{};
        // Clearing the low eight bits points all four swizzles at lane 0, where the scalar sits,
        // while the modifier bits above them still act lane by lane. An identity T of 0xE4 becomes
        // 0x00. The count of 4 is the size of the scalar array, not of s.
        for (unsigned i = 0; i < n; ++i) r[i] = a[i] * prefix_lane(st.t & 0xFFFFFF00, scalar, 4, i);
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// vocp: s negated through S, plus the constant 1.0 that T' makes of a zero
// vector; a NaN comes out with its sign cleared.
Model vocp(unsigned n, unsigned d, unsigned s) {
    return [=](State& st) {
        // The negate bits are set with OR, not toggled, so a guest prefix that already negates a
        // lane does not cancel the negation.
        const Lanes x = through_prefix(st.s | 0x000F0000, read(st, s, n), n);
        // Each swizzle field is forced to 1 and each constant bit is set, so the zero vector
        // passed in is never used. An identity T of 0xE4 becomes 0xF055. The other T bits stay in
        // force, so a negated lane of T adds -1.0.
        const Lanes one = through_prefix((st.t & 0xFFFFFF55) | 0x0000F055, Lanes{}, n);
        Lanes r{};
        for (unsigned i = 0; i < n; ++i) {
            r[i] = is_nan(x[i]) ? clear_sign(x[i]) : x[i] + one[i];
            // Tests the guest's own S and T, not the rewritten words, whose T lanes are all
            // constants. It comes after the NaN case, so an out-of-range lane gives 0.0 even when
            // x is NaN.
            if (reads_beyond(st.s, n, i) || reads_beyond(st.t, n, i)) r[i] = 0.0f;
        }
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// ---------------------------------------------------------------- compares

bool predicate(unsigned condition, float a, float b) {
    // Conditions 8 and up look at a alone. Those written as a negation, 5 and 12, hold for NaN,
    // while the ordered ones, 2, 3, 6 and 7, fail for it. Condition 8 accepts -0.0.
    switch (condition) {
        case 0: return false;                            // FL
        case 1: return a == b;                           // EQ
        case 2: return a < b;                            // LT
        case 3: return a <= b;                           // LE
        case 4: return true;                             // TR
        case 5: return !(a == b);                        // NE
        case 6: return a >= b;                           // GE
        case 7: return a > b;                            // GT
        case 8: return a == 0.0f;                        // EZ
        case 9: return is_nan(a);                        // EN
        case 10: return is_special(a) && !is_nan(a);     // EI
        case 11: return is_special(a);                   // ES
        case 12: return !(a == 0.0f);                    // NZ
        case 13: return !is_nan(a);                      // NN
        case 14: return !(is_special(a) && !is_nan(a));  // NI
        default: return !is_special(a);                  // NS
    }
}

// Touches only VCC and the prefixes. D is not applied to the result but is still consumed.
Model vcmp(unsigned n, unsigned condition, unsigned s, unsigned t) {
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        const Lanes b = through_prefix(st.t, read(st, t, n), n);
        std::uint32_t results = 0;
        for (unsigned i = 0; i < n; ++i) results |= predicate(condition, a[i], b[i]) ? 1u << i : 0;
        const std::uint32_t lanes = (1u << n) - 1;
        const std::uint32_t any = results != 0;
        const std::uint32_t all = results == lanes;
        // Replaces the n lane bits, bit 4 (any lane) and bit 5 (all lanes), and leaves the other
        // bits as they were. For n = 3 with lanes 0 and 2 true, results is 5, the bits in 0x37 are
        // cleared and 0x15 is set, so bit 3 keeps its old value.
        st.vcc = (st.vcc & ~(lanes | 0x30)) | results | any << 4 | all << 5;
        consume(st);
    };
}

// vcmovt (move_when_set) and vcmovf: S(s) when the VCC bit says so, else
// the destination's own lanes through T.
Model vcmov(unsigned n, unsigned d, unsigned s, unsigned selector, bool move_when_set) {
    return [=](State& st) {
        const Lanes moved = through_prefix(st.s, read(st, s, n), n);
        // The lanes that are not moved are read from d through T and written back through D, so a
        // prefix can change them even when the condition does not hold.
        const Lanes kept = through_prefix(st.t, read(st, d, n), n);
        Lanes r{};
        for (unsigned i = 0; i < n; ++i) {
            // Selector 6 gives each lane its own VCC bit; any other value makes one bit decide for
            // all lanes, such as 4 (any) or 5 (all) from an earlier compare.
            const unsigned bit = selector == 6 ? i : selector;
            const bool set = (st.vcc >> bit) & 1;
            r[i] = set == move_when_set ? moved[i] : kept[i];
        }
        write(st, d, n, r, st.d);
        consume(st);
    };
}

// ---------------------------------------------------------------- conversions

double round_half_even(double x) {
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is
    // odd, so it gives -2. The integer cast needs x within range, which float_to_int ensures by
    // clamping first.
    const double f = std::floor(x);
    const double fraction = x - f;
    if (fraction < 0.5) return f;
    if (fraction > 0.5) return f + 1.0;
    return static_cast<std::int64_t>(f) % 2 == 0 ? f : f + 1.0;
}

// Multiplies by 2 to the power e and converts to a signed word, to the nearest integer or
// downwards, saturating at both ends.
Model float_to_int(unsigned n, unsigned d, unsigned s, unsigned e, bool nearest) {
    return [=](State& st) {
        const Lanes a = through_prefix(st.s, read(st, s, n), n);
        const float scale = static_cast<float>(std::ldexp(1.0, static_cast<int>(e)));
        Words words{};
        for (unsigned i = 0; i < n; ++i) {
            // NaN must be caught first: it fails both range tests below and would reach the
            // integer cast, which is undefined for it.
            if (is_nan(a[i])) {
                words[i] = 0x7FFFFFFF;
                continue;
            }
            // The product is rounded to single precision before it is widened. The limits are
            // compared as doubles because 2147483647 has no exact float. With e = 31, an input of
            // 1.0 gives 2147483648.0 and saturates to 0x7FFFFFFF, while -1.0 gives 0x80000000.
            const double y = static_cast<double>(a[i] * scale);
            if (y > 2147483647.0)
                words[i] = 0x7FFFFFFF;
            else if (y <= -2147483648.0)
                words[i] = 0x80000000;
            else
                words[i] =
                    static_cast<std::uint32_t>(static_cast<std::int32_t>(nearest ? round_half_even(y) : std::floor(y)));
        }
        write_words(st, d, n, words, st.d);
        consume(st);
    };
}

// The lanes of s as words, through the swizzles of S only.
Words swizzled_words(const State& st, unsigned s, unsigned n) {
    // The absolute, constant and negate bits are ignored because the lanes are integers here. All
    // four outputs are filled; a swizzle that picks a lane at or beyond n yields 0.
    const Lanes in = read(st, s, n);
    Words out{};
    for (unsigned i = 0; i < 4; ++i) out[i] = bits(in[(st.s >> (2 * i)) & 3]);
    return out;
}

Model pack_integers(unsigned n, unsigned d, unsigned s, bool is_signed, bool halves) {
    return [=](State& st) {
        const Words lanes = swizzled_words(st, s, n);
        const unsigned width = halves ? 16 : 8;
        const unsigned per_word = halves ? 2 : 4;
        // Halves make one word from each pair of lanes, so two for .q and one for .p; bytes make a
        // single word from four lanes.
        const unsigned outputs = halves ? n / 2 : 1;
        Words words{};
        for (unsigned k = 0; k < outputs; ++k) {
            for (unsigned j = 0; j < per_word; ++j) {
                const std::uint32_t v = lanes[k * per_word + j];
                std::uint32_t field;
                // Signed packing keeps the top bits, sign included: 0x12345678 gives the byte 0x12
                // or the half 0x1234. Unsigned packing turns negatives into 0 and drops the sign
                // bit, so 0x7F800000 >> 23 gives the full byte 0xFF.
                if (is_signed)
                    field = v >> (32 - width);
                else
                    field = static_cast<std::int32_t>(v) < 0 ? 0 : v >> (halves ? 15 : 23);
                words[k] |= field << (j * width);
            }
        }
        // Only the mask bits of D are passed on. The destination has `outputs` lanes, not n, so
        // its register number is read as a smaller vector than the source.
        write_words(st, d, outputs, words, st.d & 0x00000F00);
        consume(st);
    };
}

Model pack_colours(unsigned d, unsigned s, unsigned kind) {
    return [=](State& st) {
        const Words lanes = swizzled_words(st, s, 4);
        std::uint32_t colours[4];
        for (unsigned i = 0; i < 4; ++i) {
            // Red is the lowest byte and alpha the highest, and the packed forms keep that order.
            // The word 0xFF804020 becomes 0xF842 for kind 0, 0xC104 for kind 1 and 0x8204 for the
            // third; low bits are cut off, not rounded.
            const std::uint32_t r = lanes[i] & 0xFF, g = (lanes[i] >> 8) & 0xFF, b = (lanes[i] >> 16) & 0xFF,
                                a = lanes[i] >> 24;
            switch (kind) {
                case 0: colours[i] = (a >> 4) << 12 | (b >> 4) << 8 | (g >> 4) << 4 | r >> 4; break;
                case 1: colours[i] = (a >> 7) << 15 | (b >> 3) << 10 | (g >> 3) << 5 | r >> 3; break;
                default: colours[i] = (b >> 3) << 11 | (g >> 2) << 5 | r >> 3; break;
            }
        }
        // Lane 0 of the result lands in the low half of the first word. D is passed as 0, so its
        // mask does not apply, though consume still resets it.
        write_words(st, d, 2, {colours[1] << 16 | colours[0], colours[3] << 16 | colours[2]}, 0);
        consume(st);
    };
}

// ---------------------------------------------------------------- products

Matrix read_matrix(const State& st, unsigned reg, unsigned n) {
    // Entries beyond n stay 0.0. Callers rely on that when they pass a row of a smaller matrix to
    // a four-lane prefix or dot product.
    Matrix m{};
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) m[i][j] = st.f(matrix_word(reg, n, i, j));
    }
    return m;
}

// Stores the values as they are. A caller that needs D's mask or saturation must have applied it
// to m already.
void write_matrix(State& st, unsigned reg, unsigned n, const Matrix& m) {
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) st.set(matrix_word(reg, n, i, j), m[i][j]);
    }
}

// The D word that gives lane n-1 of an n-lane result lane 0's saturation
// and mask, and every other lane neither.
std::uint32_t last_lane_destination(std::uint32_t d, unsigned n) {
    // Lane k has its saturation field at bit 2k and its mask at bit 8 + k. For n = 4 and d = 0x101
    // the result is 0x840: saturation mode 1 moves to bits 6 and 7, and the mask to bit 11.
    return (d & 3) << (2 * n - 2) | ((d >> 8) & 1) << (n + 7);
}

// The grouping is part of the result, since float addition is not associative. No 0.0 is added in
// front, so four products of -0.0 sum to -0.0.
float dot4(const Lanes& a, const Lanes& b) { return ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3]; }

// Starting from +0.0 differs from dot4 in the sign of zero: four products of -0.0 give +0.0 here.
float dot4_from_zero(const Lanes& a, const Lanes& b) {
    float sum = 0.0f;
    for (unsigned j = 0; j < 4; ++j) sum = sum + a[j] * b[j];
    return sum;
}

Model vdot(unsigned n, unsigned d, unsigned s, unsigned t) {
    return [=](State& st) {
        // The prefix covers four lanes even when the operand has fewer. The extra lanes are 0.0
        // under an identity prefix, but a constant or another swizzle there adds a real term to
        // the sum.
        const Lanes a = through_prefix(st.s, read(st, s, n), 4);
        const Lanes b = through_prefix(st.t, read(st, t, n), 4);
        write(st, d, 1, {dot4(a, b)}, st.d);
        consume(st);
    };
}

Model vhdp(unsigned n, unsigned d, unsigned s, unsigned t) {
    return [=](State& st) {
        const unsigned last = n - 1;
        // Turns lane n-1 of S into the constant 1.0, so the last element of t is added unscaled.
        // For n = 4 an identity S of 0xE4 becomes 0x8064. The remaining bits for that lane, such
        // as its negation, still come from the guest.
        const std::uint32_t s_prefix = (st.s & ~(3u << (2 * last))) | 1u << (2 * last) | 1u << (12 + last);
        const Lanes a = through_prefix(s_prefix, read(st, s, n), 4);
        const Lanes b = through_prefix(st.t, read(st, t, n), 4);
        float sum = 0.0f;
        for (unsigned j = 0; j < 4; ++j) sum = sum + b[j] * a[j];
        // A NaN sum loses its sign, unlike in vdot, so the comparison of bit patterns expects a
        // positive NaN.
        if (is_nan(sum)) sum = clear_sign(sum);
        write(st, d, 1, {sum}, st.d);
        consume(st);
    };
}

// Cross product for n = 3, quaternion product with the real part in lane 3 for n = 4. All lanes
// but the last use the raw operands; only the last goes through S, T and D.
Model cross_product(unsigned n, unsigned d, unsigned s, unsigned t) {
    return [=](State& st) {
        const Lanes a = read(st, s, n);
        const Lanes b = read(st, t, n);
        Lanes r{};
        std::uint32_t t_prefix;
        if (n == 3) {
            r[0] = a[1] * b[2] - b[1] * a[2];
            r[1] = b[0] * a[2] - a[0] * b[2];
            // Swizzle 0xB1 swaps lanes 0 and 1 of b, and the negate bit covers lane 1, so dot4
            // yields a0*b1 - a1*b0; the fourth lane is zero padding. For (1, 2, 3) and (4, 5, 6)
            // the three lanes are -3, 6, -3. The guest's absolute and constant bits, 8 to 15,
            // survive.
            t_prefix = (st.t & 0xFFF2FFB1) | 0x000200B1;
        } else {
            r[0] = ((a[0] * b[3] + a[1] * b[2]) - a[2] * b[1]) + a[3] * b[0];
            r[1] = ((a[1] * b[3] - a[0] * b[2]) + a[2] * b[0]) + a[3] * b[1];
            r[2] = ((a[0] * b[1] - a[1] * b[0]) + a[2] * b[3]) + a[3] * b[2];
            // Keeps b in order and negates lanes 0 to 2, which gives a3*b3 - a0*b0 - a1*b1 -
            // a2*b2, the real part.
            t_prefix = (st.t & 0xFFF7FFE4) | 0x000700E4;
        }
        r[n - 1] = dot4(through_prefix(st.s, a, 4), through_prefix(t_prefix, b, 4));
        write(st, d, n, r, last_lane_destination(st.d, n));
        consume(st);
    };
}

// vtfm (homogeneous = false) and vhtfm of order n.
Model transform(unsigned n, unsigned d, unsigned s, unsigned t, bool homogeneous) {
    return [=](State& st) {
        const Matrix m = read_matrix(st, s, n);
        // The homogeneous form reads a vector one lane shorter, which also changes how the
        // register number is decoded; for n = 2 it is a single. The missing last lane is then 1.0.
        Lanes v = read(st, t, homogeneous ? n - 1 : n);
        if (homogeneous) v[n - 1] = 1.0f;
        Lanes r{};
        for (unsigned i = 0; i + 1 < n; ++i) {
            float sum = 0.0f;
            for (unsigned j = 0; j < n; ++j) sum = sum + m[i][j] * v[j];
            r[i] = sum;
        }
        // The last lane alone sees the prefixes. They act after the 1.0 has been put into v, so a
        // T swizzle can move or drop it.
        r[n - 1] = dot4_from_zero(through_prefix(st.s, m[n - 1], 4), through_prefix(st.t, v, 4));
        write(st, d, n, r, last_lane_destination(st.d, n));
        consume(st);
    };
}

// vmmul on the encoded register numbers: result vector i, lane j is the dot
// product of s's vector j and t's vector i. No prefix applies.
Model vmmul(unsigned n, unsigned d, unsigned s, unsigned t) {
    // The s numbers in the table have bit 5 flipped against their titles: M100 is passed as 0x24
    // and E100 as 0x04. Vector j of ms is thus row j of the named matrix, which makes this an
    // ordinary matrix product.
    return [=](State& st) {
        const Matrix ms = read_matrix(st, s, n);
        const Matrix mt = read_matrix(st, t, n);
        Matrix r{};
        for (unsigned i = 0; i < n; ++i) {
            for (unsigned j = 0; j < n; ++j) {
                float sum = 0.0f;
                for (unsigned k = 0; k < n; ++k) sum = sum + ms[j][k] * mt[i][k];
                r[i][j] = sum;
            }
        }
        write_matrix(st, d, n, r);
        consume(st);
    };
}

Model vmscl(unsigned n, unsigned d, unsigned s, unsigned t) {
    return [=](State& st) {
        const Matrix ms = read_matrix(st, s, n);
        // The old destination is kept for the masked lanes of the last vector, which have to be
        // stored back unchanged.
        const Matrix old = read_matrix(st, d, n);
        const float x = st.f(vector_word(t, 1, 0));
        Matrix r{};
        // The first n-1 vectors are scaled without any prefix; only the last one is subject to S,
        // T and D.
        for (unsigned i = 0; i + 1 < n; ++i) {
            for (unsigned j = 0; j < n; ++j) r[i][j] = x * ms[i][j];
        }
        // Bits 5 and 6 of the scalar's number go into every swizzle field of T. For t = 0x6A, q is
        // 3 and the fields become 0xFF, so x must stand in slot 3 for the factors to be x. When a
        // lane's constant bit is set, q selects the constant instead.
        const unsigned q = (t >> 5) & 3;
        Lanes scalar{};
        scalar[0] = x;
        scalar[q] = x;
        const Lanes factors = through_prefix((st.t & 0xFFFFFF00) | q * 0x55, scalar, 4);
        const Lanes last = through_prefix(st.s, ms[n - 1], 4);
        for (unsigned j = 0; j < n; ++j) {
            float value = last[j] * factors[j];
            if ((st.d >> (8 + j)) & 1) {
                value = old[n - 1][j];
            } else {
                // Repeats D's saturation by hand because write_matrix applies none. Here each lane
                // uses its own field. fmax returns the other operand for a NaN, so a NaN becomes
                // 0.0 in mode 1 and -1.0 in mode 3.
                switch ((st.d >> (2 * j)) & 3) {
                    case 1: value = std::fmin(1.0f, std::fmax(0.0f, value)); break;
                    case 3: value = std::fmin(1.0f, std::fmax(-1.0f, value)); break;
                    default: break;
                }
            }
            r[n - 1][j] = value;
        }
        write_matrix(st, d, n, r);
        consume(st);
    };
}

enum class Fill { kIdentity, kZero, kOne };

// Fills a matrix with 0.0 and 1.0. The last vector is modelled as a source of constants under S
// and can be masked by D; the vectors before it ignore both.
Model matrix_init(unsigned n, unsigned d, Fill fill) {
    return [=](State& st) {
        const Matrix old = read_matrix(st, d, n);
        Matrix r{};
        for (unsigned i = 0; i < n; ++i) {
            for (unsigned j = 0; j < n; ++j) {
                r[i][j] = fill == Fill::kOne || (fill == Fill::kIdentity && i == j) ? 1.0f : 0.0f;
            }
        }
        // All four lanes become constants, with swizzle 0 for 0.0 and 1 for 1.0. For a 4 x 4
        // identity and S = 0xE4 the word is 0xF040. S keeps its bits 8 to 11 and 16 to 19, so a
        // negate bit turns that 1.0 into -1.0.
        std::uint32_t s_prefix = (st.s & 0xFFFFFF00) | 0xF000;
        for (unsigned j = 0; j < 4; ++j) {
            const bool one = fill == Fill::kOne || (fill == Fill::kIdentity && j == n - 1);
            if (one) s_prefix |= 1u << (2 * j);
        }
        const Lanes last = through_prefix(s_prefix, r[n - 1], 4);
        for (unsigned j = 0; j < n; ++j) r[n - 1][j] = ((st.d >> (8 + j)) & 1) ? old[n - 1][j] : last[j];
        write_matrix(st, d, n, r);
        consume(st);
    };
}

// ---------------------------------------------------------------- the tables

float vsqrt(float x) { return abs_through_double(std::sqrt(x)); }
// Rounds twice, once for the root and once for the reciprocal. The sign is not cleared as in
// vsqrt, so -0.0 gives -infinity.
float vrsq(float x) {
    const float root = std::sqrt(x);
    return 1.0f / root;
}
// The input counts quarter turns: 1.0 becomes about pi / 2 and gives 1.0. The product is rounded
// to single precision before the sine is taken.
float vsin(float x) {
    const float angle = x * 1.5707964f;
    return std::sin(angle);
}
float vcos(float x) {
    const float angle = x * 1.5707964f;
    return std::cos(angle);
}
// The inverse of vsin: the arcsine in radians is scaled by about 2 / pi, so 1.0 comes back as
// quarter turns. Inputs outside -1 to 1 give NaN.
float vasin(float x) {
    const float turns = std::asin(x);
    return turns * 0.63661975f;
}

const auto add = [](float a, float b) { return a + b; };
const auto sub = [](float a, float b) { return a - b; };
const auto mul = [](float a, float b) { return a * b; };
const auto vmin = [](float a, float b) { return min_max(a, b, false); };
const auto vmax = [](float a, float b) { return min_max(a, b, true); };
// vsge and vslt are not complements: both give 0.0 when an operand is NaN.
const auto vsge = [](float a, float b) { return a >= b ? 1.0f : 0.0f; };
const auto vslt = [](float a, float b) { return a < b ? 1.0f : 0.0f; };

std::vector<ModelRow> make_operation_models() {
    // Numbers 0, 4 and 8 are C000, C100 and C200, or S000, S100 and S200 when n is 1. Arguments
    // run n, d, s, t, except that vcmp takes its condition in place of d. Rows with registers in
    // their title check how other numbers and shapes are decoded.
    std::vector<ModelRow> rows = {
        {"vadd.q", Kernel::kVaddQ, binary(4, 0, 4, 8, add)},
        {"vsub.q", Kernel::kVsubQ, binary(4, 0, 4, 8, sub)},
        {"vmul.q", Kernel::kVmulQ, binary(4, 0, 4, 8, mul)},
        {"vadd.s", Kernel::kVaddS, binary(1, 0, 4, 8, add)},
        {"vmul.p", Kernel::kVmulP, binary(2, 0, 4, 8, mul)},
        {"vneg.q", Kernel::kVnegQ, unary(4, 0, 4, flip_sign)},
        {"vsqrt.q", Kernel::kVsqrtQ, unary(4, 0, 4, vsqrt)},
        {"vrcp.q", Kernel::kVrcpQ, unary(4, 0, 4, [](float x) { return 1.0f / x; })},
        {"vrsq.q", Kernel::kVrsqQ, unary(4, 0, 4, vrsq)},
        {"vsin.q", Kernel::kVsinQ, unary(4, 0, 4, vsin)},
        {"vcos.q", Kernel::kVcosQ, unary(4, 0, 4, vcos)},
        {"vasin.q", Kernel::kVasinQ, unary(4, 0, 4, vasin)},
        {"vsat0.q", Kernel::kVsat0Q, unary(4, 0, 4, vsat0)},
        {"vocp.q", Kernel::kVocpQ, vocp(4, 0, 4)},
        {"vscl.q", Kernel::kVsclQ, vscl(4, 0, 4, 8)},
        {"vmin.q", Kernel::kVminQ, binary_in_range(4, 0, 4, 8, vmin)},
        {"vmax.q", Kernel::kVmaxQ, binary_in_range(4, 0, 4, 8, vmax)},
        {"vscmp.q", Kernel::kVscmpQ, binary_in_range(4, 0, 4, 8, vscmp)},
        {"vsge.q", Kernel::kVsgeQ, binary_in_range(4, 0, 4, 8, vsge)},
        {"vslt.q", Kernel::kVsltQ, binary_in_range(4, 0, 4, 8, vslt)},
        {"vmin.s", Kernel::kVminS, binary_in_range(1, 0, 4, 8, vmin)},
        {"vmax.s", Kernel::kVmaxS, binary_in_range(1, 0, 4, 8, vmax)},
        {"vscmp.s", Kernel::kVscmpS, binary_in_range(1, 0, 4, 8, vscmp)},
        {"vsge.s", Kernel::kVsgeS, binary_in_range(1, 0, 4, 8, vsge)},
        {"vslt.s", Kernel::kVsltS, binary_in_range(1, 0, 4, 8, vslt)},
        {"vocp.s", Kernel::kVocpS, vocp(1, 0, 4)},
        {"vsat0.s", Kernel::kVsat0S, unary(1, 0, 4, vsat0)},
        {"vsqrt.s", Kernel::kVsqrtS, unary(1, 0, 4, vsqrt)},
        {"vrsq.s", Kernel::kVrsqS, unary(1, 0, 4, vrsq)},
        {"vrcp.s", Kernel::kVrcpS, unary(1, 0, 4, [](float x) { return 1.0f / x; })},
        {"vsin.s", Kernel::kVsinS, unary(1, 0, 4, vsin)},
        {"vcos.s", Kernel::kVcosS, unary(1, 0, 4, vcos)},
        {"vasin.s", Kernel::kVasinS, unary(1, 0, 4, vasin)},
        {"vneg.s", Kernel::kVnegS, unary(1, 0, 4, flip_sign)},
        {"vmin.t", Kernel::kVminT, binary_in_range(3, 0, 4, 8, vmin)},
        {"vadd.t R301, C711, R502", Kernel::kVaddTRows, binary(3, 0x2D, 0x5D, 0x36, add)},
        {"vsub.p C022, R510, C430", Kernel::kVsubPMixed, binary(2, 0x62, 0x35, 0x13, sub)},
        {"vmul.s S713, S710, S711", Kernel::kVmulSRows, binary(1, 0x7D, 0x1D, 0x3D, mul)},
        {"vadd.q on quads that wrap", Kernel::kVaddQWrap, binary(4, 0x70, 0x40, 0x2C, add)},
        {"vscl.t R302, C111, S733", Kernel::kVsclTRows, vscl(3, 0x2E, 0x45, 0x7F)},
        {"vcmp.s NE", Kernel::kVcmpSNe, vcmp(1, 5, 4, 8)},
        {"vcmp.t EQ", Kernel::kVcmpTEq, vcmp(3, 1, 4, 8)},
        {"vcmp.p LT R510, C022", Kernel::kVcmpPLt, vcmp(2, 2, 0x35, 0x62)},
        {"vcmp.s LE", Kernel::kVcmpSLe, vcmp(1, 3, 4, 8)},
        {"vcmp.s FL", Kernel::kVcmpSFl, vcmp(1, 0, 4, 8)},
        {"vcmovt.q 0", Kernel::kVcmovtQ0, vcmov(4, 0, 4, 0, true)},
        {"vcmovt.s 1", Kernel::kVcmovtS1, vcmov(1, 0, 4, 1, true)},
        {"vcmovf.t 5", Kernel::kVcmovfT5, vcmov(3, 0, 4, 5, false)},
        {"vcmovt.q per lane", Kernel::kVcmovtQ6, vcmov(4, 0, 4, 6, true)},
        {"vcmovf.p 4 on R020, C112", Kernel::kVcmovfP4, vcmov(2, 0x22, 0x45, 4, false)},
        {"vf2in.q 8", Kernel::kVf2inQ8, float_to_int(4, 0, 4, 8, true)},
        {"vf2id.q 31", Kernel::kVf2idQ31, float_to_int(4, 0, 4, 31, false)},
        {"vf2in.t 0", Kernel::kVf2inT0, float_to_int(3, 0, 4, 0, true)},
        {"vf2id.s 4", Kernel::kVf2idS4, float_to_int(1, 0, 4, 4, false)},
        {"vi2uc.q", Kernel::kVi2ucQ, pack_integers(4, 0, 4, false, false)},
        {"vi2c.q", Kernel::kVi2cQ, pack_integers(4, 0, 4, true, false)},
        {"vi2us.q", Kernel::kVi2usQ, pack_integers(4, 0, 4, false, true)},
        {"vi2us.p", Kernel::kVi2usP, pack_integers(2, 0, 4, false, true)},
        {"vi2s.q", Kernel::kVi2sQ, pack_integers(4, 0, 4, true, true)},
        {"vi2s.p", Kernel::kVi2sP, pack_integers(2, 0, 4, true, true)},
        {"vt4444.q", Kernel::kVt4444Q, pack_colours(0, 4, 0)},
        {"vt5551.q", Kernel::kVt5551Q, pack_colours(0, 4, 1)},
        {"vt5650.q", Kernel::kVt5650Q, pack_colours(0, 4, 2)},
    };
    static const char* const kNames[16] = {"vcmp.q FL", "vcmp.q EQ", "vcmp.q LT", "vcmp.q LE", "vcmp.q TR", "vcmp.q NE",
                                           "vcmp.q GE", "vcmp.q GT", "vcmp.q EZ", "vcmp.q EN", "vcmp.q EI", "vcmp.q ES",
                                           "vcmp.q NZ", "vcmp.q NN", "vcmp.q NI", "vcmp.q NS"};
    for (unsigned c = 0; c < 16; ++c) {
        // Depends on kVcmpQ0 to kVcmpQ15 being consecutive and in the order of the condition
        // codes. An enumerator inserted among them would pair kernels with the wrong condition.
        rows.push_back({kNames[c], static_cast<Kernel>(static_cast<unsigned>(Kernel::kVcmpQ0) + c), vcmp(4, c, 4, 8)});
    }
    return rows;
}

std::vector<ModelRow> make_product_models() {
    return {
        {"vdot.q", Kernel::kVdotQ, vdot(4, 0, 4, 8)},
        {"vdot.t", Kernel::kVdotT, vdot(3, 0, 4, 8)},
        {"vdot.p", Kernel::kVdotP, vdot(2, 0, 4, 8)},
        {"vhdp.q", Kernel::kVhdpQ, vhdp(4, 0, 4, 8)},
        {"vhdp.t", Kernel::kVhdpT, vhdp(3, 0, 4, 8)},
        {"vhdp.p", Kernel::kVhdpP, vhdp(2, 0, 4, 8)},
        {"vcrsp.t", Kernel::kVcrspT, cross_product(3, 0, 4, 8)},
        {"vqmul.q", Kernel::kVqmulQ, cross_product(4, 0, 4, 8)},
        {"vtfm4.q", Kernel::kVtfm4Q, transform(4, 0, 4, 8, false)},
        {"vtfm3.t", Kernel::kVtfm3T, transform(3, 0, 4, 8, false)},
        {"vtfm2.p", Kernel::kVtfm2P, transform(2, 0, 4, 8, false)},
        {"vhtfm4.q", Kernel::kVhtfm4Q, transform(4, 0, 4, 8, true)},
        {"vhtfm3.t", Kernel::kVhtfm3T, transform(3, 0, 4, 8, true)},
        {"vhtfm2.p", Kernel::kVhtfm2P, transform(2, 0, 4, 8, true)},
        {"vtfm4.q R700, E100, R203", Kernel::kVtfm4QRows, transform(4, 0x3C, 0x24, 0x2B, false)},
        {"vmmul.q M000, M100, M200", Kernel::kVmmulQ, vmmul(4, 0, 0x24, 8)},
        {"vmmul.q E000, E100, E200", Kernel::kVmmulQTransposed, vmmul(4, 0x20, 0x04, 0x28)},
        {"vmmul.t", Kernel::kVmmulT, vmmul(3, 0x41, 0x24, 0x48)},
        {"vmmul.p", Kernel::kVmmulP, vmmul(2, 0x42, 0x26, 0x0A)},
        {"vmscl.t", Kernel::kVmsclT, vmscl(3, 0, 4, 8)},
        {"vmscl.q E000, E100, S223", Kernel::kVmsclQ, vmscl(4, 0x20, 0x24, 0x6A)},
        {"vmidt.q", Kernel::kVmidtQ, matrix_init(4, 0, Fill::kIdentity)},
        {"vmzero.t", Kernel::kVmzeroT, matrix_init(3, 0x44, Fill::kZero)},
        {"vmone.p", Kernel::kVmoneP, matrix_init(2, 0x2A, Fill::kOne)},
    };
}

}  // namespace

// Gives callers the same model for register numbers of their choice, without tying it to a table
// row.
Model vector_add(unsigned n, unsigned d, unsigned s, unsigned t) { return binary(n, d, s, t, add); }
Model vector_compare(unsigned n, unsigned condition, unsigned s, unsigned t) { return vcmp(n, condition, s, t); }

const std::vector<ModelRow>& operation_models() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<ModelRow> rows = make_operation_models();
    return rows;
}

const std::vector<ModelRow>& product_models() {
    static const std::vector<ModelRow> rows = make_product_models();
    return rows;
}

const Model& model_of(Kernel kernel) {
    static const std::map<Kernel, Model> models = [] {
        std::map<Kernel, Model> all;
        // emplace keeps the first entry for a kernel, so a later row with the same number would be
        // ignored here, though expect_models_hold would still run it.
        for (const ModelRow& row : operation_models()) all.emplace(row.kernel, row.model);
        for (const ModelRow& row : product_models()) all.emplace(row.kernel, row.model);
        return all;
    }();
    const auto it = models.find(kernel);
    // Kernels without a table row, such as the loads, stores and branches, end the program here,
    // so callers must ask only for modelled ones.
    if (it == models.end()) std::abort();
    return it->second;
}

void expect_models_hold(const std::vector<ModelRow>& rows) {
    Machine machine;
    for (const ModelRow& row : rows) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            // Every row and seed gets its own start state, since kernel numbers stay well below
            // 1000: kVaddQ with seed 3 uses 3001. Seeds 1 and 2 keep identity prefixes and show
            // the plain operation; 3 and 4 add random prefix words.
            State before = random_state(seed * 1000 + static_cast<std::uint32_t>(row.kernel));
            if (seed > 2) randomise_prefixes(before, seed);
            // The model works on a copy, so the kernel starts from the same untouched state.
            // Registers, memory and prefixes the operation should leave alone are therefore
            // compared too.
            State expected = before;
            row.model(expected);
            expect_state(expected, machine.run(row.kernel, before),
                         std::string(row.what) + ", seed " + std::to_string(seed));
        }
    }
}

}  // namespace kelvra2::guest_test::vfpu
