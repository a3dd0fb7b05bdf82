// The debugger output sink, the clock and the text conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/home.h"
#include "platform/text.h"

namespace {

using namespace keystead::platform;

// Exercises the Windows-style calls of the platform layer from the caller's side: debugger text,
// clock and date functions, the data directory and UTF-8 to wide conversion. Debug text is read
// back through a DebugCapture object or from a log file. Time is driven by a StepClock put in with
// setClock, so Sleep moves the fake time and does not wait. Several tests set process-wide
// environment variables, which later calls in the same process can see.
TEST(DebugOutput, IsCapturedInBothWidths) {
    DebugCapture capture;
    OutputDebugStringA("narrow ");
    OutputDebugStringW(L"寬 wide");
    // A null pointer adds nothing and does not disturb the text already captured.
    OutputDebugStringA(nullptr);
    EXPECT_EQ(capture.text(), "narrow 寬 wide");
}

TEST(DebugOutput, GoesToTheFileThatTheEnvironmentNames) {
    // TEMP has to be set, because a std::string cannot be built from a null pointer.
    const std::string path = std::string(std::getenv("TEMP")) + "/debug.log";
    ::setenv("KEYSTEAD_DEBUG", path.c_str(), 1);  // read at first use in this process
    OutputDebugStringA("to the file\n");
    // The file is read while the process still runs, so the text must have reached it by the time
    // the output call returns.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "to the file\n");
}

TEST(DebugOutput, IsOffByDefault) {
    // Nothing configured, nothing captured: the call must simply return.
    OutputDebugStringA("dropped");
    DebugCapture capture;
    EXPECT_EQ(capture.text(), "");
}

class StepClock final : public Clock {
public:
    std::uint64_t monotonicMs() override { return now; }
    // The time of day is derived from the tick count, so one sleep moves both. With now at 1000
    // the first reading is already one second past the base.
    std::int64_t wallMs() override { return wall + static_cast<std::int64_t>(now); }
    void sleepMs(std::uint32_t ms) override { now += ms; }
    std::uint64_t now = 1000;
    std::int64_t wall = 1700000000000;  // 2023-11-14 22:13:20 UTC
};

TEST(PlatformClock, SleepTickAndTimeOfDayFollowTheInstalledClock) {
    StepClock fake;
    // The fake lives on this test's stack, so the earlier clock is kept and put back before the
    // test returns.
    Clock* previous = setClock(&fake);
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    DWORD before = GetTickCount();
    Sleep(90000);
    EXPECT_EQ(GetTickCount() - before, 90000u);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    // 22:13:20 UTC + 1 s + 90 s, eight hours ahead.
    EXPECT_EQ(local.wYear, 2023);
    EXPECT_EQ(local.wMonth, 11);
    EXPECT_EQ(local.wDay, 15);
    EXPECT_EQ(local.wHour, 6);
    EXPECT_EQ(local.wMinute, 14);
    EXPECT_EQ(local.wSecond, 51);
    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wHour, 22);
    // 1700000000 from the base, 1 from the starting tick count and 90 from the sleep.
    EXPECT_EQ(unixTime(), 1700000091);
    setClock(previous);
}

TEST(PlatformClock, FileTimeRoundTripsAndHasTheWindowsEpoch) {
    FILETIME ft = fileTimeFromWallMs(0);
    // 1970-01-01 is 116444736000000000 intervals after 1601-01-01.
    EXPECT_EQ((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime,
              116444736000000000ULL);
    EXPECT_EQ(wallMsFromFileTime(fileTimeFromWallMs(1700000000123)), 1700000000123);
}

TEST(DataDirectory, IsKeysteadHomeElseUnderTheUsersHome) {
    ::setenv("KEYSTEAD_HOME", "/srv/keystead-test", 1);
    EXPECT_EQ(dataDirectory(), "/srv/keystead-test");
    ::unsetenv("KEYSTEAD_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(dataDirectory(), "/home/someone/.local/share/keystead");
}

struct TextCase {
    std::string utf8;
    std::wstring wide;
};

class TextConversions : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversions, RoundTrip) {
    EXPECT_EQ(toWide(GetParam().utf8), GetParam().wide);
    EXPECT_EQ(toUtf8(GetParam().wide), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextConversions,
                         ::testing::Values(TextCase{"", L""}, TextCase{"abc", L"abc"},
                                           TextCase{"卡片登入失敗", L"卡片登入失敗"},
                                           TextCase{"é€😀", L"é€\U0001F600"}));

TEST(TextConversions, InvalidUtf8BecomesReplacementCharacters) {
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the \xFF escape.
    EXPECT_EQ(toWide("a\xFF"
                     "b\xC3"),
              L"a\uFFFDb\uFFFD");
    EXPECT_EQ(toWide("\xC0\xAF"), L"\uFFFD");  // overlong form
}

TEST(TextConversions, WindowsSizeProtocol) {
    const char* text = "卡片";
    int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    EXPECT_EQ(needed, 3);  // two characters and the terminator
    wchar_t wide[3];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 3), 3);
    EXPECT_EQ(std::wstring(wide), L"卡片");
    // Room for the two characters but not for the terminator, so the call returns 0 and not a
    // shortened count.
    wchar_t tooSmall[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, tooSmall, 2), 0);
    char narrow[16];
    // Three UTF-8 bytes for each of the two characters and one for the terminator make 7.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"卡片", -1, narrow, sizeof narrow, nullptr, nullptr),
              7);
    EXPECT_STREQ(narrow, text);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, text, -1, wide, 3), 0);  // only the ANSI page is UTF-8
}

}  // namespace
