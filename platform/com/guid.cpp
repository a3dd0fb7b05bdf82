// GUID text forms: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case on
// output, either case on input.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "platform/c_boundary.h"
#include "platform/com.h"
#include "platform/com_support.h"

namespace keystead::com {

// Writes 38 characters and a terminator, which CHARS_IN_GUID has to hold. The first two bytes of
// Data4 form the fourth group and the other six the last one.
std::string guidToString(REFGUID guid) {
    char text[CHARS_IN_GUID];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, which parse takes as the
// end of the attempt.
int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Serves narrow and wide text alike by walking it beside kShape. The GUID is written after the
// last character has passed, so a failed parse leaves the caller's value as it was.
template <class Char>
bool parse(const Char* text, std::size_t length, GUID& guid) {
    // Positions of the hexadecimal digits within the 38 characters.
    static constexpr char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // sizeof counts the terminator, so 39 - 1 = 38 characters are required. The check also keeps
    // text[i] within bounds in the loop.
    if (length != sizeof kShape - 1) {
        return false;
    }
    unsigned char bytes[16];
    int nibble = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (kShape[i] != 'x') {
            if (static_cast<wchar_t>(text[i]) != static_cast<wchar_t>(kShape[i])) {
                return false;
            }
            continue;
        }
        int value = hexValue(static_cast<wchar_t>(text[i]));
        if (value < 0) {
            return false;
        }
        // Digits arrive high half first: for "3F" the byte becomes 0x30 and then 0x30 | 0x0F =
        // 0x3F. The plain assignment for the high half also initialises the byte.
        if (nibble % 2 == 0) {
            bytes[nibble / 2] = static_cast<unsigned char>(value << 4);
        } else {
            bytes[nibble / 2] |= static_cast<unsigned char>(value);
        }
        ++nibble;
    }
    // The text has the most significant digits first, so the integer fields are put together by
    // shifts and do not depend on the byte order of the machine: 12 34 56 78 gives 0x12345678.
    // Data4 is a byte array and is copied in text order.
    guid.Data1 =
        (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

}  // namespace

bool guidFromString(std::string_view text, GUID& guid) {
    return parse(text.data(), text.size(), guid);
}

// For callers that cannot go on with a malformed value: it throws and quotes the text instead of
// returning a zero GUID.
GUID guidFromSetting(std::string_view text) {
    GUID guid{};
    if (!guidFromString(text, guid)) {
        throw std::invalid_argument("not a braced GUID: " + std::string(text));
    }
    return guid;
}

}  // namespace keystead::com

using keystead::com::guidToString;

// Returns the count of characters written with the terminator, or 0 with the buffer untouched if
// it is null or too small.
extern "C" int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
    return keystead::platform::cBoundary(0, [&]() -> int {
        if (!text || size < CHARS_IN_GUID) {
            return 0;
        }
        std::string narrow = guidToString(guid);
        // The index runs up to size() itself so that the terminator is copied too.
        for (std::size_t i = 0; i <= narrow.size(); ++i) {
            text[i] = static_cast<OLECHAR>(narrow.c_str()[i]);
        }
        return CHARS_IN_GUID;
    });
}

namespace {

// The caller owns the returned text and frees it with CoTaskMemFree. The allocation has exactly
// the size StringFromGUID2 asks for, so that call does not refuse it.
HRESULT guidToTaskString(REFGUID guid, LPOLESTR* text) {
    if (!text) {
        return E_INVALIDARG;
    }
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(OLECHAR)));
    if (!*text) {
        return E_OUTOFMEMORY;
    }
    StringFromGUID2(guid, *text, CHARS_IN_GUID);
    return S_OK;
}

}  // namespace

extern "C" HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    return keystead::platform::cBoundary(
        E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT { return guidToTaskString(clsid, text); });
}

extern "C" HRESULT StringFromIID(REFIID iid, LPOLESTR* text) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY,
                                         [&]() -> HRESULT { return guidToTaskString(iid, text); });
}

extern "C" HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!iid) {
            return E_INVALIDARG;
        }
        // A null text is not an error: it stands for the null identifier.
        if (!text) {
            *iid = IID_NULL;
            return S_OK;
        }
        return keystead::com::parse(text, std::wcslen(text), *iid) ? S_OK : E_INVALIDARG;
    });
}

// A text that is not in braces is taken for a ProgID, as the system does.
extern "C" HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    return keystead::platform::cBoundary(E_FAIL, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!clsid) {
            return E_INVALIDARG;
        }
        if (!text) {
            *clsid = CLSID_NULL;
            return S_OK;
        }
        // The opening brace settles the form. A malformed braced text fails here and is not looked
        // up as a ProgID; an empty text goes to CLSIDFromProgID, which refuses it.
        if (text[0] == L'{') {
            return keystead::com::parse(text, std::wcslen(text), *clsid) ? S_OK : CO_E_CLASSSTRING;
        }
        return CLSIDFromProgID(text, clsid);
    });
}
