// CMyCertContext: the fields of one certificate, read through the platform's
// certificate functions.
#include "toolkit/my_cert_context.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug.h"
#include "toolkit/codec.h"

namespace {

// The low word names the certificate encoding and the high word the message encoding, so one value
// serves all calls here.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// One of the class's steps: an exception it lets out becomes 99 with the
// step's "unknown error" text.
template <class Step>
int guarded(const keystead::control::ErrorTextWriter& fail, const char* step, Step body) {
    try {
        return body();
    } catch (...) {
        return fail(99, "CMyCertContext::%s -> unknown error", step);
    }
}

// The extra zeroed byte ends the copy. The result is null when memory runs out, and the block must
// be released with free.
char* copyText(std::string_view text) {
    auto* block = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (block) {
        std::memcpy(block, text.data(), text.size());
    }
    return block;
}

// The value of the first O attribute of a name in the comma form, when a
// "," follows it. Only a component that begins with "O=" counts.
const char* findOrganization(const char* dn, std::size_t* length) {
    // In "C=TW,O=Example Org,CN=X" this returns a pointer to "Example Org" with length 11. The
    // pointer lies inside dn and is not NUL-terminated at that length.
    for (const char* p = dn; (p = std::strstr(p, "O=")) != nullptr; ++p) {
        // Skips "O=" inside another component, such as the end of "FOO=1".
        if (p != dn && p[-1] != ',') {
            continue;
        }
        const char* value = p + 2;
        const char* comma = std::strchr(value, ',');
        // An empty value, or one with no comma after it, ends the search at once; later components
        // are not tried.
        if (!comma || comma == value) {
            return nullptr;
        }
        *length = static_cast<std::size_t>(comma - value);
        return value;
    }
    return nullptr;
}

}  // namespace

CMyCertContext::~CMyCertContext() {
    releaseContext();
}

// Clearing the pointer makes a second call harmless and lets the setters detect that no
// certificate is held.
void CMyCertContext::releaseContext() {
    if (m_pCertContext) {
        CertFreeCertificateContext(m_pCertContext);
        m_pCertContext = nullptr;
    }
}

int CMyCertContext::setCertContext(PCCERT_CONTEXT context, bool bGetCSP) {
    return guarded(fail, "setCertContext", [&] {
        if (int rc = keepContext(context)) {
            return rc;
        }
        m_iTokenType = 0;
        m_chProvider[0] = '\0';

        int rc = 0;
        for (auto setter : {&CMyCertContext::setIssuer, &CMyCertContext::setSubject,
                            &CMyCertContext::setSerialNumber, &CMyCertContext::setBefore,
                            &CMyCertContext::setAfter, &CMyCertContext::setVersion,
                            &CMyCertContext::setKeyUsage, &CMyCertContext::getCertificate}) {
            rc = (this->*setter)();
            if (rc != 0) {
                return rc;
            }
        }
        if (bGetCSP) {
            rc = setTokenType();
            if (rc != 0) {
                return rc;
            }
        } else {
            OutputDebugStringA("bGetCSP = false");
        }
        return setKeyLength();
    });
}

int CMyCertContext::keepContext(PCCERT_CONTEXT context) {
    // The duplicate is taken before the old context is released, so passing in the context already
    // held works. With a null context the old one stays.
    PCCERT_CONTEXT duplicate = context ? CertDuplicateCertificateContext(context) : nullptr;
    if (!duplicate) {
        return fail(1, "CMyCertContext::setCertContext -> parameter error");
    }
    releaseContext();
    m_pCertContext = duplicate;
    return 0;
}

int CMyCertContext::setCertContext(const char* base64, bool bGetCSP) {
    return guarded(fail, "setCertContext", [&] {
        if (!base64) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        const std::size_t textLength = std::strlen(base64);
        if (textLength > static_cast<std::size_t>(INT_MAX)) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        int length = static_cast<int>(textLength);
        keystead::HeapPtr<unsigned char> der(CBase64Utils::Decode(base64, &length));
        if (!der) {
            return fail(2,
                        "CMyCertContext::setCertContext -> Certificate buffer memory "
                        "allocation failed");
        }
        return setCertContext(der.get(), length, bGetCSP);
    });
}

