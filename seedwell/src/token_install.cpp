// Token: the installation of an issued certificate beside its key pair.
#include <cstdio>
#include <cstring>
#include <new>

#include "error_text.h"
#include "seedwell/base64_utils.h"
#include "seedwell/token.h"

namespace seedwell {
namespace {

using detail::hex;

using keystead::control::ErrorTextWriter;
using keystead::pkcs11::attributeOf;
using keystead::pkcs11::Error;
using keystead::pkcs11::Search;

// These two limits cap strncmp in sameText: serial texts that agree in their first 128 characters,
// or issuer texts in their first 260, count as equal.
constexpr std::size_t kSerialCompareLength = 128;
constexpr std::size_t kIssuerCompareLength = 260;

// The lengths are compared first, so memcmp cannot read past the shorter buffer. Two empty ranges
// are equal, and their pointers, which may be null, are not touched.
bool sameBytes(const unsigned char* a, int aLength, const unsigned char* b, int bLength) {
    return aLength == bLength &&
           (aLength == 0 || std::memcmp(a, b, static_cast<size_t>(aLength)) == 0);
}

// A null on either side is no match, so two certificates that both lack a text are not taken for
// duplicates. This differs from sameBytes, where two empty ranges match.
bool sameText(const char* a, const char* b, std::size_t limit) {
    return a != nullptr && b != nullptr && std::strncmp(a, b, limit) == 0;
}

}  // namespace

int Token::FindPublicKey(const unsigned char* modulus, int modulusLength) {
    try {
        clearErrMsg();
        m_bPublicKeyFound = false;
        m_bPrivateKeyFound = false;
        CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE query[] = {
            attributeOf(CKA_MODULUS, modulus, static_cast<std::size_t>(modulusLength)),
            attributeOf(CKA_CLASS, publicKey),
        };
        Detail detail = {};
        const ErrorTextWriter writeDetail{detail};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        Search search;
        if (Error e = search.start(m_session, query, 2)) {
            writeDetail("C_FindObjectsInit error, return code:0x[%X]", hex(e.rv()));
        } else if (Error e = search.first(&found)) {
            writeDetail("C_FindObjects error, return code:0x[%X]", hex(e.rv()));
        } else if (found == CK_INVALID_HANDLE) {
            writeDetail("C_FindObjects error, object not found.");
        }
        Error finish = search.finish();
        if (detail[0] == '\0' && finish) {
            writeDetail("C_FindObjectsFinal error, return code:0x[%X]", hex(finish.rv()));
        }
        if (detail[0] != '\0') {
            return setErrMsg(static_cast<int>(kObjectNotFound),
                             "FindPublicKey()->FindSingleObject()->%s", detail);
        }
        m_hPublicKey = found;
        m_bPublicKeyFound = true;
        if (int rc = GetPublicKeyValue(detail)) {
            return setErrMsg(mapTokenResult(static_cast<CK_RV>(rc)),
                             "FindPublicKey()->GetPublicKeyValue()->%s", detail);
        }
        if (int rc = GetKeyPairKeyLabel(detail)) {
            return setErrMsg(mapTokenResult(static_cast<CK_RV>(rc)),
                             "FindPublicKey()->GetKeyPairKeyLabel()->%s", detail);
        }
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "FindPublicKey() -> unknown error");
    }
}

int Token::GetAllCertificates() {
    try {
        clearErrMsg();
        m_pcCertificates.reset();
        m_iCertificateCount = 0;
        m_hCertObjects.clear();

        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_BBOOL onToken = CK_TRUE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        CK_ATTRIBUTE query[] = {
            attributeOf(CKA_CLASS, certificateClass),
            attributeOf(CKA_TOKEN, onToken),
            attributeOf(CKA_CERTIFICATE_TYPE, x509),
        };
        Detail detail = {};
        const ErrorTextWriter writeDetail{detail};
        CK_RV failed = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> found;
        Search search;
        if (Error e = search.start(m_session, query, 3)) {
            writeDetail("C_FindObjectsInit error, return code:0x[%X]", hex(e.rv()));
            failed = e.rv();
        } else if (Error e = search.next(kMaxCertificateObjects, found)) {
            writeDetail("C_FindObjects error, return code:0x[%X]", hex(e.rv()));
            failed = e.rv();
        }
        Error finish = search.finish();
        if (failed == CKR_OK && finish) {
            writeDetail("C_FindObjectsFinal error, return code:0x[%X]", hex(finish.rv()));
            failed = finish.rv();
        }
        // A search that failed would hide the certificates the duplicate
        // test must see: stop here.
        if (failed != CKR_OK) {
            return setErrMsg(mapTokenResult(failed),
                             "GetAllCertificates()->FindAllCertObject()->%s", detail);
        }
        if (found.empty()) {
            return 0;
        }
        m_hCertObjects = found;
        m_pcCertificates.reset(new (std::nothrow) Certificate[found.size()]);
        if (!m_pcCertificates) {
            return setErrMsg(code::kNoMemory, "GetAllCertificates()->new Certificate[%zu] error",
                             found.size());
        }
        std::vector<CK_BYTE> value;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const unsigned index = static_cast<unsigned>(i);
            CK_ATTRIBUTE length = {CKA_VALUE, nullptr, 0};
            if (Error e = m_session.getAttributes(found[i], &length, 1)) {
                writeDetail("C_GetAttributeValue error, return code:0x[%X]", hex(e.rv()));
                return setErrMsg(mapTokenResult(e.rv()),
                                 "GetAllCertificates()->GetCertificateValue(1)->%s, iIndex:0x[%X].",
                                 detail, index);
            }
            try {
                value.assign(length.ulValueLen, 0);
            } catch (const std::bad_alloc&) {
                return setErrMsg(code::kNoMemory,
                                 "GetAllCertificates()->malloc() puchCertDataBuff error, "
                                 "ulCertDataBuffLen:0x[%X] iIndex:0x[%X].",
                                 static_cast<unsigned>(length.ulValueLen), index);
            }
            CK_ATTRIBUTE read = {CKA_VALUE, value.data(), length.ulValueLen};
            if (Error e = m_session.getAttributes(found[i], &read, 1)) {
                writeDetail("C_GetAttributeValue error, return code:0x[%X]", hex(e.rv()));
                return setErrMsg(mapTokenResult(e.rv()),
                                 "GetAllCertificates()->GetCertificateValue(2)->%s, iIndex:0x[%X].",
                                 detail, index);
            }
            Certificate& record = m_pcCertificates[i];
            if (int rc = record.LoadX509Cert(value.data(), static_cast<int>(read.ulValueLen))) {
                return setErrMsg(rc,
                                 "GetAllCertificates()->m_pcCertificates0x[%X].LoadX509Cert()->%s",
                                 index, record.GetErrMsg());
            }
            record.m_pOwner = this;
            m_iCertificateCount = static_cast<int>(i + 1);
        }
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "GetAllCertificates() -> unknown error");
    }
}

