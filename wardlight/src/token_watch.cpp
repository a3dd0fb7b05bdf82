#include "token_watch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug.h"

namespace wardlight {
namespace {

constexpr CK_RV kAlreadyInitialized = 0x191;  // CKR_CRYPTOKI_ALREADY_INITIALIZED
constexpr CK_ULONG kMaxCertificateObjects = 64;

// Which text a slot or token must contain for a module name; the first row
// that holds wins. Case-sensitive, as the callers spell the names.
struct Family {
    const char* names[3];
    const char* pattern;
    bool model;  // sought in the token's model and serial, not the slot's texts
};
constexpr Family kFamilies[] = {
    {{"dkck201.dll", "DKCK201.dll", "DKCK201.DLL"}, "Rainbow", false},
    {{"settoki.dll", "SETTOKI.dll", "SETTOKI.DLL"}, "OMNIKEY", false},
    {{"etoken.dll", nullptr, nullptr}, "eToken", true},
};
constexpr const char* kUnsupported = "UNSUPPORT TOKEN";

const Family* familyOf(const char* name) {
    for (const Family& f : kFamilies) {
        for (const char* n : f.names) {
            if (n && std::strstr(name, n)) {
                return &f;
            }
        }
    }
    return nullptr;
}

// Two adjacent blank-padded fields searched as one text.
bool contains(const CK_UTF8CHAR* first, std::size_t firstSize, const CK_UTF8CHAR* second,
              std::size_t secondSize, const char* pattern) {
    std::string text(reinterpret_cast<const char*>(first), firstSize);
    text.append(reinterpret_cast<const char*>(second), secondSize);
    return text.find(pattern) != std::string::npos;
}

int fieldWidth(std::size_t size) {
    return static_cast<int>(size);
}

}  // namespace

TokenWatchState& tokenWatchState() {
    static TokenWatchState state{};
    return state;
}

TokenWatch::TokenWatch(const char* owner)
    : owner_(owner), dlg2_(std::strcmp(owner, "Dlg2") == 0), m_chErrMsg{} {}

void TokenWatch::debug(const char* format, ...) {
    TokenWatchState& s = tokenWatchState();
    int used = std::snprintf(s.debugLine, sizeof s.debugLine, "%s::", owner_);
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof s.debugLine) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.debugLine + used, sizeof s.debugLine - static_cast<std::size_t>(used), format,
                   args);
    va_end(args);
    OutputDebugStringA(s.debugLine);
    OutputDebugStringA("\n");
}

void TokenWatch::error(const char* format, ...) {
    int used = std::snprintf(m_chErrMsg, sizeof m_chErrMsg, "%s::", owner_);
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof m_chErrMsg) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_chErrMsg + used, sizeof m_chErrMsg - static_cast<std::size_t>(used), format,
                   args);
    va_end(args);
}

int TokenWatch::initP11(const char* libName, unsigned* tokenCount) {
    TokenWatchState& s = tokenWatchState();
    m_chErrMsg[0] = '\0';
    s.debugLine[0] = '\0';
    unsigned count = 0;
    int rv;
    try {
        rv = climb(libName, &count);
    } catch (...) {
        error("initP11 -> unknown error");
        rv = 999;
    }
    if (m_chErrMsg[0]) {
        OutputDebugStringA(m_chErrMsg);
        OutputDebugStringA("\n");
    }
    char tag[64];
    std::snprintf(tag, sizeof tag, "%s::initP11 -> XXXXX", owner_);
    if (rv == 14) {
        clearInitResource(tag);
        count = 0;
    } else if (rv != 0 && rv != -24) {
        clearResource(tag);
        count = 0;
    }
    if (rv == -24) {  // refused before the state was touched
        rv = 24;
        count = 0;
    }
    if (tokenCount) {
        *tokenCount = count;
    }
    debug(
        "initP11 -> return %d - m_chPKCS11LibName=%s, m_bLoadLibraryStatus=%d, "
        "m_bInitStatus=%d, m_bOpenSessionStatus=%d, m_bLoginStatus=%d, *pulTokenCount=%d",
        rv, s.m_chPKCS11LibName, s.m_bLoadLibraryStatus, s.m_bInitStatus, s.m_bOpenSessionStatus,
        s.m_bLoginStatus, static_cast<int>(count));
    return rv;
}

