// The token's certificate list and the PIN change of CPKCS11TokenUtil.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "toolkit/codec.h"
#include "toolkit/pkcs11_token_util.h"

using keystead::pkcs11::Error;

namespace {

// C_FindObjects is called once: a token's first 1024 certificate objects.
constexpr CK_ULONG kMaxCertificates = 1024;
// What the caller of changePIN gives for its failure text.
constexpr std::size_t kErrorTextSize = 1024;

// The length of the DER element at the start of a value (its header and
// content), or the value's size when the header says more than is there: a
// module may claim more bytes than the element it filled in.
std::size_t derElementLength(const std::vector<CK_BYTE>& value) {
    if (value.size() < 2) {
        return value.size();
    }
    std::size_t header = 2;
    std::size_t content = value[1];
    if (content & 0x80) {
        const std::size_t digits = content & 0x7F;
        if (digits == 0 || digits > 4 || value.size() < 2 + digits) {
            return value.size();
        }
        content = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            content = content << 8 | value[2 + i];
        }
        header += digits;
    }
    return header + content <= value.size() ? header + content : value.size();
}

struct PinAnswer {
    CK_RV rv;
    int code;
    const char* reason;
};

// The texts for the PIN answers of C_Login and C_SetPIN, after the step's
// own prefix.
constexpr PinAnswer kPinAnswers[] = {
    {CKR_PIN_INCORRECT, 56, "錯誤訊息：登入密碼錯誤"},
    {CKR_PIN_INVALID, 51, "錯誤訊息：無效之密碼"},
    {CKR_PIN_LEN_RANGE, 51, "錯誤訊息：密碼長度超過限制"},
    {CKR_PIN_EXPIRED, 57, "錯誤訊息：密碼已過期"},
    {CKR_PIN_LOCKED, 52, "錯誤訊息：登入密碼已鎖住"},
};

// Writes the failure text of a PIN step and gives its code; otherCode is the
// code of an answer that is not one of the PIN answers.
int pinFailure(const char* step, CK_RV rv, int otherCode, char* errorText) {
    for (const PinAnswer& answer : kPinAnswers) {
        if (answer.rv == rv) {
            if (errorText) {
                std::snprintf(errorText, kErrorTextSize, "%s，%s", step, answer.reason);
            }
            return answer.code;
        }
    }
    if (errorText) {
        std::snprintf(errorText, kErrorTextSize, "%s，錯誤代碼(0x04%lX)", step, rv);
    }
    return otherCode;
}

}  // namespace

int CPKCS11TokenUtil::openCertStore() {
    static constexpr const char* kRoutine = "CPKCS11TokenUtil::openCertStore";
    try {
        m_iCertIndex = 0;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        const CK_ATTRIBUTE search = keystead::pkcs11::attributeOf(CKA_CLASS, certificateClass);
        std::vector<CK_OBJECT_HANDLE> handles;
        {
            keystead::pkcs11::Search objects;
            Error e = objects.start(m_hSession, &search, 1);
            if (!e) {
                e = objects.next(kMaxCertificates, handles);
            }
            if (!e) {
                e = objects.finish();
            }
            if (e) {
                return searchFailed(kRoutine, "cert", e);
            }
        }
        clearCertificates();
        if (handles.empty()) {
            return fail(4, "%s -> certificate not found in token", kRoutine);
        }
        const CK_ULONG found = handles.size();
        m_ppchCertificates.resize(found);
        m_certificateDer.resize(found);
        m_certificateBytes.clear();
        m_certificateContexts.resize(found);
        m_iCertCount = found;

        // The first value's length is asked for; after it, one read per
        // object into the block reused from one to the next (the length
        // query only for a value the block cannot hold).
        std::vector<CK_BYTE> value;
        using Step = keystead::pkcs11::AttributeRead::Step;
        for (CK_ULONG i = 0; i < found; ++i) {
            const keystead::pkcs11::AttributeRead read =
                m_hSession.readAttribute(handles[i], CKA_VALUE, value, INT32_MAX);
            if (read.failed == Step::LengthQuery ||
                (read.failed == Step::Allocation && read.length == CK_UNAVAILABLE_INFORMATION)) {
                return fail(23, "%s -> error 0x%lX during 1. C_GetAttributeValue", kRoutine,
                            read.rv);
            }
            if (read.failed == Step::Allocation) {
                return fail(2, "%s -> Allocate CKA_ID Memory[%lu] Error", kRoutine, read.length);
            }
            if (read.failed == Step::Read) {
                return fail(23,
                            "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x%lX during 2. "
                            "C_GetAttributeValue",
                            read.rv);
            }
            const std::size_t length = derElementLength(value);
            m_certificateDer[i] = {m_certificateBytes.size(), length};
            m_certificateBytes.insert(m_certificateBytes.end(), value.begin(),
                                      value.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::findPrivateKeyByCert -> unknown error");
    }
}

char* CPKCS11TokenUtil::nextCertificate(const char* previous) {
    if (!previous) {
        m_iCertIndex = 0;
    }
    if (m_iCertIndex < m_iCertCount && m_iCertIndex < m_ppchCertificates.size()) {
        keystead::HeapPtr<char>& text = m_ppchCertificates[m_iCertIndex];
        if (!text) {
            const std::span<const CK_BYTE> der = certificateDer(m_iCertIndex);
            text.reset(CBase64Utils::Encode(der.data(), static_cast<int>(der.size())));
            if (!text) {
                fail(2, "CPKCS11TokenUtil::openCertStore -> Allocate CKA_ID Memory[%lu] Error",
                     static_cast<CK_ULONG>(der.size()));
                m_iCertIndex = 0;
                return nullptr;
            }
        }
        ++m_iCertIndex;
        return text.get();
    }
    m_iCertIndex = 0;
    return nullptr;
}

void CPKCS11TokenUtil::ContextRelease::operator()(const CERT_CONTEXT* context) const {
    CertFreeCertificateContext(context);
}

PCCERT_CONTEXT CPKCS11TokenUtil::certificateContext(CK_ULONG index) {
    auto& context = m_certificateContexts[index];
    if (!context) {
        const std::span<const CK_BYTE> der = certificateDer(index);
        context.reset(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der.data(), static_cast<DWORD>(der.size())));
    }
    return context.get();
}

int CPKCS11TokenUtil::clearCertificates() {
    m_ppchCertificates.clear();
    m_certificateDer.clear();
    m_certificateBytes.clear();
    m_certificateContexts.clear();
    m_iCertIndex = 0;
    m_iCertCount = 0;
    return 0;
}

int CPKCS11TokenUtil::changePIN(const char* oldPIN, const char* newPIN, char* errorText) {
    try {
        const std::string_view oldText = oldPIN ? oldPIN : "";
        const std::string_view newText = newPIN ? newPIN : "";
        const Error login = m_hSession.login(CKU_USER, oldText);
        if (login && !login.is(CKR_USER_ALREADY_LOGGED_IN)) {
            return pinFailure("卡片登入失敗", login.rv(), 2, errorText);
        }
        if (const Error set = m_hSession.setPin(oldText, newText)) {
            return pinFailure("卡片變更密碼失敗", set.rv(), static_cast<int>(set.rv()), errorText);
        }
        return 0;
    } catch (...) {
        return fail(99, "CPKCS11TokenUtil::changePIN -> unknown error");
    }
}
