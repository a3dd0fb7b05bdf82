#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "platform/c_boundary.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace {

// What a thread and its handles share: the suspend count, the end and the
// exit code. The thread holds a reference until it has ended, so a handle
// closed early never leaves it without its record.
struct ThreadRecord {
    std::mutex mutex;
    // Signals both the release from suspension and the end, so each waiter must test its own
    // condition again after waking.
    std::condition_variable changed;
    DWORD suspendCount = 0;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
};

struct ThreadHandle {
    std::shared_ptr<ThreadRecord> record;
};

// The handles handed out and not closed: a handle is checked against them
// before it is used, so a stale or foreign handle fails instead of being
// read.
std::mutex handlesMutex;
std::set<ThreadHandle*>& liveHandles() {
    static auto* handles = new std::set<ThreadHandle*>();  // outlives every thread
    return *handles;
}

std::shared_ptr<ThreadRecord> recordOf(HANDLE handle) {
    // Held until the shared pointer is copied; after that CloseHandle may delete the handle
    // without harm to the caller.
    std::lock_guard lock(handlesMutex);
    auto* thread = static_cast<ThreadHandle*>(handle);
    if (handle == nullptr || liveHandles().count(thread) == 0) {
        return nullptr;
    }
    return thread->record;
}

// A waiter re-reads the platform clock at least this often, so a virtual
// clock that another thread moves on is noticed at once in real time.
constexpr auto kClockPollInterval = std::chrono::milliseconds(2);

}  // namespace

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD threadId) {
    return keystead::platform::cBoundaryLastError(static_cast<HANDLE>(nullptr), [&]() -> HANDLE {
        if (start == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        try {
            auto record = std::make_shared<ThreadRecord>();
            record->suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
            auto handle = std::make_unique<ThreadHandle>(ThreadHandle{record});
            std::thread thread([record, start, parameter] {
                {
                    std::unique_lock lock(record->mutex);
                    record->changed.wait(lock, [&] { return record->suspendCount == 0; });
                }
                const DWORD result = start(parameter);
                std::lock_guard lock(record->mutex);
                record->exitCode = result;
                record->ended = true;
                record->changed.notify_all();
            });
            if (threadId != nullptr) {
                *threadId = static_cast<DWORD>(std::hash<std::thread::id>{}(thread.get_id()));
            }
            thread.detach();
            std::lock_guard lock(handlesMutex);
            liveHandles().insert(handle.get());
            return handle.release();
        } catch (const std::system_error&) {
            // No thread to be had: ERROR_NOT_ENOUGH_MEMORY, as for std::bad_alloc.
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    });
}

extern "C" DWORD ResumeThread(HANDLE thread) {
    return keystead::platform::cBoundaryLastError(static_cast<DWORD>(-1), [&]() -> DWORD {
        const auto record = recordOf(thread);
        if (!record) {
            SetLastError(ERROR_INVALID_HANDLE);
            return static_cast<DWORD>(-1);
        }
        std::lock_guard lock(record->mutex);
        // The caller gets the count before the call: 1 means this call let the thread go, 0 that
        // it was not suspended.
        const DWORD previous = record->suspendCount;
        if (record->suspendCount > 0 && --record->suspendCount == 0) {
            record->changed.notify_all();
        }
        return previous;
    });
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return keystead::platform::cBoundaryLastError(WAIT_FAILED, [&]() -> DWORD {
        const auto record = recordOf(handle);
        if (!record) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        auto& clock = keystead::platform::platformClock();
        const std::uint64_t deadline = clock.monotonicMs() + milliseconds;
        std::unique_lock lock(record->mutex);
        // The end is tested before the clock, so a timeout of 0 still reports a thread that has
        // already ended.
        while (!record->ended) {
            if (milliseconds == INFINITE) {
                record->changed.wait(lock);
                continue;
            }
            const std::uint64_t now = keystead::platform::platformClock().monotonicMs();
            if (now >= deadline) {
                return WAIT_TIMEOUT;
            }
            const auto left = std::chrono::milliseconds(deadline - now);
            // With 50 ms left this sleeps at most 2 ms before the clock is read again; with 1 ms
            // left, at most 1 ms.
            record->changed.wait_for(lock,
                                     std::min<std::chrono::milliseconds>(left, kClockPollInterval));
        }
        return WAIT_OBJECT_0;
    });
}

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> BOOL {
        const auto record = recordOf(thread);
        if (!record || exitCode == nullptr) {
            // A bad handle is reported ahead of a null exitCode.
            SetLastError(record ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return 0;
        }
        std::lock_guard lock(record->mutex);
        *exitCode = record->exitCode;
        return 1;
    });
}

extern "C" BOOL CloseHandle(HANDLE handle) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> BOOL {
        auto* thread = static_cast<ThreadHandle*>(handle);
        {
            std::lock_guard lock(handlesMutex);
            // Erasing both checks and claims the handle, so of two concurrent closes only one
            // reaches the delete.
            if (handle == nullptr || liveHandles().erase(thread) == 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return 0;
            }
        }
        delete thread;
        return 1;
    });
}
