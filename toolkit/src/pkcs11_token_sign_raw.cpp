// The raw signing road of CPKCS11TokenUtil: the key is found through the
// CKA_ID of the certificate object whose value is the caller's certificate,
// and the token signs the caller's block with CKM_RSA_X_509.
#include <climits>
#include <cstring>
#include <new>

#include "toolkit/codec.h"
#include "toolkit/pkcs11_token_util.h"

namespace {
constexpr CK_ULONG kSignatureCapacity = 8192;
}

int CPKCS11TokenUtil::findPrivateKeyByCert(const char* certificate) {
    try {
        const char* text = certificate ? certificate : "";
        const std::size_t textLength = std::strlen(text);
        int length = textLength > INT_MAX ? INT_MAX : static_cast<int>(textLength);
        keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(text, &length));
        if (!der) {
            return fail(
                2,
                "CPKCS11TokenUtil::findPrivateKeyByCert -> Allocate Certificate Memory[%d] Error",
                length);
        }
        if (!m_pFunctionList) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_VALUE, der.get(), static_cast<CK_ULONG>(length)},
        };
        CK_RV rv = m_pFunctionList->C_FindObjectsInit(m_hSession, search, 2);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        rv);
        }
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        rv = m_pFunctionList->C_FindObjects(m_hSession, &object, 1, &count);
        if (rv != CKR_OK) {
            // End the search so that the session can search again.
            m_pFunctionList->C_FindObjectsFinal(m_hSession);
            return fail(
                23,
                "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during cert C_FindObjects",
                rv);
        }
        rv = m_pFunctionList->C_FindObjectsFinal(m_hSession);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during cert "
                        "C_FindObjectsFinal",
                        rv);
        }
        if (count == 0) {
            return fail(4,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> certificate not found in token");
        }

        CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
        rv = m_pFunctionList->C_GetAttributeValue(m_hSession, object, &id, 1);
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during 1. "
                        "C_GetAttributeValue",
                        rv);
        }
        m_ulCKAIDLen = id.ulValueLen;
        m_pCKAID.reset(new (std::nothrow) CK_BYTE[m_ulCKAIDLen ? m_ulCKAIDLen : 1]());
        if (!m_pCKAID) {
            const int reported = static_cast<int>(m_ulCKAIDLen);
            // No block: the key search must not hand the module a NULL
            // value with the reported length.
            m_ulCKAIDLen = 0;
            return fail(
                2, "CPKCS11TokenUtil::findPrivateKeyByCert -> Allocate CKA_ID Memory[%d] Error",
                reported);
        }
        id.pValue = m_pCKAID.get();
        rv = m_pFunctionList->C_GetAttributeValue(m_hSession, object, &id, 1);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during 2. "
                        "C_GetAttributeValue",
                        rv);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

int CPKCS11TokenUtil::findPrivateKeyByID() {
    try {
        if (!m_pFunctionList) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during privateKey "
                        "C_FindObjectsInit",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_ID, m_pCKAID.get(), m_ulCKAIDLen},
        };
        CK_RV rv = m_pFunctionList->C_FindObjectsInit(m_hSession, search, 2);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during privateKey "
                        "C_FindObjectsInit",
                        rv);
        }
        CK_ULONG count = 0;
        rv = m_pFunctionList->C_FindObjects(m_hSession, &m_hPrivateKey, 1, &count);
        if (rv != CKR_OK) {
            m_pFunctionList->C_FindObjectsFinal(m_hSession);
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during privateKey "
                        "C_FindObjects",
                        rv);
        }
        rv = m_pFunctionList->C_FindObjectsFinal(m_hSession);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during privateKey "
                        "C_FindObjectsFinal",
                        rv);
        }
        if (count == 0) {
            return fail(13,
                        "CPKCS11TokenUtil::findPrivateKeyByCert -> privateKey not found in token");
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

int CPKCS11TokenUtil::signRSA(const unsigned char* data, CK_ULONG length, unsigned char* signature,
                              CK_ULONG* signatureLength) {
    try {
        if (!m_pFunctionList) {
            return fail(23, "CPKCS11TokenUtil::signRSA -> error 0x%lX during C_SignInit",
                        CKR_CRYPTOKI_NOT_INITIALIZED);
        }
        CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
        CK_RV rv = m_pFunctionList->C_SignInit(m_hSession, &mechanism, m_hPrivateKey);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::signRSA -> error 0x%lX during C_SignInit", rv);
        }
        rv = m_pFunctionList->C_Sign(m_hSession, const_cast<CK_BYTE_PTR>(data), length, signature,
                                     signatureLength);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::signRSA -> error 0x%lX during C_Sign", rv);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signRSA -> unknown error");
    }
}

int CPKCS11TokenUtil::signPKCS7(const char* hexBlock, char* hexSignature) {
    try {
        if (!hexSignature) {
            return fail(99, "CPKCS11TokenUtil::signPKCS7 -> unknown error");
        }
        unsigned char signature[kSignatureCapacity] = {};
        CK_ULONG signatureLength = kSignatureCapacity;
        const char* text = hexBlock ? hexBlock : "";
        const std::size_t textLength = std::strlen(text);
        if (textLength > INT_MAX) {
            return -1;
        }
        keystead::HeapPtr<unsigned char> block(
            static_cast<unsigned char*>(std::calloc(textLength / 2 + 1, 1)));
        if (!block) {
            return fail(2, "CPKCS11TokenUtil::signPKCS7 -> Allocate Memory[%d] Error",
                        static_cast<int>(textLength / 2));
        }
        if (int rc = hexToBinary(text, static_cast<int>(textLength), block.get())) {
            return rc;
        }
        if (int rc = findPrivateKeyByID()) {
            return rc;
        }
        if (int rc = signRSA(block.get(), textLength / 2, signature, &signatureLength)) {
            return rc;
        }
        binaryToHex(signature, static_cast<int>(signatureLength), hexSignature);
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signPKCS7 -> unknown error");
    }
}
