// Start-up, session, token count and login of CPKCS11TokenUtil.
#include "toolkit/pkcs11_token_util.h"

#include <cstdio>
#include <cstring>

#include "toolkit/x509_loader.h"

using keystead::pkcs11::Error;
using keystead::pkcs11::Result;

namespace {

// Login passes this to slots(), while the start-ups, having ruled out a second token, pass 1.
constexpr CK_ULONG kLoginSlots = 6;

}  // namespace

// What the two start-ups report in their own words.
struct CPKCS11TokenUtil::StartupTexts {
    // Code returned when no slot holds a token: 13 from init, 55 from init5200.
    int noTokenCode;
    const char* noTokenText;
    // Passed to fail() as the format with one CK_RV argument, so it must keep exactly one %lX.
    const char* slotListFormat;
};

const CPKCS11TokenUtil::StartupTexts CPKCS11TokenUtil::kPlainStartup = {
    13, "CPKCS11TokenUtil::init -> No token present!",
    "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(2)"};
const CPKCS11TokenUtil::StartupTexts CPKCS11TokenUtil::kETokenStartup = {
    55, "CPKCS11TokenUtil::init5200 -> No token present!",
    "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetSlotList(2)"};

namespace {

// The word may stand anywhere in the model field, but its case must match: "eToken" is found in
// "My eToken" and not in "ETOKEN".
bool modelContains(const CK_TOKEN_INFO& info, const char* word) {
    return keystead::pkcs11::fieldText(info.model).find(word) != std::string::npos;
}

}  // namespace

// Nothing is loaded here. The library is started by the first init() or init5200(), and Login()
// needs one of them to have run before.
CPKCS11TokenUtil::CPKCS11TokenUtil(Startup startup) : m_startup(startup) {}

// The session is closed and the module finalised (when this object started
// it) and unloaded by their owners, in that order.
CPKCS11TokenUtil::~CPKCS11TokenUtil() {
    if (m_hSession.open()) {
        m_hSession.logout();
    }
}

int CPKCS11TokenUtil::searchFailed(const char* routine, const char* what, const Error& error) {
    return fail(23, "%s -> error 0x%lX during %s %s", routine, error.rv(), what, error.function());
}

// The handle is taken out of the old Session before the new one is assigned, so an open session
// carries on under the new function table instead of being dropped with the old one.
void CPKCS11TokenUtil::callThrough(CK_FUNCTION_LIST* functions) {
    m_module.callThrough(functions);
    m_hSession = keystead::pkcs11::Session(functions, m_hSession.release());
}

// Each step needs the one before: the library, its C_GetFunctionList, the function table, then
// C_Initialize. m_bInitialized is set only after the last, so a start that failed halfway begins
// again at the load on the next call.
int CPKCS11TokenUtil::startModule(const char* libraryName) {
    // Once the module is started, a different libraryName has no effect.
    if (m_bInitialized) {
        return 0;
    }
    if (m_module.loadLibrary(libraryName)) {
        return fail(23, "CPKCS11TokenUtil::init -> error during Load dll:%s Failure.",
                    libraryName ? libraryName : "");
    }
    if (m_module.findGetFunctionList()) {
        return fail(23, "CPKCS11TokenUtil::init -> GetProcAddres Failure.");
    }
    if (Error e = m_module.fetchFunctionList()) {
        return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during m_pC_GetFunctionList",
                    e.rv());
    }
    // A function table the session already has, for instance one given through callThrough(), is
    // kept.
    if (!m_hSession.functions()) {
        m_hSession = m_module.noSession();
    }
    // Another user in the process (the dialog library, another control) may
    // have initialised the module already: that leaves it initialised too.
    if (Error e = m_module.initialize()) {
        return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_Initialize", e.rv());
    }
    m_bInitialized = true;
    return 0;
}

// The flag alone is not enough, since a token can be pulled at any time, so the session itself is
// asked for its information. A dead session also clears the flag, and the caller then opens a new
// one.
bool CPKCS11TokenUtil::sessionStillValid() {
    if (!m_bSessionOpened) {
        return false;
    }
    if (!m_hSession.open() || m_hSession.info().error) {
        // The session died with its token: nothing is left to close.
        m_hSession.release();
        m_bSessionOpened = false;
    }
    return m_bSessionOpened;
}

