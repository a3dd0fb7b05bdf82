// CXMLSignatureClientUI: the signing client the control holds, whose PIN hook
// is the login agency. By LoginAgencyType:
//   4     the control's PIN dialog (CIKEYLoginDlg, resource 104), no countdown;
//   2     Wardlight's remove-and-reinsert countdown first (when
//         m_bAskTokenInOut), then the control's PIN dialog;
//   other the countdown first (when m_bAskTokenInOut), then Wardlight's
//         captcha-and-PIN dialog (ShowWardlight).
//
// Results: 0 with the PIN in pchPwd; 1 pchPwd NULL, or no certificate for
// the PIN dialog; 3 the countdown failed; 28 cancelled; 53, 54 four wrong
// captchas or confirmation keys; 70 a PIN of more than 23 bytes (pchPwd
// untouched); 99 unexpected failure; any other result of ShowWardlight
// unchanged.
#pragma once

#include "quillmark/xml_signature_client.h"

class CXMLSignatureClientUI : public CXMLSignatureClient {
public:
    CXMLSignatureClientUI() = default;
    ~CXMLSignatureClientUI() override = default;

    int setUILoginSmartCard(const char* pchCertificateB64, char* pchPwd,
                            int loginAgencyType) override;
};
