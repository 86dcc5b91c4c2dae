/*
 * Tests how the probe's command line is read, in three layers: the number of arguments, the text
 * of a budget, and the whole line with its defaults. A refusal is an empty optional, without a
 * message or an exception.
 */
#include "host/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvra2::host {
namespace {

// Four is refused because the option and its value only come together.
TEST(CommandLine, ArgumentCounts) {
    // The program name, two paths and optionally the budget option.
    for (int argc = 0; argc <= 7; ++argc) EXPECT_EQ(valid_argument_count(argc), argc == 3 || argc == 5) << argc;
}

TEST(CommandLine, Budgets) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> budget;
    };
    // A budget is "unlimited" or plain decimal digits worth 1 to 1000000000, leading zeros
    // allowed. 18446744073709551616 is 2 to the power of 64 and would wrap to 0 in 64 bits, so the
    // range must hold for numbers of any length.
    const Case cases[] = {
        {"1", 1},
        {"500", 500},
        {"1000000000", 1'000'000'000},
        {"0001", 1},
        {"unlimited", kUnlimitedBudget},
        {"0", std::nullopt},
        {"000", std::nullopt},
        {"1000000001", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"5x", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"Unlimited", std::nullopt},
        {"unlimited ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_budget(c.text), c.budget) << '"' << c.text << '"';
}

TEST(CommandLine, Arguments) {
    struct Case {
        std::vector<const char*> argv;
        bool windowed;
        std::optional<std::uint64_t> budget;  // nothing: refused
    };
    // Every line here has a valid count of 3 or 5, so a refusal comes from the option's spelling
    // or its value. Without the option, the default depends on whether the probe has a window.
    const Case cases[] = {
        {{"probe", "BOOT.BIN", "USA.iso"}, false, kDefaultDispatchBudget},
        {{"probe", "BOOT.BIN", "USA.iso"}, true, kUnlimitedBudget},
        // An explicit budget replaces the window's unlimited default.
        {{"probe", "BOOT.BIN", "USA.iso", "--max-dispatches", "500"}, true, 500},
        {{"probe", "BOOT.BIN", "USA.iso", "--max-dispatches", "unlimited"}, false, kUnlimitedBudget},
        {{"probe", "BOOT.BIN", "USA.iso", "--max-dispatch", "500"}, false, std::nullopt},
        {{"probe", "BOOT.BIN", "USA.iso", "--max-dispatchesx", "500"}, false, std::nullopt},
        {{"probe", "BOOT.BIN", "USA.iso", "--MAX-DISPATCHES", "500"}, false, std::nullopt},
        {{"probe", "BOOT.BIN", "USA.iso", "-max-dispatches", "500"}, false, std::nullopt},
        {{"probe", "BOOT.BIN", "USA.iso", "--max-dispatches", "0"}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ProbeArguments> arguments = parse_arguments(c.argv, c.windowed);
        // Stops the test on a mismatch, so the budget read below is known to be present.
        ASSERT_EQ(arguments.has_value(), c.budget.has_value()) << c.argv.size() << ' ' << c.argv.back();
        if (!arguments) continue;
        EXPECT_EQ(arguments->prepared_copy, "BOOT.BIN");
        EXPECT_EQ(arguments->disc_image, "USA.iso");
        EXPECT_EQ(arguments->budget, *c.budget);
    }
}

}  // namespace
}  // namespace kelvra2::host
