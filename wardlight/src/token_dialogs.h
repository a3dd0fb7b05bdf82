// The two countdown dialogs: once a second they show the seconds left and
// ask the token watch how many matching tokens are inserted. Phase 0 ends
// when the token has gone, phase 1 when exactly one is present; the run ends
// with 62 when the countdown runs out.
#pragma once

#include "platform/ui.h"
#include "token_watch.h"

namespace wardlight {

// The end of a countdown that ran out.
inline constexpr int kCountdownRanOut = 62;

// Dialog 105, used by P11TokenInOut and DetectP11Token; after a token
// arrives it waits until the token shows its certificate objects.
class TokenInOutDlg : public keystead::platform::ui::Dialog {
public:
    TokenInOutDlg();

    int initP11(const char* libName, unsigned* tokenCount) {
        return watch_.initP11(libName, tokenCount);
    }
    int CheckFindOK(unsigned* count) { return watch_.CheckFindOK(count); }

    wchar_t m_wchFormat[130] = {};
    int InOrOut = 0;
    int m_iCountDown = 0;
    unsigned m_iTokenCount = 0;

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR timerId) override;
    void OnClose() override;

private:
    void showCountdown();
    TokenWatch watch_;
};

// Dialog 204, used by P11TokenInOut_ZERN only.
class TokenInOutDlg2 : public keystead::platform::ui::Dialog {
public:
    TokenInOutDlg2();

    int initP11(const char* libName, unsigned* tokenCount) {
        return watch_.initP11(libName, tokenCount);
    }

    wchar_t m_wchFormat[130] = {};
    int InOrOut = 0;
    int m_iCountDown = 0;

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR timerId) override;

private:
    void showCountdown();
    TokenWatch watch_;
};

}  // namespace wardlight
