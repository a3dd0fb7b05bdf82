#include "token_watch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/debug.h"

namespace wardlight {
namespace {

constexpr CK_ULONG kMaxCertificateObjects = 64;
// climb's refusal of a module name before it touched the state: reported as
// kModuleFailed, but nothing to clear.
constexpr int kRefusedUntouched = -kModuleFailed;

using keystead::pkcs11::Error;
using keystead::pkcs11::Module;
using keystead::pkcs11::Search;
using keystead::pkcs11::Session;

// Which text a slot or token must contain for a module name; the first row
// that holds wins. Case-sensitive, as the callers spell the names.
struct Family {
    // Accepted spellings; unused places are nullptr and familyOf skips them.
    const char* names[3];
    const char* pattern;
    bool model;  // sought in the token's model and serial, not the slot's texts
};
constexpr Family kFamilies[] = {
    {{"dkck201.dll", "DKCK201.dll", "DKCK201.DLL"}, "Rainbow", false},
    {{"settoki.dll", "SETTOKI.dll", "SETTOKI.DLL"}, "OMNIKEY", false},
    {{"etoken.dll", nullptr, nullptr}, "eToken", true},
};
// Stands in as the pattern for a module name without a row. The module is still loaded and
// initialised, but unless a slot's texts contain these words the result is 14.
constexpr const char* kUnsupported = "UNSUPPORT TOKEN";

// A name matches when it contains one of the spellings, so a full path works too:
// "/opt/etoken.dll" finds the eToken row, while "eToken.dll" finds none because of the capital T.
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
    // PKCS#11 pads these fields with blanks and does not terminate them, so the length must come
    // from the caller; reading up to a zero byte would run past the field.
    std::string text(reinterpret_cast<const char*>(first), firstSize);
    text.append(reinterpret_cast<const char*>(second), secondSize);
    return text.find(pattern) != std::string::npos;
}

// The precision of %.*s is read as an int, while sizeof gives a size_t; passing the latter through
// varargs would be undefined.
int fieldWidth(std::size_t size) {
    return static_cast<int>(size);
}

}  // namespace

TokenWatchState& tokenWatchState() {
    // Never destroyed: the state outlives every export, to the process's end.
    // It lives in the library's static storage rather than on the heap, so
    // unloading the library leaves no unreachable block behind.
    alignas(TokenWatchState) static unsigned char storage[sizeof(TokenWatchState)];
    // A static local, so C++ constructs the state once even if two threads make the first call
    // together. Later access takes no lock.
    static TokenWatchState* const state = new (storage) TokenWatchState();
    return *state;
}

// Keeps the pointer and not a copy, so owner must outlive the object; both dialogs pass string
// literals. dlg2_ only changes what one debug line prints.
TokenWatch::TokenWatch(const char* owner)
    : owner_(owner), dlg2_(std::strcmp(owner, "Dlg2") == 0), m_chErrMsg{} {}

// Writes "owner::" and then the message into the shared debugLine, cutting it at 1023 characters.
// Since the buffer is shared state, no argument may point into debugLine itself.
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

// Only stores the text; initP11 and CheckFindOK print it once at their end. A later error replaces
// an earlier one, and a text can be stored although the result is 0, for example when the slot
// scan breaks off after a match.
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
        rv = kRefusedOrException;
    }
    if (m_chErrMsg[0]) {
        OutputDebugStringA(m_chErrMsg);
        OutputDebugStringA("\n");
    }
    char tag[64];
    std::snprintf(tag, sizeof tag, "%s::initP11 -> XXXXX", owner_);
    if (rv == kNoToken) {
        clearInitResource(tag);
        count = 0;
    } else if (rv != 0 && rv != kRefusedUntouched) {
        clearResource(tag);
        count = 0;
    }
    if (rv == kRefusedUntouched) {
        rv = kModuleFailed;
        count = 0;
    }
    if (tokenCount) {
        *tokenCount = count;
    }
    debug(
        "initP11 -> return %d - m_chPKCS11LibName=%s, m_bLoadLibraryStatus=%d, "
        "m_bInitStatus=%d, m_bOpenSessionStatus=%d, m_bLoginStatus=%d, *pulTokenCount=%d",
        rv, s.m_chPKCS11LibName, s.libraryLoaded(), s.initialized(), s.sessionOpened(),
        s.loggedIn(), static_cast<int>(count));
    return rv;
}

