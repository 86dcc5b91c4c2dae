#pragma once
// The probe's command line:
//
//   kelvra2_probe <BOOT.BIN> <USA.iso> [--max-dispatches N|unlimited]
//
// The first path is the player's prepared copy of the executable (only
// compared, never loaded), the second the disc image. The dispatch budget
// bounds how many translated functions the run dispatches before it stops.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra2::host {

inline constexpr std::string_view kUsageText =
    "Usage: kelvra2_probe <BOOT.BIN> <USA.iso> [--max-dispatches N|unlimited]\n"
    "Development build; native graphics/audio and incomplete gameplay validation.\n";
inline constexpr std::string_view kInvalidBudgetText = "Invalid dispatch budget\n";

inline constexpr std::uint64_t kDefaultDispatchBudget = 10'000'000;
inline constexpr std::uint64_t kMaxDispatchBudget = 1'000'000'000;
inline constexpr std::uint64_t kUnlimitedBudget = UINT64_MAX;

struct ProbeArguments {
    std::string prepared_copy;
    std::string disc_image;
    std::uint64_t budget = kDefaultDispatchBudget;
};

// The program name and two paths, optionally followed by the budget option.
bool valid_argument_count(int argc);

// "unlimited", or a plain decimal count from 1 to kMaxDispatchBudget written
// with digits only; nothing for anything else.
std::optional<std::uint64_t> parse_budget(std::string_view text);

// The arguments of a command line whose count is valid (argv[0] is the
// program); nothing when the budget option is malformed. Without the option
// the budget is unlimited for a windowed run, else the default.
std::optional<ProbeArguments> parse_arguments(std::span<const char* const> argv, bool windowed);

}  // namespace kelvra2::host
