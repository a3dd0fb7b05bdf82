// Threads: suspended start, resume, waits with a time-out on the platform
// clock, exit codes and handle checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/module.h"
#include "platform/thread.h"
#include "testing/virtual_clock.h"

namespace {

// Incremented on worker threads and read by the test thread, hence atomic. A test that checks the
// count resets it first.
std::atomic<int> runs{0};

// The parameter itself becomes the exit code, cut to a DWORD: 42 gives 42 and a null parameter
// gives 0.
DWORD countRun(LPVOID parameter) {
    ++runs;
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

// Runs until the flag it is given is set.
DWORD waitForRelease(LPVOID parameter) {
    // The flag lives on the test's stack, so the test must wait for this thread to end before it
    // returns.
    auto* release = static_cast<std::atomic<bool>*>(parameter);
    while (!release->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
}

TEST(Threads, SuspendedThreadRunsOnlyOnceResumedAndGivesItsExitCode) {
    runs = 0;
    DWORD id = 0;
    HANDLE thread =
        CreateThread(nullptr, 0, &countRun, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    // Real time passes here so that a thread which wrongly ignored CREATE_SUSPENDED would have a
    // chance to raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), 0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // ResumeThread returns the suspend count from before the call, so 1 means that this call let
    // the thread go.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs.load(), 1);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(ResumeThread(thread), 0u);  // nothing left to resume
    EXPECT_TRUE(CloseHandle(thread));
}

// The wait is for 600000 ms of virtual time. The first advance leaves the clock at 599999, one
// short, and the second reaches the limit exactly.
TEST(Threads, WaitRunsOutOnTheVirtualClockWhileTheThreadKeepsRunning) {
    keystead::testing::VirtualClock clock;
    std::atomic<bool> release{false};
    HANDLE thread = CreateThread(nullptr, 0, &waitForRelease, &release, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    // Another thread moves the clock past the time-out; the wait notices it
    // in real time although the worker never ends by itself.
    std::thread mover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clock.advance(599999);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clock.advance(1);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(thread, 600000), WAIT_TIMEOUT);
    // Ten real seconds is a generous bound that still fails if the wait sleeps for the ten minutes
    // it was asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_GE(clock.elapsedMs(), 600000u);
    // Joined before clock goes out of scope, since the lambda uses it by reference and destroying
    // a joinable std::thread ends the process.
    mover.join();

    // The time-out did not stop the worker. It is released and waited for here, while the flag it
    // reads still exists, and then gives its own exit code 7.
    release = true;
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, AnEndedThreadIsSeenBeforeTheTimeOut) {
    keystead::testing::VirtualClock clock;
    HANDLE thread = CreateThread(nullptr, 0, &countRun, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // This first wait makes sure the thread has ended, so the zero time-out below tests only that
    // a finished thread wins over an expired wait.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    clock.advance(10);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, BadHandlesAndRoutinesAreRefused) {
    // Its address is a non-null pointer that CreateThread never returned, which a plain null check
    // would let through.
    int notAHandle = 0;
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    // The last error is read directly after the failing call, before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ResumeThread(&notAHandle), static_cast<DWORD>(-1));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(&notAHandle));

    // A closed handle is not used again; the thread itself runs on.
    HANDLE thread = CreateThread(nullptr, 0, &countRun, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // Resumed before the handle is closed, because without the handle nothing here could start the
    // thread any more.
    ResumeThread(thread);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
}

}  // namespace
