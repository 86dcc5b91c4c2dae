// The dot, cross and quaternion products, the transforms and the matrix
// operations as translated code runs them: each kernel against the model on
// random register files, with identity and with random prefixes (each
// operation confines the prefixes to the lanes its rules name), and the
// rules' edge cases with their literal results.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/guest/vfpu_guest.hpp"
#include "tests/guest/vfpu_models.hpp"

namespace kelvra2::guest_test::vfpu {
namespace {

TEST(VfpuProducts, EachKernelLeavesWhatTheRulesSay) { expect_models_hold(product_models()); }

// Word indices of matrix 1 (M100) and of element (vector, lane) of the plain
// 4x4 matrix 0.
constexpr unsigned kMatrix1 = 16;
constexpr unsigned element(unsigned vector, unsigned lane) { return vector * 4 + lane; }

void identity_matrix_1(State& s) {
    // The diagonal of a 4x4 block lies 5 words apart, so i = 0, 5, 10 and 15 get 1.0. The zeros
    // must be written too, since the state being changed starts out random.
    for (unsigned i = 0; i < 16; ++i) s.set(kMatrix1 + i, i % 5 == 0 ? 1.0f : 0.0f);
}

using Words = std::vector<std::pair<unsigned, float>>;

// Consecutive words from `first`.
Words from(unsigned first, std::initializer_list<float> values) {
    Words words;
    for (const float value : values) words.emplace_back(first++, value);
    return words;
}

// The n x n elements of the plain matrix 0, vector by vector.
Words matrix_0(std::initializer_list<std::initializer_list<float>> vectors) {
    Words words;
    unsigned vector = 0;
    for (const auto& lanes : vectors) {
        unsigned lane = 0;
        // The stride between vectors stays 4 even for 3 x 3 lists: the second vector starts at
        // word 4, and words 3, 7 and 11 get no literal expectation.
        for (const float value : lanes) words.emplace_back(element(vector, lane++), value);
        ++vector;
    }
    return words;
}

// One operation on inputs whose result can be worked out by hand. setup changes only the words and
// prefixes that matter, on top of a random state, and result names only the words to compare
// literally; the comparison with the model covers the rest.
struct EdgeCase {
    const char* what;
    Kernel kernel;
    std::function<void(State&)> setup;
    Words result;
};

const std::vector<EdgeCase>& edge_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<EdgeCase> cases = {
        {"vdot.t of (1, 2, 3) and (4, 5, 6)", Kernel::kVdotT,
         [](State& s) {
             s.put(kS, {1.0f, 2.0f, 3.0f});
             s.put(kT, {4.0f, 5.0f, 6.0f});
         },
         from(kD, {32.0f})},
        {"vhdp.q takes 1.0 for s's last lane", Kernel::kVhdpQ,
         [](State& s) {
             // 4 + 10 + 18 + 1 * 7 = 39. If the 99.0 were used as a factor, the sum would be 725.
             s.put(kS, {1.0f, 2.0f, 3.0f, 99.0f});
             s.put(kT, {4.0f, 5.0f, 6.0f, 7.0f});
         },
         from(kD, {39.0f})},
        {"vcrsp.t of the x and y axes", Kernel::kVcrspT,
         [](State& s) {
             s.put(kS, {1.0f, 0.0f, 0.0f});
             s.put(kT, {0.0f, 1.0f, 0.0f});
         },
         from(kD, {0.0f, 0.0f, 1.0f})},
        {"vcrsp.t with D mode 1 in lane 0 clamps lane 2 only", Kernel::kVcrspT,
         [](State& s) {
             // The plain product is (2*3 - 0*0, 0*3 - 1*3, 1*0 - 2*3) = (6, -3, -6). Clamping to
             // 0..1 turns only the -6 into 0; lanes 0 and 1 would read 1 and 0 if they were
             // clamped as well.
             s.put(kS, {1.0f, 2.0f, 0.0f});
             s.put(kT, {3.0f, 0.0f, 3.0f});
             s.d = 0x001;
         },
         from(kD, {6.0f, -3.0f, 0.0f})},
        {"vcrsp.t with D's lane-0 mask keeps lane 2 only", Kernel::kVcrspT,
         [](State& s) {
             // The 9.0s show which lanes were written: only lane 2 may still hold its old value
             // afterwards.
             s.put(kD, {9.0f, 9.0f, 9.0f});
             s.put(kS, {1.0f, 2.0f, 0.0f});
             s.put(kT, {3.0f, 0.0f, 3.0f});
             s.d = 0x100;
         },
         from(kD, {6.0f, -3.0f, 9.0f})},
        {"vqmul.q by the unit quaternion", Kernel::kVqmulQ,
         [](State& s) {
             // Lane 3 is the real part, so (0, 0, 0, 1) is the unit and i * i = -1 in the next
             // case lands in lane 3.
             s.put(kS, {0.0f, 0.0f, 0.0f, 1.0f});
             s.put(kT, {0.5f, -2.0f, 3.0f, 4.0f});
         },
         from(kD, {0.5f, -2.0f, 3.0f, 4.0f})},
        {"vqmul.q of i and i", Kernel::kVqmulQ,
         [](State& s) {
             s.put(kS, {1.0f, 0.0f, 0.0f, 0.0f});
             s.put(kT, {1.0f, 0.0f, 0.0f, 0.0f});
         },
         from(kD, {0.0f, 0.0f, 0.0f, -1.0f})},
        {"vtfm4.q by the identity", Kernel::kVtfm4Q,
         [](State& s) {
             identity_matrix_1(s);
             s.put(kT, {1.0f, 2.0f, 3.0f, 4.0f});
         },
         from(kD, {1.0f, 2.0f, 3.0f, 4.0f})},
        {"vhtfm4.q by the identity", Kernel::kVhtfm4Q,
         [](State& s) {
             identity_matrix_1(s);
             // Lane 3 of the vector keeps its random value, so the 1.0 expected in the result's
             // last lane shows that the operation supplies 1.0 itself.
             s.put(kT, {1.0f, 2.0f, 3.0f});
         },
         from(kD, {1.0f, 2.0f, 3.0f, 1.0f})},
        {"vtfm2.p with S armed changes lane 1 only", Kernel::kVtfm2P,
         [](State& s) {
             s.put(kMatrix1, {1.0f, 2.0f});
             s.put(kMatrix1 + 4, {3.0f, 4.0f});
             s.put(kT, {5.0f, 6.0f});
             // Bit 16 negates lane 0 of S. Lane 1 becomes -3*5 + 4*6 = 9 instead of 39, while lane
             // 0 stays 1*5 + 2*6 = 17; with the negation it would be 7.
             s.s = kIdentityPrefix | 0x10000;
         },
         from(kD, {17.0f, 9.0f})},
        {"vmmul.q by the identity ignores armed prefixes", Kernel::kVmmulQ,
         [](State& s) {
             identity_matrix_1(s);
             // Sixteen different values, so a transposed or misplaced element shows up in the
             // result.
             for (unsigned i = 0; i < 16; ++i) s.set(kT + i, static_cast<float>(i) - 4.5f);
             s.s = 0xF0055;
             s.t = 0x0F0AA;
             // This D masks all four lanes: if it were obeyed, nothing would be written to the
             // destination. S would swizzle and negate, and T would replace its lanes by the
             // constant 2.0.
             s.d = 0xFFF;
         },
         from(kD,
              {-4.5f, -3.5f, -2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f, 9.5f, 10.5f})},
        {"vmidt.q", Kernel::kVmidtQ, [](State&) {},
         matrix_0(
             {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}})},
        {"vmidt.q with D's lane-0 mask keeps element (3, 0)", Kernel::kVmidtQ,
         [](State& s) {
             // The mask holds back lane 0 of the last vector only, so this 7.0 survives while lane
             // 0 of the other vectors is still written.
             s.set(element(3, 0), 7.0f);
             s.d = 0x100;
         },
         matrix_0(
             {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {7.0f, 0.0f, 0.0f, 1.0f}})},
        {"vmidt.q with S's lane-3 negate", Kernel::kVmidtQ, [](State& s) { s.s = kIdentityPrefix | 0x80000; },
         matrix_0({{1.0f, 0.0f, 0.0f, 0.0f},
                   {0.0f, 1.0f, 0.0f, 0.0f},
                   {0.0f, 0.0f, 1.0f, 0.0f},
                   {0.0f, 0.0f, 0.0f, -1.0f}})},
        {"vmscl.t by 2.0 with D mode 1 in lane 0", Kernel::kVmsclT,
         [](State& s) {
             // Each product is 3 * 2 = 6. The clamp to 0..1 reaches only lane 0 of the last
             // vector, element (2, 0), which becomes 1.0.
             for (unsigned i = 0; i < 16; ++i) s.set(kMatrix1 + i, 3.0f);
             s.put(kT, {2.0f});
             s.d = 0x001;
         },
         matrix_0({{6.0f, 6.0f, 6.0f}, {6.0f, 6.0f, 6.0f}, {1.0f, 6.0f, 6.0f}})},
    };
    return cases;
}

