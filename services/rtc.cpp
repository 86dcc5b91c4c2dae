/*
 * Turns a start time plus the kernel's microsecond counter into the ticks and local dates the
 * guest reads. clock_bases works out the UTC start, its local offset and the local start, and an
 * Rtc holding such bases adds now_us to them at each query, without asking the environment or the
 * host clock again. Ticks use the UTC base and dates the local one. The calendar arithmetic runs
 * both ways: date to days to measure the host's offset, days to date to fill the guest's record.
 */
#include "services/rtc.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/local_time.hpp"
#include "runtime/hle_call.hpp"
#include "runtime/hle_table.hpp"

namespace kelvra2::rtc {
namespace {

using quennivar::AllegrexContext;
using quennivar::Runtime;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr const char* kEpochVariable = "KELVRA2_RTC_EPOCH";

// Days from 1970-01-01 to a proleptic Gregorian date, counted in 400-year
// eras of 146,097 days from 0000-03-01.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // January and February count as the end of the previous year, which puts the leap day last:
    // 2000-02-29 belongs to year 1999 here.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: year -1 gives era -1, where plain division would give 0
    // and a negative year of era.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // With months numbered from March, (153 * m + 2) / 5 is the number of days before month m: 31
    // for April (m = 1), 61 for May (m = 2).
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719,468 is the day number of 1970-01-01 in this count. That date has era 4 and day of era
    // 135,080, and 584,388 + 135,080 - 719,468 gives 0.
    return era * 146'097 + day_of_era - 719'468;
}

// The inverse of days_from_civil. It fills only the year, month and day of the record.
void civil_from_days(std::int64_t days, DateTime& out) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    // Takes out the leap days before dividing by 365. Day 1460 is the leap day that closes year 3:
    // (1460 - 1) / 365 gives 3, where 1460 / 365 would give 4.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // from March
    out.day = static_cast<std::uint32_t>(day_of_year - (153 * month_index + 2) / 5 + 1);
    out.month = static_cast<std::uint32_t>(month_index < 10 ? month_index + 3 : month_index - 9);
    // The month must be set before this line, since January and February go back to the following
    // calendar year.
    out.year = year_of_era + era * 400 + (out.month <= 2 ? 1 : 0);
}

// Reads the variable again just for the message. It may be unset, because a start time from the
// host clock can also end here through clock_bases.
[[noreturn]] void refuse_epoch(std::string_view reason) {
    const char* text = std::getenv(kEpochVariable);
    throw quennivar::Error(std::string(kEpochVariable) + "=" + (text != nullptr ? text : "") +
                           " is out of range: " + std::string(reason));
}

// Seconds as strtoll reads them (blanks, a sign, digits up to the first other
// character, 0 without digits), in microseconds; nothing when either does
// not fit in signed 64 bits.
std::optional<std::int64_t> epoch_text_micros(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // Takes one sign at most: in "+-5" the minus then stops the digit loop and the result is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t seconds = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::int64_t digit = text[i] - '0';
        // Accumulated with its sign, so that the most negative value fits too.
        if (__builtin_mul_overflow(seconds, 10, &seconds) ||
            __builtin_add_overflow(seconds, negative ? -digit : digit, &seconds)) {
            return std::nullopt;
        }
    }
    std::int64_t micros = 0;
    // 9,223,372,036,854 seconds still fit once multiplied; one second more does not.
    if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return std::nullopt;
    return micros;
}

// A 64-bit sum that wraps like the guest's arithmetic instead of overflowing.
std::int64_t wrapping_add(std::uint64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(a + static_cast<std::uint64_t>(b));
}

}  // namespace

DateTime to_date_time(std::int64_t micros) {
    // Floor division: the time of day is never negative.
    std::int64_t days = micros / kMicrosPerDay;
    std::int64_t rest = micros % kMicrosPerDay;
    // Division truncates toward zero, so -1 microsecond first gives day 0 and rest -1. The
    // correction makes it day -1 and rest 86,399,999,999, which is 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        --days;
        rest += kMicrosPerDay;
    }
    DateTime result;
    civil_from_days(days, result);
    const std::int64_t seconds = rest / kMicrosPerSecond;
    result.hour = static_cast<std::uint32_t>(seconds / 3600);
    result.minute = static_cast<std::uint32_t>(seconds / 60 % 60);
    result.second = static_cast<std::uint32_t>(seconds % 60);
    result.microsecond = static_cast<std::uint32_t>(rest % kMicrosPerSecond);
    return result;
}