namespace {

// Releases a context made for a caller that duplicates what it keeps.
struct CreatedContext {
    // keepContext adds its own reference, so dropping this one at the end of the scope leaves the
    // object's copy valid. The destructor also runs when creation failed; freeing a null context
    // does nothing.
    PCCERT_CONTEXT context;
    ~CreatedContext() { CertFreeCertificateContext(context); }
};

// use's result for a context made from the DER encoding (released after
// it); 3 when the bytes are not a certificate.
template <class Use>
int withContextOf(const keystead::control::ErrorTextWriter& fail, const unsigned char* der,
                  int length, Use use) {
    return guarded(fail, "setCertContext", [&] {
        const CreatedContext created{
            CertCreateCertificateContext(kEncoding, der, static_cast<DWORD>(length))};
        if (!created.context) {
            return fail(3,
                        "CMyCertContext::setCertContext -> error %x durning "
                        "CertCreateCertificateContext",
                        GetLastError());
        }
        return use(created.context);
    });
}

}  // namespace

int CMyCertContext::setCertContext(const unsigned char* der, int length, bool bGetCSP) {
    return withContextOf(fail, der, length,
                         [&](PCCERT_CONTEXT context) { return setCertContext(context, bGetCSP); });
}

int CMyCertContext::keepCertContext(const unsigned char* der, int length) {
    return withContextOf(fail, der, length,
                         [&](PCCERT_CONTEXT context) { return keepContext(context); });
}

// Fills the full name and the display name of the issuer or the subject, and for the issuer also
// the organization. The name in comma form is fetched first, then covX500ToMyNameType removes the
// blanks after commas.
int CMyCertContext::setName(bool issuer) {
    const char* who = issuer ? "setIssuer" : "setSubject";
    const char* what = issuer ? "Issuer" : "Subject";
    auto& dn = issuer ? m_pchIssuerDN : m_pchSubjectDN;
    auto& cn = issuer ? m_pchIssuerCN : m_pchSubjectCN;
    // The old texts go first, so a failure does not leave the names of another certificate behind.
    dn.reset();
    cn.reset();
    if (issuer) {
        m_pchIssuerO.reset();
    }
    if (!m_pCertContext) {
        return fail(1, "CMyCertContext::setCertContext -> parameter error");
    }
    // The context keeps each rendering, so the size query and the copy
    // render the name once.
    const DWORD flags = issuer ? CERT_NAME_ISSUER_FLAG : 0;
    DWORD strType = kCommaNameType;
    // Called with no buffer, it returns the size needed, including the NUL.
    const DWORD x500Size =
        CertGetNameStringA(m_pCertContext, CERT_NAME_RDN_TYPE, flags, &strType, nullptr, 0);
    keystead::HeapPtr<char> x500(static_cast<char*>(std::calloc(x500Size, 1)));
    if (!x500) {
        return fail(2, "CMyCertContext::%s -> %s(X500) buffer memory allocation failed", who, what);
    }
    CertGetNameStringA(m_pCertContext, CERT_NAME_RDN_TYPE, flags, &strType, x500.get(), x500Size);

    int size = 0;
    // The first conversion only measures: size comes back with the NUL counted. The second call
    // checks the buffer against that same size.
    int rc = covX500ToMyNameType(x500.get(), static_cast<int>(x500Size), nullptr, &size);
    if (rc != 0) {
        return rc;
    }
    dn.reset(static_cast<char*>(std::calloc(static_cast<std::size_t>(size) + 1, 1)));
    if (!dn) {
        return fail(2, "CMyCertContext::%s -> %s(NonX500) buffer memory allocation failed", who,
                    what);
    }
    rc = covX500ToMyNameType(x500.get(), static_cast<int>(x500Size), dn.get(), &size);
    if (rc != 0) {
        return rc;
    }

    // The simple display type prefers the common name but falls back to other attributes when a
    // name has none, so cn may hold, for example, an organization.
    const DWORD cnSize = CertGetNameStringA(m_pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags,
                                            nullptr, nullptr, 0);
    cn.reset(static_cast<char*>(std::calloc(cnSize, 1)));
    if (!cn) {
        return fail(2, "CMyCertContext::setIssuer -> %s_CN buffer memory allocation failed", what);
    }
    CertGetNameStringA(m_pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, cn.get(),
                       cnSize);

    if (issuer) {
        std::size_t length = 0;
        // Searches the converted name, because findOrganization accepts a component only directly
        // after a comma. If there is no match, m_pchIssuerO stays null and the call still
        // succeeds.
        if (const char* value = findOrganization(dn.get(), &length)) {
            m_pchIssuerO.reset(copyText(std::string_view(value, length)));
        }
    }
    return 0;
}

int CMyCertContext::setIssuer() {
    return guarded(fail, "setIssuer", [&] { return setName(true); });
}

