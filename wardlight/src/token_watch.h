// The token watch: Wardlight's process-wide PKCS#11 state (module loaded,
// Cryptoki initialised, one session on the first matching token) and the
// routines that bring it up to date, count the matching tokens and tear it
// down. Both countdown dialogs use it; they differ only in the name their
// debugger lines begin with.
#pragma once

#include "pkcs11/module.h"
#include "pkcs11/session.h"

namespace wardlight {

// The token watch's results, which the exports pass on.
inline constexpr int kNoToken = 14;
inline constexpr int kModuleFailed = 24;  // not loaded, a name too long, a failed call
// An exception; the exports give it for no module name too.
inline constexpr int kRefusedOrException = 999;

// One instance in the process, empty at load, never torn down at unload.
struct TokenWatchState {
    char m_chPKCS11LibName[128] = {};
    char m_chTokenPattern[128] = {};
    // The loaded library (m_hModule), its C_GetFunctionList and function
    // list, through the typed PKCS#11 layer.
    keystead::pkcs11::Module m_module;
    keystead::pkcs11::Session m_hSession;
    char debugLine[1024] = {};

    // The status the debugger lines show, as the module and session hold it.
    bool libraryLoaded() const { return m_module.loaded(); }
    bool initialized() const { return m_module.started(); }
    bool sessionOpened() const { return m_hSession.open(); }
    // The watch never logs in: it only counts tokens and their objects.
    static constexpr bool loggedIn() { return false; }
};

TokenWatchState& tokenWatchState();

// The most slot IDs one count reads at a time is not limited: the list is as
// long as the module says.
class TokenWatch {
public:
    // `owner` begins every debugger line: "TokenInOutDlg" or "Dlg2".
    explicit TokenWatch(const char* owner);

    // 0 a matching token with a session open on the first; 14 none (the
    // module stays loaded); 24 the module cannot be loaded, its name does
    // not fit, or a PKCS#11 call failed; 999 an exception. *tokenCount is
    // the number of matching tokens, 0 on every non-zero result.
    int initP11(const char* libName, unsigned* tokenCount);
    // Waits one second and counts the certificate objects the open session
    // shows (at most 64): 0; 24 a PKCS#11 call failed; 99 an exception.
    int CheckFindOK(unsigned* count);
    // Ends the session and finalises Cryptoki; keeps the module.
    void clearInitResource(const char* tag);
    // Ends the session, finalises Cryptoki and unloads the module.
    void clearResource(const char* tag);

    const char* errorText() const { return m_chErrMsg; }

private:
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void clear(const char* routine, const char* tag, bool unload);
    int climb(const char* libName, unsigned* tokenCount);

    const char* owner_;
    bool dlg2_;
    char m_chErrMsg[1024];
};

}  // namespace wardlight
