// The outcome of one Cryptoki call: the function's name and its raw CK_RV.
//
// An Error is true when the call failed, as std::error_code is, so that
//     if (Error e = session.logout()) { ... e.rv() ... }
// reads naturally. Callers make their own result codes and texts from it at
// their edge; nothing here knows a component's codes.
#pragma once

#include <string>
#include <utility>

#include "pkcs11/cryptoki.h"

namespace keystead::pkcs11 {

class Error {
public:
    constexpr Error() = default;
    constexpr Error(const char* function, CK_RV rv) : function_(function), rv_(rv) {}

    constexpr explicit operator bool() const { return rv_ != CKR_OK; }
    // "C_Login", "C_FindObjectsInit", ...; for the loading steps
    // "LoadLibraryA" and "GetProcAddress" (with CKR_GENERAL_ERROR as rv and
    // the platform's GetLastError holding the cause). Empty for success.
    constexpr const char* function() const { return function_ ? function_ : ""; }
    constexpr CK_RV rv() const { return rv_; }
    constexpr bool is(CK_RV rv) const { return rv_ == rv; }

    // "C_Login: CKR_PIN_INCORRECT (0xA0)", for logs and test failures.
    std::string describe() const;

private:
    const char* function_ = nullptr;
    CK_RV rv_ = CKR_OK;
};

// A value and the error of the call that produced it; value is meaningful
// only when error is false.
template <typename T>
struct Result {
    T value{};
    Error error;

    explicit operator bool() const { return !error; }
    static Result failed(Error e) { return Result{T{}, e}; }
};

// Calls one function of a list and keeps its name. A missing list answers
// CKR_CRYPTOKI_NOT_INITIALIZED, a missing entry CKR_FUNCTION_NOT_SUPPORTED:
// neither is called through.
#define KEYSTEAD_PKCS11_CALL(list, function, ...)                                           \
    ::keystead::pkcs11::Error(#function, !(list)             ? CKR_CRYPTOKI_NOT_INITIALIZED \
                                         : !(list)->function ? CKR_FUNCTION_NOT_SUPPORTED   \
                                                             : (list)->function(__VA_ARGS__))

}  // namespace keystead::pkcs11