Result<CK_ULONG> CPKCS11TokenUtil::countSlotsWithToken() {
    Result<CK_ULONG> count = m_module.slotCount();
    // Every other outcome, success or error, goes back as it is. Without a loaded library there is
    // nothing to restart.
    if (!count.error.is(CKR_CRYPTOKI_NOT_INITIALIZED) || !m_module.loaded()) {
        return count;
    }
    // Another user of the shared module finalised it, which ended our session
    // and login with it: start the module again rather than fail until this
    // object is destroyed.
    m_bInitialized = m_bSessionOpened = m_bLogined = false;
    m_hSession.release();
    if (Error e = m_module.restart()) {
        return count.failed(e);
    }
    m_bInitialized = true;
    // The second count is final: if it fails too, its error is returned and no further restart is
    // tried.
    return m_module.slotCount();
}

// Three outcomes: a non-zero code with the message set, 0 with *reused true when the open session
// still works, or 0 with *slot filled. *reused is written only when true, so the caller must set
// it to false first.
int CPKCS11TokenUtil::findSingleToken(const char* libraryName, const StartupTexts& texts,
                                      CK_SLOT_ID* slot, bool* reused) {
    if (int rc = startModule(libraryName)) {
        return rc;
    }
    if (sessionStillValid()) {
        *reused = true;
        return 0;
    }
    const Result<CK_ULONG> count = countSlotsWithToken();
    if (count.error) {
        return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)",
                    count.error.rv());
    }
    if (count.value == 0) {
        return fail(texts.noTokenCode, "%s", texts.noTokenText);
    }
    // Exactly one token is accepted: with two inserted the count is 2 and the start-up ends with
    // 64, whereas Login() takes the first slot.
    if (count.value > 1) {
        return fail(64, "CPKCS11TokenUtil::init5200 -> No token present!");
    }
    // The token can be pulled between the count and this call. An empty list then gives slot 0,
    // and the calls that follow on that slot decide the outcome.
    const auto slots = m_module.slots(1);
    if (slots.error) {
        return fail(23, texts.slotListFormat, slots.error.rv());
    }
    *slot = slots.value.empty() ? 0 : slots.value[0];
    return 0;
}

int CPKCS11TokenUtil::init(const char* libraryName) {
    try {
        // A full path ending in etoken.dll matches as well, but the comparison is case-sensitive.
        if (libraryName && std::strstr(libraryName, "etoken.dll")) {
            return init5200(libraryName);
        }
        CK_SLOT_ID slot = 0;
        bool reused = false;
        // With a reused session rc is 0, so init succeeds at once and m_slotID and m_bModel400
        // keep their earlier values.
        if (int rc = findSingleToken(libraryName, kPlainStartup, &slot, &reused); rc || reused) {
            return rc;
        }
        if (Error e = m_module.openSession(slot, m_hSession)) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", e.rv());
        }
        // With any other start-up kind m_bModel400 is left untouched.
        if (m_startup == Startup::WithTokenInfo) {
            const auto info = m_module.tokenInfo(slot);
            if (info.error) {
                // The session just opened would otherwise stay open on the token.
                m_hSession.close();
                m_bSessionOpened = false;
                return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetTokenInfo",
                            info.error.rv());
            }
            m_bModel400 = modelContains(info.value, "Model 400");
        }
        // Recorded only once every call has succeeded, since sessionStillValid() relies on the
        // flag.
        m_slotID = slot;
        m_bSessionOpened = true;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::init -> unknown error");
    }
}

// Unlike init(), this examines the token before opening a session, so a failed check leaves no new
// session to close.
int CPKCS11TokenUtil::init5200(const char* libraryName) {
    try {
        CK_SLOT_ID slot = 0;
        bool reused = false;
        if (int rc = findSingleToken(libraryName, kETokenStartup, &slot, &reused); rc || reused) {
            return rc;
        }
        // The slot information is asked for, not used.
        if (Error e = m_module.slotInfo(slot).error) {
            m_bSessionOpened = false;
            return fail(23, "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetSlotInfo",
                        e.rv());
        }
        const auto info = m_module.tokenInfo(slot);
        if (info.error) {
            m_bSessionOpened = false;
            return fail(23, "CPKCS11TokenUtil::init5200 -> error 0x%lX during C_GetTokenInfo",
                        info.error.rv());
        }
        // A token of another model is reported with 55, the same code as no token at all.
        if (!modelContains(info.value, "eToken")) {
            m_bSessionOpened = false;
            return fail(55, "CPKCS11TokenUtil::init5200 -> No token present!");
        }
        if (Error e = m_module.openSession(slot, m_hSession)) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", e.rv());
        }
        m_slotID = slot;
        m_bSessionOpened = true;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::init -> unknown error");
    }
}

