// The test operator of the scripted UI backend. While it lives it is the
// backend's operator: each dialog that opens runs the next queued script (or
// the script for every dialog), and each message box is recorded with its
// text, caption, icon and owner and answered from a queue of answers (the
// first button when the queue is empty).
//
//   UiOperator op;
//   op.nextDialog([](DialogDriver& d) {
//       auto& w = d.window();
//       typeInto(w, 1003, L"1234");
//       w.click(1004);
//   });
//   EXPECT_EQ(runTheExport(), 0);
//   EXPECT_EQ(op.messageBoxes().at(0).text, L"...");
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_backend.h"

namespace keystead::testing {

using DialogScript = std::function<void(platform::ui::DialogDriver&)>;

struct RecordedMessageBox : platform::ui::MessageBoxEvent {
    int answer = 0;
    std::uint64_t atMs = 0;  // platform clock, monotonic
};

class UiOperator final : public platform::ui::ScriptedOperator {
public:
    UiOperator();
    ~UiOperator() override;
    UiOperator(const UiOperator&) = delete;
    UiOperator& operator=(const UiOperator&) = delete;

    // Scripts for the dialogs to come, in order of opening.
    UiOperator& nextDialog(DialogScript script);
    // The script of every dialog once the queue is empty (none: the dialog
    // runs on its timers alone).
    UiOperator& everyDialog(DialogScript script);
    // Answers of the message boxes to come, in order.
    UiOperator& nextMessageBoxAnswer(int answer);
    // Runs for every message box after it was recorded (to look at the
    // dialog behind it, for instance).
    UiOperator& onMessageBox(std::function<void(const RecordedMessageBox&)> hook);

    const std::vector<RecordedMessageBox>& messageBoxes() const { return boxes_; }
    // Template ids of the dialogs opened so far, in order.
    const std::vector<UINT>& openedDialogs() const { return opened_; }
    // Dialogs that waited for input with no script left to give it.
    int stalls() const { return stalls_; }

    void dialogOpened(platform::ui::DialogDriver& driver) override;
    int messageBox(const platform::ui::MessageBoxEvent& event) override;
    void dialogStalled(platform::ui::DialogWindow& window) override;

private:
    std::deque<DialogScript> scripts_;
    DialogScript every_;
    std::deque<int> answers_;
    std::function<void(const RecordedMessageBox&)> hook_;
    std::vector<RecordedMessageBox> boxes_;
    std::vector<UINT> opened_;
    int stalls_ = 0;
    platform::ui::ScriptedOperator* previous_;
};

// Gives the edit the focus as the user would and types the text into it.
bool typeInto(platform::ui::DialogWindow& window, int editId, std::wstring_view text);

}  // namespace keystead::testing
