#include "toolkit/control_members.h"
#include "toolkit/page_address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

namespace {

// A registry key that closes itself.
class OpenKey {
public:
    OpenKey() = default;
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() {
        if (key_) {
            RegCloseKey(key_);
        }
    }
    // Meant for one use on an empty object: a key already held would be overwritten without being
    // closed.
    PHKEY put() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The system's text for an error number, released with LocalFree.
class SystemMessage {
public:
    // With the allocate flag the system stores a new block's address in text_, which is why a
    // pointer to the pointer is passed. Inserts are ignored because no arguments are supplied for
    // them. If there is no message, text_ stays null and text() gives an empty string.
    explicit SystemMessage(DWORD error) {
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&text_), 0, nullptr);
    }
    SystemMessage(const SystemMessage&) = delete;
    SystemMessage& operator=(const SystemMessage&) = delete;
    ~SystemMessage() { LocalFree(text_); }
    const char* text() const { return text_ ? text_ : ""; }

private:
    char* text_ = nullptr;
};

void writeRegistryError(char (&out)[kLastErrorStrSize], const char* step, LSTATUS error) {
    SystemMessage message(static_cast<DWORD>(error));
    keystead::control::ErrorTextWriter{out}("getRegistryValueStr → %s 呼叫錯誤：%d-%s", step,
                                            static_cast<int>(error), message.text());
}

// A predefined root given as its 32-bit number.
HKEY rootKey(ULONG number) {
    // The cast through LONG extends the sign: on a 64-bit system 0x80000002 becomes
    // 0xFFFFFFFF80000002, the form in which the predefined roots are defined. Plain widening would
    // give a different handle.
    return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(number)));
}

std::string narrow(BSTR text) {
    return text ? keystead::platform::toUtf8(std::wstring_view(text, SysStringLen(text)))
                : std::string();
}

// Only A to Z are folded, so the result does not depend on the locale.
wchar_t asciiLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool equalsIgnoringCase(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) {
            return false;
        }
    }
    // The loop stops at the first NUL in either text; they are equal only if both ended there.
    // "en" against "en_US" compares NUL with "_" and fails.
    return *a == *b;
}

}  // namespace

// Gives the directory of the module with its closing slash: "/opt/app/lib.so" becomes "/opt/app/".
// On S_FALSE *pVal is left untouched. The caller frees the BSTR.
HRESULT FullPath(BSTR* pVal, HMODULE library) {
    if (!pVal) {
        return E_POINTER;
    }
    if (!library) {
        // The address of a function in this code identifies the module that holds it.
        library =
            keystead::platform::moduleContaining(reinterpret_cast<const void*>(&checkOSVersion));
    }
    // 512 wide characters, not bytes: a directory with non-ASCII names
    // takes more bytes than characters.
    constexpr DWORD kPathSize = 512;
    wchar_t path[kPathSize] = {};
    DWORD length = library ? GetModuleFileNameW(library, path, kPathSize) : 0;
    // A length equal to the buffer size means the path was cut, so it is refused and not used in
    // part.
    if (length == 0 || length >= kPathSize) {
        return S_FALSE;
    }
    wchar_t* lastSlash = std::wcsrchr(path, L'/');
    if (!lastSlash) {
        return S_FALSE;
    }
    BSTR result = SysAllocStringLen(path, static_cast<UINT>(lastSlash + 1 - path));
    if (!result) {
        return E_OUTOFMEMORY;
    }
    *pVal = result;
    return S_OK;
}

HRESULT getRegistryValueStr(ULONG regRootKey, BSTR regDir, BSTR regKeyName, BSTR* regValue,
                            char (&lastErrorStr)[kLastErrorStrSize]) {
    if (!regValue) {
        return E_POINTER;
    }
    try {
        std::string dir = narrow(regDir);
        std::string name = narrow(regKeyName);

        OpenKey key;
        LSTATUS status = RegOpenKeyExA(rootKey(regRootKey), dir.c_str(), 0, KEY_READ, key.put());
        if (status != ERROR_SUCCESS) {
            writeRegistryError(lastErrorStr, "RegOpenKeyEx", status);
            return S_OK;
        }
        DWORD size = 0;
        status = RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            writeRegistryError(lastErrorStr, "1.RegQueryValueEx", status);
            return S_OK;
        }
        std::size_t blockSize = static_cast<std::size_t>(size) + 1;
        keystead::HeapPtr<char> block(static_cast<char*>(std::calloc(blockSize, 1)));
        if (!block) {
            keystead::control::ErrorTextWriter{lastErrorStr}(
                "getRegistryValueStr → allocate memory[%zu] 錯誤", blockSize);
            return S_OK;
        }
        // The value may have grown since it was measured: the size passed
        // keeps the read inside the block, and the byte after it stays NUL.
        status = RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr,
                                  reinterpret_cast<LPBYTE>(block.get()), &size);
        if (status != ERROR_SUCCESS) {
            writeRegistryError(lastErrorStr, "2.RegQueryValueEx", status);
            return S_OK;
        }
        std::wstring text = keystead::platform::toWide(block.get());
        BSTR result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!result) {
            return S_FALSE;
        }
        *regValue = result;
        return S_OK;
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT getRegistryValueStr(IOleClientSite* clientSite, ULONG regRootKey, BSTR regDir,
                            BSTR regKeyName, BSTR* regValue,
                            char (&lastErrorStr)[kLastErrorStrSize]) {
    if (!regValue) {
        return E_POINTER;
    }
    try {
        if (IsWebCtl(clientSite) != kPageAllowed) {
            keystead::control::ErrorTextWriter{lastErrorStr}("%s", kRefusedPageText);
            return S_FALSE;
        }
    } catch (...) {
        return S_FALSE;
    }
    return getRegistryValueStr(regRootKey, regDir, regKeyName, regValue, lastErrorStr);
}

HRESULT setLanguage(BSTR language, LONG* pVal, char (&lastErrorStr)[kLastErrorStrSize],
                    const char* exceptionText) {
    if (!pVal) {
        return E_POINTER;
    }
    try {
        if (language && SysStringLen(language) > 0) {
            applyUILanguage(language);
        }
        *pVal = 0;
        return S_OK;
    } catch (...) {
        *pVal = 99;
        keystead::control::ErrorTextWriter{lastErrorStr}(
            "%s", exceptionText ? exceptionText : kSetLanguageErrorText);
        return S_FALSE;
    }
}

// Returns 2 for major version 6 or later, and 1 for older systems or when the query fails.
int checkOSVersion() {
    OSVERSIONINFOW info{};
    // The size field must be set before the call, which uses it to tell which structure it was
    // given.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info) || info.dwMajorVersion < 6) {
        return 1;
    }
    return 2;
}

// Codes match in any letter case, so "EN_us" selects English. Null and unknown codes such as
// "fr_FR" fall back to Traditional Chinese. The setting affects the calling thread only.
int applyUILanguage(const wchar_t* language) {
    int version = checkOSVersion();
    LANGID id = keystead::platform::kLanguageTraditionalChinese;
    if (language && equalsIgnoringCase(language, L"en_US")) {
        id = keystead::platform::kLanguageEnglish;
    } else if (language && equalsIgnoringCase(language, L"zh_CN")) {
        id = keystead::platform::kLanguageSimplifiedChinese;
    }
    // The platform always offers the thread UI language; the thread locale
    // is what systems before 6.0 had instead.
    if (version >= 2) {
        SetThreadUILanguage(id);
    } else {
        SetThreadLocale(id);
    }
    return 0;
}
