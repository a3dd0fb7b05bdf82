// CRSASignatureClientUI: the signing client that the control holds, with the
// digest road's PIN prompt replaced by dialogs. By the control's
// LoginAgencyType:
//   4     the token PIN dialog (CIKEYLoginDlg), no countdown;
//   2     Wardlight's remove-and-reinsert countdown first (when
//         m_bAskTokenInOut), then the token PIN dialog;
//   other Wardlight's countdown first (when m_bAskTokenInOut), then
//         Wardlight's captcha-and-PIN dialog (ShowWardlight).
//
// Result codes: 0 with the PIN in pinOut; 1 pinOut NULL, or no certificate
// for the PIN dialog; 3 the countdown failed; 28 cancelled; 53, 54 four
// wrong captchas or confirmation keys; 70 a PIN longer than 23 bytes
// (pinOut untouched); 99 unexpected failure; any other result of
// ShowWardlight unchanged. Only 1 and 99 write a text.
#pragma once

#include "inkstone/rsa_signature_client.h"

class CRSASignatureClientUI : public CRSASignatureClient {
public:
    CRSASignatureClientUI() = default;
    ~CRSASignatureClientUI() override = default;

    using CRSASignatureClient::setUILoginSmartCard;
    // pinOut holds 24 bytes (a PIN of at most 23 and its NUL).
    int setUILoginSmartCard(const char* signerCertB64, char* pinOut, int loginAgencyType) override;
};