// The steps of initP11; -24 refuses a name without touching the state.
int TokenWatch::climb(const char* libName, unsigned* tokenCount) {
    TokenWatchState& s = tokenWatchState();
    debug(
        "initP11 -> PKCS11LibName=%s, m_bLoadLibraryStatus=%d, m_bInitStatus=%d, "
        "m_bOpenSessionStatus=%d, m_bLoginStatus=%d",
        libName ? libName : "(null)", s.m_bLoadLibraryStatus, s.m_bInitStatus,
        s.m_bOpenSessionStatus, s.m_bLoginStatus);
    if (!libName) {
        error("initP11 -> error during LoadLibrary:(null) Failure. no module name");
        return -24;
    }
    // A name the state cannot hold is refused before anything changes.
    if (std::strlen(libName) >= sizeof s.m_chPKCS11LibName) {
        error(
            "initP11 -> error during LoadLibrary: module name of %zu bytes is too long "
            "(at most %zu).",
            std::strlen(libName), sizeof s.m_chPKCS11LibName - 1);
        return -24;
    }

    // A copy: the dialogs pass the state's own name buffer back in.
    char name[sizeof s.m_chPKCS11LibName];
    std::snprintf(name, sizeof name, "%s", libName);
    libName = name;

    const Family* family = familyOf(libName);
    std::snprintf(s.m_chTokenPattern, sizeof s.m_chTokenPattern, "%s",
                  family ? family->pattern : kUnsupported);
    const bool readModel = family && family->model;

    if (std::strcmp(libName, s.m_chPKCS11LibName) == 0) {
        debug("initP11 -> load the same kind of token, use exist resource if exist. (%s)", libName);
    } else {
        debug("initP11 -> try to load another kind of token, clear resource. (%s=>%s)",
              s.m_chPKCS11LibName, libName);
        char tag[64];
        std::snprintf(tag, sizeof tag, "%s::initP11 -> ## 1 ##", owner_);
        clearResource(tag);
        std::snprintf(s.m_chPKCS11LibName, sizeof s.m_chPKCS11LibName, "%s", libName);
    }

    if (s.m_bOpenSessionStatus) {
        if (s.m_hSession == 0) {
            s.m_bOpenSessionStatus = 0;
        } else {
            debug("initP11 -> C_GetSessionInfo() ... get session info.");
            CK_SESSION_INFO info{};
            CK_RV ck = s.m_pFunctionList ? s.m_pFunctionList->C_GetSessionInfo(s.m_hSession, &info)
                                         : CKR_CRYPTOKI_NOT_INITIALIZED;
            if (ck != CKR_OK) {
                s.m_bOpenSessionStatus = 0;
                s.m_hSession = 0;
                debug("initP11 -> error 0x%X during C_GetSessionInfo().",
                      static_cast<unsigned>(ck));
                char tag[64];
                std::snprintf(tag, sizeof tag, "%s::initP11 -> ## 2 ##", owner_);
                clearInitResource(tag);
            } else {
                debug("initP11 -> session is valid, continue to use it.");
            }
        }
    }

    if (!s.m_bLoadLibraryStatus) {
        if (!s.m_hModule) {
            debug("initP11 -> LoadLibrary(%s) ...", libName);
            s.m_hModule = LoadLibraryA(libName);
            if (!s.m_hModule) {
                DWORD last = GetLastError();
                error("initP11 -> error during LoadLibrary:%s Failure. 0x%x(%lu)", libName, last,
                      static_cast<unsigned long>(last));
                return 24;
            }
        }
        if (!s.m_pC_GetFunctionList) {
            debug("initP11 -> GetProcAddress(C_GetFunctionList) ...");
            s.m_pC_GetFunctionList = reinterpret_cast<CK_C_GetFunctionList>(
                GetProcAddress(s.m_hModule, "C_GetFunctionList"));
            if (!s.m_pC_GetFunctionList) {
                error("initP11 -> error during GetProcAddres(C_GetFunctionList).");
                return 24;
            }
        }
        if (!s.m_pFunctionList) {
            debug("initP11 -> C_GetFunctionList() ...");
            CK_FUNCTION_LIST* list = nullptr;
            CK_RV ck = s.m_pC_GetFunctionList(&list);
            if (ck != CKR_OK || !list) {
                error("initP11 -> error 0x%X during m_pC_GetFunctionList().",
                      static_cast<unsigned>(ck));
                return 24;
            }
            s.m_pFunctionList = list;
        }
        s.m_bLoadLibraryStatus = 1;
        debug("initP11 -> set m_chPKCS11LibName=pchPKCS11LibName, %s=>%s", s.m_chPKCS11LibName,
              dlg2_ ? s.m_chPKCS11LibName : libName);
        std::snprintf(s.m_chPKCS11LibName, sizeof s.m_chPKCS11LibName, "%s", libName);
    } else {
        debug("initP11 -> LoadLibrary(%s) already load.", libName);
    }
    CK_FUNCTION_LIST* f = s.m_pFunctionList;

    if (!s.m_bInitStatus) {
        debug("initP11 -> C_Initialize() ...");
        CK_RV ck = f->C_Initialize(nullptr);
        if (ck != CKR_OK && ck != kAlreadyInitialized) {
            error("initP11 -> error 0x%X during C_Initialize().", static_cast<unsigned>(ck));
            return 24;
        }
        s.m_bInitStatus = 1;
    } else {
        debug("initP11 -> already initialized.");
    }

    if (s.m_bOpenSessionStatus) {
        debug("initP11 -> session already opened.");
    }
    debug("initP11 -> C_GetSlotList() ... get slot count.");
    CK_ULONG slotCount = 0;
    CK_RV ck = f->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
    if (ck != CKR_OK) {
        error("initP11 -> error 0x%X during C_GetSlotList(1).", static_cast<unsigned>(ck));
        return 24;
    }
    if (slotCount == 0) {
        error("initP11 -> No token present!");
        return 14;
    }
    debug("initP11 -> C_GetSlotList() ... get slot list.");
    std::vector<CK_SLOT_ID> slots(slotCount);
    ck = f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
    if (ck != CKR_OK) {
        error("initP11 -> error 0x%X during C_GetSlotList(2).", static_cast<unsigned>(ck));
        return 24;
    }
    slots.resize(std::min<std::size_t>(slots.size(), slotCount));

    int matched = 0;
    int first = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        CK_SLOT_INFO slot{};
        ck = f->C_GetSlotInfo(slots[i], &slot);
        if (ck != CKR_OK) {
            error("initP11 -> error 0x%X during C_GetSlotInfo().", static_cast<unsigned>(ck));
            break;
        }
        debug("initP11 -> slotID = %d, slotDescription = %.*s, manufacturerID = %.*s, flags = %d",
              static_cast<int>(slots[i]), fieldWidth(sizeof slot.slotDescription),
              reinterpret_cast<const char*>(slot.slotDescription),
              fieldWidth(sizeof slot.manufacturerID),
              reinterpret_cast<const char*>(slot.manufacturerID), static_cast<int>(slot.flags));
        bool match;
        if (readModel) {
            CK_TOKEN_INFO token{};
            ck = f->C_GetTokenInfo(slots[i], &token);
            if (ck != CKR_OK) {
                error("initP11 -> error 0x%X during C_GetTokenInfo().", static_cast<unsigned>(ck));
                break;
            }
            match = contains(token.model, sizeof token.model, token.serialNumber,
                             sizeof token.serialNumber, s.m_chTokenPattern);
        } else {
            match = contains(slot.slotDescription, sizeof slot.slotDescription, slot.manufacturerID,
                             sizeof slot.manufacturerID, s.m_chTokenPattern);
        }
        if (match) {
            ++matched;
            if (first < 0) {
                first = static_cast<int>(i);
            }
        }
    }
    debug("initP11 -> ulSlotCount = %d, iMatchedCount = %d, iIdxFirst = %d",
          static_cast<int>(slots.size()), matched, first);
    *tokenCount = static_cast<unsigned>(matched);
    if (matched == 0) {
        error("initP11 -> No token present! (No matched Token)");
        return 14;
    }

    if (s.m_bOpenSessionStatus) {
        debug("initP11 -> initialized.");
        return 0;
    }
    debug("initP11 -> C_OpenSession() ...");
    ck = f->C_OpenSession(slots[static_cast<std::size_t>(first)],
                          CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.m_hSession);
    if (ck != CKR_OK) {
        s.m_hSession = 0;
        error("initP11 -> error 0x%X during C_OpenSession().", static_cast<unsigned>(ck));
        return 24;
    }
    s.m_bOpenSessionStatus = 1;
    debug("initP11 -> initialized.");
    return 0;
}

