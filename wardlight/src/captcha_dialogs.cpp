#include "captcha_dialogs.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/clock.h"
#include "platform/crt_rand.h"
#include "wardlight_resources.h"

namespace wardlight {
namespace {

using keystead::platform::crtRand;
using keystead::platform::crtSrand;

// The ten pad keys need consecutive ids from firstKey on: 1004 to 1013 here, with the decoy
// outside that range at 1015.
constexpr CaptchaLayout kLayout1{IDD_WDLDLG_1, 1046, 1001, 1003, 1000, 1002, 1004, 1015, 2, 567};
constexpr CaptchaLayout kLayout2{IDD_WDLDLG_2, 1047, 1043, 1042, 1028, 1027, 1016, 1026, 4, 234};
constexpr CaptchaLayout kLayout3{IDD_WDLDLG_3, 1048, 1041, 0, 1040, 0, 1029, 1014, 1044, 543};

bool equalIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) {
            return false;
        }
    }
    return true;
}

std::uint32_t nowSeconds() {
    return static_cast<std::uint32_t>(keystead::platform::unixTime());
}

}  // namespace

// Only a reference to the layout is kept, so it must outlive the dialog; the constants above do.
CaptchaDialog::CaptchaDialog(const CaptchaLayout& layout)
    : Dialog(wardlight::resources(), layout.templateId), layout_(layout) {}

CaptchaDialog::~CaptchaDialog() = default;
PinCaptchaDialog::~PinCaptchaDialog() = default;

WDLDLG_1::WDLDLG_1() : PinCaptchaDialog(kLayout1) {}
WDLDLG_2::WDLDLG_2() : PinCaptchaDialog(kLayout2) {}
WDLDLG_3::WDLDLG_3() : CaptchaDialog(kLayout3) {}

void CaptchaDialog::loadText(UINT id) {
    std::wstring text = LoadString(id);
    // The bound counts wide characters, not bytes, hence the division.
    std::swprintf(m_wchText, sizeof m_wchText / sizeof m_wchText[0], L"%ls", text.c_str());
}

// The captcha edit's prompt is compared without regard to case everywhere:
// the edit shows it in capitals.
bool CaptchaDialog::captchaShowsPrompt() {
    loadText(IDS_CAPTCHA_PROMPT);
    return equalIgnoringCase(GetDlgItemTextW(layout_.captchaEdit), m_wchText);
}

bool CaptchaDialog::pinShowsPrompt() {
    loadText(IDS_PIN_PROMPT);
    return GetDlgItemTextW(layout_.pinEdit) == m_wchText;
}

// Only OnInitDialog disables these controls, so once enabled they stay so for the rest of the
// dialog.
void CaptchaDialog::enableKeys() {
    EnableWindow(layout_.decoy, true);
    for (int k = 0; k < 10; ++k) {
        EnableWindow(layout_.firstKey + k, true);
    }
}

void CaptchaDialog::drawPicture() {
    m_image.drawCode(&m_image.m_bitmap);
    SetBitmap(layout_.picture, m_image.m_bitmap);
}

void CaptchaDialog::box(UINT stringId, UINT icon) {
    loadText(stringId);
    MessageBox(m_wchText, L"", MB_OK | icon);
}

void CaptchaDialog::setPrompts() {
    loadText(IDS_CAPTCHA_PROMPT);
    SetDlgItemTextW(layout_.captchaEdit, m_wchText);
    loadText(IDS_PIN_PROMPT);
    SetDlgItemTextW(layout_.pinEdit, m_wchText);
}

void WDLDLG_2::setPrompts() {
    loadText(IDS_PIN_PROMPT);
    SetDlgItemTextW(layout().pinEdit, m_wchText);
    loadText(IDS_CAPTCHA_PROMPT);
    SetDlgItemTextW(layout().captchaEdit, m_wchText);
}

void WDLDLG_3::setPrompts() {}

BOOL CaptchaDialog::OnInitDialog() {
    Dialog::OnInitDialog();
    drawTarget();
    layoutKeys();
    EnableWindow(layout_.decoy, false);
    for (int k = 0; k < 10; ++k) {
        EnableWindow(layout_.firstKey + k, false);
    }
    if (layout_.pinEdit) {
        setPrompts();
        drawPicture();
        m_iWrongKeyCount = 0;
    } else {
        drawPicture();
        loadText(IDS_CAPTCHA_PROMPT);
        SetDlgItemTextW(layout_.captchaEdit, m_wchText);
    }
    return TRUE;
}

void CaptchaDialog::OnCommand(int id, int code) {
    // Focus changes and clicks are the only notifications handled; others, such as text changes,
    // are dropped.
    if (code == EN_SETFOCUS) {
        if (id == layout_.captchaEdit) {
            // The zero test keeps a control id of 0 from matching in the design without a PIN
            // edit.
            onCaptchaSetFocus();
        } else if (layout_.pinEdit && id == layout_.pinEdit) {
            onPinSetFocus();
        }
        return;
    }
    if (code != BN_CLICKED) {
        return;
    }
    if (id >= layout_.firstKey && id < layout_.firstKey + 10) {
        onConfirmKey(id - layout_.firstKey);
    } else if (id == layout_.regen) {
        onRegen();
    } else if (layout_.reEnter && id == layout_.reEnter) {
        onReEnter();
    } else if (id == layout_.decoy) {
        onDecoyButton();
    } else if (id == layout_.cancel) {
        // In the first design cancel is 2, the value of IDCANCEL, so Esc ends up here too; in the
        // others it falls through to the base class.
        onCancelButton();
    } else if (id == IDOK) {
        // Enter in an edit: nothing happens.
    } else {
        Dialog::OnCommand(id, code);  // Esc: IDCANCEL
    }
}

