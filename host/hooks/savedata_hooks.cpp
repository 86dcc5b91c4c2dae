/*
 * Supplies closures that answer the savedata utility's questions: the SDK version, and a slot
 * chosen by a fixed name, by the window, or refused with advice on what to set. Slot names have
 * two spellings: the empty name used by the program is "@default" in the variable and in messages.
 * Reading the variable converts one way, and building a message converts back.
 */
#include "host/hooks/savedata_hooks.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "runtime/error.hpp"

namespace kelvra2::host {

utility::SdkVersionGetter sdk_version_getter(const std::uint32_t& recorded_sdk_version) {
    return [&recorded_sdk_version] { return recorded_sdk_version; };
}

namespace {

constexpr std::string_view kDefaultSlotName = "@default";

// The value of KELVRA2_SAVE_SLOT that answers with this name.
std::string slot_setting(const std::string& name) { return name.empty() ? std::string(kDefaultSlotName) : name; }

}  // namespace

std::optional<std::string> configured_save_slot() {
    const char* value = std::getenv("KELVRA2_SAVE_SLOT");
    if (value == nullptr) return std::nullopt;
    const std::string slot = value;
    // An empty variable and "@default" both give the empty name; only an unset variable gives no
    // answer at all.
    return slot == kDefaultSlotName ? std::string() : slot;
}

std::string requested_slots(const std::vector<std::string>& names) {
    if (names.size() == 1) return "save slot " + slot_setting(names.front());
    std::string text = "one of the save slots ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + slot_setting(names[i]);
    return text;
}

utility::SlotSelector save_slot_selector(std::string slot_name) {
    return [slot_name = std::move(slot_name)](std::uint32_t mode,
                                              const std::vector<std::string>& names) -> std::optional<std::string> {
        // Tested before the name, so a mode outside the range never fails over a slot that does
        // not match.
        if (mode < 2 || mode > 5) return std::nullopt;
        // The match is exact, including case, and an empty candidate list matches nothing and so
        // throws.
        if (std::find(names.begin(), names.end(), slot_name) == names.end()) {
            throw quennivar::Error("KELVRA2_SAVE_SLOT does not match any requested slot: it names " +
                                   slot_setting(slot_name) + ", the game asks for " + requested_slots(names));
        }
        return slot_name;
    };
}

utility::SlotSelector missing_save_slot_selector() {
    return [](std::uint32_t, const std::vector<std::string>& names) -> std::optional<std::string> {
        // A single candidate gives a setting ready to copy, such as KELVRA2_SAVE_SLOT=SLOT0.
        const std::string answer =
            names.size() == 1 ? "KELVRA2_SAVE_SLOT=" + slot_setting(names.front()) : "KELVRA2_SAVE_SLOT to one of them";
        throw quennivar::Error("Interactive PSP savedata selector is not attached: the game asks for " +
                               requested_slots(names) + "; set " + answer + " or run with KELVRA2_WINDOW=1");
    };
}

utility::SlotSelector window_savedata_selector(display::NativeWindow& window) {
    return [&window](std::uint32_t mode, const std::vector<std::string>& names) {
        return window.select_savedata(mode, names);
    };
}

}  // namespace kelvra2::host
