// The login agency: the PIN asked through Wardlight's dialogs or the
// toolkit's token PIN dialog, after the remove-and-reinsert countdown.
#include "inkstone/rsa_signature_client_ui.h"

#include <cstring>

#include "codes/pin_codes.h"
#include "inkstone/inkstone_resources.h"
#include "platform/secret.h"
#include "toolkit/ikey_login_dialog.h"
#include "wardlight/wardlight.h"

namespace {

constexpr int kPinDialogType = 4;
constexpr int kCountdownThenPinDialogType = 2;

// Copies a PIN that fits the 24-byte buffer; false leaves pinOut untouched.
bool copyPin(const char* pin, std::size_t available, char* pinOut) {
    const std::size_t length = strnlen(pin, available);
    if (length >= CRSASignatureClient::kPinBufferSize) {
        return false;
    }
    std::memcpy(pinOut, pin, length + 1);
    return true;
}

}  // namespace

int CRSASignatureClientUI::askWithPinDialog(const char* signerCertB64, char* pinOut) {
    if (signerCertB64 == nullptr) {
        return fail(1, "CRSASignatureClientUI::setUILoginSmartCard -> pchCertificate is NULL");
    }
    CIKEYLoginDlg dialog(inkstone::resources());
    dialog.m_pchCertificate = signerCertB64;
    dialog.m_iMaxPINLen = 0;
    if (dialog.DoModal() != IDOK) {
        return 28;
    }
    return copyPin(dialog.m_chPIN.c_str(), dialog.m_chPIN.size(), pinOut)
               ? 0
               : keystead::pin::kLengthOutOfRange;
}

int CRSASignatureClientUI::setUILoginSmartCard(const char* signerCertB64, char* pinOut,
                                               int loginAgencyType) {
    try {
        if (pinOut == nullptr) {
            return fail(1, "CRSASignatureClientUI::setUILoginSmartCard -> pchPwd is NULL");
        }
        if (loginAgencyType == kPinDialogType) {
            return askWithPinDialog(signerCertB64, pinOut);
        }
        if (m_bAskTokenInOut && P11TokenInOut(m_chTokenLibName) != 0) {
            return 3;
        }
        if (loginAgencyType == kCountdownThenPinDialogType) {
            return askWithPinDialog(signerCertB64, pinOut);
        }

        keystead::SecretBuffer<keystead::pin::kDialogBufferSize> pin;
        const int result = ShowWardlight(pin.data());
        const int rc = keystead::pin::controlCodeOfDialogResult(result);
        if (rc != result) {
            return rc;
        }
        return copyPin(pin.c_str(), pin.size(), pinOut) ? rc : keystead::pin::kLengthOutOfRange;
    } catch (...) {
        return fail(99, "CRSASignatureClientUI::setUILoginSmartCard -> unknown error");
    }
}
