/*
 * Splits a moment into local calendar fields with the reentrant localtime_r.
 */
#include "platform/system/local_time.hpp"

#include <ctime>

namespace kelvra2::platform {

std::optional<CalendarTime> local_calendar_time(std::int64_t seconds_since_epoch) {
    const std::time_t moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm parts{};
    if (::localtime_r(&moment, &parts) == nullptr) return std::nullopt;
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                        parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace kelvra2::platform
