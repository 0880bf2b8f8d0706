// Local calendar time of a moment, as the system's time-zone rules give it.
#pragma once

#include <cstdint>

namespace QUtils::platform {

struct LocalTimeParts {
    int year = 0;    // full year
    int month = 0;   // 0 to 11
    int day = 0;     // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Converts seconds since 1970 (UTC) to local time; false when the system cannot convert it.
bool localTime(int64_t seconds, LocalTimeParts& out);

}  // namespace QUtils::platform
