// The dispatch members that several controls share: FullPath (the directory
// of the control's own library), getRegistryValueStr (a string value the
// page names) and setLanguage (the UI language of the calling thread), with
// checkOSVersion and applyUILanguage behind the last. A control forwards its
// members here with its own last-error text (LastErrorStr, 512 bytes):
//
//   STDMETHODIMP CInkstoneCtrl::get_FullPath(BSTR* pVal) { return FullPath(pVal); }
//   STDMETHODIMP CInkstoneCtrl::setLanguage(BSTR language, long* pVal) {
//       return ::setLanguage(language, pVal, m_chLastErrorStr);
//   }
//   STDMETHODIMP CPickwellCtrl::setLanguage(BSTR language, long* pVal) {
//       return ::setLanguage(language, pVal, m_chLastErrorStr,
//                            "CPickwellCtrl::setLanguage -> Unknow Error");
//   }
#pragma once

#include <cstddef>

#include "platform/com.h"
#include "platform/resources.h"
#include "platform/wintypes.h"

// The size of every control's last-error text.
constexpr std::size_t kLastErrorStrSize = 512;

// The text that setLanguage leaves after an exception unless the control
// names its own.
inline constexpr const char kSetLanguageErrorText[] =
    "CBrandtelTxnCtrl::setLanguage -> Unknow Error";

// The directory of a library's file with its trailing "/", as a new BSTR in
// pVal. With library NULL: the library this code is compiled into (the
// control's own). S_OK; S_FALSE with pVal untouched when the file name
// cannot be read; E_OUTOFMEMORY when the BSTR cannot be allocated;
// E_POINTER for a NULL pVal.
HRESULT FullPath(BSTR* pVal, HMODULE library = nullptr);

// The string value regKeyName of the key regDir under the predefined root
// regRootKey (0x80000000 HKEY_CLASSES_ROOT, 0x80000001 HKEY_CURRENT_USER,
// 0x80000002 HKEY_LOCAL_MACHINE), read as narrow text up to its first NUL,
// as a new BSTR in regValue. A registry failure writes its text into
// lastErrorStr and leaves regValue untouched; the result is S_OK all the
// same. S_FALSE after an exception (regValue untouched); E_POINTER for a
// NULL regValue.
HRESULT getRegistryValueStr(ULONG regRootKey, BSTR regDir, BSTR regKeyName, BSTR* regValue,
                            char (&lastErrorStr)[kLastErrorStrSize]);

// The member as a control offers it to pages: the page-address check of
// IsWebCtl first; a page it refuses reads nothing, gets kRefusedPageText
// in lastErrorStr, regValue untouched and S_FALSE. Every control's
// getRegistryValueStr calls this form.
HRESULT getRegistryValueStr(IOleClientSite* clientSite, ULONG regRootKey, BSTR regDir,
                            BSTR regKeyName, BSTR* regValue,
                            char (&lastErrorStr)[kLastErrorStrSize]);

// The text of a page refused by the address check (code 61).
inline constexpr char kRefusedPageText[] =
    "Can't identify the URL, please contact customer service.";
inline constexpr int kRefusedPageCode = 61;

// Sets the calling thread's UI language from "en_US", "zh_CN" or any other
// text (Traditional Chinese); an empty or NULL language changes nothing.
// S_OK with 0 in pVal; S_FALSE with 99 and exceptionText in lastErrorStr
// after an exception; E_POINTER for a NULL pVal.
HRESULT setLanguage(BSTR language, LONG* pVal, char (&lastErrorStr)[kLastErrorStrSize],
                    const char* exceptionText = kSetLanguageErrorText);

// 1 for Windows before 6.0, 2 for 6.0 and later (a failed query counts as
// before 6.0).
int checkOSVersion();

// Sets the calling thread's UI language (the thread locale before 6.0):
// 1033 for "en_US", 2052 for "zh_CN" (either compared without regard to
// case), 1028 for any other text or NULL. Always 0.
int applyUILanguage(const wchar_t* language);
