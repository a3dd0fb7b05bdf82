#include "pkcs11/ckr_names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace keystead::pkcs11 {
namespace {

struct NamedCode {
    const char* name;
    CK_RV value;
};

#define KEYSTEAD_NAMED(code) {#code, code},
constexpr NamedCode kCodes[] =
    {KEYSTEAD_NAMED(CKR_OK) KEYSTEAD_NAMED(CKR_CANCEL) KEYSTEAD_NAMED(
        CKR_HOST_MEMORY) KEYSTEAD_NAMED(CKR_SLOT_ID_INVALID) KEYSTEAD_NAMED(CKR_GENERAL_ERROR)
         KEYSTEAD_NAMED(CKR_FUNCTION_FAILED) KEYSTEAD_NAMED(CKR_ARGUMENTS_BAD) KEYSTEAD_NAMED(
             CKR_NO_EVENT) KEYSTEAD_NAMED(CKR_NEED_TO_CREATE_THREADS) KEYSTEAD_NAMED(CKR_CANT_LOCK)
             KEYSTEAD_NAMED(CKR_ATTRIBUTE_READ_ONLY) KEYSTEAD_NAMED(
                 CKR_ATTRIBUTE_SENSITIVE) KEYSTEAD_NAMED(CKR_ATTRIBUTE_TYPE_INVALID)
                 KEYSTEAD_NAMED(CKR_ATTRIBUTE_VALUE_INVALID) KEYSTEAD_NAMED(
                     CKR_DATA_INVALID) KEYSTEAD_NAMED(CKR_DATA_LEN_RANGE) KEYSTEAD_NAMED(CKR_DEVICE_ERROR)
                     KEYSTEAD_NAMED(CKR_DEVICE_MEMORY) KEYSTEAD_NAMED(CKR_DEVICE_REMOVED) KEYSTEAD_NAMED(CKR_ENCRYPTED_DATA_INVALID) KEYSTEAD_NAMED(
                         CKR_ENCRYPTED_DATA_LEN_RANGE) KEYSTEAD_NAMED(CKR_FUNCTION_CANCELED)
                         KEYSTEAD_NAMED(CKR_FUNCTION_NOT_PARALLEL) KEYSTEAD_NAMED(CKR_FUNCTION_NOT_SUPPORTED) KEYSTEAD_NAMED(
                             CKR_KEY_HANDLE_INVALID) KEYSTEAD_NAMED(CKR_KEY_SIZE_RANGE)
                             KEYSTEAD_NAMED(CKR_KEY_TYPE_INCONSISTENT) KEYSTEAD_NAMED(CKR_KEY_FUNCTION_NOT_PERMITTED) KEYSTEAD_NAMED(
                                 CKR_MECHANISM_INVALID) KEYSTEAD_NAMED(CKR_MECHANISM_PARAM_INVALID)
                                 KEYSTEAD_NAMED(CKR_OBJECT_HANDLE_INVALID) KEYSTEAD_NAMED(CKR_OPERATION_ACTIVE) KEYSTEAD_NAMED(
                                     CKR_OPERATION_NOT_INITIALIZED) KEYSTEAD_NAMED(CKR_PIN_INCORRECT) KEYSTEAD_NAMED(CKR_PIN_INVALID)
                                     KEYSTEAD_NAMED(CKR_PIN_LEN_RANGE) KEYSTEAD_NAMED(CKR_PIN_EXPIRED) KEYSTEAD_NAMED(
                                         CKR_PIN_LOCKED) KEYSTEAD_NAMED(CKR_SESSION_CLOSED)
                                         KEYSTEAD_NAMED(CKR_SESSION_COUNT) KEYSTEAD_NAMED(
                                             CKR_SESSION_HANDLE_INVALID) KEYSTEAD_NAMED(CKR_SESSION_PARALLEL_NOT_SUPPORTED)
                                             KEYSTEAD_NAMED(CKR_SESSION_READ_ONLY) KEYSTEAD_NAMED(CKR_SESSION_EXISTS) KEYSTEAD_NAMED(
                                                 CKR_SESSION_READ_ONLY_EXISTS) KEYSTEAD_NAMED(CKR_SESSION_READ_WRITE_SO_EXISTS)
                                                 KEYSTEAD_NAMED(CKR_SIGNATURE_INVALID) KEYSTEAD_NAMED(
                                                     CKR_SIGNATURE_LEN_RANGE) KEYSTEAD_NAMED(CKR_TEMPLATE_INCOMPLETE)
                                                     KEYSTEAD_NAMED(CKR_TEMPLATE_INCONSISTENT) KEYSTEAD_NAMED(
                                                         CKR_TOKEN_NOT_PRESENT) KEYSTEAD_NAMED(CKR_TOKEN_NOT_RECOGNIZED)
                                                         KEYSTEAD_NAMED(CKR_TOKEN_WRITE_PROTECTED) KEYSTEAD_NAMED(
                                                             CKR_USER_ALREADY_LOGGED_IN) KEYSTEAD_NAMED(CKR_USER_NOT_LOGGED_IN)
                                                             KEYSTEAD_NAMED(
                                                                 CKR_USER_PIN_NOT_INITIALIZED)
                                                                 KEYSTEAD_NAMED(CKR_USER_TYPE_INVALID) KEYSTEAD_NAMED(
                                                                     CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
                                                                     KEYSTEAD_NAMED(
                                                                         CKR_USER_TOO_MANY_TYPES) KEYSTEAD_NAMED(CKR_DOMAIN_PARAMS_INVALID)
                                                                         KEYSTEAD_NAMED(CKR_BUFFER_TOO_SMALL) KEYSTEAD_NAMED(
                                                                             CKR_SAVED_STATE_INVALID)
                                                                             KEYSTEAD_NAMED(CKR_INFORMATION_SENSITIVE) KEYSTEAD_NAMED(
                                                                                 CKR_STATE_UNSAVEABLE)
                                                                                 KEYSTEAD_NAMED(
                                                                                     CKR_CRYPTOKI_NOT_INITIALIZED)
                                                                                     KEYSTEAD_NAMED(
                                                                                         CKR_CRYPTOKI_ALREADY_INITIALIZED)
                                                                                         KEYSTEAD_NAMED(
                                                                                             CKR_MUTEX_BAD)
                                                                                             KEYSTEAD_NAMED(
                                                                                                 CKR_MUTEX_NOT_LOCKED)
                                                                                                 KEYSTEAD_NAMED(
                                                                                                     CKR_FUNCTION_REJECTED)
                                                                                                     KEYSTEAD_NAMED(
                                                                                                         CKR_VENDOR_DEFINED)};
#undef KEYSTEAD_NAMED

}  // namespace

const char* knownCkrName(CK_RV rv) {
    for (const NamedCode& code : kCodes) {
        if (code.value == rv) {
            return code.name;
        }
    }
    return nullptr;
}

std::string ckrName(CK_RV rv) {
    if (const char* name = knownCkrName(rv)) {
        return name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", rv);
    return text;
}

std::optional<CK_RV> parseCkr(std::string_view text) {
    for (const NamedCode& code : kCodes) {
        if (text == code.name) {
            return code.value;
        }
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    const std::string digits(text);
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
    if (errno != 0 || end == digits.c_str() || *end != '\0' || value > ~CK_RV{0}) {
        return std::nullopt;
    }
    return static_cast<CK_RV>(value);
}

}  // namespace keystead::pkcs11
