// The signer's RSA private key on the token, seen by OpenSSL (and so by
// xmlsec) as an RSA key whose private operation is C_Sign with CKM_RSA_PKCS
// over the DigestInfo that OpenSSL builds. The key never leaves the token;
// every signature it makes is checked under the certificate's public key
// before it is used.
#pragma once

#include <openssl/rsa.h>

#include <memory>

#include "pkcs11/cryptoki.h"
#include "pkcs11/session.h"
#include "platform/openssl_owners.h"
#include "result.h"
#include "signer_certificate.h"

namespace sealbrook {

namespace detail {
// RSA_meth_free, out of line: the RSA_METHOD interface is deprecated and
// only token_rsa_key.cpp names it.
void freeRsaMethod(RSA_METHOD* method) noexcept;
}  // namespace detail

class TokenRsaKey {
public:
    // The caller's function list, session and key handle, which stay the
    // caller's; the certificate must outlive this object.
    TokenRsaKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                const SignerCertificate& certificate);
    TokenRsaKey(const TokenRsaKey&) = delete;
    TokenRsaKey& operator=(const TokenRsaKey&) = delete;

    // SEALBROOK_SESSION_UNUSABLE, SEALBROOK_NOT_LOGGED_IN (the session is
    // not a user's), SEALBROOK_KEY_UNUSABLE (not an RSA private key this
    // session can read) or SEALBROOK_KEY_MISMATCH (not the certificate's).
    Outcome check() const;

    // A key for xmlsec to adopt. This object must outlive it.
    Outcome newEvpKey(keystead::ossl::EvpPkeyPtr& key);

    // Why a private operation failed (ok when none did). A failed one still
    // hands xmlsec a signature of zeros: the document must then be dropped.
    const Outcome& signingFailure() const { return failure_; }

private:
    static int privateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                              int padding);
    static int refuseDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                             int padding);
    static int refuseModExp(BIGNUM* result, const BIGNUM* input, RSA* rsa, BN_CTX* context);

    // The signature of `digestInfo` (PKCS#1 v1.5) into `signature`, which has
    // room for the modulus; its length, or -1.
    int signDigestInfo(const unsigned char* digestInfo, int length, unsigned char* signature);
    bool verifies(const unsigned char* digestInfo, int length, const unsigned char* signature,
                  CK_ULONG signatureLength) const;

    // The caller's session, used and never closed.
    keystead::pkcs11::SessionRef session_;
    CK_OBJECT_HANDLE key_;
    const SignerCertificate& certificate_;
    keystead::Owner<RSA_METHOD, detail::freeRsaMethod> method_;
    Outcome failure_;
};

}  // namespace sealbrook
