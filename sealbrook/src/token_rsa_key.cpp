// The RSA_METHOD interface is deprecated in OpenSSL 3, but it is how a
// legacy RSA key hands its private operation elsewhere, and xmlsec 1.2 takes
// RSA keys only as such EVP keys.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "token_rsa_key.h"

#include <openssl/bn.h>

#include <algorithm>
#include <vector>

namespace sealbrook {
namespace {

// A token normally shows private keys to its logged-in user alone, so a public session and a
// security officer's session (CKS_RW_SO_FUNCTIONS) both count as not logged in.
constexpr bool isUserSession(CK_STATE state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// Brings a token's big integer to the form of SignerCertificate::modulus(), so that the two
// compare byte for byte: 00 C1 05 becomes C1 05. Input that is empty or all zeros gives an empty
// vector.
std::vector<unsigned char> withoutLeadingZeros(const unsigned char* bytes, std::size_t length) {
    const unsigned char* end = bytes + length;
    const unsigned char* first = std::find_if(bytes, end, [](unsigned char b) { return b != 0; });
    return {first, end};
}

Outcome tokenFailure(int code, const keystead::pkcs11::Error& error) {
    return Outcome::token(code, error.function(), error.rv());
}

}  // namespace

TokenRsaKey::TokenRsaKey(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE key, const SignerCertificate& certificate)
    : session_(functions, session), key_(key), certificate_(certificate) {}

void detail::freeRsaMethod(RSA_METHOD* method) noexcept {
    RSA_meth_free(method);
}

// Goes from the session to the key, so that a dead or logged-out session is not reported as a bad
// key. newEvpKey() does not repeat these tests.
Outcome TokenRsaKey::check() const {
    const keystead::pkcs11::Result<CK_SESSION_INFO> info = session_.info();
    if (info.error) {
        return tokenFailure(SEALBROOK_SESSION_UNUSABLE, info.error);
    }
    if (!isUserSession(info.value.state)) {
        return Outcome::failed(SEALBROOK_NOT_LOGGED_IN);
    }

    CK_OBJECT_CLASS keyClass = 0;
    CK_KEY_TYPE keyType = 0;
    // One byte more than the certificate's modulus: a longer one answers
    // CKR_BUFFER_TOO_SMALL and is not the certificate's.
    std::vector<unsigned char> modulus(certificate_.modulus().size() + 1);
    // The order matters: the comparison below reads the modulus length from attributes[2], where
    // the token has replaced the buffer size with the real one.
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_MODULUS, modulus.data(), modulus.size()},
    };
    // A 2048-bit certificate gives a 257-byte buffer. 256 bytes fit, even after a leading zero,
    // but the 384 bytes of a 3072-bit key do not, which means a different key rather than an
    // unreadable one.
    if (const keystead::pkcs11::Error error = session_.getAttributes(key_, attributes, 3)) {
        return tokenFailure(
            error.is(CKR_BUFFER_TOO_SMALL) ? SEALBROOK_KEY_MISMATCH : SEALBROOK_KEY_UNUSABLE,
            error);
    }
    // An RSA public key object has a modulus too, so the matching public key's handle would pass
    // the comparison below; the class tells them apart.
    if (keyClass != CKO_PRIVATE_KEY || keyType != CKK_RSA) {
        return Outcome::failed(SEALBROOK_KEY_UNUSABLE);
    }
    if (withoutLeadingZeros(modulus.data(), attributes[2].ulValueLen) != certificate_.modulus()) {
        return Outcome::failed(SEALBROOK_KEY_MISMATCH);
    }
    return Outcome::ok();
}

Outcome TokenRsaKey::newEvpKey(keystead::ossl::EvpPkeyPtr& key) {
    if (method_ == nullptr) {
        // The copy keeps OpenSSL's own public-key operations. RSA objects point to this method
        // without copying it, and its app data is this object's address, so both must stay in
        // place while a key made here is in use.
        method_.reset(RSA_meth_dup(RSA_PKCS1_OpenSSL()));
        if (method_ == nullptr || RSA_meth_set1_name(method_.get(), "token") != 1 ||
            RSA_meth_set_priv_enc(method_.get(), privateEncrypt) != 1 ||
            RSA_meth_set_priv_dec(method_.get(), refuseDecrypt) != 1 ||
            RSA_meth_set_mod_exp(method_.get(), refuseModExp) != 1 ||
            RSA_meth_set0_app_data(method_.get(), this) != 1) {
            return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
        }
    }
    keystead::ossl::Owner<RSA, RSA_free> rsa(RSA_new());
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY* publicKey = certificate_.publicKey();
    if (!rsa || EVP_PKEY_get_bn_param(publicKey, "n", &n) != 1) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    // Owned before "e" is read, so that a failure there still frees n.
    keystead::ossl::BignumPtr ownedN(n);
    if (EVP_PKEY_get_bn_param(publicKey, "e", &e) != 1) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    keystead::ossl::BignumPtr ownedE(e);
    // xmlsec counts an RSA key as private only when it shows a private
    // exponent. This one is a stand-in that no operation reads: the method
    // sends every private operation to the token and refuses the rest.
    keystead::ossl::BignumPtr standIn(BN_new());
    if (!standIn || BN_one(standIn.get()) != 1 || RSA_set_method(rsa.get(), method_.get()) != 1 ||
        RSA_set0_key(rsa.get(), ownedN.get(), ownedE.get(), standIn.get()) != 1) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    // RSA_set0_key takes the three numbers only when it succeeds. The owners therefore hold them
    // until here, and must let go now or each would be freed twice.
    ownedN.release();
    ownedE.release();
    standIn.release();
    RSA_set_flags(rsa.get(), RSA_FLAG_EXT_PKEY);

    keystead::ossl::EvpPkeyPtr evp(EVP_PKEY_new());
    if (!evp || EVP_PKEY_assign_RSA(evp.get(), rsa.get()) != 1) {
        return Outcome::failed(SEALBROOK_OUT_OF_MEMORY);
    }
    rsa.release();
    key = std::move(evp);
    return Outcome::ok();
}

