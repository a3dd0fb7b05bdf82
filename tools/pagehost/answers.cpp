/*
 * Turns the text of an answers file into the dialog and message box answers held by Answers, and
 * decides whether a dialog fits an answer's selector. Answers::parse walks the text line by line:
 * tokenize cuts a line into tokens, and a LineReader hands them out from left to right to
 * parseSelector and parseAction. A mistake leaves as an AnswersError with its line number, so a
 * caller gets the answers of the whole file or none. Text stays UTF-8 while it is parsed;
 * captions, labels and typed texts go through toWide when they are stored.
 */
#include "answers.h"


#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine_text.h"
#include "file_text.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace keystead::pagehost {
namespace {

using platform::toWide;

// The flag keeps apart what the text alone cannot: after row, a bare 5 is a row number but "5" is
// a row's text. An empty quoted string is still a token.
struct Token {
    std::string text;  // UTF-8, escapes resolved
    bool quoted = false;
};

// Folds only A to Z, so the result does not depend on the locale; other bytes, such as those of
// non-ASCII UTF-8, must be equal.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Splits a line into words and quoted strings; "#" outside quotes starts a
// comment.
std::vector<Token> tokenize(std::string_view line, int lineNumber) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // A carriage return counts as a blank, so CRLF line ends parse like LF ones.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // Reached only where a token would start: the # in a#b stays part of the word.
        if (c == '#') {
            break;
        }
        Token token;
        if (c == '"') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                // Multi-byte UTF-8 passes through byte by byte, since none of its bytes can equal
                // a quote or a backslash.
                if (q != '\\') {
                    token.text += q;
                    continue;
                }
                // A backslash as the line's last byte leaves closed false, so it is reported as an
                // unclosed string.
                if (i >= line.size()) {
                    break;
                }
                char e = line[i++];
                switch (e) {
                    case '"':
                    case '\\':
                        token.text += e;
                        break;
                    case 'n':
                        token.text += '\n';
                        break;
                    case 't':
                        token.text += '\t';
                        break;
                    case 'r':
                        token.text += '\r';
                        break;
                    case 'u': {
                        unsigned long value = 0;
                        // Must come before from_chars, which would otherwise be given an end
                        // beyond the line.
                        if (i + 4 > line.size()) {
                            throw AnswersError(lineNumber, "a \\u escape needs four hex digits");
                        }
                        auto [end, ec] =
                            std::from_chars(line.data() + i, line.data() + i + 4, value, 16);
                        if (ec != std::errc() || end != line.data() + i + 4 ||
                            (value >= 0xD800 && value <= 0xDFFF)) {
                            throw AnswersError(lineNumber, "a \\u escape needs four hex digits");
                        }
                        appendUtf8(token.text, static_cast<char32_t>(value));
                        i += 4;
                        break;
                    }
                    default:
                        throw AnswersError(lineNumber, "unknown escape in a quoted string");
                }
            }
            if (!closed) {
                throw AnswersError(lineNumber, "a quoted string is not closed");
            }
        } else {
            // A quote ends a word as well: click"OK" gives the word click and then the quoted text
            // OK.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '"') {
                token.text += line[i++];
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// A cursor over one line's tokens. Reads only move forward, and a failure throws with the line's
// number, so the parse functions need no error results.
class LineReader {
public:
    LineReader(std::vector<Token> tokens, int line) : tokens_(std::move(tokens)), line_(line) {}

    bool done() const { return next_ >= tokens_.size(); }
    // Looks ahead without consuming, which the optional text of a message box needs.
    const Token* peek() const { return done() ? nullptr : &tokens_[next_]; }
    [[noreturn]] void fail(const std::string& message) const { throw AnswersError(line_, message); }
    // The reference lives as long as the reader, because tokens_ does not change after
    // construction.
    const Token& take(const char* what) {
        if (done()) {
            fail(std::string("missing ") + what);
        }
        return tokens_[next_++];
    }
    std::string word(const char* what) {
        const Token& t = take(what);
        if (t.quoted) {
            fail(std::string("expected ") + what + ", found a quoted string");
        }
        return t.text;
    }
    std::string quoted(const char* what) {
        const Token& t = take(what);
        if (!t.quoted) {
            fail(std::string("expected ") + what + " in double quotes");
        }
        return t.text;
    }
    // Takes plain decimal only, and the whole text must be used up: 12x fails, as do an empty
    // text, a leading plus and a value too large for long. Both bounds are inclusive, and callers
    // rely on them for their narrowing casts.
    long number(std::string_view text, long low, long high, const char* what) const {
        long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
            fail(std::string("expected ") + what);
        }
        return value;
    }

private:
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
    int line_;
};

