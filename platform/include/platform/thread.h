// Threads in the shape the components start them: created suspended,
// resumed, waited for with a time-out, their exit code read, their handle
// closed. Time-outs run on the platform clock (platform/clock.h), so a test
// with a virtual clock lets a 600000 ms wait run out in no time.
//
//   HANDLE worker = CreateThread(nullptr, 0, &work, argument, CREATE_SUSPENDED, nullptr);
//   ResumeThread(worker);
//   if (WaitForSingleObject(worker, 600000) == WAIT_TIMEOUT) { ... }
//   CloseHandle(worker);
//
// A handle keeps the thread's record alive; the thread itself runs to its
// end whether or not its handle was closed (it is detached, never killed).
#pragma once

#include "platform/export.h"

#include <cstddef>

#include "platform/wintypes.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using SIZE_T = std::size_t;

#define CREATE_SUSPENDED 0x00000004u
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

extern "C" {
// Starts `start(parameter)` on a new thread, held before its first
// instruction when flags hold CREATE_SUSPENDED. NULL with
// ERROR_NOT_ENOUGH_MEMORY when no thread can be made, or
// ERROR_INVALID_PARAMETER for a NULL routine. The thread's id goes to
// threadId when given.
KEYSTEAD_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                          LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                          DWORD flags, LPDWORD threadId);
// Lowers the suspend count by one and lets the thread run when it reaches
// 0. The count before the call; (DWORD)-1 with ERROR_INVALID_HANDLE for a
// handle that is not a thread's.
KEYSTEAD_PLATFORM_API DWORD ResumeThread(HANDLE thread);
// WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT when `milliseconds`
// of platform time pass first (INFINITE: no time-out), WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not a thread's. A suspended
// thread does not end by itself.
KEYSTEAD_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The routine's result once the thread has ended, STILL_ACTIVE before.
KEYSTEAD_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Releases the handle. FALSE with ERROR_INVALID_HANDLE for a handle that is
// not one of this layer's.
KEYSTEAD_PLATFORM_API BOOL CloseHandle(HANDLE handle);
}
