#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "internal.h"
#include "platform/clock.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace {

std::atomic<ScriptedOperator*> installedOperator{nullptr};

bool stillRunning(DialogWindow* window) {
    const auto& windows = detail::runningWindows();
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// Delivers the timers of every running window of this thread, in the order
// they fall due, until `window` ends or the deadline passes. Returns false
// when no timer is left to deliver and no deadline was given.
bool runTimers(DialogWindow& window, std::optional<std::uint64_t> deadline) {
    Clock& clock = platformClock();
    while (!window.ended()) {
        std::uint64_t now = clock.monotonicMs();
        std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
        bool any = false;
        for (DialogWindow* w : detail::runningWindows()) {
            std::uint64_t d;
            if (w->nextTimerDue(&d)) {
                any = true;
                due = std::min(due, d);
            }
        }
        if (deadline && (!any || due > *deadline)) {
            if (*deadline > now) {
                clock.sleepMs(static_cast<std::uint32_t>(*deadline - now));
            }
            return true;
        }
        if (!any) {
            return false;
        }
        if (due > now) {
            clock.sleepMs(static_cast<std::uint32_t>(due - now));
            now = clock.monotonicMs();
        }
        std::vector<DialogWindow*> snapshot = detail::runningWindows();
        for (DialogWindow* w : snapshot) {
            if (stillRunning(w)) {
                w->fireDueTimers(now);
            }
        }
    }
    return true;
}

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
        if (op && !window.ended()) {
            op->dialogOpened(driver);
        }
        while (!window.ended()) {
            if (runTimers(window, std::nullopt)) {
                continue;
            }
            // Nothing can happen any more: whoever runs us is not going to
            // answer, so the dialog is cancelled as Esc would.
            if (op) {
                op->dialogStalled(window);
            }
            window.pressKey(Key::Escape);
            if (!window.ended()) {
                window.end(-1);
            }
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
    return currentBackend.exchange(backend ? backend : &scriptedBackend);
}

ScriptedOperator* setScriptedOperator(ScriptedOperator* op) {
    return installedOperator.exchange(op);
}

bool DialogDriver::wait(std::uint64_t ms) {
    if (window_.ended()) {
        return false;
    }
    runTimers(window_, platformClock().monotonicMs() + ms);
    return !window_.ended();
}

bool DialogDriver::runToEnd() {
    return runTimers(window_, std::nullopt);
}

}  // namespace keystead::platform::ui

extern "C" int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    return keystead::platform::ui::uiBackend().messageBox(owner, text ? text : L"",
                                                          caption ? caption : L"Error", type);
}