DialogSelector parseSelector(LineReader& in) {
    const Token& t = in.take("the dialog's name");
    DialogSelector s;
    // Quotes are tested first, so "*" or "a/b" in quotes is a caption, not a wildcard or a
    // library.
    if (t.quoted) {
        s.kind = DialogSelector::Kind::Caption;
        s.caption = toWide(t.text);
    } else if (t.text == "*") {
        s.kind = DialogSelector::Kind::Any;
    } else if (std::size_t slash = t.text.find('/'); slash != std::string::npos) {
        s.kind = DialogSelector::Kind::LibraryTemplate;
        // wardlight/201 splits at its first slash into the library wardlight and the id 201. With
        // a second slash the rest is not a number and the line is refused.
        s.library = t.text.substr(0, slash);
        if (s.library.empty()) {
            in.fail("a dialog name needs its library before the '/'");
        }
        s.templateId = static_cast<unsigned>(
            in.number(std::string_view(t.text).substr(slash + 1), 0, 65535, "a template id"));
    } else {
        s.kind = DialogSelector::Kind::TemplateId;
        s.templateId = static_cast<unsigned>(in.number(t.text, 0, 65535, "a dialog name"));
    }
    return s;
}

// A control: its id, or (quoted) a button's label.
void parseControl(LineReader& in, DialogAction& action) {
    const Token& t = in.take("a control id or a button label");
    if (t.quoted) {
        action.label = toWide(t.text);
    } else {
        // Ids start at 1, so a controlId of 0 in a parsed click means that a label was given.
        action.controlId = static_cast<int>(in.number(t.text, 1, 65535, "a control id"));
    }
}

void parseRow(LineReader& in, DialogAction& action) {
    const Token& t = in.take("a row number or a row's text");
    if (t.quoted) {
        action.label = toWide(t.text);
    } else {
        // As with control ids, a row left at 0 tells that the row is chosen by its text.
        action.row = static_cast<int>(in.number(t.text, 1, 1000000, "a row number from 1"));
    }
}

// Reads one verb and just the operands it takes, leaving the reader at the next verb, so parse can
// call it until the line is done. For example, click "OK" key enter yields a Click with the label
// OK, then a Key with Enter. Fields a verb does not use keep their defaults. Verbs must be in
// lower case; key names need not be.
DialogAction parseAction(LineReader& in) {
    std::string verb = in.word("an action");
    DialogAction action;
    if (verb == "type") {
        action.kind = DialogAction::Kind::Type;
        action.controlId =
            static_cast<int>(in.number(in.word("an edit's id"), 1, 65535, "an edit's id"));
        action.text = toWide(in.quoted("the text to type"));
    } else if (verb == "pin") {
        action.kind = DialogAction::Kind::Pin;
        action.text = toWide(in.quoted("the PIN"));
    } else if (verb == "click") {
        action.kind = DialogAction::Kind::Click;
        parseControl(in, action);
    } else if (verb == "row") {
        action.kind = DialogAction::Kind::Row;
        parseRow(in, action);
    } else if (verb == "doubleclick") {
        action.kind = DialogAction::Kind::DoubleClick;
        parseRow(in, action);
    } else if (verb == "key") {
        action.kind = DialogAction::Kind::Key;
        std::string key = in.word("a key");
        if (sameIgnoringCase(key, "enter")) {
            action.key = DialogKey::Enter;
        } else if (sameIgnoringCase(key, "esc") || sameIgnoringCase(key, "escape")) {
            action.key = DialogKey::Escape;
        } else if (sameIgnoringCase(key, "tab")) {
            action.key = DialogKey::Tab;
        } else if (sameIgnoringCase(key, "space")) {
            action.key = DialogKey::Space;
        } else {
            in.fail("unknown key (enter, esc, tab or space)");
        }
    } else if (verb == "wait") {
        action.kind = DialogAction::Kind::Wait;
        action.ms = static_cast<std::uint64_t>(
            in.number(in.word("milliseconds"), 0, 3600000, "milliseconds (at most an hour)"));
    } else if (verb == "close") {
        action.kind = DialogAction::Kind::Close;
    } else {
        in.fail("unknown action (type, pin, click, row, doubleclick, key, wait, close)");
    }
    return action;
}

}  // namespace

