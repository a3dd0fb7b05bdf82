// The operator of the scripted UI backend for unattended runs: it answers
// each dialog and message box from an answers file and prints one line for
// each that is shown. Typed texts (PINs) are never printed.
#pragma once

#include <cstdio>
#include <vector>

#include "answers.h"
#include "platform/ui_backend.h"

namespace keystead::pagehost {

class AnswersOperator final : public platform::ui::ScriptedOperator {
public:
    // Lines go to `out`, warnings (an action a dialog did not take) to `err`.
    AnswersOperator(Answers answers, std::FILE* out, std::FILE* err);
    ~AnswersOperator() override;
    AnswersOperator(const AnswersOperator&) = delete;
    AnswersOperator& operator=(const AnswersOperator&) = delete;

    void dialogOpened(platform::ui::DialogDriver& driver) override;
    int messageBox(const platform::ui::MessageBoxEvent& event) override;
    void dialogStalled(platform::ui::DialogWindow& window) override;

    // Lines of the answers file that no dialog or message box used.
    std::vector<int> unusedLines() const;

private:
    void perform(platform::ui::DialogDriver& driver, const DialogAnswer& answer);
    bool performOne(platform::ui::DialogDriver& driver, const DialogAction& action);

    Answers answers_;
    std::vector<bool> dialogUsed_;
    std::vector<bool> boxUsed_;
    std::FILE* out_;
    std::FILE* err_;
    platform::ui::ScriptedOperator* previous_;
};

}  // namespace keystead::pagehost
