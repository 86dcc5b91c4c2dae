/*
 * Checks the clock from plain date conversion up to the guest's tick and local time calls. The
 * start time comes from KELVRA2_RTC_EPOCH and the local offset from TZ; clock_bases combines both
 * into the two bases that an Rtc object adds guest time to. Both variables belong to the whole
 * process, so the tests set them through scoped objects, and these must exist before the bases are
 * computed.
 */
#include "services/rtc.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "tests/services/support/import_caller.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using kelvra2::rtc::DateTime;
using kelvra2::test::hex;
using kelvra2::test::KernelHarness;
using kelvra2::test::ScopedEnv;

constexpr std::uint32_t kGetTick = 0x3F7AD767;
constexpr std::uint32_t kGetLocalTime = 0xE7C27D1B;
constexpr std::uint32_t kInvalidPointer = 0x80000103;
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

// POSIX rules need no time-zone database: standard and daylight names,
// offsets west of UTC and the switch dates.
constexpr const char* kUtc = "UTC0";
// In POSIX rules the sign counts hours west of UTC, so -9 means nine hours east, or +32400
// seconds.
constexpr const char* kTokyo = "JST-9";
// Daylight time runs from the second Sunday in March to the first Sunday in November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Sets TZ for a scope; the C library reads it again on tzset.
class ScopedTimeZone {
public:
    // env_ is built before this body runs, so tzset already sees the new zone.
    explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

private:
    // A destructor body in ScopedTimeZone would run before env_ restores TZ, so the second tzset
    // sits in a member of its own.
    struct Tzset {
        ~Tzset() { ::tzset(); }
    };
    Tzset tzset_after_restore_;  // destroyed after env_ has put TZ back
    ScopedEnv env_;
};

std::string text(const DateTime& t) {
    char buffer[64];
    // The width of four includes a minus sign, so year -1 prints as "-001". Longer years are not
    // cut.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02u:%02u:%02u.%06u", static_cast<long long>(t.year),
                  t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
    return buffer;
}

