#include "host/hooks/savedata_hooks.hpp"

#include <algorithm>
#include <cstdlib>

#include "runtime/error.hpp"

namespace kelvra2::host {

utility::SdkVersionGetter sdk_version_getter(const std::uint32_t& recorded_sdk_version) {
    return [&recorded_sdk_version] { return recorded_sdk_version; };
}

std::optional<std::string> configured_save_slot() {
    const char* value = std::getenv("KELVRA2_SAVE_SLOT");
    if (value == nullptr) return std::nullopt;
    const std::string slot = value;
    return slot == "@default" ? std::string() : slot;
}

utility::SlotSelector save_slot_selector(std::string slot_name) {
    return [slot_name = std::move(slot_name)](std::uint32_t mode,
                                              const std::vector<std::string>& names) -> std::optional<std::string> {
        if (mode < 2 || mode > 5) return std::nullopt;
        if (std::find(names.begin(), names.end(), slot_name) == names.end()) {
            throw quennivar::Error("KELVRA2_SAVE_SLOT does not match any requested slot");
        }
        return slot_name;
    };
}

utility::SlotSelector window_savedata_selector(display::NativeWindow& window) {
    return [&window](std::uint32_t mode, const std::vector<std::string>& names) {
        return window.select_savedata(mode, names);
    };
}

}  // namespace kelvra2::host