int Token::createCertObject(const Certificate& certificate, Detail& detail) {
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE id = 0x01;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE object[] = {
        attributeOf(CKA_CLASS, certificateClass),
        attributeOf(CKA_TOKEN, yes),
        attributeOf(CKA_ID, id),
        attributeOf(CKA_PRIVATE, no),
        attributeOf(CKA_CERTIFICATE_TYPE, x509),
        attributeOf(CKA_LABEL, m_puchKeyPairLabel.data(), m_puchKeyPairLabel.size()),
        attributeOf(CKA_VALUE, certificate.m_puchBinaryX590Cert.get(),
                    static_cast<std::size_t>(certificate.m_iBinaryX509CertLen)),
        attributeOf(CKA_SUBJECT, certificate.m_puchSubjectDER.data(),
                    certificate.m_puchSubjectDER.size()),
        attributeOf(CKA_ISSUER, certificate.m_puchIssuerDER.data(),
                    certificate.m_puchIssuerDER.size()),
    };
    auto created = m_session.createObject(object, std::size(object));
    if (created.error) {
        return ErrorTextWriter{detail}(mapTokenResult(created.error.rv()),
                                       "C_CreateObject error, return code:0x[%X]",
                                       hex(created.error.rv()));
    }
    return 0;
}

int Token::LoadPKCS7Certificate(const unsigned char* der, int length) {
    try {
        clearErrMsg();
        Certificate certificate;
        if (int rc = certificate.loadPKCS7Cert(der, length)) {
            return setErrMsg(rc, "LoadPKCS7Certificate()->cert.loadPKCS7Cert()->%s",
                             certificate.GetErrMsg());
        }
        char text[kErrMsgSize];
        if (int rc = GetAllCertificates()) {
            std::memcpy(text, m_chErrMsg, sizeof text);
            return setErrMsg(rc, "LoadPKCS7Certificate()->%s", text);
        }
        for (int i = 0; i < m_iCertificateCount; ++i) {
            const Certificate& entry = m_pcCertificates[i];
            if (sameBytes(entry.m_puchModulus.get(), entry.m_iModulusLen,
                          certificate.m_puchModulus.get(), certificate.m_iModulusLen) &&
                sameBytes(entry.m_puchExponent.get(), entry.m_iExponentLen,
                          certificate.m_puchExponent.get(), certificate.m_iExponentLen)) {
                return setErrMsg(code::kAlreadyInstalled,
                                 "LoadPKCS7Certificate()-> Certificate already installed (public "
                                 "key check).");
            }
            if (sameText(entry.m_pchSerialNum.get(), certificate.m_pchSerialNum.get(),
                         kSerialCompareLength) &&
                sameText(entry.m_pchIssuer.get(), certificate.m_pchIssuer.get(),
                         kIssuerCompareLength)) {
                return setErrMsg(code::kAlreadyInstalled,
                                 "LoadPKCS7Certificate()->Certificate already installed (Serial "
                                 "Num & Issuer check).");
            }
        }
        if (int rc = FindPublicKey(certificate.m_puchModulus.get(), certificate.m_iModulusLen)) {
            std::memcpy(text, m_chErrMsg, sizeof text);
            return setErrMsg(rc, "LoadPKCS7Certificate()->%s", text);
        }
        Detail detail = {};
        if (int rc = createCertObject(certificate, detail)) {
            return setErrMsg(rc, "LoadPKCS7Certificate()->CreateCertObject()->%s", detail);
        }
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "LoadPKCS7Certificate() -> unknown error");
    }
}

int Token::LoadPKCS7Certificate(const char* base64) {
    try {
        if (base64 == nullptr) {
            clearErrMsg();
            return setErrMsg(code::kUnreadable,
                             "LoadPKCS7Certificate()->Base64 Certificate Decode fail.");
        }
        // strnlen stops at kMaxBase64Length, so text beyond that limit is not read. The variable
        // goes into Decode as the text length and is used afterwards as the DER length.
        int length = static_cast<int>(strnlen(base64, Certificate::kMaxBase64Length));
        keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(base64, &length));
        if (!der || length <= 0) {
            clearErrMsg();
            return setErrMsg(code::kUnreadable,
                             "LoadPKCS7Certificate()->Base64 Certificate Decode fail.");
        }
        return LoadPKCS7Certificate(der.get(), length);
    } catch (...) {
        return setErrMsg(code::kException, "LoadPKCS7Certificate() -> unknown error");
    }
}

}  // namespace seedwell
