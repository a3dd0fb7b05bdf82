// The X.509 loader over any DER, and over the same bytes as Base64:
//   - the codes are 0, 2 or 17 (0, 1, 2 or 17 for Base64);
//   - a load that passes is a certificate that OpenSSL reads as well, with
//     the same RSA modulus and exponent, and validity texts of 14 digits;
//   - a load that fails leaves the DER members empty;
//   - Base64 text of the DER loads the same as the DER itself, and keeps
//     the DER copy;
//   - every text member ends within its block.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/openssl_owners.h"
#include "toolkit/codec.h"
#include "toolkit/x509_loader.h"

namespace {

std::vector<unsigned char> bigEndian(const BIGNUM* n) {
    std::vector<unsigned char> out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

bool sameBytes(const unsigned char* bytes, int length, const std::vector<unsigned char>& expected) {
    return length == static_cast<int>(expected.size()) &&
           (length == 0 || std::memcmp(bytes, expected.data(), expected.size()) == 0);
}

void checkDigits(const char* text) {
    FUZZ_CHECK(std::strlen(text) == 14);
    for (const char* p = text; *p; ++p) {
        FUZZ_CHECK(*p >= '0' && *p <= '9');
    }
}

// What OpenSSL reads from the bytes: the RSA modulus and exponent, or
// nothing.
bool openSslReads(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& modulus,
                  std::vector<unsigned char>& exponent) {
    const unsigned char* cursor = data;
    keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(size)));
    if (!certificate) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, "n", &n) != 1 ||
        EVP_PKEY_get_bn_param(key, "e", &e) != 1) {
        BN_free(n);
        return false;
    }
    modulus = bigEndian(n);
    exponent = bigEndian(e);
    BN_free(n);
    BN_free(e);
    return true;
}

void checkLoaded(const Certificate& c) {
    FUZZ_CHECK(c.m_pchIssuer && c.m_pchSubject && c.m_pchSubjectCN && c.m_pchSerialNum);
    (void)std::strlen(c.m_pchIssuer.get());
    (void)std::strlen(c.m_pchSubject.get());
    (void)std::strlen(c.m_pchSubjectCN.get());
    (void)std::strlen(c.m_pchSerialNum.get());
    checkDigits(c.m_chNotBefore);
    checkDigits(c.m_chNotAfter);
    FUZZ_CHECK(c.m_iModulusLen > 0 && c.m_puchModulus);
    FUZZ_CHECK(c.m_iExponentLen > 0 && c.m_puchExponent);
    FUZZ_CHECK(std::memchr(c.m_chErrMsg, 0, sizeof c.m_chErrMsg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 15) {
        return 0;
    }
    const int length = static_cast<int>(size);
    Certificate binary;
    const int rc = binary.LoadBinaryX509Cert(data, length);
    FUZZ_CHECK(rc == 0 || rc == 2 || rc == 17);
    FUZZ_CHECK(std::memchr(binary.m_chErrMsg, 0, sizeof binary.m_chErrMsg));
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    if (rc == 0) {
        checkLoaded(binary);
        // OpenSSL may read a certificate the loader refuses (no RSA key),
        // never the other way round.
        FUZZ_CHECK(openSslReads(data, size, modulus, exponent));
        FUZZ_CHECK(sameBytes(binary.m_puchModulus.get(), binary.m_iModulusLen, modulus));
        FUZZ_CHECK(sameBytes(binary.m_puchExponent.get(), binary.m_iExponentLen, exponent));
    } else {
        FUZZ_CHECK(binary.m_iModulusLen == 0 && binary.m_iExponentLen == 0);
    }

    char* base64 = CBase64Utils::Encode(data, length);
    FUZZ_CHECK(base64);
    Certificate text;
    const int textRc = text.LoadX509Cert(base64);
    const bool fits = std::strlen(base64) <= Certificate::kMaxBase64Length;
    std::free(base64);
    if (size == 0) {
        FUZZ_CHECK(textRc != 0);
        return 0;
    }
    if (fits) {
        FUZZ_CHECK(textRc == rc);
    }
    if (textRc == 0) {
        checkLoaded(text);
        FUZZ_CHECK(sameBytes(text.m_puchBinaryX590Cert.get(), text.m_iBinaryX509CertLen,
                             std::vector<unsigned char>(data, data + size)));
        FUZZ_CHECK(std::strcmp(text.m_pchSubject.get(), binary.m_pchSubject.get()) == 0);
    } else {
        FUZZ_CHECK(text.m_iModulusLen == 0 && text.m_iBinaryX509CertLen == 0);
    }
    return 0;
}