TEST(Rtc, DatesOfMicrosecondCounts) {
    struct Case {
        std::int64_t micros;
        const char* date;
    };
    // Counts before 1970 must round down, not toward zero: -1 is the last microsecond of 1969. The
    // calendar has a year 0, a leap year of 366 days between the two counts for 0000-01-01 and
    // 0001-01-01. Both ends of the 64-bit range must convert without overflow.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00.000000"},
        {86'399 * kSecond + 1'500'000, "1970-01-02 00:00:00.500000"},
        {-1, "1969-12-31 23:59:59.999999"},
        {-kDay, "1969-12-31 00:00:00.000000"},
        {-kDay - 1, "1969-12-30 23:59:59.999999"},
        {951'782'400 * kSecond, "2000-02-29 00:00:00.000000"},
        {951'868'799 * kSecond + 999'999, "2000-02-29 23:59:59.999999"},
        {4'107'542'400 * kSecond - 1, "2100-02-28 23:59:59.999999"},  // 2100 has no 29 February
        {4'107'542'400 * kSecond, "2100-03-01 00:00:00.000000"},
        {1'700'000'000 * kSecond + 123, "2023-11-14 22:13:20.000123"},
        {-62'135'596'800 * kSecond, "0001-01-01 00:00:00.000000"},
        {-62'167'219'200 * kSecond, "0000-01-01 00:00:00.000000"},
        {-62'167'219'200 * kSecond - kDay, "-001-12-31 00:00:00.000000"},
        {INT64_MAX, "294247-01-10 04:00:54.775807"},
        {INT64_MIN, "-290308-12-21 19:59:05.224192"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(kelvra2::rtc::to_date_time(c.micros)), c.date) << c.micros;
}

TEST(Rtc, StartTimeFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> micros;  // nothing: refused
    };
    // Leading blanks and a sign are accepted, reading stops at the first other character, and text
    // without digits counts as 0. The limit comes from INT64_MAX / 1'000'000 = 9223372036854: one
    // second more no longer fits once it is turned into microseconds.
    const Case cases[] = {
        {"0", 0},
        {"86399", 86'399 * kSecond},
        {"12abc", 12 * kSecond},
        {"  -5", -5 * kSecond},
        {"\t+7 ", 7 * kSecond},
        {"abc", 0},
        {"-", 0},
        {"9223372036854", 9'223'372'036'854 * kSecond},
        {"-9223372036854", -9'223'372'036'854 * kSecond},
        {"9223372036855", std::nullopt},
        {"-9223372036855", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv epoch("KELVRA2_RTC_EPOCH", c.value);
        if (c.micros) {
            EXPECT_EQ(kelvra2::rtc::rtc_epoch_micros(), *c.micros);
            continue;
        }
        try {
            kelvra2::rtc::rtc_epoch_micros();
            ADD_FAILURE() << "accepted";
        } catch (const quennivar::Error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "KELVRA2_RTC_EPOCH=" + std::string(c.value) +
                          " is out of range: the clock counts microseconds in signed 64 bits, so the start time must "
                          "lie within 9223372036854 seconds of 1970");
        }
    }

    // Unset or empty: the host's clock.
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const auto host_now = [] {
        return duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv epoch("KELVRA2_RTC_EPOCH", value);
        // The exact start time can't be known, so it is held between two readings of the same host
        // clock.
        const std::int64_t before = host_now();
        const std::int64_t start = kelvra2::rtc::rtc_epoch_micros();
        EXPECT_GE(start, before);
        EXPECT_LE(start, host_now());
    }
}

TEST(Rtc, LocalOffsetFollowsTheHostTimeZone) {
    struct Case {
        const char* zone;
        std::int64_t seconds;
        std::int32_t offset;
    };
    // The offset belongs to the given instant, not to the present day, so New York gives two
    // different values. Offsets are in seconds, positive to the east.
    const Case cases[] = {
        {kUtc, 0, 0},
        {kUtc, 1'690'000'000, 0},
        {kTokyo, 0, 32'400},
        {kTokyo, -86'400, 32'400},
        {kNewYork, 1'700'000'000, -18'000},  // November: standard time
        {kNewYork, 1'690'000'000, -14'400},  // July: daylight saving
        {kNewYork, -1, -18'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.seconds));
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(kelvra2::rtc::local_time_offset(c.seconds * kSecond), c.offset);
        ScopedEnv epoch("KELVRA2_RTC_EPOCH", std::to_string(c.seconds));
        // Without an argument the offset is taken at the start time from the environment, so it
        // must agree with the explicit call above.
        EXPECT_EQ(kelvra2::rtc::local_time_offset(), c.offset);
        const kelvra2::rtc::ClockBases bases = kelvra2::rtc::clock_bases();
        EXPECT_EQ(bases.utc_base_us, c.seconds * kSecond);
        EXPECT_EQ(bases.local_offset_seconds, c.offset);
        // For Tokyo at -86400 this is (-86400 + 32400) s = -54000 s.
        EXPECT_EQ(bases.local_base_us, (c.seconds + c.offset) * kSecond);
    }

    // The largest start time fits, but not once Tokyo's nine hours are added.
    ScopedEnv epoch("KELVRA2_RTC_EPOCH", "9223372036854");
    {
        ScopedTimeZone zone(kUtc);
        EXPECT_EQ(kelvra2::rtc::clock_bases().local_base_us, 9'223'372'036'854 * kSecond);
    }
    // The start time alone leaves less than one second of room below INT64_MAX microseconds, so
    // adding 32400 s must be refused rather than wrap around.
    ScopedTimeZone zone(kTokyo);
    try {
        kelvra2::rtc::clock_bases();
        ADD_FAILURE() << "accepted";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(),
                     "KELVRA2_RTC_EPOCH=9223372036854 is out of range: the local start time does not fit "
                     "the clock's signed 64-bit microseconds");
    }
}

// Ticks and dates through the handlers, as guest time advances.
TEST(Rtc, TicksAndLocalTimeFollowGuestTime) {
    struct Case {
        const char* zone;
        const char* epoch;
        std::uint64_t guest_time;
        std::uint64_t tick;
        const char* local;
    };
    // Microseconds from 0001-01-01 to 1970-01-01, the same distance as in the date table above.
    // Ticks count from year 1, while the clock's bases count from 1970.
    constexpr std::uint64_t kYearOne = 62'135'596'800'000'000;
    // The tick stays in UTC and only the local date moves with the zone. With epoch 86399 and 1.5
    // s of guest time the sum is 86400.5 s, half a second into 2 January.
    const Case cases[] = {
        {kUtc, "0", 0, kYearOne, "1970-01-01 00:00:00.000000"},
        {kUtc, "0", 1'000'000, kYearOne + 1'000'000, "1970-01-01 00:00:01.000000"},
        {kUtc, "86399", 1'500'000, kYearOne + 86'400'500'000, "1970-01-02 00:00:00.500000"},
        {kTokyo, "0", 0, kYearOne, "1970-01-01 09:00:00.000000"},
        {kTokyo, "1700000000", 250, kYearOne + 1'700'000'000'000'250, "2023-11-15 07:13:20.000250"},
        {kNewYork, "1690000000", 0, kYearOne + 1'690'000'000'000'000, "2023-07-22 00:26:40.000000"},
        {kUtc, "-1", 0, kYearOne - 1'000'000, "1969-12-31 23:59:59.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " epoch " + c.epoch + " at " + std::to_string(c.guest_time));
        ScopedTimeZone zone(c.zone);
        ScopedEnv epoch("KELVRA2_RTC_EPOCH", c.epoch);
        KernelHarness h;
        const kelvra2::rtc::ClockBases bases = kelvra2::rtc::clock_bases();
        // The local base comes before the UTC base. Both are plain 64-bit counts, so swapping them
        // would still compile.
        kelvra2::rtc::Rtc clock(h.kernel(), bases.local_base_us, bases.utc_base_us);
        kelvra2::rtc::register_rtc(clock, h.runtime());
        kelvra2::test::ImportCaller call(h);
        h.kernel().now_us = c.guest_time;

        const std::uint32_t tick = h.scratch(8);
        EXPECT_EQ(call("sceRtc", kGetTick, {tick}).v0, 0u);
        // The low word comes first in memory. The high word is widened before the shift, because
        // shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(std::uint64_t{h.read_word(tick + 4)} << 32 | h.read_word(tick), c.tick);

        const std::uint32_t record = h.scratch(16);
        EXPECT_EQ(call("sceRtc", kGetLocalTime, {record}).v0, 0u);
        quennivar::GuestMemory& m = h.memory();
        // The record has 16 bytes: six 16-bit fields at offsets 0 to 10, then the microseconds as
        // a 32-bit word at 12.
        DateTime t;
        t.year = m.read16_checked(record);
        t.month = m.read16_checked(record + 2);
        t.day = m.read16_checked(record + 4);
        t.hour = m.read16_checked(record + 6);
        t.minute = m.read16_checked(record + 8);
        t.second = m.read16_checked(record + 10);
        t.microsecond = m.read32_checked(record + 12);
        EXPECT_EQ(text(t), c.local);
    }
}

TEST(Rtc, BadAddressesAreRefused) {
    KernelHarness h;
    kelvra2::rtc::Rtc clock(h.kernel(), 0, 0);
    kelvra2::rtc::register_rtc(clock, h.runtime());
    kelvra2::test::ImportCaller call(h);
    // The last address has room for only the first four of the tick's eight bytes.
    for (const std::uint32_t address : {0u, 0x00001000u, 0x09FFFFFCu}) {
        EXPECT_EQ(hex(call("sceRtc", kGetTick, {address}).v0), hex(kInvalidPointer));
    }
    // Here the last address has room for eight of the record's 16 bytes.
    for (const std::uint32_t address : {0u, 0x00001000u, 0x09FFFFF8u}) {
        EXPECT_EQ(hex(call("sceRtc", kGetLocalTime, {address}).v0), hex(kInvalidPointer));
    }
    // A refused call must write nothing, not even the part that would have fitted.
    EXPECT_EQ(h.read_word(0x09FFFFFC), 0u);
    EXPECT_EQ(h.read_word(0x09FFFFF8), 0u);
}

}  // namespace
