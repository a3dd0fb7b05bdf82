// Text conversions. Narrow text is UTF-8 (this platform's ANSI code page),
// wide text is wchar_t (UTF-32 here). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include "platform/export.h"

#include <string>
#include <string_view>

#include "platform/wintypes.h"

#define CP_ACP 0
#define CP_UTF8 65001
// Traditional Chinese (Big5); MultiByteToWideChar only.
#define CP_BIG5 950

extern "C" {
// As on Windows (code pages CP_ACP and CP_UTF8 both ways, CP_BIG5 to wide
// text): a length of -1 converts up to and including the terminator;
// a destination size of 0 asks for the size needed. Returns the number of
// characters written (or needed), 0 on failure with the last error set.
KEYSTEAD_PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source,
                                              int sourceLength, LPWSTR destination,
                                              int destinationSize);
KEYSTEAD_PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source,
                                              int sourceLength, LPSTR destination,
                                              int destinationSize, LPCSTR defaultChar,
                                              BOOL* usedDefaultChar);
}

namespace keystead::platform {

KEYSTEAD_PLATFORM_API std::wstring toWide(std::string_view utf8);
KEYSTEAD_PLATFORM_API std::string toUtf8(std::wstring_view wide);

// Appends one code point as UTF-8; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
void appendUtf8(char32_t codePoint, std::string& out);
// Whether the bytes are UTF-8 as the standard has it: each character in its
// shortest form, no surrogate, nothing above U+10FFFF.
bool isUtf8(std::string_view bytes);

}  // namespace keystead::platform
