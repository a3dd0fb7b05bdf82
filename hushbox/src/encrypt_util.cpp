/*
 * Holds one RSA public key as plain bytes and encrypts single blocks under it through OpenSSL,
 * without padding. set_PublicKey checks and copies the key and drops the OpenSSL key made from the
 * bytes held before. The first encryption after that builds a new one from the copies and keeps it
 * for later blocks, so a key has to be set before anything is encrypted. Results are codes, and
 * the text of a failure goes to m_chErrMsg.
 */
#include "hushbox/encrypt_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/openssl_owners.h"

namespace {

using namespace keystead::ossl;

// Asks for at least one byte, as malloc(0) may give NULL and set_PublicKey takes NULL for a failed
// allocation. The caller owns the copy.
unsigned char* copyOf(const unsigned char* bytes, int length) {
    auto* copy = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
    if (copy && length > 0) {
        std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    }
    return copy;
}

// The bytes without their leading zeros.
int significantLength(const unsigned char* bytes, int length) {
    // For the bytes 00 C1 05 skip stops at 1 and the result is 2; all zeros, or no bytes, give 0.
    int skip = 0;
    while (skip < length && bytes[skip] == 0) {
        ++skip;
    }
    return length - skip;
}

// The block under the server key is the 16 session-key bytes followed by
// zeros, with no padding: for a small exponent e the number m^e can stay
// below the modulus or be reached by a root search, and the session key
// falls out of the block alone. 65537 is the smallest exponent kept.
constexpr unsigned long kMinimumPublicExponent = 65537;

// More than three significant bytes make at least 2^24, which is above the minimum, so the loop
// below never gathers more than 24 bits. The bytes 01 00 01 add up to 65537 and are kept; 00 00 03
// has one significant byte, gives 3 and is below.
bool exponentBelowMinimum(const unsigned char* exponent, int length) {
    const int significant = significantLength(exponent, length);
    if (significant > 3) {
        return false;
    }
    unsigned long value = 0;
    for (int i = length - significant; i < length; ++i) {
        value = value << 8 | exponent[i];
    }
    return value < kMinimumPublicExponent;
}

}  // namespace

CEncryptUtil::CEncryptUtil() : m_chErrMsg{} {}

CEncryptUtil::~CEncryptUtil() = default;

int CEncryptUtil::significantModulusLength() const {
    return m_pKeyModulus ? significantLength(m_pKeyModulus.get(), m_iKeyModulusLen) : 0;
}

int CEncryptUtil::set_PublicKey(const unsigned char* modulus, int modulusLength,
                                const unsigned char* exponents, int exponentsLength) {
    if (!modulus || !exponents) {
        setError("CEncryptUtil::set_PublicKey -> input KeyModulus is NULL or KeyExponents is NULL");
        return m_iLastCode = 1;
    }
    // An exponent of 0 or 1 would send the block as it is, the session key
    // in the clear; an even modulus or exponent is no RSA key.
    const int exponentBytes = significantLength(exponents, exponentsLength);
    const int modulusBytes = significantLength(modulus, modulusLength);
    // The zero-length test comes first, so the last byte is read only when there is one. It is the
    // lowest byte, and its low bit decides whether the number is odd.
    const bool evenExponent = exponentBytes == 0 || (exponents[exponentsLength - 1] & 1) == 0;
    const bool evenModulus = modulusBytes == 0 || (modulus[modulusLength - 1] & 1) == 0;
    if (evenModulus || evenExponent || (exponentBytes == 1 && exponents[exponentsLength - 1] < 3)) {
        setError(
            "CEncryptUtil::set_PublicKey -> input key is no RSA public key (modulus or exponent "
            "even, or exponent below 3)");
        return m_iLastCode = 1;
    }
    if (exponentBelowMinimum(exponents, exponentsLength)) {
        setError(
            "CEncryptUtil::set_PublicKey -> input key's public exponent is below %lu: the session "
            "key's RSA block has no padding, so a small exponent would give the session key away",
            kMinimumPublicExponent);
        return m_iLastCode = 1;
    }
    // Both copies are made before any member changes, so a failed allocation leaves the key held
    // so far in use.
    keystead::HeapPtr<unsigned char> modulusCopy(copyOf(modulus, modulusLength));
    keystead::HeapPtr<unsigned char> exponentsCopy(copyOf(exponents, exponentsLength));
    if (!modulusCopy || !exponentsCopy) {
        setError(
            "CEncryptUtil::set_PublicKey -> input buffer tmp memory allocate error during malloc");
        return m_iLastCode = 2;
    }
    // The OpenSSL key was made from the old bytes; if it were kept, blocks would go on being
    // encrypted under the former key.
    m_pKey.reset();
    m_pKeyModulus = std::move(modulusCopy);
    m_iKeyModulusLen = modulusLength;
    m_pKeyExponents = std::move(exponentsCopy);
    m_iKeyExponentsLen = exponentsLength;
    return m_iLastCode = 0;
}

