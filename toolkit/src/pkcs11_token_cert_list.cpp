// The token's certificate list and the PIN change of CPKCS11TokenUtil.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "toolkit/codec.h"
#include "toolkit/pkcs11_token_util.h"

namespace {

// C_FindObjects is called once: a token's first 1024 certificate objects.
constexpr CK_ULONG kMaxCertificates = 1024;
// What the caller of changePIN gives for its failure text.
constexpr std::size_t kErrorTextSize = 1024;

struct PinAnswer {
    CK_RV rv;
    int code;
    const char* reason;
};

// The texts for the PIN answers of C_Login and C_SetPIN, after the step's
// own prefix.
constexpr PinAnswer kPinAnswers[] = {
    {CKR_PIN_INCORRECT, 56, "錯誤訊息：登入密碼錯誤"},
    {CKR_PIN_INVALID, 51, "錯誤訊息：無效之密碼"},
    {CKR_PIN_LEN_RANGE, 51, "錯誤訊息：密碼長度超過限制"},
    {CKR_PIN_EXPIRED, 57, "錯誤訊息：密碼已過期"},
    {CKR_PIN_LOCKED, 52, "錯誤訊息：登入密碼已鎖住"},
};

// Writes the failure text of a PIN step and gives its code; otherCode is the
// code of an answer that is not one of the PIN answers.
int pinFailure(const char* step, CK_RV rv, int otherCode, char* errorText) {
    for (const PinAnswer& answer : kPinAnswers) {
        if (answer.rv == rv) {
            if (errorText) {
                std::snprintf(errorText, kErrorTextSize, "%s，%s", step, answer.reason);
            }
            return answer.code;
        }
    }
    if (errorText) {
        std::snprintf(errorText, kErrorTextSize, "%s，錯誤代碼(0x04%lX)", step, rv);
    }
    return otherCode;
}

}  // namespace

int CPKCS11TokenUtil::openCertStore() {
    try {
        m_iCertIndex = 0;
        if (!m_pFunctionList) {
            return fail(23,
                        "CPKCS11TokenUtil::openCertStore -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        CK_FUNCTION_LIST* f = m_pFunctionList;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
        CK_RV rv = f->C_FindObjectsInit(m_hSession, &search, 1);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::openCertStore -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        rv);
        }
        std::vector<CK_OBJECT_HANDLE> handles(kMaxCertificates, 0);
        CK_ULONG found = 0;
        rv = f->C_FindObjects(m_hSession, handles.data(), kMaxCertificates, &found);
        if (rv != CKR_OK) {
            // End the search all the same, or the session refuses the next one.
            f->C_FindObjectsFinal(m_hSession);
            return fail(
                23, "CPKCS11TokenUtil::openCertStore -> error 0x%lX during cert C_FindObjects", rv);
        }
        rv = f->C_FindObjectsFinal(m_hSession);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::openCertStore -> error 0x%lX during cert "
                        "C_FindObjectsFinal",
                        rv);
        }
        if (found > kMaxCertificates) {
            found = kMaxCertificates;
        }
        clearCertificates();
        if (found == 0) {
            return fail(4, "CPKCS11TokenUtil::openCertStore -> certificate not found in token");
        }
        m_ppchCertificates.resize(found);
        m_iCertCount = found;

        for (CK_ULONG i = 0; i < found; ++i) {
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            rv = f->C_GetAttributeValue(m_hSession, handles[i], &value, 1);
            if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) ||
                value.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                return fail(23,
                            "CPKCS11TokenUtil::openCertStore -> error 0x%lX during 1. "
                            "C_GetAttributeValue",
                            rv);
            }
            const CK_ULONG length = value.ulValueLen;
            keystead::HeapPtr<CK_BYTE> block(
                static_cast<CK_BYTE*>(std::calloc(length ? length : 1, 1)));
            if (!block || length > static_cast<CK_ULONG>(INT32_MAX)) {
                return fail(2,
                            "CPKCS11TokenUtil::openCertStore -> Allocate CKA_ID Memory[%lu] Error",
                            length);
            }
            value.pValue = block.get();
            rv = f->C_GetAttributeValue(m_hSession, handles[i], &value, 1);
            if (rv != CKR_OK) {
                return fail(23,
                            "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during 2. "
                            "C_GetAttributeValue",
                            rv);
            }
            // The module's answer may claim more than the block it filled.
            const CK_ULONG filled = value.ulValueLen < length ? value.ulValueLen : length;
            m_ppchCertificates[i].reset(
                CBase64Utils::Encode(block.get(), static_cast<int>(filled)));
            if (!m_ppchCertificates[i]) {
                return fail(2,
                            "CPKCS11TokenUtil::openCertStore -> Allocate CKA_ID Memory[%lu] Error",
                            length);
            }
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

char* CPKCS11TokenUtil::nextCertificate(const char* previous) {
    if (!previous) {
        m_iCertIndex = 0;
    }
    if (m_iCertIndex < m_iCertCount && m_iCertIndex < m_ppchCertificates.size()) {
        return m_ppchCertificates[m_iCertIndex++].get();
    }
    m_iCertIndex = 0;
    return nullptr;
}

int CPKCS11TokenUtil::clearCertificates() {
    m_ppchCertificates.clear();
    m_iCertIndex = 0;
    m_iCertCount = 0;
    return 0;
}

int CPKCS11TokenUtil::changePIN(const char* oldPIN, const char* newPIN, char* errorText) {
    try {
        if (!m_pFunctionList) {
            return pinFailure("卡片登入失敗", CKR_CRYPTOKI_NOT_INITIALIZED, 2, errorText);
        }
        const char* oldText = oldPIN ? oldPIN : "";
        const char* newText = newPIN ? newPIN : "";
        auto* oldBytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldText));
        auto* newBytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newText));
        const CK_ULONG oldLength = std::strlen(oldText);
        const CK_ULONG newLength = std::strlen(newText);

        CK_RV rv = m_pFunctionList->C_Login(m_hSession, CKU_USER, oldBytes, oldLength);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            return pinFailure("卡片登入失敗", rv, 2, errorText);
        }
        rv = m_pFunctionList->C_SetPIN(m_hSession, oldBytes, oldLength, newBytes, newLength);
        if (rv != CKR_OK) {
            return pinFailure("卡片變更密碼失敗", rv, static_cast<int>(rv), errorText);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::changePIN -> unknown error");
    }
}
