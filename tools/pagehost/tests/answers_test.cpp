// The answers file: what each line means, and the lines it refuses (with
// their number, never their text).
#include <gtest/gtest.h>

#include <string>

#include "answers.h"
#include "platform/ui.h"

namespace keystead::pagehost {
namespace {

using Kind = DialogAction::Kind;

TEST(PagehostAnswers, ReadsDialogAnswersWithTheirActions) {
    Answers a = Answers::parse(
        "# a comment line\n"
        "\n"
        "dialog \"Token Login\" pin \"12\\\"34\" type 1003 \"\\u4E2D x\" click \"OK\"  # trailing\n"
        "dialog inkstone/102 click 2 key esc wait 1500 close\n"
        "dialog 103 row 2 doubleclick \"Alice\" key Enter\n"
        "dialog * key tab key space\r\n");
    // An ASSERT, because the entries are indexed below and a short list must stop the test first.
    // Six lines give four entries: the comment and the blank line add none.
    ASSERT_EQ(a.dialogs.size(), 4u);
    EXPECT_TRUE(a.messageBoxes.empty());

    const DialogAnswer& first = a.dialogs[0];
    EXPECT_EQ(first.line, 3);
    EXPECT_EQ(first.selector.kind, DialogSelector::Kind::Caption);
    EXPECT_EQ(first.selector.caption, L"Token Login");
    ASSERT_EQ(first.actions.size(), 3u);
    EXPECT_EQ(first.actions[0].kind, Kind::Pin);
    // After C++ unescaping the file holds 12\"34 between its quotes, and the parser's own
    // unescaping leaves five characters, 12"34.
    EXPECT_EQ(first.actions[0].text, L"12\"34");
    EXPECT_EQ(first.actions[1].kind, Kind::Type);
    EXPECT_EQ(first.actions[1].controlId, 1003);
    EXPECT_EQ(first.actions[1].text, L"中 x");
    EXPECT_EQ(first.actions[2].kind, Kind::Click);
    EXPECT_EQ(first.actions[2].label, L"OK");

    const DialogAnswer& second = a.dialogs[1];
    EXPECT_EQ(second.selector.kind, DialogSelector::Kind::LibraryTemplate);
    EXPECT_EQ(second.selector.library, "inkstone");
    EXPECT_EQ(second.selector.templateId, 102u);
    ASSERT_EQ(second.actions.size(), 4u);
    // A bare number after click goes to controlId, while the quoted "OK" of the first entry went
    // to label.
    EXPECT_EQ(second.actions[0].controlId, 2);
    EXPECT_EQ(second.actions[1].key, DialogKey::Escape);
    EXPECT_EQ(second.actions[2].ms, 1500u);
    EXPECT_EQ(second.actions[3].kind, Kind::Close);

    const DialogAnswer& third = a.dialogs[2];
    EXPECT_EQ(third.selector.kind, DialogSelector::Kind::TemplateId);
    EXPECT_EQ(third.actions[0].kind, Kind::Row);
    // The row stays as written, counted from 1; the refusal of "row 0" below belongs to the same
    // rule.
    EXPECT_EQ(third.actions[0].row, 2);
    EXPECT_EQ(third.actions[1].kind, Kind::DoubleClick);
    EXPECT_EQ(third.actions[1].label, L"Alice");
    EXPECT_EQ(third.actions[2].key, DialogKey::Enter);

    EXPECT_EQ(a.dialogs[3].selector.kind, DialogSelector::Kind::Any);
    // This line ends in \r\n, so the carriage return must not become part of the key name "space".
    EXPECT_EQ(a.dialogs[3].line, 6);
}

TEST(PagehostAnswers, ReadsMessageBoxAnswers) {
    // The three leading bytes are a UTF-8 byte order mark. It has to be dropped before the first
    // word is read, or that word would not equal messagebox.
    Answers a = Answers::parse("\xEF\xBB\xBFmessagebox \"customer service\" ok\nmessagebox No\n");
    ASSERT_EQ(a.messageBoxes.size(), 2u);
    EXPECT_EQ(a.messageBoxes[0].line, 1);
    EXPECT_EQ(a.messageBoxes[0].textContains, std::wstring(L"customer service"));
    EXPECT_EQ(a.messageBoxes[0].button, IDOK);
    // Without a quoted text the field is unset rather than an empty string.
    EXPECT_FALSE(a.messageBoxes[1].textContains.has_value());
    EXPECT_EQ(a.messageBoxes[1].button, IDNO);
}

TEST(PagehostAnswers, SelectorsMatch) {
    Answers a = Answers::parse("dialog *\ndialog 102\ndialog INKSTONE/102\ndialog \"卡片登入\"\n");
    EXPECT_TRUE(a.dialogs[0].selector.matches("pickwell", 103, L"x"));
    EXPECT_TRUE(a.dialogs[1].selector.matches("wardlight", 102, L""));
    // Ids compare as whole numbers: 1020 begins with 102 but is another dialog.
    EXPECT_FALSE(a.dialogs[1].selector.matches("wardlight", 1020, L""));
    // The library name matches without regard to case, INKSTONE against inkstone, but the library
    // must agree as well as the id, as the next check shows.
    EXPECT_TRUE(a.dialogs[2].selector.matches("inkstone", 102, L""));
    EXPECT_FALSE(a.dialogs[2].selector.matches("pickwell", 102, L""));
    EXPECT_TRUE(a.dialogs[3].selector.matches("x", 1, L"卡片登入"));
    // A caption must match in full; one trailing space is enough to miss.
    EXPECT_FALSE(a.dialogs[3].selector.matches("x", 1, L"卡片登入 "));
}

// The text is a view with its own length, so that a row can carry a NUL byte in the middle.
struct BadLine {
    std::string_view text;
    int line;
    const char* message;
};

// The escape \0 ends at the x, which is no octal digit, so the array holds a real NUL between 98
// and x. The row that uses it passes sizeof minus 1 to leave out just the closing terminator.
constexpr char kNulLine[] = "dialog 1 pin \"98\0x\"";

class PagehostAnswersRefused : public ::testing::TestWithParam<BadLine> {};

TEST_P(PagehostAnswersRefused, NamingTheLineNotItsText) {
    const BadLine& bad = GetParam();
    try {
        Answers::parse(bad.text);
        // Reached only if parse returned normally, which is itself the failure.
        FAIL() << "accepted line " << bad.line;
    } catch (const AnswersError& e) {
        EXPECT_EQ(e.line(), bad.line);
        EXPECT_STREQ(e.what(), bad.message);
        // The digits 98765 stand in the refused lines as a PIN or typed text, so finding them in
        // the message would mean that an error can print a PIN.
        EXPECT_EQ(std::string(e.what()).find("98765"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PagehostAnswersRefused,
    ::testing::Values(
        BadLine{"dialog 1 pin \"98765\" clack 1", 1,
                "unknown action (type, pin, click, row, doubleclick, key, wait, close)"},
        BadLine{"\n\ndialog 1 pin \"98765", 3, "a quoted string is not closed"},
        BadLine{"dialog 1 pin 98765", 1, "expected the PIN in double quotes"},
        BadLine{"dialog", 1, "missing the dialog's name"},
        BadLine{"dialog /5", 1, "a dialog name needs its library before the '/'"},
        BadLine{"dialog lib/x", 1, "expected a template id"},
        BadLine{"dialog abc", 1, "expected a dialog name"},
        BadLine{"dialog 1 type \"98765\"", 1, "expected an edit's id, found a quoted string"},
        BadLine{"dialog 1 type 0 \"98765\"", 1, "expected an edit's id"},
        BadLine{"dialog 1 row 0", 1, "expected a row number from 1"},
        BadLine{"dialog 1 key f1", 1, "unknown key (enter, esc, tab or space)"},
        BadLine{"dialog 1 wait -1", 1, "expected milliseconds (at most an hour)"},
        BadLine{"dialog 1 pin \"98765\\q\"", 1, "unknown escape in a quoted string"},
        BadLine{"dialog 1 type 5 \"\\uD800\"", 1, "a \\u escape needs four hex digits"},
        BadLine{"messagebox Maybe", 1,
                "unknown button (OK, Cancel, Abort, Retry, Ignore, Yes, No)"},
        BadLine{"messagebox OK Cancel", 1, "nothing may follow a message box's button"},
        BadLine{"messagebox", 1, "missing a button"},
        BadLine{"click 1", 1, "a line starts with 'dialog' or 'messagebox'"},
        BadLine{"\"dialog\" 1", 1, "expected 'dialog' or 'messagebox', found a quoted string"},
        BadLine{std::string_view(kNulLine, sizeof kNulLine - 1), 1, "the line holds a NUL byte"}));

TEST(PagehostAnswers, ReportsAFileItCannotRead) {
    struct Case {
        const char* path;
        const char* message;
    };
    // The expected endings are the system's error texts for a missing file and for a directory.
    for (const Case& c : {Case{"/nonexistent/answers", "cannot read it: No such file or directory"},
                          Case{"/", "cannot read it: Is a directory"}}) {
        try {
            Answers::load(c.path);
            // ADD_FAILURE does not leave the test, so the second path is still tried after the
            // first one fails.
            ADD_FAILURE() << c.path << " was read";
        } catch (const AnswersError& e) {
            EXPECT_EQ(e.line(), 0);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace keystead::pagehost