// Compares only the fields that belong to the kind: the id 201 alone fits dialog 201 of any
// library, while a caption must be equal in full, case included.
bool DialogSelector::matches(std::string_view dialogLibrary, unsigned dialogId,
                             std::wstring_view dialogCaption) const {
    switch (kind) {
        case Kind::Any:
            return true;
        case Kind::TemplateId:
            return dialogId == templateId;
        case Kind::LibraryTemplate:
            return dialogId == templateId && sameIgnoringCase(dialogLibrary, library);
        case Kind::Caption:
            return dialogCaption == caption;
    }
    return false;
}

// 0 can stand for an unknown name because the ids in the table start at 1, with IDOK.
int buttonFromName(std::string_view name) {
    static const struct {
        const char* name;
        int id;
    } kButtons[] = {{"ok", IDOK},       {"cancel", IDCANCEL}, {"abort", IDABORT},
                    {"retry", IDRETRY}, {"ignore", IDIGNORE}, {"yes", IDYES},
                    {"no", IDNO}};
    for (const auto& b : kButtons) {
        if (sameIgnoringCase(name, b.name)) {
            return b.id;
        }
    }
    return 0;
}

const char* buttonName(int button) {
    switch (button) {
        case IDOK:
            return "OK";
        case IDCANCEL:
            return "Cancel";
        case IDABORT:
            return "Abort";
        case IDRETRY:
            return "Retry";
        case IDIGNORE:
            return "Ignore";
        case IDYES:
            return "Yes";
        case IDNO:
            return "No";
        default:
            return "?";
    }
}

// A line such as messagebox "expired" ok becomes a MessageBoxAnswer with the text expired and the
// button IDOK. Each of the two lists keeps the order of the file.
Answers Answers::parse(std::string_view text) {
    Answers answers;
    int lineNumber = 0;
    std::size_t start = 0;
    // A UTF-8 byte order mark would otherwise become part of the first word.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        start = 3;
    }
    // After a final newline, start equals the size, and one more empty line is read and skipped.
    // After a last line without a newline it is the size plus one, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // Blank and comment lines count too, so the number agrees with what an editor shows.
        ++lineNumber;
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.find('\0') != std::string_view::npos) {
            throw AnswersError(lineNumber, "the line holds a NUL byte");
        }
        LineReader in(tokenize(line, lineNumber), lineNumber);
        if (in.done()) {
            continue;
        }
        std::string kind = in.word("'dialog' or 'messagebox'");
        if (kind == "dialog") {
            DialogAnswer answer;
            answer.line = lineNumber;
            answer.selector = parseSelector(in);
            // A dialog line without actions is accepted and stores an empty list.
            while (!in.done()) {
                answer.actions.push_back(parseAction(in));
            }
            answers.dialogs.push_back(std::move(answer));
        } else if (kind == "messagebox") {
            MessageBoxAnswer answer;
            answer.line = lineNumber;
            // Without a quoted text textContains stays unset, which is distinct from holding an
            // empty text.
            if (const Token* t = in.peek(); t && t->quoted) {
                answer.textContains = toWide(in.quoted("the text"));
            }
            std::string button = in.word("a button");
            answer.button = buttonFromName(button);
            if (!answer.button) {
                in.fail("unknown button (OK, Cancel, Abort, Retry, Ignore, Yes, No)");
            }
            if (!in.done()) {
                in.fail("nothing may follow a message box's button");
            }
            answers.messageBoxes.push_back(std::move(answer));
        } else {
            in.fail("a line starts with 'dialog' or 'messagebox'");
        }
    }
    return answers;
}

Answers Answers::load(const std::string& path) {
    FileText file = readFileText(path);
    if (file.openError != 0) {
        throw AnswersError(0, std::string("cannot read it: ") + std::strerror(file.openError));
    }
    // What was read before the failure is dropped, since part of a file could still parse as valid
    // answers.
    if (file.readFailed) {
        throw AnswersError(0, "cannot read it");
    }
    return parse(file.text);
}

}  // namespace keystead::pagehost
