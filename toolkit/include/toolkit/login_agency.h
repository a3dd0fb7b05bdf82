// The login agency of the signing controls: where the PIN for a signature
// comes from, by the control's LoginAgencyType:
//   4     the control's token PIN dialog (CIKEYLoginDlg), no countdown;
//   2     the remove-and-reinsert countdown first (when the control asks
//         for it), then the token PIN dialog;
//   other the countdown first (when asked for), then the captcha-and-PIN
//         dialog.
// The countdown and the captcha-and-PIN dialog are Wardlight's, which the
// toolkit does not link: the control hands them in with its own variant of
// the token PIN dialog.
//
//   const keystead::login::LoginAgency agency{resources(), CIKEYLoginDlg::kToolkitLayout,
//                                             0, &P11TokenInOut, &ShowWardlight};
//   const auto answer = keystead::login::askPin(agency, type, certB64, tokenLib, pin);
//   if (answer.certificateMissing) { write the control's text for code 1 }
#pragma once

#include "platform/resources.h"
#include "toolkit/ikey_login_dialog.h"

namespace keystead::login {

// The agency types that show the token PIN dialog.
inline constexpr int kPinDialogType = 4;
inline constexpr int kCountdownThenPinDialogType = 2;

// Results besides the PIN codes (codes/pin_codes.h).
inline constexpr int kNoCertificate = 1;    // the token PIN dialog has no signer to show
inline constexpr int kCountdownFailed = 3;  // the remove-and-reinsert countdown failed

struct LoginAgency {
    // The control's library and its variant of the token PIN dialog.
    const platform::ResourceLibrary& resources;
    const CIKEYLoginDlg::Layout& layout;
    // The token PIN dialog's m_iMaxPINLen: 0 for no maximum beyond 23 bytes.
    int pinDialogMaximum;
    // The countdown (P11TokenInOut): 0 once the token is back.
    int (*tokenInOut)(char* tokenLibrary);
    // The captcha-and-PIN dialog (ShowWardlight): its own result codes.
    int (*captchaAndPinDialog)(char* pinOut);
};

struct PinAnswer {
    // 0 with the PIN in pinOut; 1 no certificate for the token PIN dialog;
    // 3 the countdown failed; 28 cancelled; 53, 54 four wrong captchas or
    // confirmation keys; 70 a PIN longer than 23 bytes (pinOut untouched);
    // any other result of the captcha-and-PIN dialog unchanged.
    int code = 0;
    // The code is 1 because the token PIN dialog had no certificate: the
    // one result for which the control writes a text.
    bool certificateMissing = false;
};

// pinOut: 24 bytes (codes/pin_codes.h kBufferSize), not NULL.
// tokenLibrary: the module whose token the countdown waits for, or NULL for
// no countdown. Throws what the dialogs throw.
PinAnswer askPin(const LoginAgency& agency, int loginAgencyType, const char* certificateB64,
                 char* tokenLibrary, char* pinOut);

}  // namespace keystead::login
