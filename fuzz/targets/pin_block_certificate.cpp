// The PIN block's server certificate: Base64 text from a page through
// CPasswordClient::getPubKey_FromCert (Base64 decoding, the certificate
// context, CryptImportPublicKeyInfo and the PUBLICKEYBLOB export).
//
// Contract: the result is 0, 1 or 3 (2 only when memory runs out); 0 only
// when OpenSSL reads the decoded bytes as one certificate with an RSA key,
// and raw RSA under the key taken then gives OpenSSL's modulus length.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.h"
#include "hushbox/password_client.h"
#include "platform/openssl_owners.h"
#include "toolkit/codec.h"
#include "toolkit/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 14)) {
        return 0;
    }
    // The input is the certificate's DER; the page sends it as Base64.
    keystead::HeapPtr<char> text(CBase64Utils::Encode(data, static_cast<int>(size)));
    if (!text) {
        return 0;
    }
    CPasswordClient client;
    FUZZ_CHECK(client.init_CryptContext() == 0);
    const int rc = client.getPubKey_FromCert(text.get());
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2 || rc == 3);
    const unsigned char* p = data;
    keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(size)));
    const bool wholeCertificate = certificate && p == data + size;
    EVP_PKEY* key = wholeCertificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    const bool rsa = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    FUZZ_CHECK(rc != 0 || rsa);
    if (rc == 0 && EVP_PKEY_get_size(key) >= 16) {
        // The key held is the certificate's: raw RSA under it gives a block of
        // OpenSSL's modulus length.
        const unsigned char sessionKey[16] = {};
        unsigned char out[2048];
        int length = 0;
        if (EVP_PKEY_get_size(key) <= static_cast<int>(sizeof out) &&
            client.encrypt_SessionKeyByPubKey(sessionKey, sizeof sessionKey, out, &length) == 0) {
            FUZZ_CHECK(length == EVP_PKEY_get_size(key));
        }
    }
    return 0;
}