// The OpenSSL key of the held modulus and exponent, made once per key.
int CEncryptUtil::buildKey() {
    // With no key set the pointers are NULL and the lengths 0; the test below then answers 2
    // before an empty key is built.
    BignumPtr n(BN_bin2bn(m_pKeyModulus.get(), m_iKeyModulusLen, nullptr));
    BignumPtr e(BN_bin2bn(m_pKeyExponents.get(), m_iKeyExponentsLen, nullptr));
    if (!m_pKeyModulus || !m_pKeyExponents || !n || !e) {
        setError("CEncryptUtil::encrypt_BufByPublicKey -> call BN_bin2bn failed");
        return 2;
    }
    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    EvpPkeyCtxPtr keyContext(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!builder || !keyContext ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        setError("CEncryptUtil::encrypt_BufByPublicKey -> call RSA_new failed");
        return 2;
    }
    OsslParamPtr parameters(OSSL_PARAM_BLD_to_param(builder.get()));
    EVP_PKEY* raw = nullptr;
    if (!parameters || EVP_PKEY_fromdata_init(keyContext.get()) != 1 ||
        EVP_PKEY_fromdata(keyContext.get(), &raw, EVP_PKEY_PUBLIC_KEY, parameters.get()) != 1) {
        setError("CEncryptUtil::encrypt_BufByPublicKey -> call RSA_new failed");
        ERR_clear_error();
        return 2;
    }
    m_pKey.reset(raw);
    return 0;
}

int CEncryptUtil::encrypt_BufByPublicKey(const unsigned char* in, int inLength, unsigned char* out,
                                         int* outLength) {
    m_iLastCode = 0;
    if (!m_pKey) {
        if (int rc = buildKey()) {
            return m_iLastCode = rc;
        }
    }
    EVP_PKEY* key = m_pKey.get();
    // The size counts the modulus without leading zeros, so a modulus held as 129 bytes with a
    // zero in front takes blocks of 128.
    const int size = EVP_PKEY_get_size(key);
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t resultLength = static_cast<std::size_t>(size);
    std::unique_ptr<unsigned char[]> result(
        new unsigned char[static_cast<std::size_t>(size) + 1]());
    // RSA without padding wants a block exactly as long as the modulus.
    if (!context || inLength != size || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(context.get(), result.get(), &resultLength, in,
                         static_cast<std::size_t>(inLength)) != 1) {
        // A block whose number is not below the modulus ends here too, and
        // CPasswordClient::gen_SessionKey takes this 40 as the sign to try another key. The queue
        // is cleared afterwards so that this reason cannot turn up in a later failure.
        const unsigned long error = ERR_peek_last_error();
        const char* reason = error ? ERR_reason_error_string(error) : nullptr;
        setError("CEncryptUtil::encrypt_BufByPublicKey -> call RSA_public_encrypt failed: %s",
                 inLength != size ? "block length differs from the modulus length"
                 : reason         ? reason
                                  : "unknown reason");
        ERR_clear_error();
        return m_iLastCode = 40;
    }
    // out is written only after success, and gets as many bytes as the modulus has.
    std::memcpy(out, result.get(), resultLength);
    if (outLength) {
        *outLength = static_cast<int>(resultLength);
    }
    return 0;
}
