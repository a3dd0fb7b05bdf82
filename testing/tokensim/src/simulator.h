// The state of one copy of the token simulator: the SoftHSM2 module behind
// it, the simulated slots, the sessions opened through this copy and the
// control file's rules. Each copy of the shared object has its own instance,
// so two copies loaded under different names behave as two modules.
#pragma once

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "control.h"
#include "functions.h"

namespace keystead::tokensim {

// The function list that this copy hands out (defined with the exports).
extern CK_FUNCTION_LIST gFunctionList;

class Simulator {
public:
    static Simulator& instance();

    // Whether this copy is between C_Initialize and C_Finalize.
    // Asked by other copies without this copy's lock.
    bool initialized() const { return initialized_.load(); }

    template <Function F, typename... Args>
    CK_RV call(Args... args);

private:
    Simulator() = default;

    template <Function F, typename... Args>
    CK_RV handle(Args... args);

    // The control file's forced answer for this call, or CKR_OK to go on.
    CK_RV forcedAnswer(Function function);
    void refreshControl();
    void traceCall(Function function) const;
    // While the control file holds `function`, waits without this copy's
    // lock (other calls go on), for at most a minute.
    void waitWhileHeld(Function function, std::unique_lock<std::mutex>& lock);

    CK_RV initialize(CK_VOID_PTR initArgs);
    CK_RV finalize(CK_VOID_PTR reserved);
    CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list);
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count);
    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session);
    CK_RV closeSession(CK_SESSION_HANDLE session);
    CK_RV closeAllSessions(CK_SLOT_ID slot);
    CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
    CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
               CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);

    template <Function F, typename... Rest>
    CK_RV forwardSlot(CK_SLOT_ID slot, Rest... rest);
    template <Function F, typename... Rest>
    CK_RV forwardSession(CK_SESSION_HANDLE session, Rest... rest);

    CK_RV loadTarget();
    // Reads SoftHSM2's initialised tokens into slots_, in a stable order.
    void refreshSlots();
    // Closes the sessions of every token that is out, or was out since the
    // last look.
    void applyPulls();
    void killSessions(CK_SLOT_ID realSlot);
    // SoftHSM2's slot behind a simulated slot ID, or false.
    bool realSlot(CK_SLOT_ID slot, CK_SLOT_ID& real) const;
    CK_SLOT_ID simulatedSlot(CK_SLOT_ID real) const;
    bool present(CK_SLOT_ID slot) const;
    CK_RV checkSession(CK_SESSION_HANDLE session) const;

    std::mutex mutex_;
    ControlFile controlFile_;
    const Control* control_ = nullptr;
    std::map<std::string, unsigned long> counters_;  // by rule key

    CK_FUNCTION_LIST_PTR target_ = nullptr;
    std::atomic<bool> initialized_{false};
    bool ownsTarget_ = false;  // whether finalising SoftHSM2 is up to the copies

    std::vector<CK_SLOT_ID> slots_;                     // SoftHSM2's slot of each simulated slot ID
    std::map<CK_SLOT_ID, unsigned long> seenRemovals_;  // by simulated slot
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions_;  // live: SoftHSM2's slot
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> dead_;      // killed by a pull
    std::map<CK_SESSION_HANDLE, CK_ULONG> rawSignLength_;  // modulus bytes, CKM_RSA_X_509
};

// Nothing leaves an entry point but a return code.
template <typename Body>
CK_RV guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

template <Function F, typename... Args>
CK_RV Simulator::call(Args... args) {
    return guarded([&]() -> CK_RV {
        std::unique_lock<std::mutex> lock(mutex_);
        refreshControl();
        traceCall(F);
        waitWhileHeld(F, lock);
        if (CK_RV forced = forcedAnswer(F); forced != CKR_OK) {
            return forced;
        }
        return handle<F>(args...);
    });
}

template <Function F, typename... Args>
CK_RV Simulator::handle(Args... args) {
    if constexpr (F == Function::C_Initialize) {
        return initialize(args...);
    } else if constexpr (F == Function::C_GetFunctionList) {
        return getFunctionList(args...);
    } else {
        if (!initialized_) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if constexpr (F == Function::C_Finalize) {
            return finalize(args...);
        } else if constexpr (F == Function::C_GetSlotList) {
            return getSlotList(args...);
        } else if constexpr (F == Function::C_GetSlotInfo) {
            return getSlotInfo(args...);
        } else if constexpr (F == Function::C_GetTokenInfo) {
            return getTokenInfo(args...);
        } else if constexpr (F == Function::C_OpenSession) {
            return openSession(args...);
        } else if constexpr (F == Function::C_CloseSession) {
            return closeSession(args...);
        } else if constexpr (F == Function::C_CloseAllSessions) {
            return closeAllSessions(args...);
        } else if constexpr (F == Function::C_GetSessionInfo) {
            return getSessionInfo(args...);
        } else if constexpr (F == Function::C_GetAttributeValue) {
            return getAttributeValue(args...);
        } else if constexpr (F == Function::C_SignInit) {
            return signInit(args...);
        } else if constexpr (F == Function::C_Sign) {
            return sign(args...);
        } else if constexpr (F == Function::C_WaitForSlotEvent) {
            // SoftHSM2 has no slot events, and the simulator adds none.
            return CKR_FUNCTION_NOT_SUPPORTED;
        } else if constexpr (subjectOf(F) == Subject::Slot) {
            return forwardSlot<F>(args...);
        } else if constexpr (subjectOf(F) == Subject::Session) {
            return forwardSession<F>(args...);
        } else {
            return (target_->*FunctionTraits<F>::member)(args...);
        }
    }
}

template <Function F, typename... Rest>
CK_RV Simulator::forwardSlot(CK_SLOT_ID slot, Rest... rest) {
    CK_SLOT_ID real = 0;
    if (!realSlot(slot, real)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!present(slot)) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    return (target_->*FunctionTraits<F>::member)(real, rest...);
}

template <Function F, typename... Rest>
CK_RV Simulator::forwardSession(CK_SESSION_HANDLE session, Rest... rest) {
    if (CK_RV rv = checkSession(session); rv != CKR_OK) {
        return rv;
    }
    return (target_->*FunctionTraits<F>::member)(session, rest...);
}

}  // namespace keystead::tokensim
