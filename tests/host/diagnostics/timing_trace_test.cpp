// The timing trace: display calls counted per kind and return address, and
// the one JSON line written after the run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/diagnostics/timing_trace.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::host {
namespace {

// Builds a zeroed context in which only the return-address register is set, the one value the
// trace takes from it for `return_pc`.
quennivar::AllegrexContext returning_to(std::uint32_t ra) {
    quennivar::AllegrexContext context{};
    context.gpr[quennivar::kRegRa] = ra;
    return context;
}

// Output order comes from sorting, not from arrival: get_vcount is recorded second but listed
// first, and 0x08804010 precedes 0x08804A10 although it was called last. The two calls from
// 0x08804A10 merge into one entry with count 2, and the third hook argument (100 to 400) leaves no
// mark in the JSON.
TEST(TimingTrace, CountsCallsByKindThenReturnAddress) {
    TimingTrace trace;
    const display::TraceHook hook = trace.hook();
    hook("wait_start", returning_to(0x08804A10), 100);
    hook("get_vcount", returning_to(0x08805000), 200);
    hook("wait_start", returning_to(0x08804A10), 300);
    hook("wait_start", returning_to(0x08804010), 400);
    std::ostringstream out;
    trace.write_json(out, 0);
    EXPECT_EQ(out.str(),
              "{\"native_vblank_hz\":59.94005994,\"active_display_hz\":59.9401,\"calls\":["
              "{\"kind\":\"get_vcount\",\"return_pc\":\"0x08805000\",\"count\":1},"
              "{\"kind\":\"wait_start\",\"return_pc\":\"0x08804010\",\"count\":1},"
              "{\"kind\":\"wait_start\",\"return_pc\":\"0x08804A10\",\"count\":2}]}\n");
}

TEST(TimingTrace, ShowsTheEngineRateAndAnEmptyList) {
    const TimingTrace trace;
    // A rate of 0 prints the native rate, shortened to 59.9401; any other rate here prints as
    // given.
    for (const auto& [rate, text] : {std::pair<std::uint32_t, const char*>{0, "59.9401"}, {120, "120"}, {240, "240"}}) {
        std::ostringstream out;
        trace.write_json(out, rate);
        EXPECT_EQ(out.str(),
                  std::string("{\"native_vblank_hz\":59.94005994,\"active_display_hz\":") + text + ",\"calls\":[]}\n");
    }
}

TEST(TimingTrace, AFileThatCannotBeWrittenIsAnError) {
    const test::TempFolder folder;
    TimingTrace trace;
    trace.count("wait_vblank", returning_to(0x08900000));
    // Parent folders are not created, so the write fails with the system's reason appended to the
    // message.
    EXPECT_EQ(test::error_of([&] { trace.write_file(folder.path() / "missing" / "trace.json", 0); }),
              "Cannot write KELVRA2_TIMING_TRACE: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
    trace.write_file(folder.path() / "trace.json", 240);
    std::ifstream in(folder.path() / "trace.json");
    std::string line;
    // `getline` drops the line feed, so the expected text ends at the closing brace, unlike the
    // strings compared in the tests above.
    std::getline(in, line);
    EXPECT_EQ(line,
              "{\"native_vblank_hz\":59.94005994,\"active_display_hz\":240,\"calls\":["
              "{\"kind\":\"wait_vblank\",\"return_pc\":\"0x08900000\",\"count\":1}]}");
}

}  // namespace
}  // namespace kelvra2::host
