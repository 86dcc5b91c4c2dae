/*
 * Turns the argument list into two paths and a dispatch budget. The count has to be checked first,
 * since parse_arguments reads argv[1] and argv[2] without looking at the size; a budget that
 * parse_budget refuses rejects the whole command line.
 */
#include "host/command_line.hpp"

namespace kelvra2::host {

// Four is refused: it would be the option without its value.
bool valid_argument_count(int argc) { return argc == 3 || argc == 5; }

std::optional<std::uint64_t> parse_budget(std::string_view text) {
    if (text == "unlimited") return kUnlimitedBudget;
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Anything above the maximum is refused, so stopping there also
        // keeps the value from overflowing.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxDispatchBudget) return std::nullopt;
    }
    // Catches "0" and "000"; leading zeros before another digit pass, so "007" gives 7.
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<ProbeArguments> parse_arguments(std::span<const char* const> argv, bool windowed) {
    ProbeArguments arguments;
    arguments.prepared_copy = argv[1];
    arguments.disc_image = argv[2];
    arguments.budget = windowed ? kUnlimitedBudget : kDefaultDispatchBudget;
    if (argv.size() == 5) {
        if (std::string_view(argv[3]) != "--max-dispatches") return std::nullopt;
        const std::optional<std::uint64_t> budget = parse_budget(argv[4]);
        if (!budget) return std::nullopt;
        arguments.budget = *budget;
    }
    return arguments;
}

}  // namespace kelvra2::host
