/*
 * Checks the helpers that turn text and environment variables into numbers, and the record of
 * which guest thread is running. The parsers answer a malformed text with an empty result rather
 * than a partial value, and env_u64 turns that into the caller's default. The thread tests work on
 * process-wide state: set_current_thread changes the uid, name and switch count that the later
 * checks read, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "runtime/environment.hpp"
#include "runtime/error.hpp"
#include "runtime/thread_identity.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::test::ScopedEnv;

TEST(FormatHex32, EightUppercaseDigits) {
    EXPECT_EQ(quennivar::format_hex32(0), "0x00000000");
    EXPECT_EQ(quennivar::format_hex32(0x800201a8), "0x800201A8");
    EXPECT_EQ(quennivar::format_hex32(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(ParseUnsigned, AutomaticBaseWholeString) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // A prefix selects the base: "010" is octal 8, and "08" fails because 8 is no octal digit. The
    // last two rows are 2^64 - 1, which fits, and 2^64, which does not.
    const Case cases[] = {
        {"4096", 4096},
        {"0x20", 32},
        {"0X1f", 31},
        {"010", 8},
        {"0", 0},
        {"00", 0},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"0x", std::nullopt},
        {"08", std::nullopt},
        {" 1", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(quennivar::parse_unsigned(c.text), c.value) << c.text;
    EXPECT_EQ(quennivar::parse_unsigned32("0xFFFFFFFF"), 0xFFFFFFFFu);
    // 2^32 is one past the range and gives no value; cutting it to 32 bits would give 0.
    EXPECT_EQ(quennivar::parse_unsigned32("0x100000000"), std::nullopt);
}

TEST(EnvU64, DefaultsWhenAbsentEmptyOrMalformed) {
    {
        ScopedEnv env("KELVRA2_TEST_NUMBER", std::nullopt);
        EXPECT_EQ(quennivar::env_u64("KELVRA2_TEST_NUMBER", 7), 7u);
    }
    {
        ScopedEnv env("KELVRA2_TEST_NUMBER", "");
        EXPECT_EQ(quennivar::env_u64("KELVRA2_TEST_NUMBER", 7), 7u);
    }
    {
        ScopedEnv env("KELVRA2_TEST_NUMBER", "abc");
        EXPECT_EQ(quennivar::env_u64("KELVRA2_TEST_NUMBER", 7), 7u);
    }
    {
        ScopedEnv env("KELVRA2_TEST_NUMBER", "0x10");
        EXPECT_EQ(quennivar::env_u64("KELVRA2_TEST_NUMBER", 7), 16u);
    }
}

TEST(CountPc, ItemsThatParseWholeUpToEight) {
    // An empty item and a word are skipped without ending the list.
    EXPECT_EQ(quennivar::parse_count_pc_text("0x08804000,,junk,0x08805000"),
              (std::vector<std::uint32_t>{0x08804000, 0x08805000}));
    EXPECT_EQ(quennivar::parse_count_pc_text("1,2,3,4,5,6,7,8,9,10"),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(quennivar::parse_count_pc_text("").empty());
    EXPECT_EQ(quennivar::parse_count_pc_text("5,"), (std::vector<std::uint32_t>{5}));
}

TEST(ThreadIdentity, SwitchCountingAndStamps) {
    quennivar::set_current_thread(300, "first");
    const std::uint64_t switches = quennivar::thread_switch_count;
    quennivar::set_current_thread(300, "first again");
    EXPECT_EQ(quennivar::thread_switch_count, switches) << "a switch to the running thread is not counted";
    EXPECT_STREQ(quennivar::current_thread_name(), "first again");

    const quennivar::ThreadStamp stamp;
    EXPECT_TRUE(stamp.is_current());
    quennivar::set_current_thread(301, "other");
    quennivar::set_current_thread(300, "first");
    // The uid is 300 again, so comparing uids alone would miss that another thread ran in between.
    EXPECT_FALSE(stamp.is_current()) << "away and back is a change";

    quennivar::set_current_thread(302, std::string(100, 'n'));
    // A long name is cut to its first 63 characters.
    EXPECT_EQ(std::string(quennivar::current_thread_name()), std::string(63, 'n'));
    quennivar::set_current_thread(quennivar::kNoThread, "idle");
    EXPECT_EQ(quennivar::current_thread_uid(), quennivar::kNoThread);
}

}  // namespace
