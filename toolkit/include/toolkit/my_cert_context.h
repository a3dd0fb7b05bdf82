// CMyCertContext: one certificate as a certificate context, with the fields
// the controls show or filter on. A plain local: build it on the stack for one
// certificate, from a store's context or from Base64 DER text.
//
// Result codes: 0 success, 1 NULL context or destination too small, 2
// allocation failure, 3 a failed system call (the text is not a
// certificate, a time conversion failed) or no certificate set, 8 outside
// the validity period (IsCertExpired), 99 unexpected exception. Every failure
// writes its text into the last-error text.
#pragma once

#include "platform/crypt.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

class CMyCertContext {
public:
    // The string types that covMyNameTypeToX500 gives back: the X.500 form
    // with "," or with ";" as separator, no "+" between attributes.
    static constexpr DWORD kCommaNameType = 0x24000003;
    static constexpr DWORD kSemicolonNameType = 0x60000003;

    CMyCertContext() = default;
    ~CMyCertContext();
    CMyCertContext(const CMyCertContext&) = delete;
    CMyCertContext& operator=(const CMyCertContext&) = delete;

    // Replaces the held certificate by a duplicate of context and fills every
    // field; the CSP of the private key is asked only with bGetCSP.
    int setCertContext(PCCERT_CONTEXT context, bool bGetCSP);
    // The same from Base64 text of the DER encoding.
    int setCertContext(const char* base64, bool bGetCSP);
    // The same from the DER encoding itself (codes and texts as above).
    int setCertContext(const unsigned char* der, int length, bool bGetCSP);
    // Replaces the held certificate by a duplicate of context and fills no
    // field, for a caller that runs only the setters it needs; 1 for NULL.
    int keepContext(PCCERT_CONTEXT context);
    // The same from the DER encoding (3 when it is not a certificate).
    int keepCertContext(const unsigned char* der, int length);

    const char* getErrMsg() const { return m_chErrMsg; }

    // The setters that setCertContext runs, in this order.
    int setIssuer();
    int setSubject();
    int setSerialNumber();
    int setBefore();
    int setAfter();
    int setVersion();
    int setKeyUsage();
    int getCertificate();
    int setTokenType();
    int setKeyLength();

    // Comma form of an X.500 text: every ", " becomes ",". length counts the
    // characters of x500 with its terminator; with out NULL the size needed
    // (terminator included) goes to *size, otherwise *size is the room in out.
    int covX500ToMyNameType(const char* x500, int length, char* out, int* size);

    // 0 within the validity period, 8 outside it, 3 with no certificate.
    int IsCertExpired();
    // The X.500 text of a name criterion in the comma form: a blank after
    // each separator (";" when the criterion has one, else ","). With out
    // NULL the length needed (no terminator) goes to *size; otherwise the
    // result is copied without terminator into out, whose room is *size.
    int covMyNameTypeToX500(const char* criterion, int length, char* out, int* size,
                            DWORD* strType);

    // The fields; NULL (or 0) until set.
    PCCERT_CONTEXT context() const { return m_pCertContext; }
    int version() const { return m_iVersion; }
    const char* serialNumber() const { return m_pchSerialNumber.get(); }
    const char* issuerCN() const { return m_pchIssuerCN.get(); }
    const char* subjectCN() const { return m_pchSubjectCN.get(); }
    const char* issuerDN() const { return m_pchIssuerDN.get(); }
    const char* subjectDN() const { return m_pchSubjectDN.get(); }
    const char* issuerO() const { return m_pchIssuerO.get(); }
    const char* before() const { return m_pchBefore.get(); }
    const char* after() const { return m_pchAfter.get(); }
    const FILETIME& notBefore() const { return m_ftNotBefore; }
    const FILETIME& notAfter() const { return m_ftNotAfter; }
    int keyUsage() const { return m_iKeyUsage; }
    const char* certificateText() const { return m_pchCertificate.get(); }
    int tokenType() const { return m_iTokenType; }
    const char* provider() const { return m_chProvider; }
    int keyLength() const { return m_iKeyLength; }

private:
    static constexpr int kErrMsgSize = 512;
    static constexpr int kProviderSize = 128;

    keystead::control::ErrorTextWriter fail{m_chErrMsg};
    int setName(bool issuer);
    int setTime(bool before);
    void releaseContext();

    char m_chErrMsg[kErrMsgSize] = {};
    FILETIME m_ftNotBefore = {};
    FILETIME m_ftNotAfter = {};
    PCCERT_CONTEXT m_pCertContext = nullptr;
    int m_iVersion = 0;
    keystead::HeapPtr<char> m_pchSerialNumber;
    keystead::HeapPtr<char> m_pchIssuerCN;
    keystead::HeapPtr<char> m_pchBefore;
    keystead::HeapPtr<char> m_pchAfter;
    keystead::HeapPtr<char> m_pchSubjectCN;
    int m_iKeyUsage = 0;
    keystead::HeapPtr<char> m_pchCertificate;
    keystead::HeapPtr<char> m_pchIssuerDN;
    keystead::HeapPtr<char> m_pchSubjectDN;
    keystead::HeapPtr<char> m_pchIssuerO;
    int m_iTokenType = 0;
    char m_chProvider[kProviderSize] = {};
    int m_iKeyLength = 0;
};
