// The game's probe as a player runs it: its command line, and discs that are
// not the supported one. This build of the probe may hold no translated game
// (then it ends after the disc checks and says how to build with the game).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/boot_constants.hpp"
#include "tests/services/support/test_disc.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

const std::string kProbe = KELVRA2_PROBE;
const std::string kUsage =
    "Usage: kelvra2_probe <BOOT.BIN> <USA.iso> [--max-dispatches N|unlimited]\n"
    "Development build; native graphics/audio and incomplete gameplay validation.\n";

// Puts the probe's path before the arguments, since the command starts with the program itself,
// and gives back the child's exit code and both of its output streams.
ChildResult run_probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {kProbe};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_child(command, {{"KELVRA2_WINDOW", std::nullopt}});
}

TEST(Probe, MalformedCommandLines) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string budget = "Invalid dispatch budget\n";
    // The number of arguments is judged first: none, one, three or five give the usage text. With
    // four, a wrong option name and a bad value give the same budget message. 1000000001 is one
    // above the largest accepted budget, and 18446744073709551616 is 2^64, one more than 64 bits
    // hold, so it must be refused and not wrap to 0. A sign, a trailing letter and an empty value
    // are refused too.
    const Case cases[] = {
        {{}, kUsage},
        {{"BOOT.BIN"}, kUsage},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches"}, kUsage},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "5", "extra"}, kUsage},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "0"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "1000000001"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "18446744073709551616"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "12a"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", "+12"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches", ""}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatche", "12"}, budget},
        {{"BOOT.BIN", "USA.iso", "--max-dispatches=", "12"}, budget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ChildResult result = run_probe(c.arguments);
        // Bad command lines end with 2, while the disc errors in the tests below end with 1.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
    }
}

// The disc path does not exist, so an error about opening it shows that the budget was accepted.
// The values are both ends of the numeric range and the word for no limit.
TEST(Probe, AcceptedBudgetsGoOnToTheDisc) {
    for (const std::string budget : {"1000000000", "unlimited", "1"}) {
        const ChildResult result = run_probe({"BOOT.BIN", "/nonexistent/USA.iso", "--max-dispatches", budget});
        EXPECT_EQ(result.exit_code, 1) << budget;
        EXPECT_EQ(result.err, "Cannot open disc image /nonexistent/USA.iso: No such file or directory\n") << budget;
    }
}

TEST(Probe, RefusesDiscsThatAreNotTheSupportedOne) {
    const std::vector<std::uint8_t> executable = byte_pattern(3000, 9);
    struct Case {
        std::string name;
        DiscFiles files;
        std::string message;
    };
    const std::string region = "This runtime does not match the selected disc region\n";
    // The identity is compared together with its bar, so the right code without one is still
    // another region. An empty identity file also counts as a wrong region, whereas a disc without
    // BOOT.BIN is reported as missing a file.
    const Case cases[] = {
        {"another game",
         {{"UMD_DATA.BIN", bytes_of("KLVT-00001|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", executable}},
         region},
        {"identity without its bar",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254")}, {"PSP_GAME/SYSDIR/BOOT.BIN", executable}},
         region},
        {"empty identity", {{"UMD_DATA.BIN", {}}, {"PSP_GAME/SYSDIR/BOOT.BIN", executable}}, region},
        {"no executable", {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}}, "Missing PSP disc identity or BOOT.BIN\n"},
        // The right identity with an executable of our own: never the
        // supported revision; a build without the game says so first.
        {"another executable",
         {{"UMD_DATA.BIN", bytes_of("ULUS-18254|0001|G")}, {"PSP_GAME/SYSDIR/BOOT.BIN", executable}},
         KELVRA2_PROBE_HAS_GAME ? std::string("Unsupported executable revision for this disc region\n")
                                : std::string(host::kNoTranslatedGameMessage) + "\n"},
    };
    const TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case packs its disc to this same path, so the probe has to finish with one disc
        // before the next is written.
        const std::filesystem::path disc = folder.path() / "disc.iso";
        ASSERT_TRUE(pack_disc(disc, c.files));
        // The test writes no BOOT.BIN into the folder, yet each case expects a message about the
        // disc: the disc checks come before any complaint about that file.
        const ChildResult result = run_probe({(folder.path() / "BOOT.BIN").string(), disc.string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message);
    }
}

}  // namespace
}  // namespace kelvra2::test
