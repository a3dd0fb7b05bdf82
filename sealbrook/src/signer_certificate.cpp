/*
 * Turns the caller's Base64 text into a parsed X.509 certificate and the bytes of its RSA modulus.
 * The text is decoded to DER, parsed, checked for an RSA key and only then stored, so a refused
 * certificate leaves the output object unchanged. TokenRsaKey compares the modulus with the
 * token's.
 */
#include "signer_certificate.h"

#include <openssl/core_names.h>

#include <climits>
#include <cstring>

namespace sealbrook {
namespace {

// Base64 with any white space between the characters; false for anything
// else, a bad padding included.
bool decodeBase64(const char* text, std::vector<unsigned char>& out) {
    const std::size_t length = std::strlen(text);
    // The bound keeps the length within the int that EVP_DecodeUpdate takes.
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX) / 2) {
        return false;
    }
    keystead::ossl::Owner<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> context(EVP_ENCODE_CTX_new());
    if (!context) {
        return false;
    }
    // Four characters give three bytes, and the extra three cover a partial group: 8 characters
    // reserve 9 bytes and decode to 6 at most.
    out.assign(length / 4 * 3 + 3, 0);
    EVP_DecodeInit(context.get());
    int written = 0;
    if (EVP_DecodeUpdate(context.get(), out.data(), &written,
                         reinterpret_cast<const unsigned char*>(text),
                         static_cast<int>(length)) < 0) {
        return false;
    }
    int last = 0;
    if (EVP_DecodeFinal(context.get(), out.data() + written, &last) < 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(written + last));
    return !out.empty();
}

}  // namespace

Outcome SignerCertificate::fromBase64(const char* text, SignerCertificate& out) {
    std::vector<unsigned char> der;
    if (!decodeBase64(text, der)) {
        return Outcome::failed(SEALBROOK_BAD_CERTIFICATE);
    }
    const unsigned char* cursor = der.data();
    keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_X509 moves cursor past what it parsed, so bytes left over after the certificate are
    // refused.
    if (!certificate || cursor != der.data() + der.size()) {
        return Outcome::failed(SEALBROOK_BAD_CERTIFICATE);
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return Outcome::failed(SEALBROOK_BAD_CERTIFICATE);
    }
    BIGNUM* modulus = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
        return Outcome::failed(SEALBROOK_BAD_CERTIFICATE);
    }
    keystead::ossl::BignumPtr ownedModulus(modulus);
    // BN_num_bytes counts no leading zeros, which is the form withoutLeadingZeros gives the
    // token's modulus.
    out.modulus_.assign(static_cast<std::size_t>(BN_num_bytes(modulus)), 0);
    BN_bn2bin(modulus, out.modulus_.data());
    out.certificate_ = std::move(certificate);
    return Outcome::ok();
}

}  // namespace sealbrook
