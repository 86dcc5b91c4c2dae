#pragma once
// Calendar dates in the host's local time zone.

#include <cstdint>
#include <optional>

namespace kelvra2::platform {

struct CalendarTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The local calendar time of a moment in seconds since the epoch; nothing
// when the host cannot convert it.
std::optional<CalendarTime> local_calendar_time(std::int64_t seconds_since_epoch);

}  // namespace kelvra2::platform
