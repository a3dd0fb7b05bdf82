// The enrollment control's two modal dialogs.
//
// CLOGIN asks for the token PIN and logs in through the control's Token
// while it is open: three tries, and none more once the token reports the
// PIN locked. DoModal gives IDOK with m_bLoginOK true (logged in) or false
// (given up), or IDCANCEL.
//
// CMyProgressBar is shown while a worker thread, created suspended and
// handed over in m_pThread, builds the request: 200 ms after it opens it
// resumes the worker and waits for it (at most 600000 ms of platform time)
// on a thread of its own; the bar steps every 500 ms and the dialog ends at
// the first step after that wait is over. Esc does not end it.
#pragma once

#include <atomic>
#include <string>

#include "platform/secret.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "seedwell/token.h"

namespace seedwell {

class CLOGIN : public keystead::platform::ui::Dialog {
public:
    static constexpr int kMaxPinLength = 20;
    // Wrong PINs after which the dialog gives up.
    static constexpr int kMaxWrongPins = 3;
    // The try count after the token answered that the PIN is locked.
    static constexpr int kLockedTryCount = 1000;
    // True for the try count of a locked PIN (wrong PINs alone never come
    // near it: the dialog ends at kMaxWrongPins).
    static constexpr bool isLockedTryCount(int tryCount) { return tryCount >= kLockedTryCount; }

    CLOGIN(std::wstring title, std::wstring prompt);
    ~CLOGIN() override;

    bool m_bLoginOK = true;
    Token* m_pToken = nullptr;  // not owned
    std::wstring m_strPrompt;
    std::wstring m_strTitle;
    keystead::SecretWideText m_strPIN;  // at most kMaxPinLength characters
    std::wstring m_strMsg;
    std::wstring m_strCaption;
    int m_iTryCount = 0;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    bool TryLogin();
    void showError(unsigned textId);
};

// The worker's wait, as long as the dialog holds the page.
inline constexpr DWORD kWorkerWaitMs = 600000;

// Process-wide state of the progress dialog, set by each one.
extern std::atomic<HANDLE> g_pWorkerThread;
extern std::atomic<bool> g_bWorkerDone;

class CMyProgressBar : public keystead::platform::ui::Dialog {
public:
    static constexpr UINT_PTR kStepTimer = 1;
    static constexpr UINT_PTR kStartTimer = 2;
    static constexpr UINT kStepMs = 500;
    static constexpr UINT kStartMs = 200;
    static constexpr int kStep = 5;

    CMyProgressBar();
    ~CMyProgressBar() override;

    HANDLE m_pThread = nullptr;  // the suspended worker; not owned
    UINT_PTR m_nTimer2 = 0;

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR timerId) override;
    void OnCancel() override;

private:
    HANDLE m_hResumer = nullptr;  // the thread of ResumeWorker
};

// The thread routine that resumes the worker and waits for it.
DWORD ResumeWorker(LPVOID parameter);

}  // namespace seedwell
