// Module loading and the thread's last-error value.
//
// A file name is matched case-insensitively per path component, as on
// Windows: "ETOKEN.DLL" finds "etoken.dll". A bare name (no "/") is looked up
// by the dynamic loader's own search path first and then, case-insensitively,
// in the directories of LD_LIBRARY_PATH and KEYSTEAD_MODULE_PATH. The current
// directory is never searched. The system libraries whose functions this
// layer provides ("kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll",
// "oleaut32.dll", "crypt32.dll") load as the platform library itself.
#pragma once

#include "platform/export.h"

#include <string>
#include <string_view>

#include "platform/wintypes.h"

// Last-error values this layer sets, shared by its facilities.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_MORE_DATA 234L

extern "C" {
KEYSTEAD_PLATFORM_API HMODULE LoadLibraryA(LPCSTR fileName);
KEYSTEAD_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
KEYSTEAD_PLATFORM_API BOOL FreeLibrary(HMODULE module);
KEYSTEAD_PLATFORM_API DWORD GetLastError();
KEYSTEAD_PLATFORM_API void SetLastError(DWORD error);
// The file name of a loaded module (or of the main program for NULL), with
// "/" separators. Returns the number of characters copied, without the
// terminator; a buffer that is too small receives a cut text and
// ERROR_INSUFFICIENT_BUFFER.
KEYSTEAD_PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// The same as wide text; the size and the result count wide characters.
KEYSTEAD_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
}

namespace keystead::platform {

// The module (shared library or program) that contains the given address;
// NULL when the address belongs to none. The handle needs no FreeLibrary.
KEYSTEAD_PLATFORM_API HMODULE moduleContaining(const void* address);

// The path that LoadLibraryA would open for a name, after case-insensitive
// matching; empty when nothing matches.
std::string resolveModulePath(const std::string& fileName);

// The absolute path of a file in the platform library's own directory, where
// the parts of the platform that load only when needed stand (the display
// backend, the text and PNG drawing); empty if that directory is unknown.
std::string besidePlatformLibrary(std::string_view fileName);

}  // namespace keystead::platform
