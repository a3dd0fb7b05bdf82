// Certificate: the loaded signer certificate's members from ParsingCertificate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "toolkit/codec.h"
#include "toolkit/x509_loader.h"

namespace {

// The longest subject common-name line kept is one less.
constexpr int kSubjectCNLimit = 128;

// A zero-filled block of length + 1 bytes holding the bytes; empty on
// allocation failure.
template <typename T>
keystead::HeapPtr<T> heapCopy(const void* bytes, int length) {
    // A negative length counts as 0. The extra byte keeps text terminated: length 3 allocates 4
    // bytes, the last one zero. Length 0 still gives a one-byte block, so an empty pointer can
    // only mean allocation failure.
    const size_t size = static_cast<size_t>(length > 0 ? length : 0);
    keystead::HeapPtr<T> block(static_cast<T*>(std::calloc(size + 1, 1)));
    if (block && size > 0) {
        std::memcpy(block.get(), bytes, size);
    }
    return block;
}

// Takes the letters of readKeyUsage(). Its 'U' (neither usage) and ' ' (no such extension) both
// end in the default. The results are literals and must not be freed.
const char* keyUsageText(char usage) {
    switch (usage) {
        case 'E':
            return "Encrypt";
        case 'S':
            return "Sign";
        case 'B':
            return "Sign_Encrypt";
        default:
            return "Unknown";
    }
}

// Fields are padded with zeros, so month 3 becomes "03" and an ordinary time fills 14 of the 32
// characters.
bool formatTime(char (&out)[32], const CertTime& time) {
    std::memset(out, 0, sizeof(out));
    const int written = std::snprintf(out, sizeof(out), "%04d%02d%02d%02d%02d%02d", time.year,
                                      time.month, time.day, time.hour, time.minute, time.second);
    // snprintf returns the length it needed, so 32 or more means the text was cut.
    return written > 0 && written < static_cast<int>(sizeof(out));
}

// Why a failed parse failed, for the caller's text.
const char* parseFailureNote(int parseResult) {
    // Of the steps in ParsingCertificate() only the public key gives kFieldNotFound: a key that is
    // not RSA, a number that cannot be read, or one too long to keep.
    return parseResult == x509::kFieldNotFound ? " The public key is not a usable RSA key." : "";
}

}  // namespace

