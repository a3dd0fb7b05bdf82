#include "toolkit/login_agency.h"

#include <cstring>

#include "codes/pin_codes.h"
#include "platform/secret.h"

namespace keystead::login {
namespace {

// Copies a PIN that fits the 24-byte buffer; false leaves pinOut untouched:
// a longer PIN is refused, never cut.
bool copyPin(const char* pin, std::size_t available, char* pinOut) {
    const std::size_t length = strnlen(pin, available);
    if (length >= pin::kBufferSize) {
        return false;
    }
    std::memcpy(pinOut, pin, length + 1);
    return true;
}

PinAnswer askWithPinDialog(const LoginAgency& agency, const char* certificateB64, char* pinOut) {
    if (certificateB64 == nullptr) {
        return {kNoCertificate, true};
    }
    CIKEYLoginDlg dialog(agency.resources, agency.layout);
    dialog.m_pchCertificate = certificateB64;
    dialog.m_iMaxPINLen = agency.pinDialogMaximum;
    if (dialog.DoModal() != IDOK) {
        return {pin::kCancelled};
    }
    return {copyPin(dialog.m_chPIN.c_str(), dialog.m_chPIN.size(), pinOut)
                ? 0
                : pin::kLengthOutOfRange};
}

}  // namespace

PinAnswer askPin(const LoginAgency& agency, int loginAgencyType, const char* certificateB64,
                 char* tokenLibrary, char* pinOut) {
    if (loginAgencyType == kPinDialogType) {
        return askWithPinDialog(agency, certificateB64, pinOut);
    }
    if (tokenLibrary != nullptr && agency.tokenInOut(tokenLibrary) != 0) {
        return {kCountdownFailed};
    }
    if (loginAgencyType == kCountdownThenPinDialogType) {
        return askWithPinDialog(agency, certificateB64, pinOut);
    }
    SecretBuffer<pin::kDialogBufferSize> typed;
    const int result = agency.captchaAndPinDialog(typed.data());
    const int rc = pin::controlCodeOfDialogResult(result);
    if (rc != result) {
        return {rc};
    }
    return {copyPin(typed.c_str(), typed.size(), pinOut) ? rc : pin::kLengthOutOfRange};
}

}  // namespace keystead::login
