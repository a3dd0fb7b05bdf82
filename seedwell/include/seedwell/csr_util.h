// CSRUtil: one PKCS#10 certification request over OpenSSL's request object.
// It takes the subject (a common name) and the token's public key, prepares
// what the token must sign (the encoded request information and, for raw
// signing, its PKCS#1 type-1 block), takes the signature back and produces
// the encoded request as Base64.
//
//   CSRUtil csr;
//   csr.SetSubject("Signer");                               // 0 or -3
//   csr.SetPublicKey(modulus, 256, exponent, 3);            // > 0, -1 or -3
//   token.sign(csr.GetToBeSigned(), csr.GetToBeSignedLen()) // raw RSA
//   csr.SetSignature(sig); csr.SetSignatureLen(256);
//   csr.GenerateCSR();                                       // 0 or -3
//   csr.GetCSR();                                            // Base64, CR LF lines
//
// A 256-byte modulus is signed under SHA-256, any other under SHA-1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/openssl_owners.h"
#include "toolkit/heap.h"
#include "toolkit/x509_parse.h"

namespace seedwell {

// The common name is at most this long: the key label "CN=" and the name
// fit in 64 characters.
inline constexpr int kMaxCommonNameLength = 61;

class CSRUtil {
public:
    static constexpr int kFailed = -3;
    static constexpr int kNoKeyObject = -1;
    static constexpr int kReqInfoSize = 2048;

    CSRUtil();
    CSRUtil(const CSRUtil&) = delete;
    CSRUtil& operator=(const CSRUtil&) = delete;

    // Version 0 and the subject "CN=" + cn (a line feed in cn starts a
    // further "key=value" entry). 0; -3 when the name cannot be built, the
    // common name is longer than kMaxCommonNameLength, or OpenSSL refuses it.
    int SetSubject(const char* cn);
    // The token's modulus and exponent (borrowed, big-endian), the encoded
    // request information and the block to be signed. The padding's positive
    // result; -1 when no key object can be made; -3 otherwise.
    int SetPublicKey(const unsigned char* modulus, int modulusLength, const unsigned char* exponent,
                     int exponentLength);
    // The stored signature (as long as the modulus) into the request, the
    // signature algorithm, and the Base64 of the request. 0 or -3.
    int GenerateCSR();

    const unsigned char* GetToBeSigned() const { return m_puchToBeSigned.get(); }
    int GetToBeSignedLen() const { return m_iToBeSignedLen; }
    // The DER of the CertificationRequestInfo, what a token that hashes and
    // pads itself signs.
    const unsigned char* GetReqInfo() const { return m_uchReqInfo; }
    int GetReqInfoLen() const { return m_iReqInfoLen; }
    void SetSignature(const unsigned char* signature) { m_puchSignature = signature; }
    void SetSignatureLen(int length) { m_iSignatureLen = length; }
    const char* GetCSR() const { return m_pchB64CSR.get(); }

private:
    const unsigned char* m_puchKeyModulus = nullptr;
    int m_iKeyModulusLen = 0;
    const unsigned char* m_puchKeyExponent = nullptr;
    int m_iKeyExponentLen = 0;
    keystead::HeapPtr<unsigned char> m_puchToBeSigned;
    int m_iToBeSignedLen = 0;
    const unsigned char* m_puchSignature = nullptr;
    int m_iSignatureLen = 0;
    keystead::ossl::X509ReqPtr m_pReq;
    keystead::ossl::EvpPkeyPtr m_pKey;
    keystead::HeapPtr<char> m_pchB64CSR;
    unsigned char m_uchReqInfo[kReqInfoSize] = {};
    int m_iReqInfoLen = 0;
};

// Adds the "key=value" lines of text ("\n"-separated, each under 256
// characters, keys of at most 15 characters; "E" means emailAddress) to
// name as PrintableString entries holding the value's bytes unchanged.
// 0; 9201 a missing argument; 9202 a line of 256 characters or more;
// 9204 a line without "=", a key over 15 characters or one OpenSSL does not
// know.
int buildX509Name(X509_NAME* name, const TextBuffer* text);

}  // namespace seedwell
