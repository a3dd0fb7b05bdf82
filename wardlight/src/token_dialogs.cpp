#include "token_dialogs.h"

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/text.h"
#include "wardlight_resources.h"

namespace wardlight {
namespace {

constexpr UINT_PTR kTimer = 1;
// These ids must match the templates in wardlight_resources.cpp: 1054 and 1060 belong to
// IDD_TOKEN_IN_OUT, 1056 and 1055 to IDD_TOKEN_IN_OUT_2.
constexpr int kStatus1 = 1054;
constexpr int kPicture1 = 1060;
constexpr int kStatus2 = 1056;
constexpr int kPicture2 = 1055;

void debugLine(const std::string& text) {
    OutputDebugStringA(text.c_str());
    OutputDebugStringA("\n");
}

void loadFormat(const keystead::platform::ResourceLibrary& lib, UINT id, wchar_t (&format)[130]) {
    std::wstring text = lib.loadString(id);
    // The text goes through %ls so that its own %03d is copied and not expanded; fill() expands it
    // later.
    std::swprintf(format, 130, L"%ls", text.c_str());
}

// The status line text: the format filled with the seconds, at most 128
// characters.
std::wstring fill(const wchar_t* format, int seconds) {
    wchar_t text[129];
    // Unlike snprintf, swprintf returns a negative value when the text does not fit. The last
    // element is then set by hand, so that the conversion to wstring stops inside the array. With
    // %03d, 90 seconds show as 090.
    if (std::swprintf(text, 129, format, seconds) < 0) {
        text[128] = L'\0';
    }
    return text;
}

}  // namespace

// ---- TokenInOutDlg ----------------------------------------------------------

TokenInOutDlg::TokenInOutDlg()
    : Dialog(wardlight::resources(), IDD_TOKEN_IN_OUT), watch_("TokenInOutDlg") {}

void TokenInOutDlg::showCountdown() {
    SetDlgItemTextW(kStatus1, fill(m_wchFormat, m_iCountDown));
}

BOOL TokenInOutDlg::OnInitDialog() {
    Dialog::OnInitDialog();
    SetBitmap(kPicture1, LoadBitmap(InOrOut == 1 ? IDB_PLUG_IN : IDB_PULL_OUT));
    ShowWindow(kPicture1, true);
    loadFormat(wardlight::resources(), InOrOut == 1 ? IDS_INSERT : IDS_PULL_AND_INSERT,
               m_wchFormat);
    // The first tick shows the same number again, because OnTimer displays before it subtracts.
    // From 90, the ticks show 90 down to 1, which makes 90 polls, and the 91st tick ends the
    // dialog with 62.
    showCountdown();
    SetTimer(kTimer, 1000);
    return TRUE;
}

void TokenInOutDlg::OnTimer(UINT_PTR timerId) {
    if (m_iCountDown <= 0) {
        debugLine("TokenInOutDlg::OnTimer -> 憑證載具抽拔驗證逾時");
        Sleep(1000);
        KillTimer(kTimer);
        EndDialog(kCountdownRanOut);
        return;
    }
    std::wstring shown = fill(m_wchFormat, m_iCountDown);
    SetDlgItemTextW(kStatus1, shown);
    --m_iCountDown;
    debugLine("TokenInOutDlg::OnTimer -> " + keystead::platform::toUtf8(shown) +
              ", InOrOut=" + std::to_string(InOrOut) + " ");

    int rv = initP11(tokenWatchState().m_chPKCS11LibName, &m_iTokenCount);
    char line[128];
    std::snprintf(line, sizeof line, "TokenInOutDlg::OnTimer -> reInitP11 rtn=%d, tokenCount = %d ",
                  rv, static_cast<int>(m_iTokenCount));
    debugLine(line);
    if (InOrOut == 0) {
        if (m_iTokenCount == 0) {
            debugLine("TokenInOutDlg::OnTimer -> 憑證載具連接中斷");
            KillTimer(kTimer);
            EndDialog(0);
        }
        return;
    }
    if (m_iTokenCount != 1) {
        return;
    }
    SetDlgItemTextW(kStatus1, LoadString(IDS_TOKEN_CONNECTED));
    KillTimer(kTimer);
    Sleep(2000);
    SetDlgItemTextW(kStatus1, LoadString(IDS_DETECTING));
    Sleep(5000);
    // A token that never shows a certificate object must not hold the
    // thread: at most one attempt (one second) per second left.
    const int attempts = m_iCountDown > 0 ? m_iCountDown : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        unsigned objects = 0;
        int found = CheckFindOK(&objects);
        std::snprintf(line, sizeof line, "TokenInOutDlg::OnTimer -> CheckFindOK rtn=%d, nObjCn =%d",
                      found, static_cast<int>(objects));
        debugLine(line);
        if (found != 0 || objects >= 1) {
            break;
        }
    }
    SetDlgItemTextW(kStatus1, LoadString(IDS_DETECTING));
    debugLine("TokenInOutDlg::OnTimer -> 偵測憑證載具憑證服務完成");
    Sleep(2000);
    EndDialog(0);
}

