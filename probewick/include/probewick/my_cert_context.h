// Probewick's certificate wrapper: one certificate read from a token, built
// from its DER bytes, with only what the token check looks at: the subject
// names, the serial number, the validity and, on request, the RSA modulus
// for the private-key search. The names, serial and validity come from the
// toolkit's wrapper (::CMyCertContext), which this one holds.
//
// Result codes: 0 success, 1 NULL context, 2 allocation failure, 3 not a
// certificate, a time conversion failed, an unsupported key or no
// certificate set, 9 outside the validity period (IsCertExpired), 99
// unexpected exception. Every failure but 9 writes its text.
#pragma once

#include <cstddef>

#include "platform/crypt.h"
#include "toolkit/error_text.h"
#include "toolkit/my_cert_context.h"

namespace probewick {

class CMyCertContext {
public:
    // Room for the modulus of a 2048-bit key.
    static constexpr int kModulusSize = 256;

    CMyCertContext() = default;
    CMyCertContext(const CMyCertContext&) = delete;
    CMyCertContext& operator=(const CMyCertContext&) = delete;

    // A context from the DER bytes, then the overload below; the context
    // made here is released before returning (the wrapper keeps its own).
    int setCertContext(const unsigned char* der, int length, bool bGetPublicKey);
    // Keeps a duplicate of context and runs setSubject, setSerialNumber,
    // setBefore, setAfter and, with bGetPublicKey, setPublicKey; the first
    // failure is returned at once.
    int setCertContext(PCCERT_CONTEXT context, bool bGetPublicKey);

    int setSubject();
    int setSerialNumber();
    int setBefore();
    int setAfter();
    // The RSA modulus of a 1024- or 2048-bit key, big-endian without a
    // leading zero byte; 3 for any other key.
    int setPublicKey();

    // 0 within the validity period, 9 outside it (no text), 3 with no
    // certificate.
    int IsCertExpired();

    const char* getErrMsg() const { return m_chErrMsg; }

    const char* subjectCN() const { return m_cert.subjectCN(); }
    const char* subjectDN() const { return m_cert.subjectDN(); }
    const char* serialNumber() const { return m_cert.serialNumber(); }
    const char* before() const { return m_cert.before(); }
    const char* after() const { return m_cert.after(); }
    PCCERT_CONTEXT context() const { return m_cert.context(); }
    const unsigned char* modulus() const { return m_uchModulus; }
    int modulusLength() const { return m_iModulusLen; }

private:
    static constexpr std::size_t kErrMsgSize = 512;

    keystead::control::ErrorTextWriter fail{m_chErrMsg};
    // A setter of the toolkit's wrapper; its failure text becomes ours.
    int delegate(int (::CMyCertContext::*setter)(), const char* exceptionText);
    int copyModulus(const BYTE* key, DWORD size, DWORD offset, int length);

    char m_chErrMsg[kErrMsgSize] = {};
    ::CMyCertContext m_cert;
    unsigned char m_uchModulus[kModulusSize] = {};
    int m_iModulusLen = 128;
};

}  // namespace probewick
