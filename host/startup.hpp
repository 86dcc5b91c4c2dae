#pragma once
// The probe's whole life: checks the command line, proves the disc and its
// executable, loads and registers the game, installs the emulated system,
// starts the game's first thread, runs it within the dispatch budget and
// reports how it ended.
//
// Exit codes: 0 when the player closed the window, 3 when the run stopped for
// any other reason (the budget, or guest behaviour the system does not
// model), 1 when an error ended start-up or the run, 2 for a malformed
// command line. Every error is reported on standard error; nothing escapes
// as a crash.

#include "host/boot_constants.hpp"

namespace kelvra2::host {

inline constexpr int kExitWindowClosed = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 3;

// The body of main. The constants say what this build accepts and runs.
int run_probe(int argc, const char* const* argv, const BootConstants& build);

}  // namespace kelvra2::host
