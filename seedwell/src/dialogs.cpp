/*
 * Runs the two modal dialogs of an enrollment: one takes a PIN and logs in to the token, the other
 * shows progress while a suspended worker thread is resumed and waited for. The login closes with
 * IDOK even after giving up, so its caller must read m_bLoginOK and m_iTryCount. The progress
 * dialog, its timers and its helper thread meet in two globals, which leaves room for one such
 * dialog at a time.
 */
#include "seedwell/dialogs.h"

#include <string>

#include "platform/debug.h"
#include "platform/text.h"
#include "seedwell/seedwell_resources.h"

namespace seedwell {

// ---------------------------------------------------------------------------
// CLOGIN

CLOGIN::CLOGIN(std::wstring title, std::wstring prompt)
    : Dialog(seedwell::resources(), IDD_LOGIN),
      m_strPrompt(std::move(prompt)),
      m_strTitle(std::move(title)) {}

CLOGIN::~CLOGIN() = default;

BOOL CLOGIN::OnInitDialog() {
    SetWindowTextW(m_strTitle);
    SetDlgItemTextW(IDC_PROMPT, m_strPrompt);
    LimitText(IDC_PIN, kMaxPinLength);
    // Because the focus is set here, OnInitDialog returns FALSE; TRUE would let Windows move it to
    // the default control.
    SetFocus(IDC_PIN);
    m_iTryCount = 0;
    m_bLoginOK = true;
    return FALSE;
}

void CLOGIN::showError(unsigned textId) {
    m_strMsg = LoadString(textId);
    m_strCaption = LoadString(IDS_ERROR_CAPTION);
    MessageBox(m_strMsg, m_strCaption, MB_OK | MB_ICONERROR);
}

void CLOGIN::OnOK() {
    const auto typed = keystead::SecretWideText::adopt(GetDlgItemTextW(IDC_PIN));
    m_strPIN.assign(typed.view().substr(0, kMaxPinLength));
    if (m_strPIN.empty()) {
        showError(IDS_PIN_EMPTY);
        return;
    }
    if (m_pToken == nullptr) {
        return;
    }
    if (TryLogin()) {
        EndDialog(IDOK);
        return;
    }
    // TryLogin has already shown the message for a locked PIN, so this branch only closes the
    // dialog.
    if (isLockedTryCount(m_iTryCount)) {
        m_bLoginOK = false;
        EndDialog(IDOK);
    } else if (m_iTryCount >= kMaxWrongPins) {
        showError(IDS_PIN_WRONG_THRICE);
        m_bLoginOK = false;
        EndDialog(IDOK);
    }
}

bool CLOGIN::TryLogin() {
    const auto pin = keystead::SecretText::adopt(keystead::platform::toUtf8(m_strPIN.view()));
    const int result = m_pToken->LoginAsUser(reinterpret_cast<const unsigned char*>(pin.data()),
                                             static_cast<unsigned>(pin.size()));
    m_strPIN.clear();
    if (result == 0) {
        return true;
    }
    // Every nonzero result counts as a try, whatever its cause.
    ++m_iTryCount;
    if (result == static_cast<int>(CKR_PIN_LOCKED)) {
        m_iTryCount = kLockedTryCount;
        showError(IDS_PIN_LOCKED);
    }
    // On the last allowed try this message is left out, because OnOK then shows its own.
    if (m_iTryCount < kMaxWrongPins) {
        showError(IDS_PIN_WRONG);
        SetFocus(IDC_PIN);
    }
    ClearEdit(IDC_PIN);
    return false;
}

// ---------------------------------------------------------------------------
// CMyProgressBar

std::atomic<HANDLE> g_pWorkerThread{nullptr};
std::atomic<bool> g_bWorkerDone{false};

CMyProgressBar::CMyProgressBar() : Dialog(seedwell::resources(), IDD_PROGRESS) {
    // Clears what an earlier dialog left; a stale done flag would close this one at its first
    // step.
    g_pWorkerThread = nullptr;
    g_bWorkerDone = false;
}

CMyProgressBar::~CMyProgressBar() {
    // Only the helper's handle is closed here; the worker's belongs to the caller.
    if (m_hResumer != nullptr) {
        CloseHandle(m_hResumer);
    }
}

BOOL CMyProgressBar::OnInitDialog() {
    // Published before the timers start, since OnTimer and ResumeWorker read it.
    g_pWorkerThread = m_pThread;
    ProgressSetRange(IDC_PROGRESS, 0, 100);
    SetTimer(kStepTimer, kStepMs);
    m_nTimer2 = SetTimer(kStartTimer, kStartMs);
    SetDlgItemTextW(IDC_TEXT, LoadString(IDS_GENERATING));
    return TRUE;
}

void CMyProgressBar::OnTimer(UINT_PTR timerId) {
    if (timerId == kStepTimer) {
        OutputDebugStringA("StepIn\n");
        // The bar starts again once it has passed its end.
        int position = ProgressGetPos(IDC_PROGRESS) + kStep;
        if (position > 100) {
            position -= 100;
        }
        ProgressSetPos(IDC_PROGRESS, position);
        // The helper thread only sets the flag; the dialog closes itself at its next step.
        if (g_bWorkerDone) {
            EndDialog(IDOK);
        }
    } else if (timerId == kStartTimer) {
        OutputDebugStringA("call timer 2\n");
        KillTimer(m_nTimer2);
        if (g_pWorkerThread.load() == nullptr) {
            g_bWorkerDone = true;
            return;
        }
        // The waiting is done on another thread so that this one can go on handling messages and
        // moving the bar.
        m_hResumer = CreateThread(nullptr, 0, &ResumeWorker, nullptr, 0, nullptr);
        if (m_hResumer == nullptr) {
            // Without the waiting thread the worker is resumed here; the
            // dialog then closes at once and its caller waits for it.
            ResumeThread(g_pWorkerThread.load());
            g_bWorkerDone = true;
        }
    }
}

// Without EndDialog here, Esc leaves the dialog open until the done flag is set.
void CMyProgressBar::OnCancel() {
    OutputDebugStringA("press ESC\n");
}

DWORD ResumeWorker(LPVOID) {
    if (HANDLE worker = g_pWorkerThread.load()) {
        ResumeThread(worker);
        WaitForSingleObject(worker, kWorkerWaitMs);
    }
    // Also set when the wait timed out, so a closed dialog does not prove that the worker has
    // ended.
    g_bWorkerDone = true;
    return 0;
}

}  // namespace seedwell
