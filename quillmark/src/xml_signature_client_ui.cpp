// The login agency: the PIN through the control's PIN dialog or Wardlight's
// captcha-and-PIN dialog, after the remove-and-reinsert countdown.
#include "quillmark/xml_signature_client_ui.h"

#include <cstring>

#include "codes/pin_codes.h"
#include "platform/secret.h"
#include "quillmark/quillmark_resources.h"
#include "toolkit/ikey_login_dialog.h"
#include "wardlight/wardlight.h"

namespace {

constexpr int kPinDialogType = 4;
constexpr int kCountdownThenPinDialogType = 2;
// The control's dialog takes PINs of up to 32 characters, of which the first
// 23 bytes count.
constexpr int kPinDialogMaximum = 32;

// Copies a PIN that fits the 24-byte buffer; false leaves pchPwd untouched.
bool copyPin(const char* pin, std::size_t available, char* pchPwd) {
    const std::size_t length = strnlen(pin, available);
    if (length >= CXMLSignatureClient::kPinBufferSize) {
        return false;
    }
    std::memcpy(pchPwd, pin, length + 1);
    return true;
}

}  // namespace

int CXMLSignatureClientUI::runPinDialog(const char* pchCertificateB64, char* pchPwd) {
    if (pchCertificateB64 == nullptr) {
        return fail(1, "CXMLSignatureClientUI::setUILoginSmartCard -> pchCertificateB64 is NULL");
    }
    CIKEYLoginDlg dialog(quillmark::resources(), quillmark::kPinDialogLayout);
    dialog.m_iMaxPINLen = kPinDialogMaximum;
    dialog.m_pchCertificate = pchCertificateB64;
    if (dialog.DoModal() != IDOK) {
        return keystead::pin::kCancelled;
    }
    return copyPin(dialog.m_chPIN.c_str(), dialog.m_chPIN.size(), pchPwd)
               ? 0
               : keystead::pin::kLengthOutOfRange;
}

int CXMLSignatureClientUI::setUILoginSmartCard(const char* pchCertificateB64, char* pchPwd,
                                               int loginAgencyType) {
    try {
        if (pchPwd == nullptr) {
            return fail(1, "CXMLSignatureClientUI::setUILoginSmartCard -> pchPwd is NULL");
        }
        if (loginAgencyType == kPinDialogType) {
            return runPinDialog(pchCertificateB64, pchPwd);
        }
        if (m_bAskTokenInOut && P11TokenInOut(m_chTokenLibName) != 0) {
            return 3;
        }
        if (loginAgencyType == kCountdownThenPinDialogType) {
            return runPinDialog(pchCertificateB64, pchPwd);
        }
        keystead::SecretBuffer<keystead::pin::kDialogBufferSize> pin;
        const int result = ShowWardlight(pin.data());
        const int rc = keystead::pin::controlCodeOfDialogResult(result);
        if (rc != result) {
            return rc;
        }
        // A Wardlight PIN longer than 23 bytes does not fit: refused, never cut.
        return copyPin(pin.c_str(), pin.size(), pchPwd) ? rc : keystead::pin::kLengthOutOfRange;
    } catch (...) {
        return fail(99, "CXMLSIGNATURECLIENTUI::setUILoginSmartCard -> unknown error");
    }
}
