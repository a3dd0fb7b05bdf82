// The answers file: what the unattended user does in each dialog and
// message box that a page's controls show. See README.md for the format.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keystead::pagehost {

// A line of the file that cannot be understood. The message names the line
// and what is wrong with it, never the line's text (it may hold a PIN).
class AnswersError : public std::runtime_error {
public:
    AnswersError(int line, const std::string& message) : std::runtime_error(message), line_(line) {}
    int line() const { return line_; }

private:
    int line_;
};

// Which dialog an answer is for: any, a template id (of any library), a
// library and template id ("wardlight/201"), or the exact caption.
struct DialogSelector {
    enum class Kind { Any, TemplateId, LibraryTemplate, Caption };
    Kind kind = Kind::Any;
    unsigned templateId = 0;
    std::string library;  // UTF-8, compared without regard to ASCII case
    std::wstring caption;

    bool matches(std::string_view dialogLibrary, unsigned dialogId,
                 std::wstring_view dialogCaption) const;
};

enum class DialogKey { Enter, Escape, Tab, Space };

struct DialogAction {
    enum class Kind {
        Type,         // type `text` into edit `controlId`
        Pin,          // type `text` into the first masked edit
        Click,        // click button `controlId`, or the button labelled `label`
        Row,          // select list row `row` (1 = first), or the first row holding `label`
        DoubleClick,  // double-click a row chosen as for Row
        Key,          // press `key`
        Wait,         // let `ms` milliseconds of platform time pass
        Close,        // the close box
    };
    Kind kind = Kind::Click;
    int controlId = 0;
    std::wstring label;
    std::wstring text;
    int row = 0;
    DialogKey key = DialogKey::Enter;
    std::uint64_t ms = 0;
};

struct DialogAnswer {
    int line = 0;
    DialogSelector selector;
    std::vector<DialogAction> actions;
};

struct MessageBoxAnswer {
    int line = 0;
    std::optional<std::wstring> textContains;  // matches the text or the caption
    int button = 0;                            // IDOK, IDCANCEL, IDYES, ...
};

struct Answers {
    std::vector<DialogAnswer> dialogs;
    std::vector<MessageBoxAnswer> messageBoxes;

    // Parses the file's text (UTF-8). Throws AnswersError.
    static Answers parse(std::string_view text);
    // Reads and parses a file. Throws AnswersError (line 0: unreadable).
    static Answers load(const std::string& path);
};

// The button id for a name ("OK", "cancel", "Yes", ...; also a number), or 0.
int buttonFromName(std::string_view name);
// "OK", "Cancel", ... for a button id.
const char* buttonName(int button);

}  // namespace keystead::pagehost
