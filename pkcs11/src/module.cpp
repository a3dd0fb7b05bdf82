#include "pkcs11/module.h"

#include <utility>

#include "pkcs11/session.h"

namespace keystead::pkcs11 {

Module::~Module() {
    unload();
}

Module::Module(Module&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      getFunctionList_(std::exchange(other.getFunctionList_, nullptr)),
      functions_(std::exchange(other.functions_, nullptr)),
      started_(std::exchange(other.started_, false)),
      owns_(std::exchange(other.owns_, false)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        unload();
        library_ = std::exchange(other.library_, nullptr);
        getFunctionList_ = std::exchange(other.getFunctionList_, nullptr);
        functions_ = std::exchange(other.functions_, nullptr);
        started_ = std::exchange(other.started_, false);
        owns_ = std::exchange(other.owns_, false);
    }
    return *this;
}

Error Module::load(const char* fileName) {
    if (Error e = loadLibrary(fileName)) {
        return e;
    }
    if (Error e = findGetFunctionList()) {
        return e;
    }
    return fetchFunctionList();
}

Error Module::loadLibrary(const char* fileName) {
    if (!library_) {
        library_ = LoadLibraryA(fileName ? fileName : "");
        if (!library_) {
            return Error("LoadLibraryA", CKR_GENERAL_ERROR);
        }
    }
    return Error();
}

Error Module::findGetFunctionList() {
    if (!getFunctionList_) {
        getFunctionList_ = library_ ? reinterpret_cast<CK_C_GetFunctionList>(
                                          GetProcAddress(library_, "C_GetFunctionList"))
                                    : nullptr;
        if (!getFunctionList_) {
            return Error("GetProcAddress", CKR_GENERAL_ERROR);
        }
    }
    return Error();
}

Error Module::fetchFunctionList() {
    if (!getFunctionList_) {
        return Error("C_GetFunctionList", CKR_GENERAL_ERROR);
    }
    if (!functions_) {
        CK_FUNCTION_LIST* list = nullptr;
        CK_RV rv = getFunctionList_(&list);
        if (rv == CKR_OK && !list) {
            rv = CKR_GENERAL_ERROR;
        }
        if (rv != CKR_OK) {
            return Error("C_GetFunctionList", rv);
        }
        functions_ = list;
    }
    return Error();
}

Error Module::initialize() {
    if (started_) {
        return Error();
    }
    Error e = KEYSTEAD_PKCS11_CALL(functions_, C_Initialize, nullptr);
    if (e.is(CKR_CRYPTOKI_ALREADY_INITIALIZED)) {
        started_ = true;
        return Error();
    }
    if (!e) {
        started_ = true;
        owns_ = true;
    }
    return e;
}

Error Module::restart() {
    started_ = false;
    owns_ = false;
    return initialize();
}

CK_RV Module::finalize() {
    CK_RV rv = CKR_OK;
    if (owns_) {
        rv = KEYSTEAD_PKCS11_CALL(functions_, C_Finalize, nullptr).rv();
    }
    started_ = false;
    owns_ = false;
    return rv;
}

CK_RV Module::finalizeEvenIfShared() {
    const CK_RV rv = KEYSTEAD_PKCS11_CALL(functions_, C_Finalize, nullptr).rv();
    started_ = false;
    owns_ = false;
    return rv;
}

void Module::forgetFunctions() {
    functions_ = nullptr;
    getFunctionList_ = nullptr;
}

void Module::unload() {
    finalize();
    functions_ = nullptr;
    getFunctionList_ = nullptr;
    if (library_) {
        FreeLibrary(library_);
        library_ = nullptr;
    }
}

Result<CK_ULONG> Module::slotCount(bool tokenPresent) const {
    Result<CK_ULONG> result;
    result.error = KEYSTEAD_PKCS11_CALL(functions_, C_GetSlotList,
                                        tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &result.value);
    return result;
}

Result<std::vector<CK_SLOT_ID>> Module::slots(CK_ULONG room, bool tokenPresent) const {
    Result<std::vector<CK_SLOT_ID>> result;
    if (room == 0) {
        Result<CK_ULONG> count = slotCount(tokenPresent);
        if (count.error) {
            return result.failed(count.error);
        }
        room = count.value;
    }
    result.value.resize(room);
    CK_ULONG n = room;
    result.error =
        KEYSTEAD_PKCS11_CALL(functions_, C_GetSlotList, tokenPresent ? CK_TRUE : CK_FALSE,
                             room ? result.value.data() : nullptr, &n);
    result.value.resize(result.error || n > room ? (result.error ? 0 : room) : n);
    return result;
}

Result<CK_SLOT_INFO> Module::slotInfo(CK_SLOT_ID slot) const {
    Result<CK_SLOT_INFO> result;
    result.error = KEYSTEAD_PKCS11_CALL(functions_, C_GetSlotInfo, slot, &result.value);
    return result;
}

Result<CK_TOKEN_INFO> Module::tokenInfo(CK_SLOT_ID slot) const {
    Result<CK_TOKEN_INFO> result;
    result.error = KEYSTEAD_PKCS11_CALL(functions_, C_GetTokenInfo, slot, &result.value);
    return result;
}

Error Module::openSession(CK_SLOT_ID slot, Session& session) const {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    Error e = KEYSTEAD_PKCS11_CALL(functions_, C_OpenSession, slot,
                                   CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (e) {
        return e;
    }
    session = Session(functions_, handle);
    return Error();
}

Session Module::noSession() const {
    return Session(functions_, CK_INVALID_HANDLE);
}

}  // namespace keystead::pkcs11