int CMyCertContext::setSubject() {
    return guarded(fail, "setSubject", [&] { return setName(false); });
}

int CMyCertContext::setSerialNumber() {
    return guarded(fail, "setSerialNumber", [&] {
        m_pchSerialNumber.reset();
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        const CRYPT_INTEGER_BLOB& serial = m_pCertContext->pCertInfo->SerialNumber;
        // Most significant byte first; the work buffer fits any length.
        keystead::HeapPtr<unsigned char> bytes(
            static_cast<unsigned char*>(std::malloc(serial.cbData ? serial.cbData : 1)));
        if (!bytes) {
            return fail(2,
                        "CMyCertContext::setSerialNumber -> Convert buffer memory allocation "
                        "failed");
        }
        for (DWORD i = 0; i < serial.cbData; ++i) {
            bytes.get()[i] = serial.pbData[serial.cbData - 1 - i];
        }
        std::vector<char> text(2 * static_cast<std::size_t>(serial.cbData) + 1, '\0');
        int length = 0;
        CConvertASCII::Binary2Ascii(bytes.get(), static_cast<int>(serial.cbData), text.data(),
                                    &length);
        m_pchSerialNumber.reset(copyText(std::string_view(text.data(), length)));
        if (!m_pchSerialNumber) {
            return fail(2,
                        "CMyCertContext::setSerialNumber -> SerialNumber buffer memory "
                        "allocation failed");
        }
        return 0;
    });
}

// Writes the start or end of validity as YYYYMMDDhhmmss in local time, so the text depends on the
// machine's time zone. The FILETIME member receives the local time as well, not UTC.
int CMyCertContext::setTime(bool before) {
    const char* who = before ? "setBefore" : "setAfter";
    auto& text = before ? m_pchBefore : m_pchAfter;
    FILETIME& local = before ? m_ftNotBefore : m_ftNotAfter;
    text.reset();
    if (!m_pCertContext) {
        return fail(1, "CMyCertContext::setCertContext -> parameter error");
    }
    const FILETIME& utc =
        before ? m_pCertContext->pCertInfo->NotBefore : m_pCertContext->pCertInfo->NotAfter;
    if (!FileTimeToLocalFileTime(&utc, &local)) {
        return fail(3, "CMyCertContext::%s -> error %d durning FileTimeToLocalFileTime", who,
                    static_cast<int>(GetLastError()));
    }
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&local, &st)) {
        return fail(3, "CMyCertContext::%s -> error %d durning FileTimeToSystemTime", who,
                    static_cast<int>(GetLastError()));
    }
    constexpr std::size_t kTimeTextSize = 15;
    // Fourteen digits and the NUL; calloc supplies the NUL, since the copy below never writes the
    // last byte.
    text.reset(static_cast<char*>(std::calloc(kTimeTextSize, 1)));
    if (!text) {
        return fail(2, "CMyCertContext::%s -> %s time buffer memory allocation failed", who,
                    before ? "Before" : "After");
    }
    // Formatted in a roomy buffer; the 15-byte block keeps 14 characters.
    char formatted[64];
    std::snprintf(formatted, sizeof formatted, "%04d%02d%02d%02d%02d%02d", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond);
    std::memcpy(text.get(), formatted, std::min(std::strlen(formatted), kTimeTextSize - 1));
    return 0;
}

int CMyCertContext::setBefore() {
    return guarded(fail, "setBefore", [&] { return setTime(true); });
}

int CMyCertContext::setAfter() {
    return guarded(fail, "setAfter", [&] { return setTime(false); });
}

int CMyCertContext::setVersion() {
    return guarded(fail, "setVersion", [&] {
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        m_iVersion = static_cast<int>(m_pCertContext->pCertInfo->dwVersion);
        return 0;
    });
}

int CMyCertContext::setKeyUsage() {
    return guarded(fail, "setKeyUsage", [&] {
        m_iKeyUsage = 0;
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        BYTE bits = 0;
        if (!CertGetIntendedKeyUsage(kEncoding, m_pCertContext->pCertInfo, &bits, 1)) {
            return 0;
        }
        const bool signature = bits & CERT_DIGITAL_SIGNATURE_KEY_USAGE;
        const bool keyEncipherment = bits & CERT_KEY_ENCIPHERMENT_KEY_USAGE;
        const bool dataEncipherment = bits & CERT_DATA_ENCIPHERMENT_KEY_USAGE;
        const bool keyAgreement = bits & CERT_KEY_AGREEMENT_KEY_USAGE;
        if (keyEncipherment) {
            m_iKeyUsage = (signature && !dataEncipherment && !keyAgreement) ? 1 : 2;
        } else if (signature) {
            m_iKeyUsage = 1;
        }
        return 0;
    });
}

