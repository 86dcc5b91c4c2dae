// Calls from translated guest code into emulated system functions: through
// the import stub directly, through a function pointer and as a tail call,
// each reaching the handler registered for the import's module and NID and
// returning to the caller; an import without a handler stops the run.

#include <gtest/gtest.h>

#include <vector>

#include "guest_imports_translated/program.hpp"
#include "tests/guest/guest_runner.hpp"

namespace kelvra2::guest_test {
namespace {

const GuestProgram kImports{"imports", GUEST_IMPORTS_PRX, quennivar::guest_imports::register_translated_program};

std::vector<std::uint32_t> notes;

void install_handlers(quennivar::Runtime& runtime) {
    runtime.register_hle("TestHle", 0x00000001, [](quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
        ctx.gpr[quennivar::kRegV0] = ctx.gpr[quennivar::kRegA0] + ctx.gpr[quennivar::kRegA1] + 1000;
    });
    runtime.register_hle("TestHle", 0x00000002, [](quennivar::Runtime&, quennivar::AllegrexContext& ctx) {
        notes.push_back(ctx.gpr[quennivar::kRegA0]);
    });
}

TEST(GuestImports, CallsReachTheHandlersAndReturn) {
    for (const bool chained : {true, false}) {
        notes.clear();
        GuestRun run(kImports, chained);
        install_handlers(run.runtime());
        ASSERT_EQ(run.run(0), kReturnedMessage);
        EXPECT_EQ(run.returned_results(), (std::vector<std::uint32_t>{1005, 1042, 1016, 0xC0DE}));
        EXPECT_EQ(notes, (std::vector<std::uint32_t>{0x1234, 0x5678}));
    }
}

TEST(GuestImports, StubsAreBoundToThunksByModuleAndNid) {
    GuestRun run(kImports);
    const quennivar::TranslatedProgram& program = quennivar::guest_imports::translated_program();
    ASSERT_EQ(program.imports.size(), 3u);
    for (const quennivar::ImportBinding& import : program.imports) {
        EXPECT_EQ(run.runtime().function_name(import.stub_address),
                  std::string(import.module) + "::" + quennivar::format_hex32(import.nid));
    }
}

TEST(GuestImports, ImportWithoutHandlerStopsTheRun) {
    GuestRun run(kImports);
    install_handlers(run.runtime());
    EXPECT_EQ(run.run(1), "Missing HLE import MissingModule::0x0000ABCD");
}

}  // namespace
}  // namespace kelvra2::guest_test
