// The five exports. Each is one guard: nothing but an int crosses.
#include <cstdint>
#include <cstring>
#include <string>

#include "captcha_dialogs.h"
#include "codes/pin_codes.h"
#include "platform/clock.h"
#include "platform/crt_rand.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "token_dialogs.h"
#include "wardlight/wardlight.h"
#include "wardlight_resources.h"

namespace {

using wardlight::resources;

// The seconds the countdown dialogs give; the detection starts its dialog
// at 60 but shows it only after it set the full countdown.
constexpr int kCountdownSeconds = 90;
constexpr int kDetectionCountdownSeconds = 60;

// Loads the text in the language the resource library picks, so this can be the first use of
// resources() and so the moment the whole library is built.
void informationBox(UINT stringId) {
    std::wstring text = resources().loadString(stringId);
    MessageBoxW(nullptr, text.c_str(), L"", MB_OK | MB_ICONINFORMATION);
}

// Opens the module for a watch dialog set to its first phase (insert) and
// its countdown; a module that does not load is reported to the user here.
template <typename Dialog>
int startWatch(Dialog& dialog, char* libName, int countdown, unsigned& count) {
    dialog.InOrOut = 0;
    dialog.m_iCountDown = countdown;
    const int rv = dialog.initP11(libName, &count);
    if (rv == wardlight::kModuleFailed) {
        informationBox(wardlight::IDS_LOAD_FAILED);
    }
    return rv;
}

// Turns a dialog's end code into an export's result: IDOK becomes 0, IDCANCEL becomes
// kDialogCancelled, and another code, say 62, passes through unchanged.
int dialogResult(INT_PTR end) {
    if (end == IDOK) {
        return 0;
    }
    if (end == IDCANCEL) {
        return keystead::pin::kDialogCancelled;
    }
    return static_cast<int>(end);
}

// Dialog must have DoModal and an m_strPIN that can still be read after the dialog has ended. An
// accepted dialog with an empty PIN returns 0 and leaves pinOut as it was, so a caller that must
// notice this puts a terminator into the buffer first.
template <typename Dialog>
int runPinDialog(char* pinOut) {
    Dialog dialog;
    INT_PTR end = dialog.DoModal();
    if (end != IDOK) {
        return dialogResult(end);
    }
    if (dialog.m_strPIN.empty()) {
        return 0;
    }
    // The callers keep the PIN in 24-byte buffers after the dialog.
    const auto pin =
        keystead::SecretText::adopt(keystead::platform::toUtf8(dialog.m_strPIN.view()));
    // The limit counts UTF-8 bytes, not characters: three Chinese characters already count as 9.
    if (!pinOut || pin.size() > keystead::pin::kMaxBytes) {
        return keystead::pin::kLengthOutOfRange;  // pinOut untouched
    }
    // The extra byte is the terminator, so pinOut needs room for kMaxBytes + 1 bytes.
    std::memcpy(pinOut, pin.c_str(), pin.size() + 1);
    return 0;
}

}  // namespace

int ShowWardlight(char* pinOut) {
    try {
        // Seeds from the clock on each call, then lets the parity of one draw choose the layout:
        // even shows WDLDLG_1, odd WDLDLG_2.
        keystead::platform::crtSrand(static_cast<std::uint32_t>(keystead::platform::unixTime()));
        if (keystead::platform::crtRand() % 2 == 0) {
            return runPinDialog<wardlight::WDLDLG_1>(pinOut);
        }
        return runPinDialog<wardlight::WDLDLG_2>(pinOut);
    } catch (...) {
        return -1;
    }
}

int ShowZERNGR() {
    try {
        wardlight::WDLDLG_3 dialog;
        return dialogResult(dialog.DoModal());
    } catch (...) {
        return -1;
    }
}

int P11TokenInOut(char* libName) {
    if (!libName) {
        return wardlight::kRefusedOrException;
    }
    try {
        wardlight::TokenInOutDlg dialog;
        dialog.m_iTokenCount = 0;
        unsigned count = 0;
        const int rv = startWatch(dialog, libName, kCountdownSeconds, count);
        if (rv == wardlight::kModuleFailed) {
            return wardlight::kModuleFailed;
        }
        if (rv == wardlight::kNoToken || count == 0) {
            informationBox(wardlight::IDS_INSERT_AND_OK);
            return wardlight::kNoToken;
        }
        if (dialog.DoModal() != 0) {
            return 1;
        }
        dialog.InOrOut = 1;
        return dialog.DoModal() != 0 ? 1 : 0;
    } catch (...) {
        return wardlight::kRefusedOrException;
    }
}

int DetectP11Token(char* libName, int* tokenCount, bool& flag) {
    if (!libName) {
        return wardlight::kRefusedOrException;
    }
    try {
        wardlight::TokenInOutDlg dialog;
        dialog.m_iTokenCount = 0;
        unsigned count = 0;
        const int rv = startWatch(dialog, libName, kDetectionCountdownSeconds, count);
        if (rv == wardlight::kModuleFailed) {
            return wardlight::kModuleFailed;
        }
        if (rv == wardlight::kNoToken) {
            informationBox(wardlight::IDS_INSERT_AND_RETRY);
            dialog.InOrOut = 1;
            dialog.m_iCountDown = kCountdownSeconds;
            if (dialog.DoModal() != 0) {
                return wardlight::kNoToken;
            }
            flag = false;
            if (tokenCount) {
                *tokenCount = static_cast<int>(dialog.m_iTokenCount);
            }
            return 0;
        }
        if (tokenCount) {
            *tokenCount = static_cast<int>(count);
        }
        return rv;
    } catch (...) {
        if (tokenCount) {
            *tokenCount = 0;
        }
        return wardlight::kRefusedOrException;
    }
}

int P11TokenInOut_ZERN(char* libName) {
    if (!libName) {
        return wardlight::kRefusedOrException;
    }
    try {
        wardlight::TokenInOutDlg2 dialog;
        unsigned count = 0;
        const int rv = startWatch(dialog, libName, kCountdownSeconds, count);
        if (rv == wardlight::kModuleFailed) {
            return wardlight::kModuleFailed;
        }
        if (rv == wardlight::kNoToken) {
            informationBox(wardlight::IDS_INSERT_AND_OK);
            return wardlight::kNoToken;
        }
        INT_PTR end = dialog.DoModal();
        if (end != 0) {
            return static_cast<int>(end);
        }
        dialog.InOrOut = 1;
        end = dialog.DoModal();
        if (end != 0) {
            return static_cast<int>(end);
        }
        return rv;
    } catch (...) {
        return wardlight::kRefusedOrException;
    }
}
