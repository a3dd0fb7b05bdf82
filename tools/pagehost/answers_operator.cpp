/*
 * Plays the user for the scripted UI: when a dialog or message box appears, it finds the first
 * unused answer that matches, marks it used, prints a line to out_ and acts on it. For dialogs,
 * dialogOpened picks the answer, perform walks through its actions and performOne turns each into
 * calls on the window. For message boxes, the chosen button is simply returned. The used flags run
 * parallel to the lists in answers_, and unusedLines reads them to tell which answers were never
 * needed.
 */
#include "answers_operator.h"

#include <string>

#include "platform/text.h"

namespace keystead::pagehost {
namespace {

namespace ui = keystead::platform::ui;
using platform::toUtf8;

// A text on one line: quotes, backslashes and line breaks escaped.
std::string oneLine(std::wstring_view text) {
    // Works byte by byte on UTF-8, which is safe for multibyte characters since none of their
    // bytes equals an ASCII one. The escapes are ones the answers file's tokenizer reads back, so
    // a logged caption can serve as a quoted selector.
    std::string out;
    for (char c : toUtf8(text)) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Gives the same library/id form that a selector in the answers file takes.
std::string dialogName(ui::DialogWindow& window) {
    return window.dialog().resources().name() + "/" + std::to_string(window.templateId());
}

// Drops every '&', doubled ones too. Callers must strip both sides of a comparison, so that "&Yes"
// on the button and "Yes" in the answers file are equal.
std::wstring withoutAccelerators(std::wstring_view label) {
    std::wstring out;
    for (wchar_t c : label) {
        if (c != L'&') {
            out += c;
        }
    }
    return out;
}

const char* actionName(DialogAction::Kind kind) {
    switch (kind) {
        case DialogAction::Kind::Type:
            return "type";
        case DialogAction::Kind::Pin:
            return "pin";
        case DialogAction::Kind::Click:
            return "click";
        case DialogAction::Kind::Row:
            return "row";
        case DialogAction::Kind::DoubleClick:
            return "doubleclick";
        case DialogAction::Kind::Key:
            return "key";
        case DialogAction::Kind::Wait:
            return "wait";
        case DialogAction::Kind::Close:
            return "close";
    }
    return "?";
}

// The buttons a message box of `type` offers, first one first.
std::vector<int> buttonsOf(UINT type) {
    // The mask removes the icon and default-button bits, so MB_YESNO | MB_ICONWARNING still gives
    // Yes and No. No list is empty, which messageBox relies on when it takes the first entry.
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL:
            return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO:
            return {IDYES, IDNO};
        case MB_RETRYCANCEL:
            return {IDRETRY, IDCANCEL};
        default:
            return {IDOK};
    }
}

// Goes through the controls in template order and skips edits that are hidden or disabled at this
// moment. An edit counts as masked by its current password character or by its template style.
// Returns 0 if there is none.
int firstMaskedEdit(ui::DialogWindow& window) {
    for (const ui::ControlTemplate& c : window.dialogTemplate().controls) {
        const ui::ControlState* state = window.control(c.id);
        if (c.kind == ui::ControlKind::Edit && state && state->visible && state->enabled &&
            (state->passwordChar != 0 || (c.style & ui::kPassword))) {
            return c.id;
        }
    }
    return 0;
}

// Compares the button's current text, which may differ from the template's. Apart from '&', the
// label must match whole and with regard to case; 0 means no such button.
int buttonLabelled(ui::DialogWindow& window, const std::wstring& label) {
    for (const ui::ControlTemplate& c : window.dialogTemplate().controls) {
        const ui::ControlState* state = window.control(c.id);
        if (c.kind == ui::ControlKind::PushButton && state &&
            withoutAccelerators(state->text) == withoutAccelerators(label)) {
            return c.id;
        }
    }
    return 0;
}

// Row actions name no list, so they go to the first list view in template order, or fail when this
// returns 0.
int firstListView(ui::DialogWindow& window) {
    for (const ui::ControlTemplate& c : window.dialogTemplate().controls) {
        if (c.kind == ui::ControlKind::ListView) {
            return c.id;
        }
    }
    return 0;
}

// The row an action names (0-based), or -1.
int rowOf(ui::DialogWindow& window, int list, const DialogAction& action) {
    const ui::ControlState* state = window.control(list);
    if (!state) {
        return -1;
    }
    const int count = static_cast<int>(state->rows.size());
    // Without a label the number counts from 1: with 3 rows, row 3 gives index 2, while row 4 and
    // the unset row 0 give -1.
    if (action.label.empty()) {
        return action.row >= 1 && action.row <= count ? action.row - 1 : -1;
    }
    for (int r = 0; r < count; ++r) {
        for (const std::wstring& cell : state->rows[static_cast<std::size_t>(r)]) {
            // The label may be any part of any cell, with regard to case, so the topmost row that
            // contains it wins. A short label can hit an earlier row than intended.
            if (cell.find(action.label) != std::wstring::npos) {
                return r;
            }
        }
    }
    return -1;
}

ui::Key toKey(DialogKey key) {
    switch (key) {
        case DialogKey::Enter:
            return ui::Key::Enter;
        case DialogKey::Escape:
            return ui::Key::Escape;
        case DialogKey::Tab:
            return ui::Key::Tab;
        case DialogKey::Space:
            return ui::Key::Space;
    }
    return ui::Key::Enter;
}

}  // namespace

// The flags are sized from answers_, not from the parameter, which has been moved from by then.
// That depends on answers_ being declared before them. Registering this comes last, when the other
// members are ready for callbacks.
AnswersOperator::AnswersOperator(Answers answers, std::FILE* out, std::FILE* err)
    : answers_(std::move(answers)),
      dialogUsed_(answers_.dialogs.size(), false),
      boxUsed_(answers_.messageBoxes.size(), false),
      out_(out),
      err_(err),
      previous_(ui::setScriptedOperator(this)) {}

// Puts back the operator that was registered before. Nested operators must therefore be destroyed
// in the reverse order of their creation.
AnswersOperator::~AnswersOperator() {
    ui::setScriptedOperator(previous_);
}

void AnswersOperator::dialogOpened(ui::DialogDriver& driver) {
    ui::DialogWindow& window = driver.window();
    const std::string name = dialogName(window);
    // This is the caption from the template, so a title changed at run time does not affect
    // matching.
    const std::wstring& caption = window.dialogTemplate().caption;
    const DialogAnswer* answer = nullptr;
    for (std::size_t i = 0; i < answers_.dialogs.size(); ++i) {
        if (!dialogUsed_[i] &&
            answers_.dialogs[i].selector.matches(window.dialog().resources().name(),
                                                 window.templateId(), caption)) {
            // Each line serves one dialog, so a dialog shown twice needs two lines, used in file
            // order. The mark is set before any action runs, so a dialog opened by one of the
            // actions cannot take the same line. A general selector such as * placed early takes
            // dialogs that later lines name exactly.
            dialogUsed_[i] = true;
            answer = &answers_.dialogs[i];
            break;
        }
    }
    if (answer) {
        std::fprintf(out_, "dialog %s \"%s\": answers line %d\n", name.c_str(),
                     oneLine(caption).c_str(), answer->line);
    } else {
        std::fprintf(out_, "dialog %s \"%s\": no answer\n", name.c_str(), oneLine(caption).c_str());
    }
    // Flushed before the actions run, so the log shows which dialog was being answered if one of
    // them hangs.
    std::fflush(out_);
    if (answer) {
        perform(driver, *answer);
    }
}

void AnswersOperator::perform(ui::DialogDriver& driver, const DialogAnswer& answer) {
    for (std::size_t i = 0; i < answer.actions.size(); ++i) {
        // Checked before each action, so a dialog ended by its last action gives no warning. If
        // actions remain, only the next one is reported and the rest are dropped.
        if (driver.window().ended()) {
            std::fprintf(err_, "answers line %d: the dialog ended before action %zu (%s)\n",
                         answer.line, i + 1, actionName(answer.actions[i].kind));
            return;
        }
        // A refused action is reported and the following ones still run. The warning gives the
        // action's number, from 1, and its verb, but not its text, which may be a PIN.
        if (!performOne(driver, answer.actions[i])) {
            std::fprintf(err_, "answers line %d: the dialog did not take action %zu (%s)\n",
                         answer.line, i + 1, actionName(answer.actions[i].kind));
        }
    }
}

bool AnswersOperator::performOne(ui::DialogDriver& driver, const DialogAction& action) {
    ui::DialogWindow& window = driver.window();
    switch (action.kind) {
        case DialogAction::Kind::Type:
            // Text is typed only if the focus moved; otherwise it could land in whichever control
            // had the focus.
            return window.focusControl(action.controlId) && window.type(action.text);
        case DialogAction::Kind::Pin: {
            int edit = firstMaskedEdit(window);
            return edit && window.focusControl(edit) && window.type(action.text);
        }
        case DialogAction::Kind::Click: {
            // The parser sets either a label or an id. An unknown label gives 0, which fails
            // without a click.
            int id = action.label.empty() ? action.controlId : buttonLabelled(window, action.label);
            return id && window.click(id);
        }
        case DialogAction::Kind::Row:
        case DialogAction::Kind::DoubleClick: {
            int list = firstListView(window);
            int row = list ? rowOf(window, list, action) : -1;
            // Covers both a dialog without a list view and a row that was not found.
            if (row < 0) {
                return false;
            }
            return action.kind == DialogAction::Kind::Row ? window.selectListItem(list, row)
                                                          : window.doubleClickListItem(list, row);
        }
        case DialogAction::Kind::Key:
            return window.pressKey(toKey(action.key));
        case DialogAction::Kind::Wait:
            driver.wait(action.ms);
            return true;
        case DialogAction::Kind::Close:
            return window.close();
    }
    return false;
}

int AnswersOperator::messageBox(const ui::MessageBoxEvent& event) {
    const std::vector<int> offered = buttonsOf(event.type);
    // The first button offered is the reply when no answer matches, or when the matching one names
    // a button this box lacks. For an MB_YESNO box and an answer of OK, a warning goes to err_ and
    // IDYES is returned; the answer still counts as used.
    int button = offered.front();
    const MessageBoxAnswer* answer = nullptr;
    for (std::size_t i = 0; i < answers_.messageBoxes.size(); ++i) {
        const MessageBoxAnswer& candidate = answers_.messageBoxes[i];
        // An answer without a text fits every box. Otherwise the text must occur in the message or
        // in the caption, with regard to case.
        bool matches = !candidate.textContains ||
                       event.text.find(*candidate.textContains) != std::wstring::npos ||
                       event.caption.find(*candidate.textContains) != std::wstring::npos;
        if (!boxUsed_[i] && matches) {
            boxUsed_[i] = true;
            answer = &candidate;
            break;
        }
    }
    if (answer) {
        bool known = false;
        for (int b : offered) {
            known = known || b == answer->button;
        }
        if (known) {
            button = answer->button;
        } else {
            std::fprintf(err_, "answers line %d: the message box has no %s button\n", answer->line,
                         buttonName(answer->button));
        }
    }
    std::fprintf(out_, "messagebox \"%s\" \"%s\": %s\n", oneLine(event.caption).c_str(),
                 oneLine(event.text).c_str(), buttonName(button));
    std::fflush(out_);
    return button;
}

// Only logs; no key is pressed here.
void AnswersOperator::dialogStalled(ui::DialogWindow& window) {
    std::fprintf(out_, "dialog %s waits for input that no answer gives: Esc\n",
                 dialogName(window).c_str());
    std::fflush(out_);
}

std::vector<int> AnswersOperator::unusedLines() const {
    std::vector<int> lines;
    for (std::size_t i = 0; i < answers_.dialogs.size(); ++i) {
        if (!dialogUsed_[i]) {
            lines.push_back(answers_.dialogs[i].line);
        }
    }
    for (std::size_t i = 0; i < answers_.messageBoxes.size(); ++i) {
        if (!boxUsed_[i]) {
            lines.push_back(answers_.messageBoxes[i].line);
        }
    }
    return lines;
}

}  // namespace keystead::pagehost
