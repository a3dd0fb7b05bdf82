// The enrollment control's certificate record: the toolkit's X.509 record
// with DER input and the control's result codes, the DER of the issuer and
// subject names (what CKA_ISSUER and CKA_SUBJECT hold), and the PKCS#7 road
// that picks the end-entity certificate out of the CA's "certs-only"
// bundle.
//
// Result codes: 0 success; 513 no input; 514 a block cannot be allocated or
// a field not stored; 515 unreadable DER, a message that is not signed-data
// (or signed-and-enveloped data) with certificates, no end-entity
// certificate or no issuer for it in the bundle; 516 Base64 that decodes to
// nothing; 4095 an exception.
#pragma once

#include <openssl/pkcs7.h>

#include <vector>

#include "toolkit/x509_loader.h"

namespace seedwell {

class Token;

namespace code {
inline constexpr int kNoInput = 513;
inline constexpr int kNoMemory = 514;
inline constexpr int kUnreadable = 515;
inline constexpr int kCannotEncode = 516;
inline constexpr int kException = 4095;
}  // namespace code

class Certificate : public ::Certificate {
public:
    // The Base64 of a PKCS#7 message is read up to this many characters.
    static constexpr int kMaxBase64Length = 16384;

    Certificate() = default;
    ~Certificate() { m_pOwner = nullptr; }

    // Loads a certificate from DER: every member except the name encodings
    // and the owner. 0, 513, 514 or 515.
    int LoadX509Cert(const unsigned char* der, int length);
    // The fields from DER without keeping the DER. 0, 514 or 515.
    int LoadBinaryX509Cert(const unsigned char* der, int length);
    // A PKCS#7 message in DER: its Base64 through loadB64CertData.
    int loadPKCS7Cert(const unsigned char* der, int length);
    // A PKCS#7 message as Base64 in any line layout: loads its end-entity
    // certificate and keeps its name encodings. 0, 513, 514, 515, 516, 4095.
    int loadB64CertData(const char* base64);

    // The last-error text, rewritten as "Certificate::%s" around itself.
    char* GetErrMsg();

    Token* m_pOwner = nullptr;  // the token whose list holds the record; not owned
    std::vector<unsigned char> m_puchIssuerDER;
    std::vector<unsigned char> m_puchSubjectDER;

private:
    keystead::control::ErrorTextWriter failWith{m_chErrMsg};
};

// The PKCS#7 message of a Base64 text (trailing line ends cut in place, so
// the text may be shortened): NULL with result 516 for text that decodes to
// nothing, 515 for a message that is not signed-data or
// signed-and-enveloped data with certificates. The caller frees it.
PKCS7* sz2pkcs7(char* base64, int length, int* result);

}  // namespace seedwell
