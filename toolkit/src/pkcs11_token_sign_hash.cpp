// The second signing road of CPKCS11TokenUtil: the key is the private key
// whose CKA_MODULUS is the certificate's RSA modulus (once the certificate
// itself is known to be on the token), and the token signs under the
// mechanism that a digest name selects.
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "toolkit/pkcs11_token_util.h"
#include "toolkit/x509_loader.h"

namespace {

struct DigestMechanism {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
};

// Names compared without regard to case; NULL or empty is CKM_RSA_PKCS.
constexpr DigestMechanism kDigestMechanisms[] = {
    {"SHA1", CKM_SHA1_RSA_PKCS},     {"SHA", CKM_SHA1_RSA_PKCS},
    {"MD5", CKM_MD5_RSA_PKCS},       {"SHA256", CKM_SHA256_RSA_PKCS},
    {"SHA384", CKM_SHA384_RSA_PKCS}, {"SHA512", CKM_SHA512_RSA_PKCS},
    {"X509", CKM_RSA_X_509},
};

bool mechanismFor(const char* digestName, CK_MECHANISM_TYPE* mechanism) {
    if (digestName == nullptr || *digestName == '\0') {
        *mechanism = CKM_RSA_PKCS;
        return true;
    }
    for (const DigestMechanism& entry : kDigestMechanisms) {
        if (strcasecmp(digestName, entry.name) == 0) {
            *mechanism = entry.mechanism;
            return true;
        }
    }
    return false;
}

// The largest signature a caller's failed C_Sign is finished into, so that
// the session's signing operation ends (64 KiB, far beyond any RSA key).
constexpr CK_ULONG kMaxSignatureToDiscard = 65536;

}  // namespace

int CPKCS11TokenUtil::findPrivateKeyByCertEx(Certificate& certificate, const char* /*label*/,
                                             CK_OBJECT_HANDLE* privateKey) {
    try {
        if (!m_pFunctionList || privateKey == nullptr) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        m_pFunctionList ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED);
        }

        // A token pulled and put back leaves a dead session: open a new one
        // on the same slot before searching.
        CK_SESSION_INFO info{};
        if (m_pFunctionList->C_GetSessionInfo(m_hSession, &info) != CKR_OK) {
            m_bSessionOpened = false;
            m_pFunctionList->C_CloseSession(m_hSession);
            const CK_RV rv = m_pFunctionList->C_OpenSession(
                m_slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &m_hSession);
            if (rv != CKR_OK) {
                return fail(23,
                            "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during cert "
                            "C_FindObjectsInit",
                            rv);
            }
            m_bSessionOpened = true;
        }

        // A certificate that did not load has no DER, and no object on the
        // token has an empty value: do not ask the module to match one.
        if (certificate.m_iBinaryX509CertLen <= 0 || !certificate.m_puchBinaryX590Cert) {
            return fail(
                4, "CPKCS11TokenUtil::findPrivateKeyByCertEx -> certificate not found in token");
        }

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE certificateSearch[] = {
            {CKA_CLASS, &certificateClass, sizeof certificateClass},
            {CKA_VALUE, certificate.m_puchBinaryX590Cert.get(),
             static_cast<CK_ULONG>(certificate.m_iBinaryX509CertLen)},
        };
        CK_RV rv = m_pFunctionList->C_FindObjectsInit(m_hSession, certificateSearch, 2);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during cert "
                        "C_FindObjectsInit",
                        rv);
        }
        CK_OBJECT_HANDLE certificateObject = 0;
        CK_ULONG count = 0;
        rv = m_pFunctionList->C_FindObjects(m_hSession, &certificateObject, 1, &count);
        if (rv != CKR_OK) {
            // End the search so that the session can search again.
            m_pFunctionList->C_FindObjectsFinal(m_hSession);
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during cert "
                        "C_FindObjects",
                        rv);
        }
        rv = m_pFunctionList->C_FindObjectsFinal(m_hSession);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during cert "
                        "C_FindObjectsFinal",
                        rv);
        }
        if (count == 0) {
            return fail(
                4, "CPKCS11TokenUtil::findPrivateKeyByCertEx -> certificate not found in token");
        }

        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE keySearch[] = {
            {CKA_CLASS, &keyClass, sizeof keyClass},
            {CKA_MODULUS, certificate.m_puchModulus.get(),
             static_cast<CK_ULONG>(certificate.m_iModulusLen)},
        };
        rv = m_pFunctionList->C_FindObjectsInit(m_hSession, keySearch, 2);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during privateKey "
                        "C_FindObjectsInit",
                        rv);
        }
        count = 0;
        rv = m_pFunctionList->C_FindObjects(m_hSession, privateKey, 1, &count);
        if (rv != CKR_OK) {
            m_pFunctionList->C_FindObjectsFinal(m_hSession);
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during privateKey "
                        "C_FindObjects",
                        rv);
        }
        rv = m_pFunctionList->C_FindObjectsFinal(m_hSession);
        if (rv != CKR_OK) {
            return fail(23,
                        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0x%lX during privateKey "
                        "C_FindObjectsFinal",
                        rv);
        }
        if (count == 0) {
            return fail(
                13, "CPKCS11TokenUtil::findPrivateKeyByCertEx -> privateKey not found in token");
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCertEx -> unknown error");
    }
}