// The steps of initP11; kRefusedUntouched refuses a name without touching
// the state.
int TokenWatch::climb(const char* libName, unsigned* tokenCount) {
    TokenWatchState& s = tokenWatchState();
    debug(
        "initP11 -> PKCS11LibName=%s, m_bLoadLibraryStatus=%d, m_bInitStatus=%d, "
        "m_bOpenSessionStatus=%d, m_bLoginStatus=%d",
        libName ? libName : "(null)", s.libraryLoaded(), s.initialized(), s.sessionOpened(),
        s.loggedIn());
    if (!libName) {
        error("initP11 -> error during LoadLibrary:(null) Failure. no module name");
        return kRefusedUntouched;
    }
    // A name the state cannot hold is refused before anything changes.
    if (std::strlen(libName) >= sizeof s.m_chPKCS11LibName) {
        error(
            "initP11 -> error during LoadLibrary: module name of %zu bytes is too long "
            "(at most %zu).",
            std::strlen(libName), sizeof s.m_chPKCS11LibName - 1);
        return kRefusedUntouched;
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

    if (s.sessionOpened()) {
        debug("initP11 -> C_GetSessionInfo() ... get session info.");
        if (Error e = s.m_hSession.info().error) {
            s.m_hSession.release();  // it died with its token
            debug("initP11 -> error 0x%X during C_GetSessionInfo().",
                  static_cast<unsigned>(e.rv()));
            char tag[64];
            std::snprintf(tag, sizeof tag, "%s::initP11 -> ## 2 ##", owner_);
            clearInitResource(tag);
        } else {
            debug("initP11 -> session is valid, continue to use it.");
        }
    }

    Module& module = s.m_module;
    if (!s.libraryLoaded()) {
        if (!module.handle()) {
            debug("initP11 -> LoadLibrary(%s) ...", libName);
            if (module.loadLibrary(libName)) {
                DWORD last = GetLastError();
                error("initP11 -> error during LoadLibrary:%s Failure. 0x%x(%lu)", libName, last,
                      static_cast<unsigned long>(last));
                return kModuleFailed;
            }
        }
        if (!module.getFunctionList()) {
            debug("initP11 -> GetProcAddress(C_GetFunctionList) ...");
            if (module.findGetFunctionList()) {
                error("initP11 -> error during GetProcAddres(C_GetFunctionList).");
                return kModuleFailed;
            }
        }
        if (!module.functions()) {
            debug("initP11 -> C_GetFunctionList() ...");
            if (Error e = module.fetchFunctionList()) {
                error("initP11 -> error 0x%X during m_pC_GetFunctionList().",
                      static_cast<unsigned>(e.rv()));
                return kModuleFailed;
            }
        }
        debug("initP11 -> set m_chPKCS11LibName=pchPKCS11LibName, %s=>%s", s.m_chPKCS11LibName,
              dlg2_ ? s.m_chPKCS11LibName : libName);
        std::snprintf(s.m_chPKCS11LibName, sizeof s.m_chPKCS11LibName, "%s", libName);
    } else {
        debug("initP11 -> LoadLibrary(%s) already load.", libName);
    }

    if (!s.initialized()) {
        debug("initP11 -> C_Initialize() ...");
        // CKR_CRYPTOKI_ALREADY_INITIALIZED (a control started the module
        // first) counts as done.
        if (Error e = module.initialize()) {
            error("initP11 -> error 0x%X during C_Initialize().", static_cast<unsigned>(e.rv()));
            return kModuleFailed;
        }
    } else {
        debug("initP11 -> already initialized.");
    }

    if (s.sessionOpened()) {
        debug("initP11 -> session already opened.");
    }
    debug("initP11 -> C_GetSlotList() ... get slot count.");
    const auto slotCount = module.slotCount();
    if (slotCount.error) {
        error("initP11 -> error 0x%X during C_GetSlotList(1).",
              static_cast<unsigned>(slotCount.error.rv()));
        return kModuleFailed;
    }
    if (slotCount.value == 0) {
        error("initP11 -> No token present!");
        return kNoToken;
    }
    debug("initP11 -> C_GetSlotList() ... get slot list.");
    const auto slotList = module.slots(slotCount.value);
    if (slotList.error) {
        error("initP11 -> error 0x%X during C_GetSlotList(2).",
              static_cast<unsigned>(slotList.error.rv()));
        return kModuleFailed;
    }
    const std::vector<CK_SLOT_ID>& slots = slotList.value;

    int matched = 0;
    int first = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto slotInfo = module.slotInfo(slots[i]);
        if (slotInfo.error) {
            error("initP11 -> error 0x%X during C_GetSlotInfo().",
                  static_cast<unsigned>(slotInfo.error.rv()));
            break;
        }
        const CK_SLOT_INFO& slot = slotInfo.value;
        debug("initP11 -> slotID = %d, slotDescription = %.*s, manufacturerID = %.*s, flags = %d",
              static_cast<int>(slots[i]), fieldWidth(sizeof slot.slotDescription),
              reinterpret_cast<const char*>(slot.slotDescription),
              fieldWidth(sizeof slot.manufacturerID),
              reinterpret_cast<const char*>(slot.manufacturerID), static_cast<int>(slot.flags));
        bool match;
        if (readModel) {
            const auto tokenInfo = module.tokenInfo(slots[i]);
            if (tokenInfo.error) {
                error("initP11 -> error 0x%X during C_GetTokenInfo().",
                      static_cast<unsigned>(tokenInfo.error.rv()));
                break;
            }
            const CK_TOKEN_INFO& token = tokenInfo.value;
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
        return kNoToken;
    }

    if (s.sessionOpened()) {
        debug("initP11 -> initialized.");
        return 0;
    }
    debug("initP11 -> C_OpenSession() ...");
    if (Error e = module.openSession(slots[static_cast<std::size_t>(first)], s.m_hSession)) {
        s.m_hSession.release();
        error("initP11 -> error 0x%X during C_OpenSession().", static_cast<unsigned>(e.rv()));
        return kModuleFailed;
    }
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
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        const CK_ATTRIBUTE search = keystead::pkcs11::attributeOf(CKA_CLASS, certificate);
        Search objects;
        std::vector<CK_OBJECT_HANDLE> found;
        Error e = objects.start(s.m_hSession, &search, 1);
        if (!e) {
            e = objects.next(kMaxCertificateObjects, found);
        }
        if (!e) {
            e = objects.finish();
        }
        if (e) {
            error("CheckFindOK -> error 0x%X during cert %s", static_cast<unsigned>(e.rv()),
                  e.function());
            rv = kModuleFailed;
        } else if (count) {
            *count = static_cast<unsigned>(found.size());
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
    Module& module = s.m_module;
    debug("%s -> %s Start ...", routine, tag);
    if (module.functions()) {
        debug("%s -> clear m_hSession ...", routine);
        if (s.m_hSession.open()) {
            CK_RV ck = s.m_hSession.logout().rv();
            debug("%s -> C_Logout(). rv=0x%X.", routine, static_cast<unsigned>(ck));
            ck = s.m_hSession.close();
            debug("%s -> C_CloseSession(). rv=0x%X.", routine, static_cast<unsigned>(ck));
        }
        if (s.initialized()) {
            // Also when a control started the module: the clearing ends the
            // process's Cryptoki state.
            const CK_RV ck = module.finalizeEvenIfShared();
            debug("%s -> C_Finalize(). rv=0x%X.", routine, static_cast<unsigned>(ck));
        }
        debug("%s -> clear m_hSession done.", routine);
        if (unload) {
            module.forgetFunctions();
        }
    }
    if (unload || !module.functions()) {
        // Never FreeLibrary without a module.
        if (module.handle()) {
            debug("%s -> FreeLibrary ...", routine);
            module.unload();
            debug("%s -> FreeLibrary done.", routine);
        }
        module.forgetFunctions();
        s.m_hSession = Session();
    }
    debug("%s -> %s End.", routine, tag);
}

void TokenWatch::clearInitResource(const char* tag) {
    clear("clearInitResource", tag, false);
}

void TokenWatch::clearResource(const char* tag) {
    clear("clearResource", tag, true);
}

}  // namespace wardlight