void TokenInOutDlg::OnClose() {
    DestroyWindow();
}

// ---- TokenInOutDlg2 ---------------------------------------------------------

TokenInOutDlg2::TokenInOutDlg2()
    : Dialog(wardlight::resources(), IDD_TOKEN_IN_OUT_2), watch_("Dlg2") {}

void TokenInOutDlg2::showCountdown() {
    SetDlgItemTextW(kStatus2, fill(m_wchFormat, m_iCountDown));
}

BOOL TokenInOutDlg2::OnInitDialog() {
    Dialog::OnInitDialog();
    SetBitmap(kPicture2, LoadBitmap(InOrOut == 1 ? IDB_PLUG_IN : IDB_PULL_OUT));
    ShowWindow(kPicture2, true);
    // Both phases show this same text; only the picture tells them apart.
    loadFormat(wardlight::resources(), IDS_PULL_AND_INSERT, m_wchFormat);
    showCountdown();
    SetTimer(kTimer, 1000);
    return TRUE;
}

void TokenInOutDlg2::OnTimer(UINT_PTR timerId) {
    if (m_iCountDown <= 0) {
        ShowWindow(kPicture2, false);
        SetDlgItemTextW(kStatus2, L"操作逾時，請重新確認交易資料");
        debugLine("Dlg2::OnTimer -> 操作逾時，請重新確認交易資料");
        Sleep(1000);
        KillTimer(kTimer);
        EndDialog(kCountdownRanOut);
        return;
    }
    loadFormat(wardlight::resources(), IDS_PULL_AND_INSERT, m_wchFormat);
    std::wstring shown = fill(m_wchFormat, m_iCountDown);
    SetDlgItemTextW(kStatus2, shown);
    --m_iCountDown;
    debugLine("Dlg2::OnTimer -> " + keystead::platform::toUtf8(shown) +
              ", InOrOut=" + std::to_string(InOrOut) + " ");

    unsigned count = 0;
    int rv = initP11(tokenWatchState().m_chPKCS11LibName, &count);
    char line[128];
    std::snprintf(line, sizeof line, "Dlg2::OnTimer -> reInitP11 rtn=%d, tokenCount = %d ", rv,
                  static_cast<int>(count));
    debugLine(line);
    if (InOrOut == 0) {
        if (count == 0) {
            debugLine("Dlg2::OnTimer -> 憑證載具連接中斷");
            KillTimer(kTimer);
            EndDialog(0);
        }
        return;
    }
    if (count == 1) {
        debugLine("Dlg2::OnTimer -> 憑證載具已連接");
        SetDlgItemTextW(kStatus2, LoadString(IDS_TOKEN_CONNECTED));
        KillTimer(kTimer);
        EndDialog(0);
    }
}

}  // namespace wardlight