std::int64_t rtc_epoch_micros() {
    const char* text = std::getenv(kEpochVariable);
    if (text != nullptr && *text != '\0') {
        const auto micros = epoch_text_micros(text);
        if (!micros) {
            refuse_epoch(
                "the clock counts microseconds in signed 64 bits, so the start time must lie within "
                "9223372036854 seconds of 1970");
        }
        return *micros;
    }
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    return duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int32_t local_time_offset(std::int64_t micros_since_epoch) {
    const std::int64_t seconds = micros_since_epoch / kMicrosPerSecond;
    const auto local = platform::local_calendar_time(seconds);
    if (!local) return 0;  // the host cannot say: count the start time as UTC
    // Reads the local calendar fields as if they were UTC and subtracts the real UTC seconds.
    // Counting whole days keeps this right across midnight: 23:00 UTC shown as 01:00 the next day
    // gives 90,000 - 82,800 = 7,200.
    const std::int64_t local_seconds = days_from_civil(local->year, local->month, local->day) * kSecondsPerDay +
                                       local->hour * 3600 + local->minute * 60 + local->second;
    return static_cast<std::int32_t>(local_seconds - seconds);
}

std::int32_t local_time_offset() { return local_time_offset(rtc_epoch_micros()); }

ClockBases clock_bases() {
    ClockBases bases;
    bases.utc_base_us = rtc_epoch_micros();
    // Uses the start time just read instead of the overload without arguments, which would read
    // the host clock a second time and could see another moment.
    bases.local_offset_seconds = local_time_offset(bases.utc_base_us);
    // A start time that fits in UTC can still overflow once the offset is added, so the sum needs
    // its own check.
    if (__builtin_add_overflow(bases.utc_base_us, std::int64_t{bases.local_offset_seconds} * kMicrosPerSecond,
                               &bases.local_base_us)) {
        refuse_epoch("the local start time does not fit the clock's signed 64-bit microseconds");
    }
    return bases;
}

std::uint64_t Rtc::current_tick() const {
    // Unsigned: a start time before the year 1 wraps instead of overflowing.
    return kernel_.now_us + static_cast<std::uint64_t>(utc_base_us_) + kTicksAtUnixEpoch;
}

DateTime Rtc::current_local_time() const { return to_date_time(wrapping_add(kernel_.now_us, local_base_us_)); }

namespace {

using Row = quennivar::HleRow<Rtc>;

void current_tick(Rtc& clock, Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t address = quennivar::arg(ctx, 0);
    // Checks all eight bytes before the first write, so a bad address leaves guest memory
    // untouched.
    if (!runtime.memory.valid_range(address, 8)) return quennivar::set_result(ctx, kErrorInvalidPointer);
    const std::uint64_t tick = clock.current_tick();
    // The low word goes to the lower address, as a little-endian 64-bit value.
    runtime.memory.write32_checked(address, static_cast<std::uint32_t>(tick));
    runtime.memory.write32_checked(address + 4, static_cast<std::uint32_t>(tick >> 32));
    quennivar::set_result(ctx, 0);
}

void current_clock_local_time(Rtc& clock, Runtime& runtime, AllegrexContext& ctx) {
    const std::uint32_t address = quennivar::arg(ctx, 0);
    // Six halfwords fill bytes 0 to 11 and the microseconds bytes 12 to 15.
    if (!runtime.memory.valid_range(address, 16)) return quennivar::set_result(ctx, kErrorInvalidPointer);
    const DateTime now = clock.current_local_time();
    const std::uint32_t halfwords[] = {
        static_cast<std::uint32_t>(now.year), now.month, now.day, now.hour, now.minute, now.second};
    for (std::uint32_t i = 0; i < 6; ++i) {
        runtime.memory.write16_checked(address + 2 * i, static_cast<std::uint16_t>(halfwords[i]));
    }
    runtime.memory.write32_checked(address + 12, now.microsecond);
    quennivar::set_result(ctx, 0);
}

constexpr Row kRtc[] = {
    {0x3F7AD767, current_tick},
    {0xE7C27D1B, current_clock_local_time},
};
static_assert(quennivar::sorted_by_nid(kRtc));

}  // namespace

void register_rtc(Rtc& clock, Runtime& runtime) { quennivar::register_hle_table(runtime, "sceRtc", clock, kRtc); }

}  // namespace kelvra2::rtc