// Asks the module directly, without the restart that countSlotsWithToken() does, so a finalised
// module is an error here. count may be null, and it is not written on failure.
int CPKCS11TokenUtil::getTokenCount(CK_ULONG* count) {
    try {
        const Result<CK_ULONG> slots = m_module.slotCount();
        if (slots.error) {
            return fail(23, "CPKCS11TokenUtil::getTokenCount -> error 0x%lX during C_GetSlotList",
                        slots.error.rv());
        }
        if (count) {
            *count = slots.value;
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::getTokenCount -> unknown error");
    }
}

// Always works on a fresh session: the old one is ended, the tokens are counted again and the
// first slot is opened before the PIN is presented.
int CPKCS11TokenUtil::Login(const char* pin) {
    try {
        if (!m_module.loaded()) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        if (m_hSession.open()) {
            // The logout needs a live session handle, so it has to come before the close.
            m_hSession.logout();
            m_hSession.close();
        }
        // Cleared now, so that a failure before the new session is open does not leave the flag
        // claiming one.
        m_bSessionOpened = false;

        const Result<CK_ULONG> count = countSlotsWithToken();
        if (count.error) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(1)",
                        count.error.rv());
        }
        if (count.value == 0) {
            return fail(13, "CPKCS11TokenUtil::init -> No token present!");
        }
        const auto slots = m_module.slots(kLoginSlots);
        if (slots.error) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_GetSlotList(2)",
                        slots.error.rv());
        }
        const CK_SLOT_ID first = slots.value.empty() ? 0 : slots.value[0];
        if (Error e = m_module.openSession(first, m_hSession)) {
            return fail(23, "CPKCS11TokenUtil::init -> error 0x%lX during C_OpenSession", e.rv());
        }
        m_slotID = first;
        // Set before the PIN is tried: after a refused PIN the session stays open, and the next
        // Login() closes it or the next init() reuses it.
        m_bSessionOpened = true;

        const Error e = m_hSession.login(CKU_USER, pin ? pin : "");
        // PKCS#11 shares the login state among all sessions of the process on a token, so another
        // user's login there counts as success.
        if (!e || e.is(CKR_USER_ALREADY_LOGGED_IN)) {
            m_bLogined = true;
            return 0;
        }
        // A wrong PIN gives 21 and a locked one 52, so the caller can tell them apart; the rest
        // share 23.
        const int code = e.is(CKR_PIN_INCORRECT) ? 21 : e.is(CKR_PIN_LOCKED) ? 52 : 23;
        return fail(code, "CPKCS11TokenUtil::Login -> error 0x%lX during C_Login", e.rv());
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

// Ends the login but keeps the session open. On any error other than "not logged in" m_bLogined
// stays as it was.
int CPKCS11TokenUtil::Logout() {
    try {
        // Without a function table no login can have happened, so there is nothing to undo.
        if (!m_module.functions()) {
            return 0;
        }
        const Error e = m_hSession.logout();
        if (!e || e.is(CKR_USER_NOT_LOGGED_IN)) {
            m_bLogined = false;
            return 0;
        }
        return fail(23, "CPKCS11TokenUtil::Logout -> error 0x%lX during C_Logout", e.rv());
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

// Trusts the remembered login only while a token is still present. If the count fails or is 0,
// both flags are cleared, so the next init() opens a new session.
bool CPKCS11TokenUtil::isLoggedIn() {
    if (!m_bLogined) {
        return false;
    }
    CK_ULONG count = 0;
    if (getTokenCount(&count) != 0 || count == 0) {
        m_bSessionOpened = false;
        m_bLogined = false;
    }
    return m_bLogined;
}
