// Probewick's certificate wrapper over the toolkit's.
#include "probewick/my_cert_context.h"

#include <cstdio>
#include <cstring>

namespace probewick {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The toolkit wrapper's answer for a certificate outside its validity.
constexpr int kToolkitExpired = 8;
// IsCertExpired turns the toolkit's 8 into this 9, the value that searchCert passes on as its
// result.
constexpr int kExpired = 9;

// DER length bytes of the RSAPublicKey headers.
constexpr BYTE kLongLength128 = 0x80;
constexpr BYTE kLongLength129 = 0x81;
// As the first length byte, 0x82 says that two bytes with the length follow: 82 01 0A is 0x010A,
// or 266.
constexpr BYTE kTwoLengthBytes = 0x82;

}  // namespace

// Runs one setter of the held wrapper and returns its code unchanged. The leading :: matters,
// since both classes have the same name and the plain one means this class.
int CMyCertContext::delegate(int (::CMyCertContext::*setter)(), const char* exceptionText) {
    try {
        const int rc = (m_cert.*setter)();
        if (rc != 0) {
            // The text is passed through "%s", so a percent sign in it is not read as a format.
            std::snprintf(m_chErrMsg, sizeof m_chErrMsg, "%s", m_cert.getErrMsg());
        }
        return rc;
    } catch (...) {
        return fail(99, "%s", exceptionText);
    }
}

int CMyCertContext::setCertContext(const unsigned char* der, int length, bool bGetPublicKey) {
    try {
        // No bytes are no certificate (a negative length is never cast).
        const bool bytes = der && length > 0;
        PCCERT_CONTEXT created =
            bytes ? CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(length))
                  : nullptr;
        if (!created) {
            // GetLastError() means something only if the call above was made; with no bytes it was
            // not, so a fixed error code is printed.
            return fail(3,
                        "CMyCertContext::setCertContext -> error %x durning "
                        "CertCreateCertificateContext",
                        bytes ? GetLastError() : CRYPT_E_ASN1_BADTAG);
        }
        // The overload catches its own exceptions, so the release below is reached whatever it
        // returns.
        const int rc = setCertContext(created, bGetPublicKey);
        CertFreeCertificateContext(created);
        return rc;
    } catch (...) {
        return fail(99, "CMyCertContext::setCertContext -> unknown error");
    }
}

int CMyCertContext::setCertContext(PCCERT_CONTEXT context, bool bGetPublicKey) {
    try {
        if (!context) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        // Must come first, because the setters read the context that is kept here.
        if (int rc = m_cert.keepContext(context)) {
            return fail(rc, "%s", m_cert.getErrMsg());
        }
        // A failure stops the sequence, so the later setters have not run for this context. Use
        // the fields only after a 0.
        for (auto setter : {&CMyCertContext::setSubject, &CMyCertContext::setSerialNumber,
                            &CMyCertContext::setBefore, &CMyCertContext::setAfter}) {
            if (int rc = (this->*setter)()) {
                return rc;
            }
        }
        // The one step that depends on the kind of key. When it is left out, modulus() and
        // modulusLength() do not describe this certificate.
        return bGetPublicKey ? setPublicKey() : 0;
    } catch (...) {
        return fail(99, "CMyCertContext::setCertContext -> unknown error");
    }
}

int CMyCertContext::setSubject() {
    return delegate(&::CMyCertContext::setSubject, "CMyCertContext::setSubject -> unknown error");
}

int CMyCertContext::setSerialNumber() {
    return delegate(&::CMyCertContext::setSerialNumber,
                    "CMyCertContext::setSerialNumber -> unknown error");
}

int CMyCertContext::setBefore() {
    return delegate(&::CMyCertContext::setBefore, "CMyCertContext::setBefore -> unknown error");
}

int CMyCertContext::setAfter() {
    return delegate(&::CMyCertContext::setAfter, "CMyCertContext::setAfter -> unknown error");
}

int CMyCertContext::copyModulus(const BYTE* key, DWORD size, DWORD offset, int length) {
    // A key whose encoding is shorter than its stated length is refused
    // rather than read past its end.
    if (offset > size || size - offset < static_cast<DWORD>(length)) {
        // The offset is tested first, since size - offset is unsigned and would wrap. With offset
        // 7 and length 128, a size of 140 leaves 133 bytes and is copied, while 130 leaves 123 and
        // is refused.
        return fail(3,
                    "CMyCertContext::setPublicKey -> RSA public key encoding too short (%u bytes)",
                    static_cast<unsigned>(size));
    }
    std::memcpy(m_uchModulus, key + offset, static_cast<std::size_t>(length));
    // Set only after the copy, so modulusLength() stays at the 0 that setPublicKey put there when
    // the key is refused.
    m_iModulusLen = length;
    return 0;
}

