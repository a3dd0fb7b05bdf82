#include "platform/clock.h"
#include "platform/c_boundary.h"

#include "blocking_sleep.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace keystead::platform {
namespace {

class RealClock final : public Clock {
public:
    std::uint64_t monotonicMs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::int64_t wallMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    void sleepMs(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

// A tm stops at whole seconds, so the milliseconds come from wallMs. A negative remainder is moved
// into 0..999 to match the rounding in secondsOf().
SYSTEMTIME fromTm(const std::tm& tm, std::int64_t wallMs) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(tm.tm_year + 1900);
    st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st.wDay = static_cast<WORD>(tm.tm_mday);
    st.wHour = static_cast<WORD>(tm.tm_hour);
    st.wMinute = static_cast<WORD>(tm.tm_min);
    st.wSecond = static_cast<WORD>(tm.tm_sec);
    std::int64_t ms = wallMs % 1000;
    st.wMilliseconds = static_cast<WORD>(ms < 0 ? ms + 1000 : ms);
    return st;
}

// Rounds down, where plain division would round toward zero: -1500 has quotient -1 and remainder
// -500, so the result is -2, and fromTm() supplies the 500 ms.
std::time_t secondsOf(std::int64_t wallMs) {
    std::int64_t s = wallMs / 1000;
    if (wallMs % 1000 < 0) {
        --s;
    }
    return static_cast<std::time_t>(s);
}

}  // namespace

Clock& platformClock() {
    return *current.load();
}

// Null puts the real clock back, so current never holds null. Only the pointer is kept: the caller
// must keep the clock alive while any thread may still use it.
Clock* setClock(Clock* clock) {
    return current.exchange(clock ? clock : &realClock);
}

std::int64_t unixTime() {
    return secondsOf(platformClock().wallMs());
}

SYSTEMTIME localTimeOf(std::int64_t wallMs) {
    std::time_t t = secondsOf(wallMs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return fromTm(tm, wallMs);
}

}  // namespace keystead::platform

namespace keystead::platform::detail {
namespace {
std::atomic<BeforeBlockingSleep> beforeSleep{nullptr};
}  // namespace

void setBeforeBlockingSleep(BeforeBlockingSleep call) {
    beforeSleep.store(call);
}

}  // namespace keystead::platform::detail

using keystead::platform::platformClock;

extern "C" void Sleep(DWORD milliseconds) {
    keystead::platform::cBoundaryVoid([&] {
        if (auto before = keystead::platform::detail::beforeSleep.load()) {
            before();
        }
        platformClock().sleepMs(milliseconds);
    });
}

extern "C" DWORD GetTickCount() {
    // The cast keeps the low 32 bits, so the count wraps to 0 after 4294967295 ms, about 49.7
    // days.
    return keystead::platform::cBoundary(
        0, [&]() -> DWORD { return static_cast<DWORD>(platformClock().monotonicMs()); });
}

extern "C" void GetLocalTime(LPSYSTEMTIME time) {
    keystead::platform::cBoundaryVoid([&] {
        if (time) {
            *time = keystead::platform::localTimeOf(platformClock().wallMs());
        }
    });
}

extern "C" void GetSystemTime(LPSYSTEMTIME time) {
    keystead::platform::cBoundaryVoid([&] {
        if (!time) {
            return;
        }
        std::int64_t wall = platformClock().wallMs();
        std::time_t t = static_cast<std::time_t>(keystead::platform::unixTime());
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        *time = keystead::platform::fromTm(tm, wall);
    });
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME time) {
    keystead::platform::cBoundaryVoid([&] {
        if (time) {
            *time = keystead::platform::fileTimeFromWallMs(platformClock().wallMs());
        }
    });
}
