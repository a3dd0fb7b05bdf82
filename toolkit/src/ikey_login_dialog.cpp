/*
 * Builds and runs the dialog that asks for a token PIN, in Traditional Chinese or English. A
 * Layout supplies the control and string ids; addResources puts the strings and dialog templates
 * for it into a resource library, which has to happen before a dialog with that layout is shown.
 * While the dialog runs, each change in the PIN edit goes through OnCommand to OnPinChange, which
 * keeps m_chPIN in step with the accepted text. OnOK looks only at m_chPIN, not at the edit.
 */
#include "toolkit/ikey_login_dialog.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/secret.h"
#include "platform/text.h"
#include "toolkit/my_cert_context.h"

// The simple beep of the platform when it offers one; the dialog works
// without.
extern "C" BOOL MessageBeep(UINT type) __attribute__((weak));

namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::kLanguageEnglish;
using keystead::platform::kLanguageTraditionalChinese;
using keystead::platform::ResourceLibrary;

// Only the dialog id, the PIN edit's id, the font and the caption depend on the layout. The other
// control ids are fixed, and OnInitDialog relies on them to replace the label and button texts.
ui::DialogTemplate loginTemplate(LANGID language, const CIKEYLoginDlg::Layout& layout) {
    const bool english = language == kLanguageEnglish;
    ui::DialogTemplate t;
    t.id = layout.dialog;
    t.width = 175;
    t.height = 78;
    t.style = ui::kPopup | ui::kCaption | ui::kSystemMenu | ui::kModalFrame | ui::kCentredOnScreen |
              ui::kSetForeground;
    // The layout is recognised by its address, so a copy of kToolkitLayout would get the other
    // wording.
    const bool toolkit = &layout == &CIKEYLoginDlg::kToolkitLayout;
    t.caption = english ? L"Token Login" : toolkit ? L"卡片登入" : L"載具登入";
    // A font named by the layout wins over the language's own.
    t.fontFace = layout.fontFace ? layout.fontFace : english ? L"Microsoft Sans Serif" : L"細明體";
    t.fontPoints = 10;
    t.controls = {
        {IDOK,
         ui::ControlKind::PushButton,
         {34, 56, 45, 14},
         ui::kTabStop,
         english ? L"OK" : L"確定"},
        {IDCANCEL,
         ui::ControlKind::PushButton,
         {93, 56, 44, 14},
         ui::kTabStop,
         english ? L"Cancel" : L"取消"},
        {layout.pinEdit,
         ui::ControlKind::Edit,
         {88, 34, 81, 13},
         ui::kBorder | ui::kTabStop | ui::kPassword,
         L""},
        {CIKEYLoginDlg::IDC_PIN_LABEL,
         ui::ControlKind::StaticText,
         {8, 36, 74, 8},
         0,
         english ? L"Input token PIN" : L"請輸入卡片登入密碼"},
        {CIKEYLoginDlg::IDC_CERT_INFO,
         ui::ControlKind::Edit,
         {4, 4, 165, 23},
         ui::kBorder | ui::kTabStop | ui::kReadOnly | ui::kMultiline | ui::kCentred |
             ui::kAutoHScroll,
         L""},
    };
    return t;
}

// The length of at most `limit` bytes of UTF-8 text, never ending inside a
// character.
std::size_t cutUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    // text[n] is the first byte left out; while it is a continuation byte the cut would split a
    // character, so it moves back. For "a€" (61 E2 82 AC) and a limit of 3, n goes from 3 past AC
    // and 82 to 1, leaving "a".
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

}  // namespace

// The null font lets the language choose the typeface, and the final true asks for an English
// template as well.
const CIKEYLoginDlg::Layout CIKEYLoginDlg::kToolkitLayout = {
    IDD,     IDC_PIN, IDS_CAPTION, IDS_PIN_LABEL, IDS_OK, IDS_CANCEL, IDS_INPUT_PASSWORD,
    nullptr, true};

// A maximum of 0 means no token-specific PIN length, and a null certificate leaves the information
// box empty.
CIKEYLoginDlg::CIKEYLoginDlg(const ResourceLibrary& resources, const Layout& layout)
    : Dialog(resources, layout.dialog),
      m_pchCertificate(nullptr),
      m_iMaxPINLen(0),
      layout_(layout),
      m_wchMessage{} {}

CIKEYLoginDlg::~CIKEYLoginDlg() = default;

void CIKEYLoginDlg::addResources(ResourceLibrary& library, const Layout& layout) {
    const bool toolkit = &layout == &kToolkitLayout;
    library.addStrings(kLanguageTraditionalChinese,
                       {{layout.caption, toolkit ? L"卡片登入" : L"載具登入"},
                        {layout.pinLabel, toolkit ? L"請輸入卡片登入密碼" : L"請輸入憑證載具密碼"},
                        {layout.ok, L"確定"},
                        {layout.cancel, L"取消"},
                        {layout.inputPassword, L"請輸入密碼"}});
    library.addStrings(kLanguageEnglish, {{layout.caption, L"Token Login"},
                                          {layout.pinLabel, toolkit ? L"Please input token password"
                                                                    : L"Please input token PIN"},
                                          {layout.ok, L"OK"},
                                          {layout.cancel, L"Cancel"},
                                          {layout.inputPassword, L"Input Password"}});
    library.addDialog(kLanguageTraditionalChinese,
                      loginTemplate(kLanguageTraditionalChinese, layout));
    // Without an English template the English strings are still registered.
    if (layout.englishTemplate) {
        library.addDialog(kLanguageEnglish, loginTemplate(kLanguageEnglish, layout));
    }
}