TEST(VfpuProducts, EdgeCasesGiveTheirResults) {
    Machine machine;
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(c.what);
        // The same seed for each case, so a failure can be reproduced without running the cases
        // before it.
        State before = random_state(11);
        c.setup(before);
        const State after = machine.run(c.kernel, before);
        for (const auto& [word, value] : c.result) EXPECT_EQ(after.f(word), value) << "word " << word;
        // Prefixes last for one operation: they must be back at rest even after vmmul.q, which
        // ignores their contents.
        EXPECT_EQ(after.s, kIdentityPrefix);
        EXPECT_EQ(after.t, kIdentityPrefix);
        EXPECT_EQ(after.d, 0u);
        // The second check runs the model on the same input and compares the whole state, which
        // also catches writes outside the listed words. The literal results above guard against a
        // mistake shared by the model and the translation.
        State expected = before;
        model_of(c.kernel)(expected);
        expect_state(expected, after, c.what);
    }
}

// With T's lane-3 swizzle on lane 0 (T = 0x24), vdot.t multiplies s's empty
// lane 3 (0.0) by t0 = +infinity.
TEST(VfpuProducts, DotProductLaneBeyondTheSizeCountsThroughASwizzle) {
    Machine machine;
    State before = random_state(12);
    before.put(kS, {1.0f, 2.0f, 3.0f});
    before.put_bits(kT, {0x7F800000, 0x3F800000, 0x3F800000});
    before.t = 0x24;
    // Lanes 0 to 2 alone would sum to +infinity, which is not a NaN; only the 0.0 * infinity of
    // lane 3 can make one.
    EXPECT_TRUE(is_nan(machine.run(Kernel::kVdotT, before).f(kD)));
}

}  // namespace
}  // namespace kelvra2::guest_test::vfpu
