// ParsingCertificate: DER to ParsedCert over libcrypto.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "platform/openssl_owners.h"
#include "toolkit/codec.h"
#include "toolkit/x509_parse.h"

namespace {

using keystead::ossl::Asn1StringPtr;
using keystead::ossl::BioPtr;
using keystead::ossl::X509Ptr;
using BnPtr = keystead::ossl::BignumPtr;
using OpensslText = keystead::ossl::Text;
using PkeyPtr = keystead::ossl::EvpPkeyPtr;
using ParamsPtr = keystead::ossl::OsslParamPtr;

// The longest name text kept, its final line break included, is one less.
constexpr int kNameLimit = 256;
constexpr int kSerialLimit = 32;
// Hexadecimal characters of the modulus (8192 bits) and exponent kept.
constexpr int kModulusHexLimit = 2048;
constexpr int kExponentHexLimit = 128;

// A new text buffer holding length characters of text; NULL on allocation
// failure.
TextBuffer* textCopy(const char* text, int length) {
    TextBuffer* buffer = newTextBuffer(length + 1);
    if (buffer == nullptr || buffer->data == nullptr) {
        freeTextBuffer(buffer);
        return nullptr;
    }
    setTextBuffer(buffer, length, text);
    return buffer;
}

// A new data buffer of length + 1 bytes holding the bytes; NULL on
// allocation failure.
DataBuffer* dataCopy(const unsigned char* bytes, int length) {
    DataBuffer* buffer = newDataBuffer(length + 1);
    if (buffer == nullptr || buffer->data == nullptr) {
        freeDataBuffer(buffer);
        return nullptr;
    }
    setDataBuffer(buffer, length, bytes);
    return buffer;
}

int readSerial(X509* certificate, TextBuffer*& out) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2a_ASN1_INTEGER(bio.get(), X509_get_serialNumber(certificate)) < 0) {
        return x509::kOutOfMemory;
    }
    char text[kSerialLimit + 1] = {};
    const int read = BIO_read(bio.get(), text, kSerialLimit);
    out = textCopy(text, read > 0 ? read : 0);
    return out != nullptr ? 0 : x509::kOutOfMemory;
}

// One "name=value" line per component, in certificate order, no escaping
// (characters above U+00FF come out as \UXXXX), and a final line break.
int readName(const X509_NAME* name, TextBuffer*& out) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_MULTILINE) < 0 ||
        BIO_puts(bio.get(), "\n") != 1) {
        return x509::kOutOfMemory;
    }
    char text[kNameLimit + 1] = {};
    const int read = BIO_read(bio.get(), text, kNameLimit);
    if (read >= kNameLimit) {
        return x509::kOutOfMemory;
    }
    out = textCopy(text, read > 0 ? read : 0);
    return out != nullptr ? 0 : x509::kOutOfMemory;
}

int readTime(const ASN1_TIME* time, CertTime& out) {
    Asn1StringPtr general(ASN1_TIME_to_generalizedtime(time, nullptr));
    if (!general) {
        return x509::kNotACertificate;
    }
    char text[17] = {};
    const int length = ASN1_STRING_length(general.get());
    std::memcpy(text, ASN1_STRING_get0_data(general.get()),
                static_cast<size_t>(length < 16 ? length : 16));
    return parseCertTime(&out, text);
}

// The key's parameter as big-endian bytes through its hexadecimal form, as
// long as it fits hexLimit characters.
int readKeyNumber(const OSSL_PARAM* params, const char* name, int hexLimit, DataBuffer*& out) {
    BIGNUM* raw = nullptr;
    const OSSL_PARAM* param = OSSL_PARAM_locate_const(params, name);
    if (param == nullptr || OSSL_PARAM_get_BN(param, &raw) != 1) {
        return x509::kFieldNotFound;
    }
    BnPtr number(raw);
    OpensslText hex(BN_bn2hex(number.get()));
    if (!hex) {
        return x509::kOutOfMemory;
    }
    const int characters = static_cast<int>(std::strlen(hex.get()));
    // Cutting a longer number would keep a different one.
    if (characters > hexLimit) {
        return x509::kFieldNotFound;
    }
    out = newDataBuffer(characters + 1);
    if (out == nullptr || out->data == nullptr) {
        return x509::kOutOfMemory;
    }
    if (hexToBinary(hex.get(), characters, out->data) != 0) {
        return x509::kFieldNotFound;
    }
    out->length = characters / 2;
    return 0;
}