int CMyCertContext::getCertificate() {
    return guarded(fail, "getCertificate", [&] {
        m_pchCertificate.reset();
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        m_pchCertificate.reset(CBase64Utils::Encode(
            m_pCertContext->pbCertEncoded, static_cast<int>(m_pCertContext->cbCertEncoded)));
        if (!m_pchCertificate) {
            return fail(2,
                        "CMyCertContext::getCertificate -> Certificate(Base64) buffer memory "
                        "allocation failed");
        }
        return 0;
    });
}

int CMyCertContext::setTokenType() {
    return guarded(fail, "setTokenType", [&] {
        m_iTokenType = 0;
        m_chProvider[0] = '\0';
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
        DWORD keySpec = 0;
        BOOL callerFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(m_pCertContext, CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
                                               &provider, &keySpec, &callerFree)) {
            m_iTokenType = 1;
            fail(0,
                 "CMyCertContext::setTokenType -> error 0x%x during "
                 "CryptAcquireCertificatePrivateKey",
                 GetLastError());
            return 0;
        }
        DWORD length = kProviderSize;
        const BOOL named =
            CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(m_chProvider), &length, 0);
        const DWORD error = GetLastError();
        if (callerFree) {
            CryptReleaseContext(provider, 0);
        }
        if (!named) {
            m_chProvider[0] = '\0';
            m_iTokenType = 1;
            fail(0, "CMyCertContext::setTokenType -> error 0x%x during CryptGetProvParam", error);
            return 0;
        }
        m_chProvider[kProviderSize - 1] = '\0';
        m_iTokenType = std::strstr(m_chProvider, "Microsoft") ? 2 : 1;
        return 0;
    });
}

int CMyCertContext::setKeyLength() {
    return guarded(fail, "getCertificate", [&] {
        if (!m_pCertContext) {
            return fail(1, "CMyCertContext::setCertContext -> parameter error");
        }
        m_iKeyLength = static_cast<int>(
            CertGetPublicKeyLength(kEncoding, &m_pCertContext->pCertInfo->SubjectPublicKeyInfo));
        return 0;
    });
}

// Copies the name without the blank after each ", " separator. With a null out it only stores the
// needed size, NUL included; otherwise *size must be at least that large and is left unchanged.
// The result is built in full before out is touched, so an error leaves out as it was.
int CMyCertContext::covX500ToMyNameType(const char* x500, int length, char* out, int* size) {
    // Declared outside the try block so that the handler can tell whether memory ran out in the
    // loop (1) or later (2).
    bool lastPart = false;
    try {
        std::string_view text;
        if (x500 && length > 0) {
            text = std::string_view(x500, static_cast<std::size_t>(length));
            // The length passed by setName counts the NUL, so the view is cut there; otherwise the
            // NUL would become part of the name.
            text = text.substr(0, text.find('\0'));
        }
        std::string converted;
        std::size_t start = 0;
        // For "A, B" the separator is found at 1, so "A," is appended and the next start is 3,
        // just past the blank. The tail "B" follows after the loop, giving "A,B" and a needed size
        // of 4.
        for (std::size_t found; (found = text.find(", ", start)) != std::string_view::npos;
             start = found + 2) {
            converted.append(text.substr(start, found + 1 - start));
        }
        lastPart = true;
        converted.append(text.substr(start));
        const int needed = static_cast<int>(converted.size()) + 1;
        if (!size) {
            return fail(1,
                        "CMyCertContext::covX500ToMyNameType -> destination buffer size %d < "
                        "%d is not enough ",
                        0, needed);
        }
        if (!out) {
            *size = needed;
            return 0;
        }
        if (*size < needed) {
            return fail(1,
                        "CMyCertContext::covX500ToMyNameType -> destination buffer size %d < "
                        "%d is not enough ",
                        *size, needed);
        }
        // c_str() ends in NUL and needed counts it, so the terminator is copied too.
        std::memcpy(out, converted.c_str(), static_cast<std::size_t>(needed));
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(2,
                    "CMyCertContext::covX500ToMyNameType -> (%d) temp buffer memory allocation "
                    "failed",
                    lastPart ? 2 : 1);
    } catch (...) {
        return fail(99, "CMyCertContext::covX500ToMyNameType -> unknown error");
    }
}