// Parses into m_cCert, then copies each part into its own member. The members are replaced one by
// one, so after a non-zero result they may mix old and new values.
int Certificate::LoadBinaryX509Cert(const unsigned char* der, int length) {
    // Only wraps the caller's bytes. The parse reads them and makes its own copy, so the
    // const_cast leads to no write and nothing is freed here.
    DataBuffer input{length, length, const_cast<unsigned char*>(der)};
    m_iParseResult = ParsingCertificate(m_cCert, &input);
    if (m_iParseResult != 0) {
        return fail(17, "ParsingCertificate() error, return code:0x[%X].%s",
                    static_cast<unsigned>(m_iParseResult), parseFailureNote(m_iParseResult));
    }

    // A parse that returned 0 has filled issuer, subject, serialNo, modulus and exponent, which is
    // why they are dereferenced without a check from here on.
    const TextBuffer& issuer = *m_cCert.issuer;
    m_pchIssuer = heapCopy<char>(issuer.data, issuer.length);
    if (!m_pchIssuer) {
        return fail(2, "m_pchIssuer malloc() error, m_cCert.issuer->length:0x[%X].",
                    static_cast<unsigned>(issuer.length));
    }
    const TextBuffer& subject = *m_cCert.subject;
    m_pchSubject = heapCopy<char>(subject.data, subject.length);
    if (!m_pchSubject) {
        return fail(2, "m_pchSubject malloc() error, m_cCert.subject->length:0x[%X].",
                    static_cast<unsigned>(subject.length));
    }

    // A missing or over-long common-name line leaves the text empty.
    std::unique_ptr<TextBuffer, void (*)(TextBuffer*)> subjectCN(newTextBuffer(kSubjectCNLimit),
                                                                 freeTextBuffer);
    // Emptied first, so that a failed buffer allocation shows up as a null member in the check
    // below rather than as the previous certificate's name.
    m_pchSubjectCN.reset();
    if (subjectCN && subjectCN->data != nullptr) {
        // The copied line includes its "CN=" prefix. With a limit of 128 at most 127 characters
        // fit, which leaves 124 for the name itself.
        getDNField(m_cCert.subject, "CN", subjectCN.get());
        m_pchSubjectCN = heapCopy<char>(subjectCN->data, subjectCN->length);
    }
    if (!m_pchSubjectCN) {
        return fail(2, "m_pchSubjectCN malloc() error, tmpSubjectCN->length:0x[%X].",
                    static_cast<unsigned>(subjectCN ? subjectCN->length : 0));
    }

    const TextBuffer& serial = *m_cCert.serialNo;
    m_pchSerialNum = heapCopy<char>(serial.data, serial.length);
    if (!m_pchSerialNum) {
        return fail(2, "m_pchSerialNum malloc() error, m_cCert.serialNo->length:0x[%X].",
                    static_cast<unsigned>(serial.length));
    }

    m_pchKeyUsage = keyUsageText(m_cCert.keyUsage);

    if (!formatTime(m_chNotBefore, m_cCert.notBefore)) {
        return fail(2, "LoadBinaryX509Cert()->sprintf() m_chNotBefore error");
    }
    if (!formatTime(m_chNotAfter, m_cCert.notAfter)) {
        return fail(2, "LoadBinaryX509Cert()->sprintf() m_chNotAfter error");
    }

    const DataBuffer& modulus = *m_cCert.publicKey.modulus;
    // Zeroed before the block is replaced and set after the copy succeeds, so the length never
    // describes a missing block.
    m_iModulusLen = 0;
    m_puchModulus = heapCopy<unsigned char>(modulus.data, modulus.length);
    if (!m_puchModulus) {
        return fail(2, "m_puchModulus malloc() error, publicKey.modulus->length:0x[%X].",
                    static_cast<unsigned>(modulus.length));
    }
    m_iModulusLen = modulus.length;

    const DataBuffer& exponent = *m_cCert.publicKey.exponent;
    m_iExponentLen = 0;
    m_puchExponent = heapCopy<unsigned char>(exponent.data, exponent.length);
    if (!m_puchExponent) {
        return fail(2, "LoadBinaryX509Cert()->memcpy() m_puchExponent error");
    }
    m_iExponentLen = exponent.length;

    // Decided against the clock at parse time and not updated as time passes.
    m_bExpired = m_cCert.expired;
    return 0;
}

// Clears the stored forms first and sets them only after the parse succeeds. A null text returns 1
// without writing a message.
int Certificate::LoadX509Cert(const char* base64) {
    m_iBinaryX509CertLen = 0;
    m_puchBinaryX590Cert.reset();
    m_pchB64X509Cert.reset();
    if (base64 == nullptr) {
        return 1;
    }

    const int textLength = static_cast<int>(strnlen(base64, kMaxBase64Length));
    // Goes into Decode() as the number of characters and comes back as the number of bytes;
    // textLength keeps the original for the messages and the final copy.
    int length = textLength;
    keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(base64, &length));
    if (!der) {
        return fail(2, "LoadX509Cert()->CBase64Utils::Decode() error, pchBase64Cert length:0x[%X]",
                    static_cast<unsigned>(textLength));
    }

    const int rc = LoadBinaryX509Cert(der.get(), length);
    if (rc != 0) {
        // This overwrites the message written by LoadBinaryX509Cert(), so the key note is added
        // again for code 17, the one code that stands for a failed parse.
        return fail(rc, "LoadBinaryX509Cert() error, return code:0x[%X].%s",
                    static_cast<unsigned>(rc), rc == 17 ? parseFailureNote(m_iParseResult) : "");
    }

    m_puchBinaryX590Cert = heapCopy<unsigned char>(der.get(), length);
    if (!m_puchBinaryX590Cert) {
        return fail(2,
                    "LoadX509Cert()->malloc() m_puchBinaryX590Cert error, "
                    "m_iBinaryX509CertLen:0x[%X]",
                    static_cast<unsigned>(length));
    }
    // Set only once the block exists, so a failed copy leaves the length at 0.
    m_iBinaryX509CertLen = length;

    m_pchB64X509Cert = heapCopy<char>(base64, textLength);
    if (!m_pchB64X509Cert) {
        return fail(2,
                    "LoadX509Cert()->malloc() m_pchB64X509Cert error, pchBase64Cert length:0x[%X]",
                    static_cast<unsigned>(textLength));
    }
    return 0;
}
