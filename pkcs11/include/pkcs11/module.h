// One PKCS#11 module: loaded by file name through the platform's
// LoadLibraryA, reached through C_GetFunctionList and the list it returns.
//
// The module instance is shared by every user in the process that loads the
// same file (Wardlight, other toolkit objects): C_Initialize answering
// CKR_CRYPTOKI_ALREADY_INITIALIZED leaves it started, but started by someone
// else, so this Module does not finalise it; a Module finalises only what it
// initialised itself. When another user finalised the module, restart()
// starts it again.
//
// Sessions opened through a Module must not outlive it. Move-only; the
// destructor never throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"
#include "pkcs11/error.h"
#include "platform/module.h"

namespace keystead::pkcs11 {

class Session;

class Module {
public:
    Module() = default;
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The loading steps, each skipped once it has succeeded, so a failed
    // load keeps what it reached and a later call with another name keeps
    // the first library. Errors name "LoadLibraryA", "GetProcAddress" or
    // "C_GetFunctionList". load() takes the three steps in turn.
    Error load(const char* fileName);
    Error loadLibrary(const char* fileName);
    Error findGetFunctionList();
    Error fetchFunctionList();
    // C_Initialize(NULL), unless already started. CKR_OK and
    // CKR_CRYPTOKI_ALREADY_INITIALIZED both start it.
    Error initialize();
    // Forgets that the module was started (another user finalised it) and
    // initialises it again.
    Error restart();
    // C_Finalize(NULL) when this Module initialised the module; always marks
    // it not started. The answer of C_Finalize, CKR_OK when not called.
    CK_RV finalize();
    // C_Finalize(NULL) whoever started the module: for a user whose job is
    // to end the process's Cryptoki state (the token watch's clearing).
    CK_RV finalizeEvenIfShared();
    // Forgets the function list (and C_GetFunctionList); the library stays.
    void forgetFunctions();
    // Finalises as finalize() does and unloads the library.
    void unload();
    // Calls go through `functions` from now on: a wrapper of the module's
    // own list (tests make a module misbehave through one).
    void callThrough(CK_FUNCTION_LIST* functions) { functions_ = functions; }

    bool loaded() const { return functions_ != nullptr; }
    bool started() const { return started_; }
    // True when this Module's own C_Initialize started the module.
    bool ownsInitialization() const { return owns_; }

    HMODULE handle() const { return library_; }
    CK_C_GetFunctionList getFunctionList() const { return getFunctionList_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }

    // Slots, their information and sessions.
    Result<CK_ULONG> slotCount(bool tokenPresent = true) const;
    // Reads up to `room` slot IDs (the whole list for 0, as long as the
    // module says); the count the module gives back may be smaller.
    Result<std::vector<CK_SLOT_ID>> slots(CK_ULONG room = 0, bool tokenPresent = true) const;
    Result<CK_SLOT_INFO> slotInfo(CK_SLOT_ID slot) const;
    Result<CK_TOKEN_INFO> tokenInfo(CK_SLOT_ID slot) const;
    // A read-write serial session (CKF_RW_SESSION | CKF_SERIAL_SESSION); on
    // success `session` owns it (a session it held is closed).
    Error openSession(CK_SLOT_ID slot, Session& session) const;
    // A Session with no handle whose calls still reach this module (which
    // then answers for the invalid handle).
    Session noSession() const;

private:
    HMODULE library_ = nullptr;
    CK_C_GetFunctionList getFunctionList_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool started_ = false;
    bool owns_ = false;
};

// The text of a blank-padded information field (model, label, ...), cut at
// the field's size; trailing blanks kept, as the field holds them.
template <std::size_t N>
std::string fieldText(const CK_UTF8CHAR (&field)[N]) {
    const char* text = reinterpret_cast<const char*>(field);
    std::size_t length = 0;
    while (length < N && text[length] != '\0') {
        ++length;
    }
    return std::string(text, length);
}

}  // namespace keystead::pkcs11
