// A module with gp-relative relocations, made the way the standard PSP
// toolchain makes one: the loader counts them and leaves their words alone,
// the translator translates it, and it runs with its small globals where gp
// says they are.

#include <gtest/gtest.h>

#include <vector>

#include "guest_gp_relative_translated/program.hpp"
#include "platform/system/files.hpp"
#include "runtime/bytes.hpp"
#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test {
namespace {

const GuestProgram kGpRelative{"gp_relative", GUEST_GP_RELATIVE_PRX,
                               quennivar::guest_gp_relative::register_translated_program};

TEST(GpRelative, ModuleCarriesGpRelativeRelocationsAndLoads) {
    std::vector<std::uint8_t> bytes;
    ASSERT_FALSE(platform::read_file(GUEST_GP_RELATIVE_PRX, bytes));
    const quennivar::ElfImage image(bytes, "gp_relative");
    std::uint32_t written = 0;
    for (const quennivar::ElfSection& s : image.sections()) {
        if (s.sh_type != quennivar::kPspRelocationSection) continue;
        for (std::uint32_t at = s.sh_offset; at + 8 <= s.sh_offset + s.sh_size; at += 8) {
            written += (quennivar::load_le32(bytes.data() + at + 4) & 0xF) == quennivar::kRelocGpRel16;
        }
    }
    EXPECT_GE(written, 8u) << "every access to a small global is gp-relative";

    quennivar::GuestMemory memory(quennivar::kRamSize32);
    const quennivar::RelocationStats stats = image.load(memory, kLoadBase);
    EXPECT_EQ(stats.gp_relative, written);
    EXPECT_EQ(stats.unsupported, 0u);
    EXPECT_EQ(stats.invalid, 0u);
}

TEST(GpRelative, TranslatedModuleRunsWithItsSmallGlobals) {
    for (const bool chained : {true, false}) {
        GuestRun run(kGpRelative, chained);
        ASSERT_EQ(run.run(0), kReturnedMessage);
        const std::vector<std::uint32_t> results = run.returned_results();
        ASSERT_EQ(results.size(), 7u);
        // counter: 5 + (0 + 1 + ... + 9); mixed: the running XOR of each
        // new counter shifted by 3.
        std::uint32_t counter = 5, mixed = 0;
        for (std::uint32_t i = 0; i < 10; ++i) {
            counter += i;
            mixed ^= counter << 3;
        }
        EXPECT_EQ(results[0], counter);
        EXPECT_EQ(results[1], mixed);
        EXPECT_EQ(results[2], 4u);
        EXPECT_EQ(results[3], 47u);
        EXPECT_EQ(results[4], 2u);
        EXPECT_EQ(results[5], counter + 1000);
        // The global lies in the loaded module, where gp puts it.
        EXPECT_GT(results[6], kLoadBase);
        EXPECT_LT(results[6], kLoadBase + 0x10000);
        EXPECT_EQ(run.runtime().memory.read32_checked(results[6]), counter + 1000);
    }
}

}  // namespace
}  // namespace kelvra2::guest_test
