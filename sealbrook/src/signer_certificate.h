// The signer certificate as the caller gives it: Base64 of its DER, line
// breaks allowed, with an RSA key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/openssl_owners.h"
#include "result.h"

namespace sealbrook {

class SignerCertificate {
public:
    // SEALBROOK_BAD_CERTIFICATE for text that is not Base64 of one whole
    // X.509 certificate with an RSA public key.
    static Outcome fromBase64(const char* text, SignerCertificate& out);

    X509* get() const { return certificate_.get(); }
    EVP_PKEY* publicKey() const { return X509_get0_pubkey(certificate_.get()); }
    // The RSA modulus, unsigned big-endian without leading zeros.
    const std::vector<unsigned char>& modulus() const { return modulus_; }

private:
    keystead::ossl::X509Ptr certificate_;
    std::vector<unsigned char> modulus_;
};

}  // namespace sealbrook
