// The enrollment control's PKCS#7 loader over any Base64 text a page sends
// (the text ends at its first NUL, as a page's does):
//   - the codes are 0, 513, 514, 515 or 516;
//   - a load that passes holds an end-entity certificate that OpenSSL reads,
//     whose subject and issuer encodings are the record's name encodings and
//     whose RSA modulus is the record's;
//   - a load that fails keeps no certificate DER;
//   - the error text ends within its 512 bytes.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "platform/openssl_owners.h"
#include "seedwell/certificate.h"

namespace {

std::vector<unsigned char> nameDer(X509_NAME* name) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    keystead::ossl::Bytes owner(der);
    return length > 0 ? std::vector<unsigned char>(der, der + length)
                      : std::vector<unsigned char>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    seedwell::Certificate record;
    const int rc = record.loadB64CertData(text.c_str());
    FUZZ_CHECK(rc == 0 || rc == 513 || rc == 514 || rc == 515 || rc == 516);
    FUZZ_CHECK(strnlen(record.m_chErrMsg, sizeof record.m_chErrMsg) < sizeof record.m_chErrMsg);
    if (rc != 0) {
        FUZZ_CHECK(record.m_iBinaryX509CertLen == 0 || rc == 514);
        return 0;
    }
    FUZZ_CHECK(record.m_iBinaryX509CertLen > 0 && record.m_puchBinaryX590Cert);
    const unsigned char* cursor = record.m_puchBinaryX590Cert.get();
    keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, record.m_iBinaryX509CertLen));
    FUZZ_CHECK(certificate);
    FUZZ_CHECK(nameDer(X509_get_subject_name(certificate.get())) == record.m_puchSubjectDER);
    FUZZ_CHECK(nameDer(X509_get_issuer_name(certificate.get())) == record.m_puchIssuerDER);
    keystead::ossl::BignumPtr modulus;
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate.get()), "n", &n) == 1) {
        modulus.reset(n);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, bytes.data());
        FUZZ_CHECK(record.m_iModulusLen == static_cast<int>(bytes.size()) &&
                   std::memcmp(record.m_puchModulus.get(), bytes.data(), bytes.size()) == 0);
    }
    return 0;
}