int readPublicKey(X509* certificate, ParsedCert& out) {
    PkeyPtr key(X509_get_pubkey(certificate));
    // Only an RSA key has the modulus and exponent that the token search needs.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return x509::kFieldNotFound;
    }
    // One export for both numbers: far cheaper than one query each.
    OSSL_PARAM* raw = nullptr;
    if (EVP_PKEY_todata(key.get(), EVP_PKEY_PUBLIC_KEY, &raw) != 1) {
        return x509::kFieldNotFound;
    }
    ParamsPtr params(raw);
    if (int rc = readKeyNumber(params.get(), OSSL_PKEY_PARAM_RSA_N, kModulusHexLimit,
                               out.publicKey.modulus);
        rc != 0) {
        return rc;
    }
    return readKeyNumber(params.get(), OSSL_PKEY_PARAM_RSA_E, kExponentHexLimit,
                         out.publicKey.exponent);
}

char readKeyUsage(X509* certificate) {
    const int index = X509_get_ext_by_NID(certificate, NID_key_usage, -1);
    if (index < 0) {
        return ' ';
    }
    Asn1StringPtr bits(
        static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(X509_get_ext(certificate, index))));
    if (!bits) {
        return 'U';
    }
    const bool digitalSignature = ASN1_BIT_STRING_get_bit(bits.get(), 0) != 0;
    const bool keyEncipherment = ASN1_BIT_STRING_get_bit(bits.get(), 2) != 0;
    if (digitalSignature && keyEncipherment) {
        return 'B';
    }
    if (digitalSignature) {
        return 'S';
    }
    return keyEncipherment ? 'E' : 'U';
}

}  // namespace

int ParsingCertificate(ParsedCert& out, DataBuffer* der) {
    if (der == nullptr || der->data == nullptr || der->length <= 0) {
        return x509::kNoInput;
    }
    ERR_load_crypto_strings();
    out.clear();

    out.der = dataCopy(der->data, der->length);
    if (out.der == nullptr) {
        return x509::kOutOfMemory;
    }
    const unsigned char* cursor = der->data;
    X509Ptr certificate(d2i_X509(nullptr, &cursor, der->length));
    if (!certificate) {
        // The reason stays on OpenSSL's error queue of this thread only.
        ERR_clear_error();
        return x509::kNotACertificate;
    }

    if (int rc = readSerial(certificate.get(), out.serialNo); rc != 0) {
        return rc;
    }
    if (int rc = readName(X509_get_issuer_name(certificate.get()), out.issuer); rc != 0) {
        return rc;
    }
    if (int rc = readName(X509_get_subject_name(certificate.get()), out.subject); rc != 0) {
        return rc;
    }
    if (int rc = readTime(X509_get0_notBefore(certificate.get()), out.notBefore); rc != 0) {
        return rc;
    }
    if (int rc = readTime(X509_get0_notAfter(certificate.get()), out.notAfter); rc != 0) {
        return rc;
    }
    // The platform clock, so that tests can move "now".
    std::time_t now = static_cast<std::time_t>(keystead::platform::unixTime());
    out.expired = X509_cmp_time(X509_get0_notAfter(certificate.get()), &now) < 0;

    if (int rc = readPublicKey(certificate.get(), out); rc != 0) {
        ERR_clear_error();
        return rc;
    }

    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate.get());
    out.signature = dataCopy(signature != nullptr ? ASN1_STRING_get0_data(signature) : nullptr,
                             signature != nullptr ? ASN1_STRING_length(signature) : 0);
    if (out.signature == nullptr) {
        return x509::kOutOfMemory;
    }

    out.keyUsage = readKeyUsage(certificate.get());
    ERR_clear_error();
    return 0;
}
