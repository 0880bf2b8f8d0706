/*
 * Converts through localtime_r and fills out only once all checks have passed.
 */
#include "core/platform/localtime.h"

#include <ctime>
#include <limits>

namespace QUtils::platform {

bool localTime(int64_t seconds, LocalTimeParts& out)
{
    if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max())
        return false;
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    // tm_year counts from 1900, so the largest value accepted is 2147481747, which gives the year
    // 2147483647.
    if (!localtime_r(&t, &parts) || parts.tm_year > std::numeric_limits<int>::max() - 1900)
        return false;
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    return true;
}

}  // namespace QUtils::platform
