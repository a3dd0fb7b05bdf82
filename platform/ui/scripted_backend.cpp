/*
 * Runs modal dialogs and message boxes with no screen, driven by a ScriptedOperator when one is
 * installed. uiBackend() hands out the current backend, the scripted one until setUiBackend()
 * swaps it, and MessageBoxW goes through it too. runModal() lets the operator act first, then runs
 * the dialog's timers until the dialog ends or nothing is left to wait for. Both installed
 * pointers are plain and not owned, so their targets must outlive the installation.
 */
#include <atomic>

#include "platform/c_boundary.h"
#include "platform/clock.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace {

std::atomic<ScriptedOperator*> installedOperator{nullptr};

// The answer when no operator is installed. The mask drops the icon bits, so MB_YESNO |
// MB_ICONQUESTION still gives IDYES; MB_OK and MB_OKCANCEL both reach the default.
int firstButton(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDRETRY;
        default:
            return IDOK;
    }
}

class ScriptedBackend final : public UiBackend {
public:
    void runModal(DialogWindow& window) override {
        ScriptedOperator* op = installedOperator.load();
        DialogDriver driver(window);
        // A window that has ended before this point is not shown to the operator.
        if (op && !window.ended()) {
            op->dialogOpened(driver);
        }
        while (!window.ended()) {
            if (TimerLoop::run(window, std::nullopt)) {
                continue;
            }
            // Nothing can happen any more: whoever runs us is not going to
            // answer, so the dialog is cancelled as Esc would.
            if (op) {
                op->dialogStalled(window);
            }
            window.pressKey(Key::Escape);
            window.abandon();
        }
    }

    int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                   UINT type) override {
        MessageBoxEvent event;
        event.owner = owner;
        if (DialogWindow* w = owner ? DialogWindow::fromHwnd(owner) : nullptr) {
            event.ownerTemplate = w->templateId();
        }
        event.text = text;
        event.caption = caption;
        event.type = type;
        ScriptedOperator* op = installedOperator.load();
        return op ? op->messageBox(event) : firstButton(type);
    }
};

ScriptedBackend scriptedBackend;
std::atomic<UiBackend*> currentBackend{&scriptedBackend};

}  // namespace

UiBackend& uiBackend() {
    return *currentBackend.load();
}

UiBackend* setUiBackend(UiBackend* backend) {
    // Null puts the scripted backend back; the previous pointer is returned so that a caller can
    // restore it.
    return currentBackend.exchange(backend ? backend : &scriptedBackend);
}

ScriptedOperator* setScriptedOperator(ScriptedOperator* op) {
    return installedOperator.exchange(op);
}

bool DialogDriver::wait(std::uint64_t ms) {
    if (window_.ended()) {
        return false;
    }
    TimerLoop::run(window_, platformClock().monotonicMs() + ms);
    return !window_.ended();
}

bool DialogDriver::runToEnd() {
    return TimerLoop::run(window_, std::nullopt);
}

}  // namespace keystead::platform::ui

extern "C" int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    return keystead::platform::cBoundary(0, [&]() -> int {
        // Only a null caption becomes "Error"; an empty one stays empty.
        return keystead::platform::ui::uiBackend().messageBox(owner, text ? text : L"",
                                                              caption ? caption : L"Error", type);
    });
}
