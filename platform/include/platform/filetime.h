// FILETIME conversions: UTC to local time, to broken-down time, and order.
#pragma once

#include "platform/export.h"

#include "platform/clock.h"
#include "platform/wintypes.h"

extern "C" {
// Local time of a UTC FILETIME, with the time zone's offset (daylight saving
// included) in force at that instant. FALSE with ERROR_INVALID_PARAMETER for a
// missing argument or a result outside the FILETIME range.
KEYSTEAD_PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* fileTime,
                                                   LPFILETIME localFileTime);

// Year, month, day, weekday, hour, minute, second and milliseconds of a
// FILETIME. FALSE with ERROR_INVALID_PARAMETER for a value of 2^63 or more.
KEYSTEAD_PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

// -1, 0 or 1 as the first time is earlier than, equal to or later than the
// second.
KEYSTEAD_PLATFORM_API LONG CompareFileTime(const FILETIME* first, const FILETIME* second);
}
