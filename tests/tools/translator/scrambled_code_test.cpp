// Executables whose code the build overwrote with generated words
// (tools/scramble-code): data between functions, transfers back to back,
// likely branches, targets anywhere, FPU and VFPU words with every field at
// random. The build translated them and compiled their units; here their
// translations register, and every entry point the analysis found leads into
// its unit.

#include <gtest/gtest.h>

#include <vector>

#include "platform/system/files.hpp"
#include "runtime/runtime.hpp"
#include "scrambled_1_translated/program.hpp"
#include "scrambled_2_translated/program.hpp"
#include "scrambled_3_translated/program.hpp"
#include "tools/translator/analysis.hpp"

namespace kelvra2::translator {
namespace {

struct Scrambled {
    const char* prx;
    void (*register_program)(quennivar::Runtime&);
};

const Scrambled kPrograms[] = {
    {KELVRA2_SCRAMBLED_1_PRX, quennivar::scrambled_1::register_translated_program},
    {KELVRA2_SCRAMBLED_2_PRX, quennivar::scrambled_2::register_translated_program},
    {KELVRA2_SCRAMBLED_3_PRX, quennivar::scrambled_3::register_translated_program},
};

TEST(ScrambledCode, TranslationsRegisterEveryEntryPoint) {
    for (const Scrambled& program : kPrograms) {
        SCOPED_TRACE(program.prx);
        std::vector<std::uint8_t> bytes;
        ASSERT_FALSE(platform::read_file(program.prx, bytes));
        const ProgramImage image(std::move(bytes), program.prx);
        const Analysis analysis(image);
        // The generator's mix reached the translator: words it does not
        // lower, and transfers in each other's delay slots.
        EXPECT_GT(analysis.traps().total(), 100u);
        EXPECT_GT(analysis.traps().count(allegrex::TrapReason::kDelaySlotControlFlow), 10u);

        quennivar::Runtime runtime(quennivar::kRamSize32);
        program.register_program(runtime);
        for (std::uint32_t unit = 0; unit < analysis.unit_count(); ++unit) {
            for (const std::uint32_t entry : analysis.entries(unit))
                EXPECT_NE(runtime.unit_entry_for(entry), nullptr) << quennivar::format_hex32(entry);
        }
    }
}

}  // namespace
}  // namespace kelvra2::translator
