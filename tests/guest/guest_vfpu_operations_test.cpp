// The element-wise vector operations, the compares into VCC, the conditional
// moves, the conversions and the packings, as translated code runs them:
// each kernel of vfpu_kernels.S against the model of the vector unit on
// random register files, with identity and with random prefixes, and the
// rules' edge cases with their literal results.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "tests/guest/vfpu_guest.hpp"
#include "tests/guest/vfpu_models.hpp"

namespace kelvra2::guest_test::vfpu {
namespace {

TEST(VfpuOperations, EachKernelLeavesWhatTheRulesSay) { expect_models_hold(operation_models()); }

// One edge case: what it places before the kernel runs, and the words it
// must find after (besides the model's agreement on the whole state).
struct Expected {
    unsigned word;
    // Compared as raw bits, because a float comparison could neither tell -0.0 from +0.0 nor match
    // a NaN with itself.
    std::uint32_t bits;
    bool any_nan = false;
};

// The setup edits a state already filled with random values, so it places only the words the case
// depends on. The vcc member is the value expected afterwards, checked only when given; the value
// before the kernel is set through State::vcc.
struct EdgeCase {
    const char* what;
    Kernel kernel;
    std::function<void(State&)> setup;
    std::vector<Expected> words;
    std::optional<std::uint32_t> vcc = std::nullopt;
};

constexpr std::uint32_t kPlusNan = 0x7FC00000;
constexpr std::uint32_t kMinusNan = 0xFFC00000;
constexpr std::uint32_t kPlusInfinity = 0x7F800000;
constexpr std::uint32_t kMinusInfinity = 0xFF800000;
constexpr std::uint32_t kOne = 0x3F800000;
constexpr std::uint32_t kMinusOne = 0xBF800000;

// Accepts a NaN of either sign and any payload; the 0 given for the bits is not looked at.
Expected nan_at(unsigned word) { return {word, 0, true}; }

const std::vector<EdgeCase>& edge_cases() {
    static const std::vector<EdgeCase> cases = {
        // Reciprocals and roots.
        {"vrsq of +0.0", Kernel::kVrsqS, [](State& s) { s.put(kS, {0.0f}); }, {{kD, kPlusInfinity}}},
        {"vrsq of -4.0", Kernel::kVrsqS, [](State& s) { s.put(kS, {-4.0f}); }, {nan_at(kD)}},
        {"vrcp of -0.0", Kernel::kVrcpS, [](State& s) { s.put(kS, {-0.0f}); }, {{kD, kMinusInfinity}}},
        {"vsqrt of -0.0 is +0.0", Kernel::kVsqrtS, [](State& s) { s.put(kS, {-0.0f}); }, {{kD, 0}}},
        {"vsqrt of -1.0 is a positive NaN", Kernel::kVsqrtS, [](State& s) { s.put(kS, {-1.0f}); }, {{kD, kPlusNan}}},
        // Angles in quarter turns.
        {"vsin of 1.0", Kernel::kVsinS, [](State& s) { s.put(kS, {1.0f}); }, {{kD, kOne}}},
        {"vcos of 2.0", Kernel::kVcosS, [](State& s) { s.put(kS, {2.0f}); }, {{kD, kMinusOne}}},
        {"vasin of 1.0", Kernel::kVasinS, [](State& s) { s.put(kS, {1.0f}); }, {{kD, kOne}}},
        // Saturation to [0, 1].
        {"vsat0 of -0.0", Kernel::kVsat0S, [](State& s) { s.put(kS, {-0.0f}); }, {{kD, 0}}},
        {"vsat0 of 2.5", Kernel::kVsat0S, [](State& s) { s.put(kS, {2.5f}); }, {{kD, kOne}}},
        {"vsat0 of NaN", Kernel::kVsat0S, [](State& s) { s.put_bits(kS, {kPlusNan}); }, {{kD, kPlusNan}}},
        {"vsat0 of NaN, then D mode 1",
         Kernel::kVsat0S,
         [](State& s) {
             // The case before shows that vsat0 itself passes a NaN through. The destination
             // prefix works on that result, and its mode 1 turns the NaN into 0.0.
             s.put_bits(kS, {kPlusNan});
             s.d = 1;
         },
         {{kD, 0}}},
        {"vneg flips the sign of a NaN",
         Kernel::kVnegS,
         [](State& s) { s.put_bits(kS, {kPlusNan}); },
         {{kD, kMinusNan}}},
        // The scale by a scalar.
        {"vscl.q by the scalar",
         Kernel::kVsclQ,
         [](State& s) {
             s.put(kS, {1.0f, -2.0f, 3.0f, 0.5f});
             s.put(kT, {4.0f});
         },
         {{kD, bits(4.0f)}, {kD + 1, bits(-8.0f)}, {kD + 2, bits(12.0f)}, {kD + 3, bits(2.0f)}}},
        {"vscl.q with T's lane 1 a constant: s1 times 0.0",
         Kernel::kVsclQ,
         [](State& s) {
             s.put(kS, {1.0f, 5.0f, 3.0f, 0.5f});
             s.put(kT, {4.0f});
             // Bit 13 makes lane 1 of T a constant while the other lanes still take the scalar,
             // giving 1 * 4, 5 * 0, 3 * 4 and 0.5 * 4.
             s.t = kIdentityPrefix | 0x2000;
         },
         {{kD, bits(4.0f)}, {kD + 1, 0}, {kD + 2, bits(12.0f)}, {kD + 3, bits(2.0f)}}},
        // Minimum and maximum.
        {"vmin of 1.0 and +NaN",
         Kernel::kVminS,
         [](State& s) {
             // Minimum and maximum place NaNs in the order by sign and magnitude: -NaN lies below
             // -infinity and +NaN above +infinity. So vmin of 1.0 and +NaN gives 1.0, and vmax
             // gives the NaN.
             s.put(kS, {1.0f});
             s.put_bits(kT, {kPlusNan});
         },
         {{kD, kOne}}},
        {"vmax of 1.0 and +NaN",
         Kernel::kVmaxS,
         [](State& s) {
             s.put(kS, {1.0f});
             s.put_bits(kT, {kPlusNan});
         },
         {{kD, kPlusNan}}},
        {"vmin of -NaN and -infinity",
         Kernel::kVminS,
         [](State& s) {
             s.put_bits(kS, {kMinusNan});
             s.put_bits(kT, {kMinusInfinity});
         },
         {{kD, kMinusNan}}},
        {"vmin of +0.0 and -0.0",
         Kernel::kVminS,
         [](State& s) {
             // An ordinary float comparison calls the two zeros equal; here -0.0 counts as the
             // smaller, so the sign bit must come through.
             s.put(kS, {0.0f});
             s.put(kT, {-0.0f});
         },
         {{kD, 0x80000000}}},
        {"vmin.t with S's lane 2 swizzle 3",
         Kernel::kVminT,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f});
             s.put(kT, {5.0f, -5.0f, -7.0f});
             // 0xF4 gives lanes 0 to 2 the swizzles 0, 1 and 3, and a triple has no lane 3. The
             // expected word is 0.0, not min(0.0, -7.0) = -7.0, so the bad swizzle zeroes the
             // result of the lane and not merely its operand.
             s.s = 0xF4;
         },
         {{kD, kOne}, {kD + 1, bits(-5.0f)}, {kD + 2, 0}}},
        // Set on compare.
        {"vsge of NaN and 1.0",
         Kernel::kVsgeS,
         [](State& s) {
             // A NaN makes the comparison false, although vmin and vmax rank +NaN above 1.0.
             s.put_bits(kS, {kPlusNan});
             s.put(kT, {1.0f});
         },
         {{kD, 0}}},
        {"vslt of 1.0 and 2.0",
         Kernel::kVsltS,
         [](State& s) {
             s.put(kS, {1.0f});
             s.put(kT, {2.0f});
         },
         {{kD, kOne}}},
        {"vscmp of 3.0 and 3.0",
         Kernel::kVscmpS,
         [](State& s) {
             s.put(kS, {3.0f});
             s.put(kT, {3.0f});
         },
         {{kD, 0}}},
        {"vscmp of +infinity and 1.0",
         Kernel::kVscmpS,
         [](State& s) {
             s.put_bits(kS, {kPlusInfinity});
             s.put(kT, {1.0f});
         },
         {{kD, kOne}}},
        {"vscmp of +NaN and -NaN",
         Kernel::kVscmpS,
         [](State& s) {
             // Unlike vsge, vscmp ranks NaNs: the positive one counts as greater than the negative
             // one, which gives 1.0.
             s.put_bits(kS, {kPlusNan});
             s.put_bits(kT, {kMinusNan});
         },
         {{kD, kOne}}},
        // One's complement.
        {"vocp of 0.25", Kernel::kVocpS, [](State& s) { s.put(kS, {0.25f}); }, {{kD, bits(0.75f)}}},
        {"vocp of -NaN", Kernel::kVocpS, [](State& s) { s.put_bits(kS, {kMinusNan}); }, {{kD, kPlusNan}}},
        // Source prefixes.
        {"S 0xC0 reads lanes (x0, x0, x0, x3)",
         Kernel::kVaddQ,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f, 4.0f});
             // Adding 0.0 passes S through, so the result shows which lanes were read. Each lane
             // has two swizzle bits, lane 0 lowest: 0xC0 is 0, 0, 0, 3.
             s.put(kT, {0.0f, 0.0f, 0.0f, 0.0f});
             s.s = 0xC0;
         },
         {{kD, kOne}, {kD + 1, kOne}, {kD + 2, kOne}, {kD + 3, bits(4.0f)}}},
        {"S 0x40 reads lanes (x0, x0, x0, x1)",
         Kernel::kVaddQ,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f, 4.0f});
             s.put(kT, {0.0f, 0.0f, 0.0f, 0.0f});
             s.s = 0x40;
         },
         {{kD, kOne}, {kD + 1, kOne}, {kD + 2, kOne}, {kD + 3, bits(2.0f)}}},
        {"a swizzle of 1 on a single reads 0.0",
         Kernel::kVaddS,
         [](State& s) {
             s.put(kS, {9.0f});
             s.put(kT, {0.5f});
             // A single has no lane 1, so S reads as 0.0 and the sum is T's 0.5. Neither the 9.0
             // nor the random word of a neighbouring register may show up.
             s.s = 0x01;
         },
         {{kD, bits(0.5f)}}},
        {"constants 1/2, 1/6, -1/6 and -0.0",
         Kernel::kVaddQ,
         [](State& s) {
             // The 9.0 would show if a lane read its register instead of the constant. In the
             // prefix below, 0x6 sets abs in lanes 1 and 2, 0xF makes all four lanes constants and
             // 0xC negates lanes 2 and 3.
             s.put(kS, {9.0f, 9.0f, 9.0f, 9.0f});
             // T is -0.0 because adding +0.0 would turn the -0.0 expected in lane 3 into +0.0.
             s.put(kT, {-0.0f, -0.0f, -0.0f, -0.0f});
             // lane 0: constant index 3; lane 1: abs + index 3; lane 2: the
             // same negated; lane 3: constant 0 negated.
             s.s = (3 << 0) | (3 << 2) | (3 << 4) | (0 << 6) | (0x6 << 8) | (0xF << 12) | (0xC << 16);
         },
         {{kD, bits(0.5f)}, {kD + 1, bits(1.0f / 6.0f)}, {kD + 2, bits(-1.0f / 6.0f)}, {kD + 3, 0x80000000}}},
        {"abs, then negate, of -2.0",
         Kernel::kVaddS,
         [](State& s) {
             s.put(kS, {-2.0f});
             s.put(kT, {0.0f});
             // Bit 8 is abs and bit 16 negate, both for lane 0. Abs first gives 2.0 and then -2.0;
             // the other order would end at +2.0.
             s.s = 0x10100;
         },
         {{kD, bits(-2.0f)}}},
        // Destination saturation: mode 1 in lanes 0 to 2, mode 3 in lane 3.
        {"D modes 1 and 3",
         Kernel::kVaddQ,
         [](State& s) {
             s.put(kS, {-0.5f, 1.5f, 0.0f, -7.0f});
             s.put(kT, {0.0f, 0.0f, 0.0f, 0.0f});
             s.v[kS + 2] = kPlusNan;
             // Two bits per lane, lane 0 lowest: 0xD5 is 1, 1, 1, 3. Mode 1 clamps to [0, 1] and
             // mode 3 to [-1, 1], so -0.5 gives 0.0, 1.5 gives 1.0 and -7.0 gives -1.0. A NaN goes
             // to the lower bound, here 0.0.
             s.d = 0xD5;
         },
         {{kD, 0}, {kD + 1, kOne}, {kD + 2, 0}, {kD + 3, kMinusOne}}},
        {"D mode 3 turns NaN into -1.0",
         Kernel::kVaddS,
         [](State& s) {
             s.put_bits(kS, {kPlusNan});
             s.put(kT, {0.0f});
             s.d = 3;
         },
         {{kD, kMinusOne}}},
        // Compares into VCC; bits 6 to 31 and the lanes not compared stay.
        {"vcmp.t EQ with (equal, equal, NaN)",
         Kernel::kVcmpTEq,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 0.0f});
             s.put(kT, {1.0f, 2.0f, 0.0f});
             s.v[kS + 2] = kPlusNan;
             // Bits 0 to 2 take the lane results, bit 4 tells whether any lane held and bit 5
             // whether all did. With two of three lanes equal that is 0x13; bit 3 belongs to the
             // lane not compared and stays set.
             s.vcc = 0xABCDEF08;
         },
         {},
         0xABCDEF00 | 0x08 | 0x13},
        {"vcmp.t EQ with three equal lanes",
         Kernel::kVcmpTEq,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f});
             s.put(kT, {1.0f, 2.0f, 3.0f});
             s.vcc = 0;
         },
         {},
         0x37},
        {"vcmp.s NE of NaN and NaN",
         Kernel::kVcmpSNe,
         [](State& s) {
             s.put_bits(kS, {kPlusNan});
             s.put_bits(kT, {kPlusNan});
             // NaN differs even from itself, so bits 0, 4 and 5 become set (0x31) and the 0x40
             // stays.
             s.vcc = 0x40;
         },
         {},
         0x71},
        {"vcmp.s LE of NaN and 1.0",
         Kernel::kVcmpSLe,
         [](State& s) {
             s.put_bits(kS, {kPlusNan});
             s.put(kT, {1.0f});
             // LE is false for a NaN: bits 0, 4 and 5 are cleared from 0x3F, which leaves 0x0E.
             s.vcc = 0x3F;
         },
         {},
         0x0E},
        {"vcmp.s FL", Kernel::kVcmpSFl, [](State& s) { s.vcc = 0xFF; }, {}, 0xCE},
        // Conditional moves.
        {"vcmovt.s with VCC bit 1 clear keeps the destination",
         Kernel::kVcmovtS1,
         [](State& s) {
             s.put(kD, {7.0f});
             s.put(kS, {9.0f});
             // Bit 1 is the only clear one of the low six, so testing a wrong bit would copy the
             // 9.0.
             s.vcc = 0x3D;
         },
         {{kD, bits(7.0f)}}},
        {"vcmovt.q with VCC bit 0 set copies every lane",
         Kernel::kVcmovtQ0,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f, 4.0f});
             // With only bit 0 set, a move that chose lane by lane would leave lanes 1 to 3 with
             // their old contents.
             s.vcc = 0x01;
         },
         {{kD, kOne}, {kD + 1, bits(2.0f)}, {kD + 2, bits(3.0f)}, {kD + 3, bits(4.0f)}}},
        // Float to integer.
        {"vf2id.q with scale 31",
         Kernel::kVf2idQ31,
         [](State& s) {
             // Scaled by 2^31, 0.5 becomes 0x40000000 and -1.0 just fits as 0x80000000. 1.0 would
             // be 2^31, one too many, and saturates to 0x7FFFFFFF, which is also the result for a
             // NaN.
             s.put(kS, {0.5f, -1.0f, 1.0f, 0.0f});
             s.v[kS + 3] = kPlusNan;
         },
         {{kD, 0x40000000}, {kD + 1, 0x80000000}, {kD + 2, 0x7FFFFFFF}, {kD + 3, 0x7FFFFFFF}}},
        {"vf2in.q with scale 8 rounds halves to even",
         Kernel::kVf2inQ8,
         [](State& s) {
             // Scale 8 multiplies by 256, so the values rounded are 0.5, 1.5, 2.5 and -2.5, giving
             // 0, 2, 2 and -2.
             s.put(kS, {0.5f / 256, 1.5f / 256, 2.5f / 256, -2.5f / 256});
         },
         {{kD, 0}, {kD + 1, 2}, {kD + 2, 2}, {kD + 3, 0xFFFFFFFE}}},
        {"vf2in of the infinities",
         Kernel::kVf2inT0,
         [](State& s) {
             // The third word is -0.5, a half that rounds to the even 0.
             s.put_bits(kS, {kPlusInfinity, kMinusInfinity, 0xBF000000});
         },
         {{kD, 0x7FFFFFFF}, {kD + 1, 0x80000000}, {kD + 2, 0}}},
        // Packings.
        {"vi2uc.q",
         Kernel::kVi2ucQ,
         [](State& s) {
             // Negative lanes clamp to 0 and the others keep bits 23 to 30: 0x7FFFFFFF gives 0xFF
             // and 0x40000000 gives 0x80. Lane 0 lands in the lowest byte.
             s.put_bits(kS, {0x7FFFFFFF, 0x40000000, 0xFFFFFFFB, 0});
         },
         {{kD, 0x000080FF}}},
        {"vi2s.q",
         Kernel::kVi2sQ,
         [](State& s) {
             // Each lane keeps its upper half, and the even lane of a pair goes into the low half
             // of the word: 0x1234 below 0x9ABC.
             s.put_bits(kS, {0x12345678, 0x9ABCDEF0, 0, 0xFFFFFFFF});
         },
         {{kD, 0x9ABC1234}, {kD + 1, 0xFFFF0000}}},
        {"vt4444.q of all ones",
         Kernel::kVt4444Q,
         [](State& s) {
             s.put_bits(kS, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
         },
         {{kD, 0xFFFFFFFF}, {kD + 1, 0xFFFFFFFF}}},
        {"vt4444.q ignores a D mask",
         Kernel::kVt4444Q,
         [](State& s) {
             s.put_bits(kS, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
             // 0xF00 would mask the writes of all four lanes, yet both result words must still be
             // written.
             s.d = 0xF00;
         },
         {{kD, 0xFFFFFFFF}, {kD + 1, 0xFFFFFFFF}}},
        {"vt5650.q of 0x00FFFFFF",
         Kernel::kVt5650Q,
         [](State& s) {
             // The 5650 format has no alpha, so the zero top byte has no effect and each colour
             // packs to 0xFFFF.
             s.put_bits(kS, {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF});
         },
         {{kD, 0xFFFFFFFF}, {kD + 1, 0xFFFFFFFF}}},
        {"vt5551.q of 0x80000000",
         Kernel::kVt5551Q,
         [](State& s) {
             // Only the alpha bit is set, and it becomes bit 15 of the packed colour. Colour 0
             // fills the low half of the first word and colour 3 the high half of the second.
             s.put_bits(kS, {0x80000000, 0, 0, 0x80000000});
         },
         {{kD, 0x00008000}, {kD + 1, 0x80000000}}},
    };
    return cases;
}

TEST(VfpuOperations, EdgeCasesGiveTheirResults) {
    Machine machine;
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.what);
        // The random fill must come before the setup, which it would otherwise overwrite. It also
        // gives the untouched registers contents in which a stray write shows.
        State before = random_state(7);
        c.setup(before);
        const State after = machine.run(c.kernel, before);
        for (const Expected& e : c.words) {
            if (e.any_nan) {
                EXPECT_TRUE(is_nan(after.f(e.word))) << "word " << e.word;
            } else {
                EXPECT_EQ(after.v[e.word], e.bits) << "word " << e.word;
            }
        }
        if (c.vcc) {
            EXPECT_EQ(after.vcc, *c.vcc);
        }
        // The model agrees on everything else, the consumed prefixes included.
        State expected = before;
        // The model changes its argument in place, so it works on a copy of the state the kernel
        // started from. The literal words were checked above without it, so a mistake shared by
        // the model and the translated code still fails the case.
        model_of(c.kernel)(expected);
        expect_state(expected, after, c.what);
    }
}

}  // namespace
}  // namespace kelvra2::guest_test::vfpu