// Static because OpenSSL calls it through a C function pointer; the object comes back from the
// method's app data. Only PKCS#1 v1.5 is accepted, since CKM_RSA_PKCS adds that padding itself: a
// block already padded by OpenSSL, as for PSS, would be padded twice.
int TokenRsaKey::privateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                                int padding) {
    auto* self = static_cast<TokenRsaKey*>(RSA_meth_get0_app_data(RSA_get_method(rsa)));
    if (self == nullptr || padding != RSA_PKCS1_PADDING || length <= 0) {
        return -1;
    }
    const int signatureLength = self->signDigestInfo(from, length, to);
    if (signatureLength > 0) {
        return signatureLength;
    }
    // xmlsec 1.2 loses a buffer when the last step of a transform chain
    // fails, so a token failure is not passed to it: the signature becomes
    // zeros, the failure is kept, and the caller discards the document.
    const int size = RSA_size(rsa);
    // This also overwrites a signature that the token did write but verifies() turned down.
    std::fill(to, to + size, static_cast<unsigned char>(0));
    return size;
}

int TokenRsaKey::refuseDecrypt(int, const unsigned char*, unsigned char*, RSA*, int) {
    return -1;
}

// For mod_exp the failure value is 0, not the -1 of the encrypt and decrypt callbacks.
int TokenRsaKey::refuseModExp(BIGNUM*, const BIGNUM*, RSA*, BN_CTX*) {
    return 0;
}

// CKM_RSA_PKCS pads but does not hash or name the digest, so the input must be the complete
// DigestInfo. A failure is kept in failure_, which a later success does not clear.
int TokenRsaKey::signDigestInfo(const unsigned char* digestInfo, int length,
                                unsigned char* signature) {
    if (const keystead::pkcs11::Error error = session_.signInit(CKM_RSA_PKCS, key_)) {
        failure_ = tokenFailure(SEALBROOK_TOKEN_SIGN_FAILED, error);
        return -1;
    }
    // In: the room at `signature`. Out: the bytes the token wrote.
    CK_ULONG signatureLength = certificate_.modulus().size();
    if (const keystead::pkcs11::Error error =
            session_.sign(digestInfo, static_cast<CK_ULONG>(length), signature, &signatureLength)) {
        failure_ = tokenFailure(SEALBROOK_TOKEN_SIGN_FAILED, error);
        return -1;
    }
    if (!verifies(digestInfo, length, signature, signatureLength)) {
        failure_ = Outcome::failed(SEALBROOK_SIGNATURE_UNVERIFIED);
        return -1;
    }
    return static_cast<int>(signatureLength);
}

// Undoes the signature with the certificate's public key and compares the whole DigestInfo. For
// SHA-256 that is 51 bytes, a 19-byte prefix and the 32-byte digest, recovered into a buffer of
// modulus size.
bool TokenRsaKey::verifies(const unsigned char* digestInfo, int length,
                           const unsigned char* signature, CK_ULONG signatureLength) const {
    if (signatureLength != certificate_.modulus().size()) {
        return false;
    }
    keystead::ossl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(certificate_.publicKey(), nullptr));
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    std::vector<unsigned char> recovered(signatureLength);
    std::size_t recoveredLength = recovered.size();
    if (EVP_PKEY_verify_recover(context.get(), recovered.data(), &recoveredLength, signature,
                                signatureLength) != 1) {
        return false;
    }
    // The length is compared first, so std::equal reads only bytes that were really recovered.
    return recoveredLength == static_cast<std::size_t>(length) &&
           std::equal(digestInfo, digestInfo + length, recovered.begin());
}

}  // namespace sealbrook
