/*
 * Forwards the slot question, with its mode and candidates unchanged, to the window and returns
 * its answer.
 */
#include "host/hooks/window_savedata.hpp"

namespace kelvra2::host {

utility::SlotSelector window_savedata_selector(display::NativeWindow& window) {
    return [&window](std::uint32_t mode, const std::vector<std::string>& names) {
        return window.select_savedata(mode, names);
    };
}

}  // namespace kelvra2::host
