/*
 * Keeps one language identifier per thread and serves it through both the UI language and the
 * locale calls, so a change through either pair shows in the other. Each entry runs its body
 * inside a boundary helper, which is also given the value to return on failure. The version query
 * uses none of this state and fills in fixed numbers.
 */
#include <cstring>

#include "platform/c_boundary.h"
#include "platform/module.h"
#include "platform/resources.h"

namespace {

// The language every thread starts with.
thread_local LANGID threadLanguage = keystead::platform::kLanguageTraditionalChinese;

}  // namespace

extern "C" LANGID SetThreadUILanguage(LANGID language) {
    return keystead::platform::cBoundary(0, [&]() -> LANGID {
        // Zero leaves the thread's language as it was and is returned unchanged.
        if (language != 0) {
            threadLanguage = language;
        }
        return language;
    });
}

extern "C" LANGID GetThreadUILanguage() {
    return keystead::platform::cBoundary(0, [&]() -> LANGID { return threadLanguage; });
}

extern "C" BOOL SetThreadLocale(LCID locale) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        // An LCID is wider than a LANGID: without the upper bound, 0x10404 would be cut to 0x0404
        // by the cast and accepted.
        if (locale == 0 || locale > 0xFFFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        threadLanguage = static_cast<LANGID>(locale);
        return TRUE;
    });
}

extern "C" LCID GetThreadLocale() {
    return keystead::platform::cBoundary(0, [&]() -> LCID { return threadLanguage; });
}

extern "C" BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        // The caller states its structure's size. A larger one passes, but only the base fields
        // are written.
        if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        info->dwMajorVersion = 6;
        info->dwMinorVersion = 2;
        info->dwBuildNumber = 9200;
        info->dwPlatformId = VER_PLATFORM_WIN32_NT;
        std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
        return TRUE;
    });
}
