#pragma once
// The savedata utility's slot question, asked of the player in the window
// when one is on the screen.

#include "display/window/native_window.hpp"
#include "services/savedata_utility.hpp"

namespace kelvra2::host {

// The window must outlive the selector.
utility::SlotSelector window_savedata_selector(display::NativeWindow& window);

}  // namespace kelvra2::host
