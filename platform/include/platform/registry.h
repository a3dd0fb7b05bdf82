// The registry: three hives (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE), each a text file under $KEYSTEAD_HOME/registry (see
// platform/registry/README.md for the format). Every call reads the hive
// afresh; every change is made under an exclusive lock on the hive and
// written to a temporary file that replaces the hive atomically, so two
// processes writing at once lose nothing. Key and value names compare
// without regard to case, as on Windows; "\" separates key names.
//
// Narrow text is UTF-8 (this platform's ANSI code page): the A functions
// pass strings as UTF-8 bytes, the W functions as wchar_t. String data is
// returned with its terminator, and sizes are in bytes.
#pragma once

#include "platform/export.h"

#include <cstdarg>
#include <cstddef>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/wintypes.h"

using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using HLOCAL = void*;
using SIZE_T = std::size_t;

// The predefined keys, sign-extended as on 64-bit Windows. A handle whose
// low 32 bits name a predefined key is accepted in either extension, so a
// root given as a 32-bit number (0x80000001) works too.
#define KEYSTEAD_PREDEFINED_KEY(n) \
    (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(n))))
#define HKEY_CLASSES_ROOT KEYSTEAD_PREDEFINED_KEY(0x80000000)
#define HKEY_CURRENT_USER KEYSTEAD_PREDEFINED_KEY(0x80000001)
#define HKEY_LOCAL_MACHINE KEYSTEAD_PREDEFINED_KEY(0x80000002)

// Access rights: accepted and ignored (file permissions decide).
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

// Error numbers the registry and FormatMessage report, beyond module.h's.
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010L
#endif
#ifndef ERROR_CANTOPEN
#define ERROR_CANTOPEN 1011L
#endif
#ifndef ERROR_CANTREAD
#define ERROR_CANTREAD 1012L
#endif
#ifndef ERROR_CANTWRITE
#define ERROR_CANTWRITE 1013L
#endif
#ifndef ERROR_REGISTRY_IO_FAILED
#define ERROR_REGISTRY_IO_FAILED 1016L
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {
KEYSTEAD_PLATFORM_API LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                            PHKEY result);
KEYSTEAD_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                            PHKEY result);
// Opens the key or creates it with every missing parent.
KEYSTEAD_PLATFORM_API LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved,
                                              LPSTR keyClass, DWORD options, REGSAM access,
                                              void* security, PHKEY result, LPDWORD disposition);
KEYSTEAD_PLATFORM_API LSTATUS RegCloseKey(HKEY key);

// NULL or "" names the key's default value. With data NULL and size given,
// the size needed is returned; a buffer too small gives ERROR_MORE_DATA with
// the size needed.
KEYSTEAD_PLATFORM_API LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved,
                                               LPDWORD type, LPBYTE data, LPDWORD size);
KEYSTEAD_PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                                               LPDWORD type, LPBYTE data, LPDWORD size);
KEYSTEAD_PLATFORM_API LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                             const BYTE* data, DWORD size);
KEYSTEAD_PLATFORM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved,
                                             DWORD type, const BYTE* data, DWORD size);
KEYSTEAD_PLATFORM_API LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
// Removes a key without sub-keys.
KEYSTEAD_PLATFORM_API LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Removes the sub-key with everything under it; with subKey NULL, removes
// the key's values and sub-keys and keeps the key.
KEYSTEAD_PLATFORM_API LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
// The index-th sub-key name in the order of the hive file.
KEYSTEAD_PLATFORM_API LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                                            LPDWORD reserved, LPSTR keyClass, LPDWORD classLength,
                                            FILETIME* lastWrite);

// System message texts (English) for the error numbers this layer reports,
// each ending in "\r\n" as the system's do. FORMAT_MESSAGE_ALLOCATE_BUFFER
// takes buffer as a pointer to the pointer that receives a LocalAlloc block.
KEYSTEAD_PLATFORM_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId,
                                           DWORD languageId, LPSTR buffer, DWORD size,
                                           va_list* arguments);
KEYSTEAD_PLATFORM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                                           DWORD languageId, LPWSTR buffer, DWORD size,
                                           va_list* arguments);

KEYSTEAD_PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T size);
KEYSTEAD_PLATFORM_API HLOCAL LocalFree(HLOCAL block);
}

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keystead::platform {

// One key of a batch: its path below the batch's root, its default text
// (none: no default value) and its named texts (REG_SZ).
struct RegistryKeyTexts {
    std::string path;
    std::optional<std::string> defaultText;
    std::vector<std::pair<std::string, std::string>> texts;
};

// Removes the trees at `replacedTrees` (missing ones are no failure) and
// then writes `keys`, creating them as needed, all below `root`, in one
// write of the hive: a reader sees the keys as they were or as they are
// now, never without them. ERROR_INVALID_PARAMETER for a key name the hive
// cannot hold; otherwise what a change of the hive answers.
LSTATUS replaceRegistryKeys(HKEY root, const std::vector<std::string>& replacedTrees,
                            const std::vector<RegistryKeyTexts>& keys);

}  // namespace keystead::platform
