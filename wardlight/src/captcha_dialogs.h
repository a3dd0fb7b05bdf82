// The captcha dialogs and their confirmation key pad. WDLDLG_1 (201) shows
// the captcha above the PIN, WDLDLG_2 (202) the PIN above the captcha,
// WDLDLG_3 (203) the captcha only. Ten keys show nine digits and, at a random
// place, the confirmation label; only that key confirms. End codes: IDOK,
// IDCANCEL, 17 after the fourth wrong captcha, 18 after the fourth wrong key.
#pragma once

#include <string>

#include "codes/pin_codes.h"
#include "platform/secret.h"
#include "platform/ui.h"
#include "wdl_image.h"

namespace wardlight {

// The ids of one design.
struct CaptchaLayout {
    UINT templateId;
    int picture;
    int captchaEdit;
    int pinEdit;  // 0: no PIN section
    int regen;
    int reEnter;  // 0: no PIN section
    int firstKey;
    int decoy;  // the confirm button of the instruction line
    int cancel;
    unsigned targetMultiplier;
};

class CaptchaDialog : public keystead::platform::ui::Dialog {
public:
    explicit CaptchaDialog(const CaptchaLayout& layout);
    ~CaptchaDialog() override;

    keystead::SecretWideText m_strCaptcha;
    WDL_image m_image;
    wchar_t m_wchText[260] = {};
    char m_chKeys[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    int m_iTarget = 0;
    // Wrong confirmation keys, and wrong captchas, after which the dialog
    // ends.
    static constexpr int kMaxWrongAnswers = 4;
    int m_iWrongKeyCount = 0;
    int m_iWrongCaptchaCount = 0;

protected:
    BOOL OnInitDialog() override;
    void OnCommand(int id, int code) override;

    // The key pad.
    void drawTarget();
    void layoutKeys();
    void onConfirmKey(int k);
    void onDecoyButton();

    void onCaptchaSetFocus();
    void onPinSetFocus();
    void onRegen();
    void onReEnter();
    void onCancelButton();

    // WDLDLG_1 and WDLDLG_2 take the PIN before the captcha is checked:
    // false stops the confirmation (an empty PIN).
    virtual bool takePin() { return true; }
    virtual void setPrompts();

    const CaptchaLayout& layout() const { return layout_; }
    void loadText(UINT id);
    bool captchaShowsPrompt();
    bool pinShowsPrompt();
    void enableKeys();
    void drawPicture();
    void box(UINT stringId, UINT icon);

private:
    const CaptchaLayout& layout_;
};

// The two designs with a PIN.
class PinCaptchaDialog : public CaptchaDialog {
public:
    using CaptchaDialog::CaptchaDialog;
    ~PinCaptchaDialog() override;
    // The PIN as typed, after IDOK.
    keystead::SecretWideText m_strPIN;

protected:
    bool takePin() override;
};

class WDLDLG_1 : public PinCaptchaDialog {
public:
    WDLDLG_1();
};

class WDLDLG_2 : public PinCaptchaDialog {
public:
    WDLDLG_2();

protected:
    void setPrompts() override;
};

class WDLDLG_3 : public CaptchaDialog {
public:
    WDLDLG_3();

protected:
    void setPrompts() override;
};

// Overwrites a secret before its memory is given back.

}  // namespace wardlight