void CaptchaDialog::onCaptchaSetFocus() {
    if (!layout_.pinEdit) {
        ClearEdit(layout_.captchaEdit);
        enableKeys();
        return;
    }
    if (captchaShowsPrompt()) {
        ClearEdit(layout_.captchaEdit);
    }
    // The keys wait until neither edit shows its prompt. Entering the captcha first clears it but
    // leaves the keys disabled; entering the PIN edit next clears that prompt and enables them.
    if (!pinShowsPrompt()) {
        enableKeys();
    }
}

void CaptchaDialog::onPinSetFocus() {
    if (pinShowsPrompt()) {
        ClearEdit(layout_.pinEdit);
        // The mask is set only as the prompt goes, so the prompt is readable and the typed PIN is
        // not.
        SetPasswordChar(layout_.pinEdit, L'*');
    }
    if (!captchaShowsPrompt()) {
        enableKeys();
    }
}

void CaptchaDialog::onRegen() {
    m_image.deleteBitmap();
    drawPicture();
    if (!captchaShowsPrompt()) {
        ClearEdit(layout_.captchaEdit);
        SetFocus(layout_.captchaEdit);
    }
}

void CaptchaDialog::onReEnter() {
    if (!pinShowsPrompt()) {
        ClearEdit(layout_.pinEdit);
        SetFocus(layout_.pinEdit);
    }
}

void CaptchaDialog::onCancelButton() {
    if (layout_.pinEdit) {
        m_image.deleteBitmap();
    }
    EndDialog(IDCANCEL);
}

void CaptchaDialog::drawTarget() {
    // The multiplier gives this draw a different seed from layoutKeys. With equal seeds the start
    // digit would equal the target, and the confirmation label would always be on the first key.
    // The unsigned product simply wraps.
    crtSrand(nowSeconds() * layout_.targetMultiplier);
    m_iTarget = '0' + crtRand() % 10;
}

void CaptchaDialog::layoutKeys() {
    loadText(IDS_CONFIRM);
    crtSrand(nowSeconds());
    int start = crtRand() % 10;
    for (int k = 0; k < 10; ++k) {
        // The digits run upwards from start and wrap after 9. With start 7 and target '3' the keys
        // hold 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, so the label goes on k = 6.
        m_chKeys[k] = static_cast<char>('0' + (start + k) % 10);
    }
    for (int k = 0; k < 10; ++k) {
        if (m_chKeys[k] == m_iTarget) {
            SetDlgItemTextW(layout_.firstKey + k, m_wchText);
        } else {
            SetDlgItemTextW(layout_.firstKey + k,
                            std::wstring(1, static_cast<wchar_t>(m_chKeys[k])));
        }
    }
}

bool PinCaptchaDialog::takePin() {
    m_strPIN = keystead::SecretWideText::adopt(GetDlgItemTextW(layout().pinEdit));
    // The edit is emptied on every attempt, so after a wrong captcha the PIN has to be typed
    // again.
    ClearEdit(layout().pinEdit);
    if (m_strPIN.empty()) {
        box(IDS_PIN_PROMPT, MB_ICONEXCLAMATION);
        SetFocus(layout().pinEdit);
        return false;
    }
    return true;
}

void CaptchaDialog::onConfirmKey(int k) {
    if (m_chKeys[k] != m_iTarget) {
        box(IDS_WRONG_KEY, MB_ICONERROR);
        drawTarget();
        layoutKeys();
        if (++m_iWrongKeyCount == kMaxWrongAnswers) {
            box(IDS_WRONG_KEY_4, MB_ICONERROR);
            EndDialog(keystead::pin::kDialogKeysFailed);
        }
        return;
    }
    if (!takePin()) {
        return;
    }
    m_strCaptcha = keystead::SecretWideText::adopt(GetDlgItemTextW(layout_.captchaEdit));
    if (m_strCaptcha == m_image.m_strCode) {
        OnOK();
        return;
    }
    box(IDS_WRONG_CAPTCHA, MB_ICONERROR);
    ClearEdit(layout_.captchaEdit);
    SetFocus(layout_.captchaEdit);
    if (++m_iWrongCaptchaCount == kMaxWrongAnswers) {
        box(IDS_WRONG_CAPTCHA_4, MB_ICONERROR);
        EndDialog(keystead::pin::kDialogCaptchaFailed);
    }
    onRegen();
    drawTarget();
    layoutKeys();
}

void CaptchaDialog::onDecoyButton() {
    MessageBox(L"不是按我，請按下面按鈕!", L"", MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace wardlight
