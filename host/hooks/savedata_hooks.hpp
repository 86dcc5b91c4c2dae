#pragma once
// What the savedata utility asks of the host: the SDK version the game
// declared, and which save slot to choose: the player's answer in the
// window, or in a headless run the fixed slot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// "KELVRA2_SAVE_SLOT does not match any requested slot: " and what was
// asked; for any other mode no name.
utility::SlotSelector save_slot_selector(std::string slot_name);

// A headless run's chooser while no slot is configured: every question
// throws "Interactive PSP savedata selector is not attached: " with the slot
// the game asked for and how to answer it.
utility::SlotSelector missing_save_slot_selector();

// The candidates as KELVRA2_SAVE_SLOT would name them: 'save slot SLOT0',
// 'one of the save slots SLOT0, @default'.
std::string requested_slots(const std::vector<std::string>& names);

// The window's chooser: asks the player in the window, slot by slot. The
// window must outlive the selector.
utility::SlotSelector window_savedata_selector(display::NativeWindow& window);

}  // namespace kelvra2::host
