// The login agency: the PIN asked through Wardlight's dialogs or the
// toolkit's token PIN dialog, after the remove-and-reinsert countdown.
#include "inkstone/rsa_signature_client_ui.h"

#include <openssl/crypto.h>

#include <cstring>

#include "inkstone/inkstone_resources.h"
#include "toolkit/ikey_login_dialog.h"
#include "wardlight/wardlight.h"

namespace {

constexpr int kPinDialogType = 4;
constexpr int kCountdownThenPinDialogType = 2;
// Wardlight's answer for a PIN that does not fit the caller's buffer.
constexpr int kPinTooLong = 70;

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
    return copyPin(dialog.m_chPIN, sizeof dialog.m_chPIN, pinOut) ? 0 : kPinTooLong;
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

        char pin[32] = {};
        int rc = ShowWardlight(pin);
        switch (rc) {
            case 99:
                rc = 28;
                break;
            case 17:
                rc = 53;
                break;
            case 18:
                rc = 54;
                break;
            default:
                if (!copyPin(pin, sizeof pin, pinOut)) {
                    rc = kPinTooLong;
                }
        }
        OPENSSL_cleanse(pin, sizeof pin);
        return rc;
    } catch (...) {
        return fail(99, "CRSASignatureClientUI::setUILoginSmartCard -> unknown error");
    }
}