int TokenWatch::CheckFindOK(unsigned* count) {
    TokenWatchState& s = tokenWatchState();
    m_chErrMsg[0] = '\0';
    s.debugLine[0] = '\0';
    int rv = 0;
    try {
        Sleep(1000);
        CK_FUNCTION_LIST* f = s.m_pFunctionList;
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        CK_ATTRIBUTE search{CKA_CLASS, &certificate, sizeof certificate};
        CK_RV ck =
            f ? f->C_FindObjectsInit(s.m_hSession, &search, 1) : CKR_CRYPTOKI_NOT_INITIALIZED;
        if (ck != CKR_OK) {
            error("CheckFindOK -> error 0x%X during cert C_FindObjectsInit",
                  static_cast<unsigned>(ck));
            rv = 24;
        } else {
            CK_OBJECT_HANDLE found[kMaxCertificateObjects];
            CK_ULONG n = 0;
            ck = f->C_FindObjects(s.m_hSession, found, kMaxCertificateObjects, &n);
            if (ck != CKR_OK) {
                error("CheckFindOK -> error 0x%X during cert C_FindObjects",
                      static_cast<unsigned>(ck));
                rv = 24;
            } else {
                ck = f->C_FindObjectsFinal(s.m_hSession);
                if (ck != CKR_OK) {
                    error("CheckFindOK -> error 0x%X during cert C_FindObjectsFinal",
                          static_cast<unsigned>(ck));
                    rv = 24;
                } else if (count) {
                    *count = static_cast<unsigned>(n);
                }
            }
        }
    } catch (...) {
        error("CheckFindOK -> unknown error");
        rv = 99;
    }
    if (m_chErrMsg[0]) {
        OutputDebugStringA(m_chErrMsg);
        OutputDebugStringA("\n");
    }
    return rv;
}

