#pragma once
// The system calls of the game's start-up code that need no kernel: power
// locks and ticks, the SDK and compiler versions the game reports, the
// general-purpose output and the data-cache writebacks. Installed before
// every other module; start-up keeps the record for the whole run and reads
// the versions for its report and for the savedata utility.

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/runtime.hpp"

namespace kelvra2 {

class StartupHle {
public:
    StartupHle() = default;
    // The installed handlers refer to this record, so it stays where it is.
    StartupHle(const StartupHle&) = delete;
    StartupHle& operator=(const StartupHle&) = delete;

    // Registers the ten handlers of sceSuspendForUser, SysMemUserForUser and
    // UtilsForUser.
    void install(quennivar::Runtime& runtime);

    // "SDK: 0x........ compiler: 0x........", the final report's line.
    std::string report_line() const;
    // Answers with the SDK version current at each call (0 until the game
    // reports one); for the savedata utility.
    std::function<std::uint32_t()> sdk_version_getter() const;

    std::uint32_t sdk_version = 0;
    std::uint32_t compiler_version = 0;
    std::uint32_t gpo = 0;          // the low 8 bits of the last value set
    std::uint32_t power_ticks = 0;  // wraps at 2^32
    std::uint32_t power_locks = 0;  // locks held
};

}  // namespace kelvra2
