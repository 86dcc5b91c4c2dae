#pragma once
// The real-time clock as the game sees it (sceRtc). Guest dates are a start
// time fixed when the program starts plus the kernel's virtual clock, so they
// advance with guest time, not with the host's clock, and runs with the same
// start time in the same host time zone see the same dates.

#include <cstdint>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::rtc {

inline constexpr std::uint32_t kErrorInvalidPointer = 0x80000103;
// Microseconds from 0001-01-01 to 1970-01-01, where guest ticks count from.
inline constexpr std::uint64_t kTicksAtUnixEpoch = 62'135'596'800'000'000;

// The fields of the guest date-time record (the year is written as its low
// 16 bits).
struct DateTime {
    std::int64_t year = 0;
    std::uint32_t month = 0;  // 1 to 12
    std::uint32_t day = 0;    // 1 to 31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    std::uint32_t microsecond = 0;
    bool operator==(const DateTime&) const = default;
};

// The proleptic Gregorian date and time of a count of microseconds since
// 1970-01-01 00:00; before 1970 the time of day still counts forward from
// midnight.
DateTime to_date_time(std::int64_t micros);

// The start time in microseconds since 1970 UTC: KELVRA2_RTC_EPOCH in seconds
// when it is set and not empty (leading blanks and a sign allowed, reading
// stops at the first character that is not a digit), else the host's clock.
// Throws quennivar::Error when the seconds do not fit the clock's signed
// 64-bit microseconds.
std::int64_t rtc_epoch_micros();

// The host's local time minus UTC in seconds at the given moment (daylight
// saving included); 0 when the host cannot convert that moment.
std::int32_t local_time_offset(std::int64_t micros_since_epoch);
// The same at the moment rtc_epoch_micros names.
std::int32_t local_time_offset();

// What start-up computes once: the start time, its local offset and the
// local start time. Throws quennivar::Error as rtc_epoch_micros does, and
// when the local start time does not fit.
struct ClockBases {
    std::int64_t utc_base_us = 0;
    std::int64_t local_base_us = 0;
    std::int32_t local_offset_seconds = 0;
};
ClockBases clock_bases();

class Rtc {
public:
    Rtc(kernel::EarlyKernel& kernel, std::int64_t local_base_us, std::int64_t utc_base_us)
        : kernel_(kernel), local_base_us_(local_base_us), utc_base_us_(utc_base_us) {}
    Rtc(const Rtc&) = delete;
    Rtc& operator=(const Rtc&) = delete;

    // Microseconds since 0001-01-01 UTC, now in guest time.
    std::uint64_t current_tick() const;
    // The local date and time, now in guest time.
    DateTime current_local_time() const;

private:
    kernel::EarlyKernel& kernel_;
    std::int64_t local_base_us_;
    std::int64_t utc_base_us_;
};

// Registers the two sceRtc handlers of the clock.
void register_rtc(Rtc& clock, quennivar::Runtime& runtime);

}  // namespace kelvra2::rtc
