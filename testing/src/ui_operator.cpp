/*
 * Plays the user for the UI layer. It registers itself on construction and puts the previous
 * operator back on destruction, so nested operators must end in reverse order. A dialog gets the
 * next queued script, or else the standing one; a message box gets the next queued answer, or else
 * a default chosen by its buttons.
 */
#include "testing/ui_operator.h"

#include "platform/clock.h"

namespace keystead::testing {

namespace ui = platform::ui;

UiOperator::UiOperator() : previous_(ui::setScriptedOperator(this)) {}

UiOperator::~UiOperator() {
    ui::setScriptedOperator(previous_);
}

UiOperator& UiOperator::nextDialog(DialogScript script) {
    scripts_.push_back(std::move(script));
    return *this;
}

UiOperator& UiOperator::everyDialog(DialogScript script) {
    every_ = std::move(script);
    return *this;
}

UiOperator& UiOperator::nextMessageBoxAnswer(int answer) {
    answers_.push_back(answer);
    return *this;
}

UiOperator& UiOperator::onMessageBox(std::function<void(const RecordedMessageBox&)> hook) {
    hook_ = std::move(hook);
    return *this;
}

void UiOperator::dialogOpened(ui::DialogDriver& driver) {
    opened_.push_back(driver.templateId());
    DialogScript script;
    if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        // Taken off the queue before it runs, so a dialog opened from inside the script gets the
        // next one.
        scripts_.pop_front();
    } else {
        script = every_;
    }
    if (script) {
        script(driver);
    }
}

int UiOperator::messageBox(const ui::MessageBoxEvent& event) {
    RecordedMessageBox box;
    static_cast<ui::MessageBoxEvent&>(box) = event;
    box.atMs = platform::platformClock().monotonicMs();
    if (!answers_.empty()) {
        box.answer = answers_.front();
        answers_.pop_front();
    } else {
        switch (event.buttons()) {
            case MB_YESNO:
            case MB_YESNOCANCEL:
                box.answer = IDYES;
                break;
            case MB_ABORTRETRYIGNORE:
                box.answer = IDABORT;
                break;
            case MB_RETRYCANCEL:
                box.answer = IDRETRY;
                break;
            default:
                box.answer = IDOK;
        }
    }
    // Recorded before the hook runs, so the hook finds this box and its answer already in the
    // list.
    boxes_.push_back(box);
    if (hook_) {
        hook_(boxes_.back());
    }
    return box.answer;
}

void UiOperator::dialogStalled(ui::DialogWindow&) {
    ++stalls_;
}

// Types nothing when the control cannot take the focus.
bool typeInto(ui::DialogWindow& window, int editId, std::wstring_view text) {
    return window.focusControl(editId) && window.type(text);
}

}  // namespace keystead::testing
