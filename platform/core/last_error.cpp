/*
 * Keeps the last error code per thread, so a failure in one thread never overwrites another's.
 */
#include "platform/c_boundary.h"
#include "platform/module.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

extern "C" DWORD GetLastError() {
    return keystead::platform::cBoundary(0, [&]() -> DWORD { return lastError; });
}
extern "C" void SetLastError(DWORD error) {
    keystead::platform::cBoundaryVoid([&] { lastError = error; });
}
