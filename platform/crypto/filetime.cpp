// FILETIME conversions to local time and to broken-down time.
#include <ctime>

#include "platform/c_boundary.h"
#include "platform/crypt.h"
#include "platform/filetime.h"

namespace {

// A FILETIME counts steps of 100 nanoseconds since 1601-01-01 UTC.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr std::uint64_t kMaxTicks = 0x7FFFFFFFFFFFFFFFULL;

std::uint64_t ticksOf(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME fromTicks(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it
    // shifts no month within the year.
    days += 719468;
    // An era is 400 years, always 146097 days. The subtraction makes the division round down for
    // negative counts too.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135080 in era 4, and
    // (135080 - 92 + 3 - 0) / 365 gives year 369 of the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0, and five of them in a row span 153 days. Day 306 of the
    // year gives mp 10, day 1 and month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year before, so they add one: 369 + 1600 + 1 is
    // 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

}  // namespace

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!fileTime || !localFileTime) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::uint64_t ticks = ticksOf(*fileTime);
        // Signed, because times before 1970 come out negative.
        const auto seconds =
            static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
        const auto instant = static_cast<std::time_t>(seconds);
        std::tm local{};
        if (!::localtime_r(&instant, &local)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The offset in force at that instant, daylight saving included, not the current one. One
        // hour east of UTC is 3600 seconds, or 36000000000 ticks.
        const std::int64_t offset = local.tm_gmtoff * static_cast<std::int64_t>(kTicksPerSecond);
        // Refuses a shift that would fall before 1601 or pass kMaxTicks. Once past this test,
        // adding a negative offset as unsigned wraps round to the right difference.
        if ((offset < 0 && ticks < static_cast<std::uint64_t>(-offset)) ||
            (offset > 0 && ticks > kMaxTicks - static_cast<std::uint64_t>(offset))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *localFileTime = fromTicks(ticks + static_cast<std::uint64_t>(offset));
        return TRUE;
    });
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        // Counts with the top bit set are refused. The null tests come first because ticksOf reads
        // through the pointer.
        if (!fileTime || !systemTime || ticksOf(*fileTime) > kMaxTicks) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::uint64_t ticks = ticksOf(*fileTime);
        const std::uint64_t totalSeconds = ticks / kTicksPerSecond;
        const auto days = static_cast<std::int64_t>(totalSeconds / 86400);
        const auto secondOfDay = static_cast<unsigned>(totalSeconds % 86400);
        // 1601-01-01 lies 134774 days before 1970-01-01 and was a Monday.
        std::int64_t year = 0;
        unsigned month = 0;
        unsigned day = 0;
        civilFromDays(days - 134774, year, month, day);
        systemTime->wYear = static_cast<WORD>(year);
        systemTime->wMonth = static_cast<WORD>(month);
        systemTime->wDay = static_cast<WORD>(day);
        // Sunday is 0, so day 0, a Monday, must give 1.
        systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
        systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
        systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
        systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
        // 10000 ticks make a millisecond: 12345678 ticks are 1234 of them, stored as 1 second and
        // 234 milliseconds. The remainder is cut off, not rounded.
        systemTime->wMilliseconds = static_cast<WORD>(ticks / 10000 % 1000);
        return TRUE;
    });
}
