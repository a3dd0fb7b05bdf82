// The enrollment control's certificate record and its PKCS#7 road.
#include "seedwell/certificate.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_text.h"
#include "platform/openssl_owners.h"
#include "seedwell/base64_utils.h"

namespace seedwell {
namespace {

// X509_NAME_get_text_by_NID fills at most 63 characters and a NUL, so longer names are compared by
// their first 63 characters.
constexpr int kNameSize = 64;  // a common name kept for the comparison, and its NUL

// The toolkit record's codes as the control's.
int controlCode(int toolkitCode) {
    // Only success and lack of memory keep a meaning of their own; every other toolkit code
    // becomes kUnreadable.
    switch (toolkitCode) {
        case 0:
            return 0;
        case 2:
            return code::kNoMemory;
        default:
            return code::kUnreadable;
    }
}

// The stack is borrowed from the message and lives only as long as it does. Null stands for
// another content type or a missing body; the stack itself may still be empty.
STACK_OF(X509) * certificatesOf(PKCS7* message) {
    switch (OBJ_obj2nid(message->type)) {
        case NID_pkcs7_signed:
            return message->d.sign != nullptr ? message->d.sign->cert : nullptr;
        case NID_pkcs7_signedAndEnveloped:
            return message->d.signed_and_enveloped != nullptr
                       ? message->d.signed_and_enveloped->cert
                       : nullptr;
        default:
            return nullptr;
    }
}

// The common name of a name, cut to 63 characters; empty when it has none.
std::string commonName(X509_NAME* name) {
    char text[kNameSize] = {};
    if (name == nullptr || X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) < 0) {
        return {};
    }
    // The text ends at its first NUL byte, so a name with an embedded NUL is compared only up to
    // there.
    return std::string(text, strnlen(text, kNameSize - 1));
}

// i2d_X509_NAME allocates the buffer because it gets a null pointer; the owner frees it after the
// copy. On failure `out` keeps its old content.
bool nameDer(X509_NAME* name, std::vector<unsigned char>& out) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0 || der == nullptr) {
        return false;
    }
    keystead::ossl::Bytes owner(der);
    out.assign(der, der + length);
    return true;
}

}  // namespace

// The prefix is written into the stored text itself, so call this once per failure: a second call
// would give "Certificate::Certificate::...".
char* Certificate::GetErrMsg() {
    detail::prefixText(m_chErrMsg, "Certificate");
    return m_chErrMsg;
}

// The qualified name reaches the toolkit's method; without it this method would call itself.
int Certificate::LoadBinaryX509Cert(const unsigned char* der, int length) {
    return controlCode(::Certificate::LoadBinaryX509Cert(der, length));
}

// What an earlier certificate left is dropped before any check, so a failed call cannot leave that
// one's bytes or text behind.
int Certificate::LoadX509Cert(const unsigned char* der, int length) {
    m_iBinaryX509CertLen = 0;
    m_puchBinaryX590Cert.reset();
    m_pchB64X509Cert.reset();
    if (der == nullptr) {
        return failWith(code::kNoInput, "LoadCertificate() error, puchBinaryCert is NULL.");
    }
    if (length <= 0) {
        return failWith(code::kNoInput, "LoadCertificate() error, BinaryCertLen:0x[%X] is invalid.",
                        static_cast<unsigned>(length));
    }
    // The bytes are parsed before they are copied, so data that is no readable certificate is
    // never kept.
    if (int rc = LoadBinaryX509Cert(der, length)) {
        return failWith(rc, "LoadBinaryX509Cert() error, return code:0x[%X].",
                        static_cast<unsigned>(rc));
    }
    // The record needs a copy of its own: loadB64CertData frees its buffer as soon as this method
    // returns.
    m_puchBinaryX590Cert.reset(
        static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length))));
    if (!m_puchBinaryX590Cert) {
        return failWith(
            code::kNoMemory,
            "LoadX509Cert()->malloc() m_puchBinaryX590Cert error, iBinaryCertLen:0x[%X]",
            static_cast<unsigned>(length));
    }
    std::memcpy(m_puchBinaryX590Cert.get(), der, static_cast<size_t>(length));
    m_iBinaryX509CertLen = length;
    // The whole text is kept: a cut one would be another certificate.
    m_pchB64X509Cert.reset(CBase64Utils::Encode(der, length));
    if (!m_pchB64X509Cert) {
        return failWith(code::kNoMemory,
                        "LoadX509Cert()->malloc() m_pchB64X509Cert error, puchTempB64Cert "
                        "length:0x[%X]",
                        0u);
    }
    return 0;
}

