// Certificate: a signer certificate given as Base64 of its DER (or as DER)
// turned into what the token code needs: the DER itself, the RSA modulus and
// exponent, and the descriptive fields. One local object per operation.
//
// Result codes: 0 success, 1 no Base64 text, 2 a value cannot be stored,
// 17 the DER cannot be parsed (or its public key is not RSA).
#pragma once

#include "toolkit/error_text.h"
#include "toolkit/heap.h"
#include "toolkit/x509_parse.h"

class Certificate {
public:
    static constexpr int kErrMsgSize = 512;
    // The Base64 text is read (and kept) up to this many characters.
    static constexpr int kMaxBase64Length = 16384;

    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Decodes the Base64 text and loads the DER. 0, 1, 2 or 17; on failure
    // the DER members are empty.
    int LoadX509Cert(const char* base64);
    // Loads every member from DER except the Base64 text and the DER copy.
    // 0, 2 or 17.
    int LoadBinaryX509Cert(const unsigned char* der, int length);

    const char* getErrMsg() const { return m_chErrMsg; }

    char m_chErrMsg[kErrMsgSize] = {};
    keystead::HeapPtr<char> m_pchB64X509Cert;
    keystead::HeapPtr<char> m_pchIssuer;
    keystead::HeapPtr<char> m_pchSubject;
    keystead::HeapPtr<char> m_pchSubjectCN;  // "CN=..." line of the subject, or empty
    keystead::HeapPtr<char> m_pchSerialNum;
    const char* m_pchKeyUsage = "Unknown";  // "Sign_Encrypt", "Sign", "Encrypt", "Unknown"
    char m_chNotBefore[32] = {};            // YYYYMMDDHHMMSS, UTC
    char m_chNotAfter[32] = {};
    keystead::HeapPtr<unsigned char> m_puchBinaryX590Cert;  // set by LoadX509Cert only
    int m_iBinaryX509CertLen = 0;
    keystead::HeapPtr<unsigned char> m_puchModulus;
    int m_iModulusLen = 0;
    keystead::HeapPtr<unsigned char> m_puchExponent;
    int m_iExponentLen = 0;
    bool m_bExpired = false;
    ParsedCert m_cCert;

private:
    keystead::control::ErrorTextWriter fail{m_chErrMsg};

    // The last ParsingCertificate result, to say why a load failed.
    int m_iParseResult = 0;
};
