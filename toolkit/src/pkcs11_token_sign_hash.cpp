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

using keystead::pkcs11::Error;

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
    static constexpr const char* kRoutine = "CPKCS11TokenUtil::findPrivateKeyByCertEx";
    try {
        if (!m_module.functions() || privateKey == nullptr) {
            return searchFailed(
                kRoutine, "cert",
                Error("C_FindObjectsInit",
                      m_module.functions() ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED));
        }
        // A certificate that did not load has no DER, and no object on the
        // token has an empty value: do not ask the module to match one.
        if (certificate.m_iBinaryX509CertLen <= 0 || !certificate.m_puchBinaryX590Cert) {
            return fail(4, "%s -> certificate not found in token", kRoutine);
        }

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        const CK_ATTRIBUTE certificateSearch[] = {
            keystead::pkcs11::attributeOf(CKA_CLASS, certificateClass),
            keystead::pkcs11::attributeOf(
                CKA_VALUE, certificate.m_puchBinaryX590Cert.get(),
                static_cast<std::size_t>(certificate.m_iBinaryX509CertLen)),
        };
        auto object = m_hSession.findFirst(certificateSearch, 2);
        if (object.error && std::strcmp(object.error.function(), "C_FindObjectsInit") == 0) {
            // A token pulled and put back leaves a dead session: open a new
            // one on the same slot and search again. Found out by the search
            // itself, so a live session costs no extra call.
            m_bSessionOpened = false;
            m_hSession.close();
            if (Error e = m_module.openSession(m_slotID, m_hSession)) {
                return searchFailed(kRoutine, "cert", Error("C_FindObjectsInit", e.rv()));
            }
            m_bSessionOpened = true;
            object = m_hSession.findFirst(certificateSearch, 2);
        }
        if (object.error) {
            return searchFailed(kRoutine, "cert", object.error);
        }
        if (object.value == CK_INVALID_HANDLE) {
            return fail(4, "%s -> certificate not found in token", kRoutine);
        }

        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        const CK_ATTRIBUTE keySearch[] = {
            keystead::pkcs11::attributeOf(CKA_CLASS, keyClass),
            keystead::pkcs11::attributeOf(CKA_MODULUS, certificate.m_puchModulus.get(),
                                          static_cast<std::size_t>(certificate.m_iModulusLen)),
        };
        const auto key = m_hSession.findFirst(keySearch, 2);
        if (key.error) {
            return searchFailed(kRoutine, "privateKey", key.error);
        }
        if (key.value == CK_INVALID_HANDLE) {
            return fail(13, "%s -> privateKey not found in token", kRoutine);
        }
        *privateKey = key.value;
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCertEx -> unknown error");
    }
}

int CPKCS11TokenUtil::signPKCSWithHash(const char* certificate, const char* digestName,
                                       const unsigned char* data, CK_ULONG length,
                                       unsigned char* signature, CK_ULONG* signatureLength) {
    try {
        CK_MECHANISM_TYPE mechanism = 0;
        if (!mechanismFor(digestName, &mechanism)) {
            return fail(1, "CPKCS11TokenUtil::signPKCSWithHash not support digest method[%s]",
                        digestName);
        }

        // The result is not consulted: a certificate that does not load has
        // no DER, and the search below reports it as not on the token. The
        // parse depends on the text alone, so the last one is kept for the
        // same text.
        if (!certificate) {
            m_signer = std::make_unique<Certificate>();  // nothing loaded: no DER
            m_signerText.clear();
        } else if (!m_signer || m_signerText != certificate) {
            m_signer = std::make_unique<Certificate>();
            m_signer->LoadX509Cert(certificate);
            m_signerText = certificate;
        }
        Certificate& signer = *m_signer;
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
        if (mechanism == CKM_RSA_X_509 && length > modulusLength) {
            return fail(23,
                        "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_Sign (%lu "
                        "bytes of data, the modulus has %lu)",
                        CKR_DATA_LEN_RANGE, length, modulusLength);
        }

        if (Error e = m_hSession.signInit(mechanism, m_hPrivateKey)) {
            return fail(23, "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_SignInit",
                        e.rv());
        }

        // Raw RSA signs a block of the modulus length: the data at its end,
        // zero bytes in front.
        std::vector<CK_BYTE> block;
        const CK_BYTE* input = data;
        CK_ULONG inputLength = length;
        if (mechanism == CKM_RSA_X_509) {
            block.assign(modulusLength, 0);
            if (length > 0) {
                std::memcpy(block.data() + (modulusLength - length), data, length);
            }
            input = block.data();
            inputLength = modulusLength;
        }

        const Error e = m_hSession.sign(input, inputLength, signature, signatureLength);
        if (e.is(CKR_BUFFER_TOO_SMALL) && *signatureLength <= kMaxSignatureToDiscard) {
            // The token keeps the operation open for a larger buffer; finish
            // it into one and discard the result, so that the session can
            // sign again.
            std::vector<CK_BYTE> discard(*signatureLength);
            CK_ULONG discardLength = *signatureLength;
            m_hSession.sign(input, inputLength, discard.data(), &discardLength);
        }
        if (e) {
            return fail(23, "CPKCS11TokenUtil::signPKCSWithHash -> error 0x%lX during C_Sign",
                        e.rv());
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::signPKCSWithHash -> unknown error");
    }
}