// Edits the text in place and returns a message the caller must free. On null, `result` tells bad
// Base64 (kCannotEncode) from bytes that are no PKCS#7 with certificates (kUnreadable).
PKCS7* sz2pkcs7(char* base64, int length, int* result) {
    *result = 0;
    if (base64 == nullptr || length <= 0) {
        *result = code::kCannotEncode;
        return nullptr;
    }
    // Trailing line ends go, each with the CR before it. "QUJD\r\n\n" shrinks from 7 to 6, then to
    // 5 and 4, leaving "QUJD".
    while (length > 0 && base64[length - 1] == '\n') {
        base64[--length] = '\0';
        if (length > 0 && base64[length - 1] == '\r') {
            base64[--length] = '\0';
        }
    }
    // Goes in as the length of the text and comes back as the number of decoded bytes.
    int decodedLength = length;
    keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(base64, &decodedLength));
    if (!der || decodedLength <= 0) {
        *result = code::kCannotEncode;
        return nullptr;
    }
    // The decoded bytes are the DER of the message, whatever lines the page
    // broke the text into.
    const unsigned char* cursor = der.get();
    // d2i_PKCS7 moves the cursor forward, which is why `der` keeps the start of the buffer for
    // freeing.
    keystead::ossl::Pkcs7Ptr message(d2i_PKCS7(nullptr, &cursor, decodedLength));
    if (!message || certificatesOf(message.get()) == nullptr) {
        *result = code::kUnreadable;
        return nullptr;
    }
    return message.release();
}

// Picks the end-entity certificate out of the message, keeps its issuer and subject names as DER
// and hands its encoding to LoadX509Cert.
int Certificate::loadB64CertData(const char* base64) {
    try {
        if (base64 == nullptr) {
            return failWith(code::kNoInput,
                            "loadPKCS7Cert -> loadPKCS7Cert can't be null or empty string");
        }
        // A private copy, because sz2pkcs7 writes into its text; at most kMaxBase64Length
        // characters are taken.
        std::string text(base64, strnlen(base64, kMaxBase64Length));
        int result = 0;
        keystead::ossl::Pkcs7Ptr message(
            sz2pkcs7(text.data(), static_cast<int>(text.size()), &result));
        if (!message) {
            return failWith(result, "loadB64CertData -> sz2pkcs7 failed! rtn:0x[%X]",
                            static_cast<unsigned>(result));
        }
        // The certificates belong to `message`, which therefore has to outlive `endEntity`.
        STACK_OF(X509)* certificates = certificatesOf(message.get());
        const int count = sk_X509_num(certificates);
        if (count <= 0) {
            return failWith(code::kUnreadable, "loadCertB64 -> The Cert from PKCS7 format error!");
        }

        X509* endEntity = nullptr;
        // A lone certificate is taken as it is; the issuer search below applies only to bundles.
        if (count == 1) {
            endEntity = sk_X509_value(certificates, 0);
        } else {
            std::vector<std::string> issuers;
            issuers.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                issuers.push_back(commonName(X509_get_issuer_name(sk_X509_value(certificates, i))));
            }
            // The first certificate that issued none of the bundle's.
            for (int i = 0; i < count && endEntity == nullptr; ++i) {
                // Take a CA (subject "CA", issuer "Root") and a user (issuer "CA"): the issuers
                // are "Root" and "CA", so the CA is passed over and the user chosen. A self-signed
                // certificate matches its own issuer and is never chosen.
                X509* candidate = sk_X509_value(certificates, i);
                const std::string subject = commonName(X509_get_subject_name(candidate));
                bool issuedOne = false;
                for (const std::string& issuer : issuers) {
                    issuedOne = issuedOne || issuer == subject;
                }
                if (!issuedOne) {
                    endEntity = candidate;
                }
            }
            const std::string issuer =
                endEntity != nullptr ? commonName(X509_get_issuer_name(endEntity)) : "";
            if (endEntity == nullptr || issuer.empty()) {
                return failWith(code::kUnreadable,
                                "loadCertB64 -> The Cert from PKCS7 format error!");
            }
            // The match is always another certificate: the chosen one's subject equals no issuer
            // in the bundle, its own included.
            bool issuerPresent = false;
            for (int i = 0; i < count; ++i) {
                issuerPresent =
                    issuerPresent ||
                    commonName(X509_get_subject_name(sk_X509_value(certificates, i))) == issuer;
            }
            if (!issuerPresent) {
                return failWith(code::kUnreadable,
                                "loadB64CertData -> no matched CAert with Subject commonName(%s)!",
                                issuer.c_str());
            }
        }
        if (endEntity == nullptr) {
            return failWith(code::kUnreadable, "loadCertB64 -> The Cert from PKCS7 format error!");
        }

        if (!nameDer(X509_get_issuer_name(endEntity), m_puchIssuerDER) ||
            !nameDer(X509_get_subject_name(endEntity), m_puchSubjectDER)) {
            return failWith(code::kNoMemory, "loadB64CertData -> name encoding failed");
        }
        unsigned char* der = nullptr;
        const int derLength = i2d_X509(endEntity, &der);
        if (derLength <= 0 || der == nullptr) {
            return failWith(code::kNoMemory, "loadB64CertData -> i2d_X509 failed");
        }
        keystead::ossl::Bytes derOwner(der);
        return LoadX509Cert(der, derLength);
    } catch (...) {
        // Strings and vectors here can throw; no exception leaves this method, the caller gets a
        // code.
        return failWith(code::kException, "loadB64CertData -> unknown error");
    }
}

// The DER is turned into Base64 so that both kinds of input take one road. Null, empty or
// unencodable input arrives there as null and ends in kNoInput.
int Certificate::loadPKCS7Cert(const unsigned char* der, int length) {
    CBase64Utils codec;
    keystead::HeapPtr<char> text(der != nullptr && length > 0 ? codec.Encode(der, length)
                                                              : nullptr);
    return loadB64CertData(text.get());
}

}  // namespace seedwell