void TokenWatch::clear(const char* routine, const char* tag, bool unload) {
    TokenWatchState& s = tokenWatchState();
    debug("%s -> %s Start ...", routine, tag);
    if (s.m_pFunctionList) {
        debug("%s -> clear m_hSession ...", routine);
        if (s.m_hSession != 0) {
            CK_RV ck = s.m_pFunctionList->C_Logout(s.m_hSession);
            debug("%s -> C_Logout(). rv=0x%X.", routine, static_cast<unsigned>(ck));
            ck = s.m_pFunctionList->C_CloseSession(s.m_hSession);
            debug("%s -> C_CloseSession(). rv=0x%X.", routine, static_cast<unsigned>(ck));
            s.m_hSession = 0;
        }
        if (s.m_bInitStatus) {
            CK_RV ck = s.m_pFunctionList->C_Finalize(nullptr);
            debug("%s -> C_Finalize(). rv=0x%X.", routine, static_cast<unsigned>(ck));
        }
        debug("%s -> clear m_hSession done.", routine);
        if (unload) {
            s.m_pFunctionList = nullptr;
        }
    }
    if (unload || !s.m_pFunctionList) {
        s.m_pC_GetFunctionList = nullptr;
        // Never FreeLibrary without a module.
        if (s.m_hModule) {
            debug("%s -> FreeLibrary ...", routine);
            FreeLibrary(s.m_hModule);
            debug("%s -> FreeLibrary done.", routine);
        }
        s.m_hModule = nullptr;
        s.m_bLoadLibraryStatus = 0;
    }
    s.m_bLoginStatus = 0;
    s.m_bOpenSessionStatus = 0;
    s.m_bInitStatus = 0;
    debug("%s -> %s End.", routine, tag);
}

void TokenWatch::clearInitResource(const char* tag) {
    clear("clearInitResource", tag, false);
}

void TokenWatch::clearResource(const char* tag) {
    clear("clearResource", tag, true);
}

}  // namespace wardlight
