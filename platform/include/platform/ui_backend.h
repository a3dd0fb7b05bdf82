// The backends of the dialog framework. A backend runs a window modally and
// shows message boxes; the scripted backend (the default) needs no display:
// an operator, if one is installed, acts when a dialog or a message box
// opens, and timers run on the platform clock.
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui.h"

namespace keystead::platform::ui {

class UiBackend {
public:
    virtual ~UiBackend() = default;
    // Runs `window` (already started) until it has ended.
    virtual void runModal(DialogWindow& window) = 0;
    virtual int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                           UINT type) = 0;
    // A control's state changed; a display backend repaints it.
    virtual void controlChanged(DialogWindow& window, int id) {}
    // The dialog's code changed the window's title.
    virtual void captionChanged(DialogWindow& window) {}
    // The dialog's code moved the focus to `id` (0: none).
    virtual void focusMoved(DialogWindow& window, int id) {}
    // A timer of the window was set or killed; a backend that waits on its
    // own event loop asks TimerLoop::nextDue again.
    virtual void timersChanged(DialogWindow& window) {}
    // The thread that runs the dialogs is about to block (Sleep): a display
    // backend puts on the screen what their code has changed so far, and
    // handles nothing else (no input, no timers), as a blocked thread would not.
    virtual void showPendingDrawing() {}
};

// The one timer loop of the framework, which every backend drives. Timers
// belong to every dialog running on this thread: while a nested dialog or
// a message box runs, the dialogs behind it keep receiving theirs. Times
// are the platform clock's (monotonic milliseconds), so a virtual clock
// runs a countdown in no time and the real one in real seconds.
class TimerLoop {
public:
    // The earliest due time of a timer of any running window; false when
    // no timer runs.
    KEYSTEAD_PLATFORM_API static bool nextDue(std::uint64_t* due);
    // Fires, in the order of the windows, every timer due now.
    KEYSTEAD_PLATFORM_API static void fireDue();
    // Delivers timers as they fall due, sleeping on the platform clock in
    // between, until `window` ends or `deadline` has passed. Returns false
    // when, with no deadline, no timer is left before the window ends.
    static bool run(DialogWindow& window, std::optional<std::uint64_t> deadline);
};

// The backend in force (the scripted one unless another was installed).
UiBackend& uiBackend();
// Installs a backend (not owned) or, with nullptr, the scripted one again.
KEYSTEAD_PLATFORM_API UiBackend* setUiBackend(UiBackend* backend);

// Loads the display backend, a library of its own (libkeystead-gtk.so beside
// the platform library, or the file KEYSTEAD_DISPLAY_BACKEND names) so that
// headless runs never load GTK, and installs it. Returns false with the
// reason when it cannot be loaded or finds no display to show dialogs on.
// The library stays loaded for the rest of the process.
KEYSTEAD_PLATFORM_API bool installDisplayBackend(std::string* reason);

// The entry point of a display backend library: its backend, or nullptr
// with a NUL-terminated reason in `reason`.
using OpenDisplayBackend = UiBackend* (*)(char* reason, std::size_t reasonSize);
inline constexpr const char* kOpenDisplayBackendSymbol = "KeysteadOpenDisplayBackend";

// What the scripted backend hands an operator while a dialog runs: the
// window's input and reading, plus the passing of time.
class KEYSTEAD_PLATFORM_API DialogDriver {
public:
    explicit DialogDriver(DialogWindow& window) : window_(window) {}
    DialogWindow& window() { return window_; }
    UINT templateId() const { return window_.templateId(); }

    // Lets `ms` milliseconds of platform time pass, delivering the timers of
    // every running dialog as they fall due. Returns false once the dialog
    // has ended (it may end earlier than `ms`).
    bool wait(std::uint64_t ms);
    // Lets time pass until the dialog ends; false when nothing more can
    // happen (no timer runs) before it ends.
    bool runToEnd();

private:
    DialogWindow& window_;
};

struct MessageBoxEvent {
    HWND owner = nullptr;
    UINT ownerTemplate = 0;  // the owning dialog's template, 0 for no owner
    std::wstring text;
    std::wstring caption;
    UINT type = 0;

    UINT icon() const { return type & MB_ICONMASK; }
    UINT buttons() const { return type & MB_TYPEMASK; }
};

class ScriptedOperator {
public:
    virtual ~ScriptedOperator() = default;
    // A dialog has opened (initialised, shown). What the operator leaves
    // undone runs on: timers keep firing until the dialog ends.
    virtual void dialogOpened(DialogDriver& driver) = 0;
    // Returns the button pressed.
    virtual int messageBox(const MessageBoxEvent& event) = 0;
    // A dialog that had no timer left and was not ended got Esc.
    virtual void dialogStalled(DialogWindow& window) {}
};

// Installs the operator of the scripted backend (not owned), or none.
// Without one, message boxes take their first button and dialogs run on
// their timers; a dialog that waits for input gets Esc.
KEYSTEAD_PLATFORM_API ScriptedOperator* setScriptedOperator(ScriptedOperator* op);

}  // namespace keystead::platform::ui
