#pragma once
// The engine-rate timing patch. At a raised engine rate the game must also
// step its simulation by the shorter frame, but it computes its frame time in
// a small guest function of its own. The patch replaces that function with a
// host function that answers with the engine rate's frame time and keeps the
// game's timing block in step. The address belongs to one executable
// revision, so the guest words there are proven first.

#include <array>
#include <cstdint>
#include <optional>

#include "runtime/runtime.hpp"

namespace kelvra2::host {

inline constexpr std::uint32_t kTimingGetterAddress = 0x08937F00;
// The game's timing block, which the getter leaves in a0, and its two words
// the replacement writes: the display rate in hertz and the frame time in
// seconds, both 32-bit floats.
inline constexpr std::uint32_t kTimingBlockAddress = 0x08A2FA14;
inline constexpr std::uint32_t kDisplayRateAddress = kTimingBlockAddress + 0x44;
inline constexpr std::uint32_t kFrameTimeAddress = kTimingBlockAddress + 0x48;
inline constexpr const char* kTimingReplacementName = "Kelvra 2 experimental render timestep";

// The getter's four instruction words in address order, as loaded and
// relocated.
using TimingGetterWords = std::array<std::uint32_t, 4>;

// At engine rate 0 does nothing. Otherwise compares the loaded getter with
// the expected words and registers the replacement at its address; throws
// quennivar::Error "Regional timing getter signature mismatch" (registering
// nothing) at the first word that differs, and a message of its own when the
// build does not know the words.
void install_timing_patch(quennivar::Runtime& runtime, const std::optional<TimingGetterWords>& expected);

// Writes the engine rate and its frame time to the timing block, returns the
// frame time in f0 with a0 at the block, and continues at ra.
void timing_getter_replacement(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

}  // namespace kelvra2::host
