#pragma once
// What each computing kernel of vfpu_kernels.S must do to the state, built
// on the model of vfpu_guest.hpp from the rules of each operation: how it
// reads its operands through S and T, what it computes lane by lane, and how
// it writes through D and consumes the prefixes.

#include <functional>
#include <string>
#include <vector>

#include "tests/guest/vfpu_guest.hpp"

namespace kelvra2::guest_test::vfpu {

using Model = std::function<void(State&)>;

struct ModelRow {
    const char* what;
    Kernel kernel;
    Model model;
};

// Element-wise operations, compares, conditional moves, conversions and
// packings.
const std::vector<ModelRow>& operation_models();
// Dot, cross and quaternion products, transforms and matrix operations.
const std::vector<ModelRow>& product_models();
// The model of any kernel of the two lists.
const Model& model_of(Kernel kernel);

// Runs every kernel of the rows on random register files, with identity
// prefixes for seeds 1 and 2 and random S, T and D for 3 and 4, so that each
// operation shows how it reads every prefix field, and compares the whole
// state with its model.
void expect_models_hold(const std::vector<ModelRow>& rows);

// Two operations on any registers, for kernels that combine them with
// other words: vadd of n lanes, and vcmp with a condition (0..15).
Model vector_add(unsigned n, unsigned d, unsigned s, unsigned t);
Model vector_compare(unsigned n, unsigned condition, unsigned s, unsigned t);

}  // namespace kelvra2::guest_test::vfpu
