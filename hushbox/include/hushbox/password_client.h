// CPasswordClient: builds the encrypted PIN block for the bank's server. A
// fresh two-key triple-DES session key encrypts the PIN (ECB) and
// authenticates the user id (CBC MAC); raw RSA under the server's key
// encrypts the session key. The block, as upper-case hexadecimal:
//
//   K | RSA(session key, zero-filled to K bytes) | user id blank-filled to 16
//   | MAC (8) | P | 3DES-ECB(PIN zero-filled to a multiple of 8)
//
// Codes: 0 done; 1 parameter (user id over 16 bytes, a NULL key, a key that
// is no RSA public key or does not match modulusBits, a server key over 255
// bytes, a PIN over 248 bytes); 2 memory; 3 CryptoAPI, Base64 or conversion
// failure; 40 RSA failure (also when no session key passes the trial under
// the server key); 99 exception. The text of the last failure is
// getErrMsg(); it is never cleared on success.
#pragma once

#include "hushbox/encrypt_util.h"
#include "platform/crypt.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

class CPasswordClient {
public:
    // The room for a plain session key that the routines below hand around.
    static constexpr int kPlainKeyBufferSize = 20;
    // Session keys tried before gen_SessionKey gives up (a well-formed key
    // fails the trial with a chance of at most one in two).
    static constexpr int kSessionKeyAttempts = 64;

    CPasswordClient();
    virtual ~CPasswordClient();
    CPasswordClient(const CPasswordClient&) = delete;
    CPasswordClient& operator=(const CPasswordClient&) = delete;

    // The whole run with a key in hexadecimal (odd lengths read with a
    // leading zero).
    int encrypt_PINByPublicKey(int modulusBits, const char* modulus, const char* exponents,
                               const char* userId, const char* userPIN);
    // The whole run with the key of a Base64 certificate.
    int encrypt_PINByCert(const char* serverCert, const char* userId, const char* userPIN);

    int init_CryptContext();
    int del_KeyContainer();
    int gen_ExchgKey();
    int gen_SessionKey();
    // keyOut has room for kPlainKeyBufferSize bytes.
    int get_PlainTxtSessionKey(unsigned char* keyOut, int* keyLength);
    int test_SessionKey(const unsigned char* key, int keyLength);
    int encrypt_UserPinBySessionKey(const char* userPIN, unsigned char* out, int* outLength);
    int compute_UserIdMAC(const char* userId, unsigned char* out, int* outLength, char* paddedId);
    int get_PubKeyFromPubKeyInfo(int modulusBits, const char* modulus, const char* exponents);
    int getPubKey_FromCert(const char* serverCert);
    int reverse_Bytes(const unsigned char* in, int length, unsigned char* out);
    int encrypt_SessionKeyByPubKey(const unsigned char* key, int keyLength, unsigned char* out,
                                   int* outLength);
    int start_Encrypt(const char* userId, const char* userPIN);

    const char* getErrMsg() const { return m_chErrMsg; }
    // The last block built; NULL before the first success.
    const char* getEncryptedBlock() const { return m_pchEncryptedBlock.get(); }

private:
    keystead::control::ErrorTextWriter setError{m_chErrMsg};
    void destroyKey(HCRYPTKEY& key);

    CEncryptUtil m_cEncryptUtil;
    char m_chErrMsg[512];
    HCRYPTKEY m_hSessionKey = 0;
    HCRYPTKEY m_hExchangeKey = 0;
    HCRYPTPROV m_hProv = 0;
    int m_iKeyBytes = 0;
    keystead::HeapPtr<char> m_pchEncryptedBlock;
};