int CPKCS11TokenUtil::signPKCSWithHash(const char* certificate, const char* digestName,
                                       const unsigned char* data, CK_ULONG length,
                                       unsigned char* signature, CK_ULONG* signatureLength) {
    try {
        CK_MECHANISM mechanism = {0, nullptr, 0};
        if (!mechanismFor(digestName, &mechanism.mechanism)) {
            return fail(1, "CPKCS11TokenUtil::signPKCSWithHash not support digest method[%s]",
                        digestName);
        }

        // The result is not consulted: a certificate that does not load has
        // no DER, and the search below reports it as not on the token.
        Certificate signer;
        signer.LoadX509Cert(certificate);
        if (int rc = findPrivateKeyByCertEx(signer, "", &m_hPrivateKey)) {
            return rc;
        }

        // Refused before the token's signing operation starts, so that no
        // operation is left active on the session. A NULL signature would
        // only ask the token for the length and report no signature at all.
        if ((data == nullptr && length > 0) || signature == nullptr || signatureLength == nullptr) {
            return fail(23, "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_Sign",
                        CKR_ARGUMENTS_BAD);
        }
        const CK_ULONG modulusLength = static_cast<CK_ULONG>(signer.m_iModulusLen);
        if (mechanism.mechanism == CKM_RSA_X_509 && length > modulusLength) {
            return fail(23,
                        "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_Sign (%lu "
                        "bytes of data, the modulus has %lu)",
                        CKR_DATA_LEN_RANGE, length, modulusLength);
        }

        CK_RV rv = m_pFunctionList->C_SignInit(m_hSession, &mechanism, m_hPrivateKey);
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_SignInit",
                        rv);
        }

        // Raw RSA signs a block of the modulus length: the data at its end,
        // zero bytes in front.
        std::vector<CK_BYTE> block;
        CK_BYTE* input = const_cast<CK_BYTE*>(data);
        CK_ULONG inputLength = length;
        if (mechanism.mechanism == CKM_RSA_X_509) {
            block.assign(modulusLength, 0);
            if (length > 0) {
                std::memcpy(block.data() + (modulusLength - length), data, length);
            }
            input = block.data();
            inputLength = modulusLength;
        }

        rv = m_pFunctionList->C_Sign(m_hSession, input, inputLength, signature, signatureLength);
        if (rv == CKR_BUFFER_TOO_SMALL && *signatureLength <= kMaxSignatureToDiscard) {
            // The token keeps the operation open for a larger buffer; finish
            // it into one and discard the result, so that the session can
            // sign again.
            std::vector<CK_BYTE> discard(*signatureLength);
            CK_ULONG discardLength = *signatureLength;
            m_pFunctionList->C_Sign(m_hSession, input, inputLength, discard.data(), &discardLength);
        }
        if (rv != CKR_OK) {
            return fail(23, "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_Sign", rv);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signPKCSWithHash -> unknown error");
    }
}
