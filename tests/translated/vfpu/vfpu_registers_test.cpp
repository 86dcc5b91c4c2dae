/*
 * Checks how a register number maps to words of the VFPU register file, how matrices are read and
 * written, and how the S, T and D prefixes change operands and results. A register's word is
 * matrix * 16 + column * 4 + row, and the expected decodes follow from that. The last two tests
 * cover the lifetime of the prefixes: a computing operation resets them, loads, stores and moves
 * leave them armed, and a call with an invalid size or kind changes neither registers nor control
 * words.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/guest_memory.hpp"
#include "tests/translated/vfpu/vfpu_test_support.hpp"
#include "translated/guest_memory_view.hpp"

namespace {

using namespace vfpu_test;
using quennivar::AllegrexContext;

// Bits 2 to 4 of a register number hold the matrix, bits 0 and 1 the column, or the row in row
// form. For a single, bits 5 and 6 are the row: 0x66 is column 2, matrix 1, row 3, so 16 + 8 + 3 =
// 27. For longer vectors bit 5 picks the row form and bit 6 moves the start, by 2 for pairs and
// quads and by 1 for triples.
TEST(VfpuRegisters, VectorDecodes) {
    struct Case {
        unsigned reg;
        unsigned n;
        std::vector<unsigned> words;
    };
    // Lane positions wrap within four: quad 0x70 is row 0 of matrix 4 starting at column 2, so it
    // reads words 72 and 76 and then returns to 64 and 68.
    const Case cases[] = {
        {0x2C, 4, {48, 52, 56, 60}},  // R300: row 0 of matrix 3
        {0x37, 4, {83, 87, 91, 95}},  // R503
        {0x3C, 4, {112, 116, 120, 124}},
        {0x70, 4, {72, 76, 64, 68}},  // row form starting at column 2 wraps
        {0x40, 4, {2, 3, 0, 1}},      // column form starting at row 2 wraps
        {0x28, 3, {32, 36, 40}},      // R200
        {0x41, 3, {5, 6, 7}},         // C011
        {0x61, 3, {5, 9, 13}},        // R011
        {0x15, 2, {84, 85}},          // C510
        {0x40, 2, {2, 3}},            // C002
        {0x60, 2, {8, 12}},           // R020
        {0x1D, 1, {116}},             // S710
        {0x3D, 1, {117}},             // S711
        {0x7D, 1, {119}},             // S713
        {0x66, 1, {27}},              // S123
    };
    for (const Case& c : cases) {
        for (unsigned lane = 0; lane < c.n; ++lane) {
            EXPECT_EQ(quennivar::vfpu_register_index(c.reg, c.n, lane), c.words[lane])
                << "reg 0x" << std::hex << c.reg << " n " << c.n << " lane " << lane;
        }
    }
}

// Bit 5 transposes: M200 takes its vectors from columns, E200 from rows. For 0x63 the vectors are
// rows, starting at row 3 and column 2, so vector 0 is words 11 and 15, and vector 1 wraps round
// to row 0 with words 8 and 12. At size 1 the bit is part of the row again, as in 0x7D.
TEST(VfpuRegisters, MatrixDecodes) {
    struct Case {
        unsigned reg;
        unsigned n;
        std::vector<std::vector<unsigned>> vectors;  // vectors[i][j] = word of element (i, j)
    };
    const Case cases[] = {
        {0x08, 4, {{32, 33, 34, 35}, {36, 37, 38, 39}, {40, 41, 42, 43}, {44, 45, 46, 47}}},  // M200
        {0x28, 4, {{32, 36, 40, 44}, {33, 37, 41, 45}, {34, 38, 42, 46}, {35, 39, 43, 47}}},  // E200
        {0x63, 2, {{11, 15}, {8, 12}}},
        {0x22, 2, {{2, 6}, {3, 7}}},                        // E002
        {0x41, 3, {{5, 6, 7}, {9, 10, 11}, {13, 14, 15}}},  // M011
        {0x61, 3, {{5, 9, 13}, {6, 10, 14}, {7, 11, 15}}},  // E011
        {0x7D, 1, {{119}}},
    };
    for (const Case& c : cases) {
        for (unsigned i = 0; i < c.n; ++i) {
            for (unsigned j = 0; j < c.n; ++j) {
                EXPECT_EQ(quennivar::vfpu_matrix_index(c.reg, c.n, i, j), c.vectors[i][j])
                    << "reg 0x" << std::hex << c.reg << " element " << i << "," << j;
            }
        }
    }
}

TEST(VfpuRegisters, MatrixTranspositionOnReadAndWrite) {
    for (unsigned n = 2; n <= 4; ++n) {
        AllegrexContext ctx;
        // Each register holds its own index as a float, so a value read back names the word it
        // came from.
        for (unsigned w = 0; w < 128; ++w) ctx.vfpu[w] = bits(static_cast<float>(w));

        // Entries beyond n x n are left as the caller had them.
        float plain[16];
        float transposed[16];
        for (float& x : plain) x = -1.0f;
        for (float& x : transposed) x = -1.0f;
        quennivar::vfpu_read_matrix(ctx, plain, kM200, n);
        quennivar::vfpu_read_matrix(ctx, transposed, kM200 | 0x20, n);
        for (unsigned i = 0; i < 4; ++i) {
            for (unsigned j = 0; j < 4; ++j) {
                const bool inside = i < n && j < n;
                EXPECT_EQ(plain[i * 4 + j], inside ? 32.0f + 4 * i + j : -1.0f) << n << ":" << i << "," << j;
                EXPECT_EQ(transposed[i * 4 + j], inside ? plain[j * 4 + i] : -1.0f) << n << ":" << i << "," << j;
            }
        }

        // Written through the transposed form, vector i lands in row i.
        float values[16] = {};
        for (unsigned k = 0; k < 16; ++k) values[k] = 100.0f + static_cast<float>(k);
        quennivar::vfpu_write_matrix(ctx, values, kM300 | 0x20, n);
        for (unsigned c = 0; c < 4; ++c) {
            for (unsigned r = 0; r < 4; ++r) {
                // Element (i, j) is 100 + 4i + j and lands at column j, row i, so the register at
                // (c, r) holds 100 + 4r + c. Outside the n x n corner the index from the initial
                // fill remains.
                const float expected = (r < n && c < n) ? 100.0f + r * 4 + c : 48.0f + c * 4 + r;
                EXPECT_EQ(from_bits(ctx.vfpu[48 + c * 4 + r]), expected) << n << ": column " << c << " row " << r;
            }
        }
    }
}

TEST(VfpuRegisters, FreshContextReadsLanesAsTheyAre) {
    // A zeroed prefix would make the first operation read lane 0 everywhere.
    AllegrexContext ctx;
    EXPECT_TRUE(prefixes_consumed(ctx));
    set_lanes(ctx, kC100, 4, {1.0f, 2.0f, 3.0f, 4.0f});
    set_lanes(ctx, kC200, 4, {10.0f, 20.0f, 30.0f, 40.0f});
    quennivar::vfpu_vadd(ctx, 4, kC000, kC100, kC200);
    // With zeroed prefixes this would be 11 in the four lanes.
    EXPECT_EQ(lane_bits(ctx, kC000, 4), float_bits({11.0f, 22.0f, 33.0f, 44.0f}));
}

// An operand prefix has per-lane fields: two swizzle bits from bit 0, abs from bit 8, constant
// from bit 12 and negate from bit 16; the bits above 19 are ignored. Abs comes before negate, so
// both together on -2 give 2 and then -2. Negate applies to constants as well, which is how
// constant 0 becomes -0.
TEST(VfpuRegisters, OperandPrefixes) {
    const float x0 = 1.5f, x1 = -2.0f, x2 = 3.25f, x3 = -4.5f;
    struct Case {
        const char* what;
        std::uint32_t prefix;
        unsigned n;
        std::array<std::uint32_t, 4> expected;
    };
    // For a constant lane the swizzle is an index into 0, 1, 2, 1/2, and abs selects the second
    // set, 3, 1/3, 1/4, 1/6. That is why swizzle 3 is valid on a single when the constant bit is
    // set, giving 1/2, while a swizzle past the size otherwise reads 0.
    const Case cases[] = {
        {"identity", 0xE4, 4, float_bits({x0, x1, x2, x3})},
        {"identity with bits 20..31 set", 0xFFF000E4, 4, float_bits({x0, x1, x2, x3})},
        {"swizzles 0,0,0,3", 0xC0, 4, float_bits({x0, x0, x0, x3})},
        {"swizzles 0,0,0,1", 0x40, 4, float_bits({x0, x0, x0, x1})},
        {"reversed", 0x1B, 4, float_bits({x3, x2, x1, x0})},
        {"swizzle 3 on a triple reads 0", 0xE7, 3, float_bits({0.0f, x1, x2})},
        {"swizzle 1 on a single reads 0", 0xE5, 1, float_bits({0.0f})},
        {"swizzle 1 on a pair", 0xE5, 2, float_bits({x1, x1})},
        {"constants 0, 1, 2, 1/2", 0xF0E4, 4, float_bits({0.0f, 1.0f, 2.0f, 0.5f})},
        {"constants 3, 1/3, 1/4, 1/6", 0xFFE4, 4, float_bits({3.0f, 1.0f / 3.0f, 0.25f, 1.0f / 6.0f})},
        {"constant, swizzle 3", 0x1000 | 0xE7, 1, float_bits({0.5f})},
        {"constant, abs, swizzle 3", 0x1000 | 0x100 | 0xE7, 1, float_bits({1.0f / 6.0f})},
        {"constant, abs, swizzle 3, negated", 0x11000 | 0x100 | 0xE7, 1, float_bits({-1.0f / 6.0f})},
        {"negated constant 0 is -0", 0x1F0E4, 4, {kNegativeZero, bits(1.0f), bits(2.0f), bits(0.5f)}},
        {"abs", 0xF00 | 0xE4, 4, float_bits({x0, 2.0f, x2, 4.5f})},
        {"abs then negate", 0x20000 | 0x200 | 0xE4, 4, float_bits({x0, -2.0f, x2, x3})},
        {"negate all", 0xF0000 | 0xE4, 4, float_bits({-x0, 2.0f, -x2, 4.5f})},
        {"swizzles see the lanes before the prefix", 0x10000 | 0xE0, 4, float_bits({-x0, x0, x2, x3})},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        ctx.vfpu_control[quennivar::kVfpuPrefixS] = c.prefix;
        float lanes[4] = {};
        const float input[4] = {x0, x1, x2, x3};
        for (unsigned i = 0; i < c.n; ++i) lanes[i] = input[i];
        // vfpu_apply_prefix overwrites lanes in place, so the per-lane form needs this copy of the
        // values from before the call.
        const float as_read[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
        quennivar::vfpu_apply_prefix(ctx, lanes, c.n, quennivar::kVfpuPrefixS);

        const quennivar::VfpuPrefixedSource source{&c.prefix, as_read};
        for (unsigned i = 0; i < c.n; ++i) {
            EXPECT_EQ(bits(lanes[i]), c.expected[i]) << c.what << " lane " << i;
            float per_lane = 0;
            // The size is a template argument, so the run-time n has to be mapped to one of four
            // instantiations. Both routes must agree bit for bit.
            switch (c.n) {
                case 1: per_lane = quennivar::vfpu_prefixed_lane<1>(source, i); break;
                case 2: per_lane = quennivar::vfpu_prefixed_lane<2>(source, i); break;
                case 3: per_lane = quennivar::vfpu_prefixed_lane<3>(source, i); break;
                default: per_lane = quennivar::vfpu_prefixed_lane<4>(source, i); break;
            }
            EXPECT_EQ(bits(per_lane), c.expected[i]) << c.what << " lane " << i << " (per lane)";
        }
    }
}

TEST(VfpuRegisters, AbsQuietsSignallingNaNAndNegateFlipsNaN) {
    AllegrexContext ctx;
    ctx.vfpu_control[quennivar::kVfpuPrefixT] = 0x00020100 | 0xE4;  // abs lane 0, negate lane 1
    float lanes[4] = {from_bits(0xFF800001), from_bits(kPositiveNaN), 0.0f, 0.0f};
    quennivar::vfpu_apply_prefix(ctx, lanes, 2, quennivar::kVfpuPrefixT);
    // 0xFF800001 is a negative signalling NaN: abs clears the sign and sets the quiet bit
    // 0x00400000, giving 0x7FC00001. Negate only flips the sign bit of the NaN in lane 1.
    EXPECT_EQ(bits(lanes[0]), 0x7FC00001u);
    EXPECT_EQ(bits(lanes[1]), kNegativeNaN);

    // Only S and T exist, and a size of 0 has no lanes.
    ctx.vfpu_control[quennivar::kVfpuPrefixD] = 0x1B;
    float untouched[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    quennivar::vfpu_apply_prefix(ctx, untouched, 4, 2);
    quennivar::vfpu_apply_prefix(ctx, untouched, 0, quennivar::kVfpuPrefixT);
    // Taken as operand swizzles, D's 0x1B would reverse the lanes, so lanes 0 and 3 would show it.
    EXPECT_EQ(untouched[0], 1.0f);
    EXPECT_EQ(untouched[3], 4.0f);
}

// D has two saturation bits per lane from bit 0 and one mask bit per lane from bit 8. Mode 1
// clamps to [0:1] and mode 3 to [-1:1], with NaN going to the lower bound; modes 0 and 2 pass the
// value through. In 0xC1 lane 0 has mode 1 and lane 3 mode 3, so -7 becomes 0 in one and -1 in the
// other.
TEST(VfpuRegisters, DestinationSaturationAndMask) {
    const float nan = from_bits(kPositiveNaN);
    const float old = 9.0f;
    struct Case {
        const char* what;
        std::uint32_t d;
        std::array<float, 4> result;
        std::array<std::uint32_t, 4> written;
    };
    const Case cases[] = {
        {"no prefix", 0x00, {-0.5f, 1.5f, nan, 0.25f}, {bits(-0.5f), bits(1.5f), kPositiveNaN, bits(0.25f)}},
        {"[0:1]", 0x55, {-0.5f, 1.5f, nan, 0.25f}, float_bits({0.0f, 1.0f, 0.0f, 0.25f})},
        {"[-1:1]", 0xFF, {-7.0f, 2.0f, nan, 0.5f}, float_bits({-1.0f, 1.0f, -1.0f, 0.5f})},
        {"mode 2 does nothing", 0xAA, {-7.0f, 2.0f, nan, 0.5f}, {bits(-7.0f), bits(2.0f), kPositiveNaN, bits(0.5f)}},
        {"per lane modes", 0xC1, {-7.0f, 2.0f, nan, -7.0f}, {bits(0.0f), bits(2.0f), kPositiveNaN, bits(-1.0f)}},
        {"mask lanes 1 and 3", 0xA00, {1.0f, 2.0f, 3.0f, 4.0f}, float_bits({1.0f, old, 3.0f, old})},
        {"mask all", 0xF00, {1.0f, 2.0f, 3.0f, 4.0f}, float_bits({old, old, old, old})},
        {"saturate and mask one lane", 0x204, {-3.0f, -3.0f, -3.0f, -3.0f}, float_bits({-3.0f, old, -3.0f, -3.0f})},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        set_lanes(ctx, kC000, 4, {old, old, old, old});
        // S and T hold non-identity values that must not touch the result; the prefixed write
        // still resets them together with D.
        arm(ctx, 0x1B, 0x00, c.d);
        quennivar::vfpu_write_vector_prefixed(ctx, c.result.data(), kC000, 4);
        EXPECT_EQ(lane_bits(ctx, kC000, 4), c.written) << c.what;
        EXPECT_TRUE(prefixes_consumed(ctx)) << c.what;
    }
}

TEST(VfpuRegisters, PrefixesLastForExactlyOneComputingOperation) {
    // The load and store lambdas capture the window by reference and it looks into memory, so both
    // must stay alive until the loop below has ended.
    quennivar::GuestMemory memory(quennivar::kRamSize32);
    const quennivar::RamWindow ram = quennivar::RamWindow::of(memory);
    using Step = std::function<void(AllegrexContext&)>;
    struct Case {
        const char* what;
        Step step;
        // True for operations that compute, false for loads, stores and moves, which must leave
        // the prefixes armed for a later operation.
        bool consumes;
    };
    const Case cases[] = {
        {"lv.s", [&](AllegrexContext& c) { quennivar::vfpu_lv_s(c, ram, kC300, 0x08800000, 0); }, false},
        {"lv.q", [&](AllegrexContext& c) { quennivar::vfpu_lv_q(c, ram, kC300, 0x08800000, 0); }, false},
        {"sv.q", [&](AllegrexContext& c) { quennivar::vfpu_sv_q(c, ram, kC300, 0x08800000, 0); }, false},
        {"svl.q", [&](AllegrexContext& c) { quennivar::vfpu_svl_q(c, ram, kC300, 0x08800000, 0); }, false},
        {"mtv", [](AllegrexContext& c) { quennivar::vfpu_mtv(c, 4, kC300); }, false},
        {"mfv", [](AllegrexContext& c) { c.gpr[4] = quennivar::vfpu_mfv(c, kC300); }, false},
        {"mfvc", [](AllegrexContext& c) { c.gpr[4] = quennivar::vfpu_mfvc(c, 131, c.gpr[4]); }, false},
        {"vadd", [](AllegrexContext& c) { quennivar::vfpu_vadd(c, 4, kC300, kC100, kC200); }, true},
        {"vsin", [](AllegrexContext& c) { quennivar::vfpu_vsin(c, 2, kC300, kC100); }, true},
        {"vscl", [](AllegrexContext& c) { quennivar::vfpu_vscl(c, 3, kC300, kC100, kC200); }, true},
        {"vmin", [](AllegrexContext& c) { quennivar::vfpu_vmin(c, 4, kC300, kC100, kC200); }, true},
        {"vslt", [](AllegrexContext& c) { quennivar::vfpu_vslt(c, 4, kC300, kC100, kC200); }, true},
        {"vocp", [](AllegrexContext& c) { quennivar::vfpu_vocp(c, 4, kC300, kC100); }, true},
        {"vcmp", [](AllegrexContext& c) { quennivar::vfpu_vcmp(c, 4, quennivar::kVfpuCondEQ, kC100, kC200); }, true},
        {"vcmovt", [](AllegrexContext& c) { quennivar::vfpu_vcmovt(c, 4, kC300, kC100, 0); }, true},
        {"vf2in", [](AllegrexContext& c) { quennivar::vfpu_vf2in(c, 4, kC300, kC100, 3); }, true},
        {"vi2uc", [](AllegrexContext& c) { quennivar::vfpu_vi2uc(c, 4, kC300, kC100); }, true},
        {"vt4444", [](AllegrexContext& c) { quennivar::vfpu_vt4444(c, kC300, kC100); }, true},
        {"vdot", [](AllegrexContext& c) { quennivar::vfpu_vdot(c, 4, kC300, kC100, kC200); }, true},
        {"vhdp", [](AllegrexContext& c) { quennivar::vfpu_vhdp(c, 4, kC300, kC100, kC200); }, true},
        {"vcrsp", [](AllegrexContext& c) { quennivar::vfpu_vcrsp(c, 3, kC300, kC100, kC200); }, true},
        {"vtfm", [](AllegrexContext& c) { quennivar::vfpu_vtfm(c, 4, kC300, kM100, kC200); }, true},
        {"vmmul", [](AllegrexContext& c) { quennivar::vfpu_vmmul(c, 4, kM300, kM100, kM200); }, true},
        {"vmscl", [](AllegrexContext& c) { quennivar::vfpu_vmscl(c, 4, kM300, kM100, kC200); }, true},
        {"vmidt", [](AllegrexContext& c) { quennivar::vfpu_vmidt(c, 4, kM300); }, true},
    };
    for (const Case& c : cases) {
        AllegrexContext ctx;
        // A mask of every lane: even an operation that writes nothing resets.
        arm(ctx, 0x1B, 0x4E, 0xF00);
        c.step(ctx);
        EXPECT_EQ(prefixes_consumed(ctx), c.consumes) << c.what;
        if (!c.consumes) {
            // Being unconsumed is not enough: the three words must still be exactly what was
            // armed.
            EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixS], 0x1Bu) << c.what;
            EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixT], 0x4Eu) << c.what;
            EXPECT_EQ(ctx.vfpu_control[quennivar::kVfpuPrefixD], 0xF00u) << c.what;
        }
    }
}

// A bad size or kind is rejected before anything is written, prefixes included. That differs from
// a fully masked operation, which writes no lane but still resets them. Kind 4 is refused even
// with a valid size.
TEST(VfpuRegisters, SizesOutsideOneToFourChangeNothing) {
    using Step = std::function<void(AllegrexContext&)>;
    const std::pair<const char*, Step> cases[] = {
        {"vadd", [](AllegrexContext& c) { quennivar::vfpu_vadd(c, 5, kC300, kC100, kC200); }},
        {"vmin", [](AllegrexContext& c) { quennivar::vfpu_min_max(&c, kC300, kC100, kC200, 0, 0); }},
        {"vsge", [](AllegrexContext& c) { quennivar::vfpu_compare_lanes(&c, kC300, kC100, kC200, 5, 6); }},
        {"kind 4", [](AllegrexContext& c) { quennivar::vfpu_compare_lanes(&c, kC300, kC100, kC200, 4, 4); }},
        {"vocp", [](AllegrexContext& c) { quennivar::vfpu_one_complement(&c, kC300, kC100, 5); }},
        {"vcmp", [](AllegrexContext& c) { quennivar::vfpu_vcmp(c, 0, quennivar::kVfpuCondTR, kC100, kC200); }},
        {"vhdp", [](AllegrexContext& c) { quennivar::vfpu_homogeneous_dot(&c, kC300, kC100, kC200, 5); }},
        {"vcrsp", [](AllegrexContext& c) { quennivar::vfpu_cross_product(&c, kC300, kC100, kC200, 5); }},
        {"vmscl", [](AllegrexContext& c) { quennivar::vfpu_matrix_scale(&c, kM300, kM100, kC200, 5); }},
        {"vmidt",
         [](AllegrexContext& c) { quennivar::vfpu_matrix_init(&c, kM300, 5, quennivar::kVfpuMatrixIdentity); }},
        {"kind 4", [](AllegrexContext& c) { quennivar::vfpu_matrix_init(&c, kM300, 4, 4); }},
        {"vtfm", [](AllegrexContext& c) { quennivar::vfpu_vtfm(c, 5, kC300, kM100, kC200); }},
        {"vmmul", [](AllegrexContext& c) { quennivar::vfpu_vmmul(c, 0, kM300, kM100, kM200); }},
    };
    for (const auto& [what, step] : cases) {
        AllegrexContext ctx;
        // The added 0.5 keeps word 0 from being zero, so a stray write of 0 shows up anywhere in
        // the register file.
        for (unsigned w = 0; w < 128; ++w) ctx.vfpu[w] = bits(static_cast<float>(w) + 0.5f);
        // 0x155 masks lane 0 only, so an operation that went ahead could still write its other
        // lanes and be noticed.
        arm(ctx, 0x1B, 0x4E, 0x155);
        // A recognisable condition word lets a comparison that went ahead show up in the control
        // registers too.
        ctx.vfpu_control[quennivar::kVfpuCc] = 0x2A;
        const AllegrexContext before = ctx;
        step(ctx);
        EXPECT_EQ(ctx.vfpu, before.vfpu) << what;
        EXPECT_EQ(ctx.vfpu_control, before.vfpu_control) << what;
    }
}

}  // namespace