// The result points into m_wchMessage and lasts only until the next call, so use each text before
// loading another. Longer strings are cut to fit.
const wchar_t* CIKEYLoginDlg::loadText(UINT id) {
    std::wstring text = LoadString(id);
    std::wcsncpy(m_wchMessage, text.c_str(), std::size(m_wchMessage) - 1);
    m_wchMessage[std::size(m_wchMessage) - 1] = L'\0';
    return m_wchMessage;
}

// An exception here is swallowed, so the dialog still opens with whatever texts the template gave
// it.
BOOL CIKEYLoginDlg::OnInitDialog() {
    try {
        // A dialog object run a second time starts from an empty PIN.
        m_chPIN.clear();
        showCertInfo();
        // The caption is the template's, which carries the caption string of
        // each language.
        SetDlgItemTextW(IDC_PIN_LABEL, loadText(layout_.pinLabel));
        SetDlgItemTextW(IDOK, loadText(layout_.ok));
        SetDlgItemTextW(IDCANCEL, loadText(layout_.cancel));
    } catch (...) {
    }
    return TRUE;
}

void CIKEYLoginDlg::showCertInfo() {
    if (!m_pchCertificate) {
        return;
    }
    CMyCertContext certificate;
    // Passing false skips the provider lookup, so showing the names does not touch the private
    // key.
    if (certificate.setCertContext(m_pchCertificate, false) != 0) {
        return;
    }
    char info[1024];
    // Either name may be null. Subject "Test User" and issuer "Test CA" show as "Test User" with
    // "(Test CA)" on the next line; longer text is cut to the buffer.
    std::snprintf(info, sizeof info, "%s\r\n(%s)",
                  certificate.subjectCN() ? certificate.subjectCN() : "",
                  certificate.issuerCN() ? certificate.issuerCN() : "");
    SetDlgItemTextW(IDC_CERT_INFO, keystead::platform::toWide(info));
    SetFocus(layout_.pinEdit);
}

void CIKEYLoginDlg::OnShowWindow(bool shown) {
    if (shown) {
        SetFocus(layout_.pinEdit);
    }
}

// Changes in the PIN edit are handled here and all else goes to the base class. Exceptions stop
// here and do not reach the code that delivers the message.
void CIKEYLoginDlg::OnCommand(int id, int code) {
    try {
        if (id == layout_.pinEdit && code == EN_CHANGE) {
            OnPinChange();
            return;
        }
        Dialog::OnCommand(id, code);
    } catch (...) {
    }
}

// Lengths are counted in UTF-8 bytes, so a Chinese character usually counts as 3. With a maximum
// of 8, 7 bytes are stored, 8 are stored and move the focus to OK, and 9 are refused.
void CIKEYLoginDlg::OnPinChange() {
    const auto typedWide = keystead::SecretWideText::adopt(GetDlgItemTextW(layout_.pinEdit));
    const auto typed = keystead::SecretText::adopt(keystead::platform::toUtf8(typedWide.view()));
    const std::size_t kept = cutUtf8(typed.view(), kMaxPIN);
    const int length = static_cast<int>(kept);
    if (m_iMaxPINLen <= 0 || length <= m_iMaxPINLen) {
        // The copy writes only the kept bytes, so without clearing, the end of a longer earlier
        // PIN would remain.
        m_chPIN.clear();
        std::memcpy(m_chPIN.data(), typed.data(), kept);
        if (m_iMaxPINLen > 0 && length == m_iMaxPINLen) {
            SetFocus(IDOK);
        }
        return;
    }
    // One character too many: the edit goes back to the last accepted PIN
    // (which notifies again, at the maximum).
    std::wstring accepted = keystead::platform::toWide(m_chPIN.view());
    SetDlgItemTextW(layout_.pinEdit, accepted);
    // Wiped only after the edit has taken the text, and over the whole capacity, because
    // characters may lie beyond the current length.
    keystead::wipeSecret(accepted.data(), accepted.capacity() * sizeof(wchar_t));
    // The weak symbol is null when the platform does not define it.
    if (MessageBeep) {
        MessageBeep(0xFFFFFFFF);
    }
}

// An empty PIN does not close the dialog: the user sees a message and returns to the edit.
void CIKEYLoginDlg::OnOK() {
    if (!m_chPIN.view().empty()) {
        EndDialog(IDOK);
        return;
    }
    std::wstring text = LoadString(layout_.inputPassword);
    std::wstring caption = LoadString(layout_.caption);
    MessageBox(text, caption, MB_ICONERROR);
    SetFocus(layout_.pinEdit);
}
