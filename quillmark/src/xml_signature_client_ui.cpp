// The login agency (toolkit/login_agency.h) with the control's own variant
// of the token PIN dialog and Wardlight's countdown and captcha-and-PIN
// dialog.
#include "quillmark/xml_signature_client_ui.h"

#include "quillmark/quillmark_resources.h"
#include "toolkit/login_agency.h"
#include "wardlight/wardlight.h"

namespace {

// The control's dialog takes PINs of up to 32 characters, of which the first
// 23 bytes count.
constexpr int kPinDialogMaximum = 32;

}  // namespace

int CXMLSignatureClientUI::setUILoginSmartCard(const char* pchCertificateB64, char* pchPwd,
                                               int loginAgencyType) {
    try {
        if (pchPwd == nullptr) {
            return fail(1, "CXMLSignatureClientUI::setUILoginSmartCard -> pchPwd is NULL");
        }
        const keystead::login::LoginAgency agency{quillmark::resources(),
                                                  quillmark::kPinDialogLayout, kPinDialogMaximum,
                                                  &P11TokenInOut, &ShowWardlight};
        const auto answer =
            keystead::login::askPin(agency, loginAgencyType, pchCertificateB64,
                                    m_bAskTokenInOut ? m_chTokenLibName : nullptr, pchPwd);
        if (answer.certificateMissing) {
            return fail(answer.code,
                        "CXMLSignatureClientUI::setUILoginSmartCard -> pchCertificateB64 is NULL");
        }
        return answer.code;
    } catch (...) {
        return fail(99, "CXMLSIGNATURECLIENTUI::setUILoginSmartCard -> unknown error");
    }
}
