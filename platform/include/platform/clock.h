// The one clock of the platform: Sleep, GetTickCount, the time of day and the
// seconds used for seeds all read it. Tests install a virtual clock so that
// long countdowns run in milliseconds.
#pragma once

#include "platform/export.h"

#include <cstdint>

#include "platform/wintypes.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

extern "C" {
KEYSTEAD_PLATFORM_API void Sleep(DWORD milliseconds);
KEYSTEAD_PLATFORM_API DWORD GetTickCount();
KEYSTEAD_PLATFORM_API void GetLocalTime(LPSYSTEMTIME time);
KEYSTEAD_PLATFORM_API void GetSystemTime(LPSYSTEMTIME time);
KEYSTEAD_PLATFORM_API void GetSystemTimeAsFileTime(LPFILETIME time);
}

namespace keystead::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, never going back.
    virtual std::uint64_t monotonicMs() = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual std::int64_t wallMs() = 0;
    virtual void sleepMs(std::uint32_t milliseconds) = 0;
};

// The clock in force; the real one unless a test installed another.
KEYSTEAD_PLATFORM_API Clock& platformClock();

// Installs a clock (not owned; it must outlive its use) or, with nullptr, the
// real one again. Returns the clock that was in force.
KEYSTEAD_PLATFORM_API Clock* setClock(Clock* clock);

// Whole seconds since 1970-01-01 UTC on the platform clock (what the C
// library's time() gives), for seeds and file names.
KEYSTEAD_PLATFORM_API std::int64_t unixTime();

// Broken-down local time of a wall-clock instant.
SYSTEMTIME localTimeOf(std::int64_t wallMs);

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Conversions between the wall clock's milliseconds and FILETIME.
inline FILETIME fileTimeFromWallMs(std::int64_t wallMs) {
    auto ticks = static_cast<std::uint64_t>(wallMs * 10000 + kEpochDifference);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}
inline std::int64_t wallMsFromFileTime(const FILETIME& time) {
    auto ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (ticks - kEpochDifference) / 10000;
}

}  // namespace keystead::platform
