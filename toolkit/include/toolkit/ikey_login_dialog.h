// CIKEYLoginDlg: the modal dialog in which the user types the token PIN for
// a signature. It shows whose certificate is about to sign (the subject's
// common name, the issuer's in brackets below it) and keeps the typed PIN.
//
// Its template (102) and strings (102 to 106) belong to the library of the
// control that shows it, in Traditional Chinese (1028) and English (1033):
// the control adds them to its own resources once and hands those to the
// dialog.
//
//   CIKEYLoginDlg::addResources(library);          // when the library is filled
//   ...
//   CIKEYLoginDlg dialog(controlResources());
//   dialog.m_pchCertificate = signerCertB64;
//   dialog.m_iMaxPINLen = 0;                       // no maximum
//   if (dialog.DoModal() == IDOK) { use dialog.m_chPIN (1 to 23 bytes) }
#pragma once

#include "codes/pin_codes.h"
#include "platform/resources.h"
#include "platform/secret.h"
#include "platform/ui.h"

class CIKEYLoginDlg : public keystead::platform::ui::Dialog {
public:
    // The resource numbers of one control's variant of the dialog: its
    // template, PIN edit and strings, the template's font and whether the
    // template exists in English too.
    struct Layout {
        UINT dialog;
        int pinEdit;
        UINT caption, pinLabel, ok, cancel, inputPassword;
        const wchar_t* fontFace;  // NULL: the toolkit's fonts per language
        bool englishTemplate;
    };
    // Template 102, PIN edit 201, strings 102 to 106, both languages.
    static const Layout kToolkitLayout;

    enum : UINT { IDD = 102 };
    enum ControlId : int { IDC_PIN = 201, IDC_CERT_INFO = 202, IDC_PIN_LABEL = 203 };
    enum StringId : UINT {
        IDS_CAPTION = 102,
        IDS_PIN_LABEL = 103,
        IDS_OK = 104,
        IDS_CANCEL = 105,
        IDS_INPUT_PASSWORD = 106,
    };
    // The longest PIN kept: the callers hold PINs in 24-byte buffers.
    static constexpr int kMaxPIN = static_cast<int>(keystead::pin::kMaxBytes);

    // resources: the showing control's library, filled by addResources.
    explicit CIKEYLoginDlg(const keystead::platform::ResourceLibrary& resources,
                           const Layout& layout = kToolkitLayout);
    // Wipes the PIN.
    ~CIKEYLoginDlg() override;

    // Adds the layout's template and strings (102 and 102 to 106 in both
    // languages for the toolkit's); the caption and label texts given are
    // those of the Traditional Chinese and English strings.
    static void addResources(keystead::platform::ResourceLibrary& library,
                             const Layout& layout = kToolkitLayout);

    // The PIN accepted so far, NUL-terminated UTF-8; after IDOK 1 to 23 bytes.
    keystead::SecretBuffer<keystead::pin::kDialogBufferSize> m_chPIN;
    // The signer certificate as Base64 DER; set by the caller, not owned.
    const char* m_pchCertificate;
    // The longest PIN the edit accepts; 0 (or less) for no maximum beyond 23.
    int m_iMaxPINLen;

protected:
    BOOL OnInitDialog() override;
    void OnCommand(int id, int code) override;
    void OnShowWindow(bool shown) override;
    void OnOK() override;

private:
    void showCertInfo();
    void OnPinChange();
    // A string of the dialog's library, loaded through m_wchMessage.
    const wchar_t* loadText(UINT id);

    const Layout& layout_;
    wchar_t m_wchMessage[260];
};
