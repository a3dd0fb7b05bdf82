// The login agency (toolkit/login_agency.h) with the toolkit's token PIN
// dialog and Wardlight's countdown and captcha-and-PIN dialog.
#include "inkstone/rsa_signature_client_ui.h"

#include "inkstone/inkstone_resources.h"
#include "toolkit/login_agency.h"
#include "wardlight/wardlight.h"

int CRSASignatureClientUI::setUILoginSmartCard(const char* signerCertB64, char* pinOut,
                                               int loginAgencyType) {
    try {
        if (pinOut == nullptr) {
            return fail(1, "CRSASignatureClientUI::setUILoginSmartCard -> pchPwd is NULL");
        }
        const keystead::login::LoginAgency agency{inkstone::resources(),
                                                  CIKEYLoginDlg::kToolkitLayout, 0, &P11TokenInOut,
                                                  &ShowWardlight};
        const auto answer =
            keystead::login::askPin(agency, loginAgencyType, signerCertB64,
                                    m_bAskTokenInOut ? m_chTokenLibName : nullptr, pinOut);
        if (answer.certificateMissing) {
            return fail(answer.code,
                        "CRSASignatureClientUI::setUILoginSmartCard -> pchCertificate is NULL");
        }
        return answer.code;
    } catch (...) {
        return fail(99, "CRSASignatureClientUI::setUILoginSmartCard -> unknown error");
    }
}
