// CEncryptUtil: raw RSA encryption (no padding) under the bank server's
// public key, which it holds as modulus and exponent bytes.
#pragma once

#include "platform/openssl_owners.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

class CEncryptUtil {
public:
    CEncryptUtil();
    ~CEncryptUtil();
    CEncryptUtil(const CEncryptUtil&) = delete;
    CEncryptUtil& operator=(const CEncryptUtil&) = delete;

    // Keeps copies of the key's modulus and exponent (most significant byte
    // first). 1 when either is NULL, or when they make no RSA public key
    // (an even modulus, an exponent that is even or below 3), or when the
    // exponent is below 65537, which the unpadded block is not safe under;
    // 2 when a copy cannot be allocated. The code also goes to m_iLastCode.
    int set_PublicKey(const unsigned char* modulus, int modulusLength,
                      const unsigned char* exponents, int exponentsLength);

    // c = m^e mod n of the inLength-byte block in (big-endian), which must
    // be as long as the modulus and smaller than it; the result's bytes go
    // to out (room for the modulus length) and their number to outLength.
    // 2 when the key cannot be built, 40 when the encryption fails.
    int encrypt_BufByPublicKey(const unsigned char* in, int inLength, unsigned char* out,
                               int* outLength);

    const char* getErrMsg() const { return m_chErrMsg; }

    // The length of the modulus without leading zero bytes.
    int significantModulusLength() const;

private:
    keystead::control::ErrorTextWriter setError{m_chErrMsg};
    int buildKey();

    char m_chErrMsg[512];
    keystead::HeapPtr<unsigned char> m_pKeyModulus;
    int m_iKeyModulusLen = 0;
    keystead::HeapPtr<unsigned char> m_pKeyExponents;
    int m_iKeyExponentsLen = 0;
    int m_iLastCode = 0;
    // The key as OpenSSL holds it, made at the first encryption under it.
    keystead::ossl::EvpPkeyPtr m_pKey;
};