int CMyCertContext::setPublicKey() {
    try {
        m_iModulusLen = 0;
        std::memset(m_uchModulus, 0, sizeof m_uchModulus);
        PCCERT_CONTEXT context = m_cert.context();
        if (!context) {
            return fail(3, "CMyCertContext::setPublicKey -> please call setCertContext first");
        }
        CERT_PUBLIC_KEY_INFO& info = context->pCertInfo->SubjectPublicKeyInfo;
        const DWORD bits = CertGetPublicKeyLength(kEncoding, &info);
        // The key bytes are the DER of the RSAPublicKey: SEQUENCE { modulus
        // INTEGER, exponent INTEGER }.
        const BYTE* key = info.PublicKey.pbData;
        // A missing key counts as size 0 and so ends in the "too short" answer of the branches
        // below.
        const DWORD size = key ? info.PublicKey.cbData : 0;
        if (bits == 1024) {
            // 30 81 xx 02 81 81 00 <128 bytes> (or 02 81 80 <128 bytes>).
            constexpr DWORD kIntegerLengthAt = 5;
            if (size <= kIntegerLengthAt) {
                // The offset size + 1 lies past the end on purpose: copyModulus refuses it, so all
                // short encodings share one text and code 3.
                return copyModulus(key, size, size + 1, 128);
            }
            // Byte 5 is the last length byte of the modulus INTEGER. 0x81 (129) counts a zero byte
            // at 6, so the modulus starts at 5 + 2 = 7; 0x80 (128) has no such byte and it starts
            // at 6.
            const BYTE integerLength = key[kIntegerLengthAt];
            if (integerLength == kLongLength128) {
                return copyModulus(key, size, kIntegerLengthAt + 1, 128);
            }
            if (integerLength == kLongLength129) {
                return copyModulus(key, size, kIntegerLengthAt + 2, 128);
            }
            return fail(
                3, "CMyCertContext::setPublicKey -> only support 1024 bits RSA key length (0x%x)",
                integerLength);
        }
        if (bits == 2048) {
            // 30 82 01 0A 02 82 01 01 00 <256 bytes>: each header is four
            // bytes when its length takes two bytes, else three.
            if (size < 2) {
                return copyModulus(key, size, size + 1, 256);
            }
            // For 30 82 01 0A 02 82 01 01 00 the header takes 4 bytes, the INTEGER tag is at 4 and
            // key[5] is 0x82, so start is 4 + 4 = 8. key[8] is 0, which moves it to 9.
            const DWORD sequenceHeader = key[1] == kTwoLengthBytes ? 4 : 3;
            // key[sequenceHeader + 1] is read next, so at least sequenceHeader + 2 bytes must be
            // there.
            if (size < sequenceHeader + 2) {
                return copyModulus(key, size, size + 1, 256);
            }
            DWORD start = sequenceHeader + (key[sequenceHeader + 1] == kTwoLengthBytes ? 4 : 3);
            // A DER INTEGER is signed, so a modulus with its top bit set gets a zero byte in
            // front. It is not part of the number, and leaving it in would shift the 256 bytes
            // copied by one.
            if (start < size && key[start] == 0) {
                ++start;
            }
            return copyModulus(key, size, start, 256);
        }
        // Other sizes, 4096 bits for example, end here. The certificate then fails to load, and
        // the token search drops it when the private-key check is on.
        return fail(
            3, "CMyCertContext::setPublicKey -> only support 1024/2048 bits RSA key length (0d%d)",
            static_cast<int>(bits));
    } catch (...) {
        return fail(99, "CMyCertContext::setPublicKey -> unknown error");
    }
}

int CMyCertContext::IsCertExpired() {
    try {
        if (!m_cert.context()) {
            return fail(3, "CMyCertContext::IsCertExpired -> please call setCertContext first");
        }
        const int rc = m_cert.IsCertExpired();
        // Being outside the validity period is an answer, not an error, so no text is written and
        // an earlier one stays. Other nonzero codes go back unchanged with the toolkit's text.
        if (rc == kToolkitExpired) {
            return kExpired;
        }
        if (rc != 0) {
            std::snprintf(m_chErrMsg, sizeof m_chErrMsg, "%s", m_cert.getErrMsg());
        }
        return rc;
    } catch (...) {
        return fail(99, "CMyCertContext::IsCertExpired -> unknown error");
    }
}

}  // namespace probewick
