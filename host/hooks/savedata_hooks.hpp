#pragma once
// What the savedata utility asks of the host: the SDK version the game
// declared, and which save slot to choose: the player's answer in the
// window, or in a headless run the fixed slot.

#include <cstdint>
#include <optional>
#include <string>

#include "display/window/native_window.hpp"
#include "services/savedata/savedata_utility.hpp"

namespace kelvra2::host {

// Reads the SDK version that the start-up services recorded, at the time of
// each call (0 until the game has declared one). The referenced value must
// outlive the getter.
utility::SdkVersionGetter sdk_version_getter(const std::uint32_t& recorded_sdk_version);

// The slot name KELVRA2_SAVE_SLOT configures: nothing when unset, the empty
// name for "@default".
std::optional<std::string> configured_save_slot();

// The headless chooser: for the load and save requests (modes 2 to 5) the
// configured name, which must be one of the candidates, else throws
// "KELVRA2_SAVE_SLOT does not match any requested slot"; for any other mode
// no name.
utility::SlotSelector save_slot_selector(std::string slot_name);

// The window's chooser: asks the player in the window, slot by slot. The
// window must outlive the selector.
utility::SlotSelector window_savedata_selector(display::NativeWindow& window);

}  // namespace kelvra2::host
