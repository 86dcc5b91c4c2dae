// The plain-MIPS guest programs, translated and run on the runtime, against
// the same programs run under qemu-mipsel: every recorded word must agree.
// Each runs twice: with calls between units nested through the chained-call
// services, and with every such call returning through the dispatch loop.

#include <gtest/gtest.h>

#include <tuple>

#include "guest_alu_translated/program.hpp"
#include "guest_branches_translated/program.hpp"
#include "guest_control_translated/program.hpp"
#include "guest_fpu_translated/program.hpp"
#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test {
namespace {

struct DifferentialCase {
    GuestProgram program;
    const char* qemu_build;
};

const DifferentialCase kCases[] = {
    {{"alu", GUEST_ALU_PRX, quennivar::guest_alu::register_translated_program}, GUEST_ALU_QEMU},
    {{"branches", GUEST_BRANCHES_PRX, quennivar::guest_branches::register_translated_program}, GUEST_BRANCHES_QEMU},
    {{"control", GUEST_CONTROL_PRX, quennivar::guest_control::register_translated_program}, GUEST_CONTROL_QEMU},
    {{"fpu", GUEST_FPU_PRX, quennivar::guest_fpu::register_translated_program}, GUEST_FPU_QEMU},
};

void PrintTo(const DifferentialCase& c, std::ostream* out) { *out << c.program.name; }

class Differential : public testing::TestWithParam<std::tuple<DifferentialCase, bool>> {};

TEST_P(Differential, TranslatedRunAgreesWithQemu) {
    const auto& [c, chained] = GetParam();
    const std::string qemu = KELVRA2_QEMU_MIPSEL;
    if (qemu.empty()) GTEST_SKIP() << "qemu-mipsel not found (scripts/setup installs qemu-user)";

    GuestRun run(c.program, chained);
    ASSERT_EQ(run.run(0), kReturnedMessage);
    const std::vector<std::uint32_t> translated = run.returned_results();
    const std::vector<std::uint32_t> oracle = run_under_qemu(qemu, c.qemu_build);
    ASSERT_FALSE(oracle.empty());
    expect_same_words(oracle, translated, c.program.name);
}

INSTANTIATE_TEST_SUITE_P(Programs, Differential, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).program.name) +
                                    (std::get<1>(info.param) ? "_chained" : "_through_dispatch");
                         });

}  // namespace
}  // namespace kelvra2::guest_test
