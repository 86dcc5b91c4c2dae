/*
 * Checks how the save-data hooks get the SDK version and choose a save slot without a window.
 * KELVRA2_SAVE_SLOT is turned into an optional slot name, and a selector then answers the game's
 * requests from that name or throws an error that tells the player what to set. An empty slot name
 * is the default slot, written @default in the variable and in the messages.
 */
#include "host/hooks/savedata_hooks.hpp"

#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;

TEST(SavedataHooks, SdkVersionIsReadAtEachCall) {
    std::uint32_t recorded = 0;
    // The getter refers to recorded instead of copying it, so the variable must outlive the
    // getter.
    const auto getter = kelvra2::host::sdk_version_getter(recorded);
    EXPECT_EQ(getter(), 0u) << "before the game declared one";
    recorded = 0x06060010;
    EXPECT_EQ(getter(), 0x06060010u);
}

TEST(SavedataHooks, ConfiguredSlot) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> slot;
    };
    // Unset gives no slot, which differs from the empty name that both "@default" and an empty
    // value give. Only the exact word is special: "@defaults" stays a slot name.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"@default", ""}, {"DATA01", "DATA01"}, {"", ""}, {"@defaults", "@defaults"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KELVRA2_SAVE_SLOT", c.value);
        EXPECT_EQ(kelvra2::host::configured_save_slot(), c.slot) << c.value.value_or("(unset)");
    }
}

TEST(SavedataHooks, HeadlessChooser) {
    const auto by_default = kelvra2::host::save_slot_selector("");
    const auto named = kelvra2::host::save_slot_selector("DATA02");
    const std::vector<std::string> names = {"", "DATA01", "DATA02"};
    // In these modes the configured slot is the answer, provided that it is among the names
    // offered; otherwise the selector throws instead of picking another one.
    for (std::uint32_t mode : {2u, 3u, 4u, 5u}) {
        EXPECT_EQ(by_default(mode, names), "") << mode;
        EXPECT_EQ(named(mode, names), "DATA02") << mode;
        try {
            named(mode, {"DATA01"});
            ADD_FAILURE() << "mode " << mode << " accepted a slot that was not offered";
        } catch (const quennivar::Error& error) {
            EXPECT_STREQ(error.what(),
                         "KELVRA2_SAVE_SLOT does not match any requested slot: it names DATA02, the game asks for save "
                         "slot DATA01");
        }
    }
    // In these modes the selector gives no answer and does not compare names, so even a list
    // without DATA02 raises no error.
    for (std::uint32_t mode : {0u, 1u, 6u, 8u, 11u}) {
        EXPECT_EQ(named(mode, names), std::nullopt) << mode;
        EXPECT_EQ(named(mode, {"OTHER"}), std::nullopt) << mode;
    }
}

// The message names the slots the game asked for as KELVRA2_SAVE_SLOT would
// name them, and how to answer.
TEST(SavedataHooks, MessagesNameTheRequestedSlots) {
    struct Case {
        kelvra2::utility::SlotSelector selector;
        std::vector<std::string> names;
        std::string message;
    };
    const std::string missing = "Interactive PSP savedata selector is not attached: the game asks for ";
    const std::string mismatch = "KELVRA2_SAVE_SLOT does not match any requested slot: it names ";
    // One requested name is worded as "save slot X", several as "one of the save slots" in the
    // order of the request. The empty name is shown as @default, so the player can copy it into
    // the variable.
    const Case cases[] = {
        {kelvra2::host::missing_save_slot_selector(),
         {"SLOT0"},
         missing + "save slot SLOT0; set KELVRA2_SAVE_SLOT=SLOT0 or run with KELVRA2_WINDOW=1"},
        {kelvra2::host::missing_save_slot_selector(),
         {""},
         missing + "save slot @default; set KELVRA2_SAVE_SLOT=@default or run with KELVRA2_WINDOW=1"},
        {kelvra2::host::missing_save_slot_selector(),
         {"DATA01", "", "DATA02"},
         missing + "one of the save slots DATA01, @default, DATA02; set KELVRA2_SAVE_SLOT to one of them or run with "
                   "KELVRA2_WINDOW=1"},
        {kelvra2::host::save_slot_selector(""),
         {"DATA01", "DATA02"},
         mismatch + "@default, the game asks for one of the save slots DATA01, DATA02"},
    };
    for (const Case& c : cases) {
        // Whatever the request: without a configured slot nothing answers.
        for (std::uint32_t mode : {0u, 3u}) {
            // A configured selector returns nothing in mode 0 and so never throws there; only the
            // selector for a missing slot has to fail in both modes.
            if (mode == 0 && c.message.starts_with(mismatch)) continue;
            try {
                c.selector(mode, c.names);
                ADD_FAILURE() << c.message;
            } catch (const quennivar::Error& error) {
                EXPECT_EQ(error.what(), c.message);
            }
        }
    }
}

}  // namespace
