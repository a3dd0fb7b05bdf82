// Holds a control's README to its dispatch table: every member of the
// table has one row in the README's member table (DISPID, kind, name and
// the parameters in order with their types and directions), and the README
// lists no member the table lacks; and what it quotes of the control's
// string table is the table's text in both languages. Built once per
// control, with the control's dispatch source; KEYSTEAD_MEMBER_README names
// its README, KEYSTEAD_MEMBER_RESOURCES (when the control has a string
// table) its resource library.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/control.h"
#include "platform/resources.h"
#include "platform/text.h"

#ifndef KEYSTEAD_MEMBER_README
#error "KEYSTEAD_MEMBER_README must name the control's README"
#endif

namespace {

using keystead::com::Direction;
using keystead::com::DispatchTable;
using keystead::com::Member;
using keystead::com::MemberKind;
using keystead::com::Parameter;

// The four leading columns of a member table; more columns may follow.
const std::vector<std::string> kHeader = {"DISPID", "kind", "name", "parameters"};

// The text is half of a row's key, so the README must spell the kind exactly like this; "Method"
// or "property-get" would be reported as a member the table lacks.
std::string kindText(MemberKind kind) {
    switch (kind) {
        case MemberKind::Method:
            return "method";
        case MemberKind::PropertyGet:
            return "property get";
        case MemberKind::PropertyPut:
            return "property put";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Gives the type without any pointer star; parameterText adds that according to the direction.
std::string typeText(VARTYPE type) {
    switch (type) {
        case VT_BSTR:
            return "BSTR";
        case VT_I4:
            return "LONG";
        case VT_UI4:
            return "ULONG";
        case VT_I2:
            return "SHORT";
        case VT_BOOL:
            return "VARIANT_BOOL";
        case VT_R8:
            return "DOUBLE";
        case VT_VARIANT:
            return "VARIANT";
        case VT_DISPATCH:
            return "IDispatch*";
        default:
            // An unlisted type still gets a distinct text instead of being lost: VT_UNKNOWN, for
            // example, gives "VARTYPE 13".
            return "VARTYPE " + std::to_string(type);
    }
}

// Builds direction, type and name in that order. A VT_BSTR return value called pVal becomes "[out,
// retval] BSTR* pVal": the table holds the plain type, and the star comes from the direction.
std::string parameterText(const Parameter& parameter) {
    std::string text;
    switch (parameter.direction) {
        case Direction::In:
            text = "[in] " + typeText(parameter.type);
            break;
        case Direction::Out:
            text = "[out] " + typeText(parameter.type) + "*";
            break;
        case Direction::RetVal:
            text = "[out, retval] " + typeText(parameter.type) + "*";
            break;
    }
    // A nameless parameter ends after its type, as in "[in] LONG". A blank left at the end would
    // match no README cell, because cellText strips trailing blanks.
    if (!parameter.name.empty()) {
        text += " " + parameter.name;
    }
    return text;
}

// One member as its README row says it: the key and the rest.
using RowKey = std::pair<long, std::string>;  // DISPID, kind
// What is compared once the keys agree; the defaulted operator compares both strings exactly, case
// included.
struct Row {
    std::string name;
    std::string parameters;
    bool operator==(const Row&) const = default;
};

std::string parametersText(const std::vector<Parameter>& parameters) {
    if (parameters.empty()) {
        // An empty list has a word of its own, so a README cell left blank does not pass for a
        // member without parameters.
        return "none";
    }
    std::string text;
    for (const Parameter& parameter : parameters) {
        // The text is still empty at the first parameter alone, so ", " goes between entries and
        // not before the first.
        text += (text.empty() ? "" : ", ") + parameterText(parameter);
    }
    return text;
}

// Turns the dispatch table into the form the README is read into, so that both sides can be
// compared as plain text. With the kind in the key, the get and the put of one DISPID stay two
// rows.
std::map<RowKey, Row> rowsOf(const DispatchTable& table) {
    std::map<RowKey, Row> rows;
    for (const Member& member : table.members()) {
        rows[{member.dispid, kindText(member.kind)}] = {member.name,
                                                        parametersText(member.parameters)};
    }
    return rows;
}

// Writes a row in README syntax, for messages and for tableText. The code marks disappear again in
// cellText, so a printed row that is pasted into the README reads back as equal.
std::string rowLine(const RowKey& key, const Row& row) {
    return "| " + std::to_string(key.first) + " | " + key.second + " | `" + row.name + "` | `" +
           row.parameters + "` |";
}

// A cell without its code marks and with single blanks.
std::string cellText(const std::string& cell) {
    std::string text;
    for (char c : cell) {
        // Code marks are dropped wherever they stand, so `sign` and sign are the same name to the
        // comparison.
        if (c == '`') {
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Writes one blank for a run of blanks and tabs, and none at the start: "  [in]   LONG
            // " becomes "[in] LONG" once the loop below has cut the end.
            if (!text.empty() && text.back() != ' ') {
                text += ' ';
            }
            continue;
        }
        text += c;
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Splits at the bars: "| 1 | x |" gives "1" and "x". Text before the first bar is ignored, and a
// bar within a cell splits it even inside code marks.
std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string::size_type start = line.find('|');
    while (start != std::string::npos) {
        const std::string::size_type end = line.find('|', start + 1);
        // A cell counts only when a bar closes it, so a row without its final bar loses its last
        // cell.
        if (end == std::string::npos) {
            break;
        }
        cells.push_back(cellText(line.substr(start + 1, end - start - 1)));
        // The bar that closes one cell opens the next.
        start = end;
    }
    return cells;
}

bool startsWith(const std::vector<std::string>& cells, const std::vector<std::string>& header) {
    // The size test comes first because std::equal reads as many cells as the header has. Columns
    // beyond the header's are allowed.
    return cells.size() >= header.size() && std::equal(header.begin(), header.end(), cells.begin());
}

// One row of a Markdown table: its line number and its cells.
struct TableRow {
    // Counted from 1 over the whole text, not within the table.
    int line;
    std::vector<std::string> cells;
    std::string text;
};

// The rows of every table of the text whose header starts with header.
std::vector<TableRow> tableRows(const std::string& text, const std::vector<std::string>& header) {
    std::vector<TableRow> rows;
    std::istringstream lines(text);
    std::string line;
    // Two flags carry the position: outside a table, after a matching header, and after the
    // separator line. Rows are collected only in the last state.
    bool inTable = false;
    bool separatorSeen = false;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        const auto first = line.find_first_not_of(' ');
        // A line that does not begin with a bar, leading spaces aside, ends the table, so a later
        // one has to show its own header.
        if (first == std::string::npos || line[first] != '|') {
            inTable = false;
            continue;
        }
        std::vector<std::string> cells = cellsOf(line);
        if (!inTable) {
            // Outside a matching table each bar line is tried as a header. The rows of a table
            // with another header thus fail this test one by one and are not collected.
            inTable = startsWith(cells, header);
            separatorSeen = false;
        } else if (!separatorSeen) {
            // The line after the header is taken for the separator and skipped without a look at
            // its content.
            separatorSeen = true;
        } else {
            rows.push_back({lineNumber, std::move(cells), line});
        }
    }
    return rows;
}

std::string where(const TableRow& row) {
    return "README line " + std::to_string(row.line) + ": ";
}

// Reads every member table of the text (a table whose header starts with
// kHeader) and compares its rows with the dispatch table's: what they
// disagree on, one line each.
std::vector<std::string> compare(const std::string& readme, const std::map<RowKey, Row>& expected) {
    std::vector<std::string> findings;
    // Holds the keys the README has shown so far. It serves twice, to catch a second row for a key
    // and to find the missing members at the end.
    std::map<RowKey, Row> found;
    for (const TableRow& tableRow : tableRows(readme, kHeader)) {
        const std::vector<std::string>& cells = tableRow.cells;
        // Guards the accesses to cells[0] to cells[3] below.
        if (cells.size() < kHeader.size()) {
            findings.push_back(where(tableRow) + "a member row needs four cells: " + tableRow.text);
            continue;
        }
        long dispid = 0;
        std::size_t used = 0;
        try {
            dispid = std::stol(cells[0], &used);
        } catch (const std::exception&) {
            // std::stol throws when there is no number or when it does not fit a long; zero
            // characters used marks both cases for the check below.
            used = 0;
        }
        // The whole cell must be the number: for "12a" stol stops after 2 of 3 characters, so the
        // row is reported instead of passing as DISPID 12.
        if (used == 0 || used != cells[0].size()) {
            findings.push_back(where(tableRow) + "DISPID \"" + cells[0] + "\" is not a number");
            continue;
        }
        const RowKey key{dispid, cells[1]};
        const Row row{cells[2], cells[3]};
        // emplace keeps the first row and refuses the second. The repeated row is reported once
        // and not compared with the table.
        if (!found.emplace(key, row).second) {
            findings.push_back(where(tableRow) + "a second row for " + rowLine(key, row));
            continue;
        }
        const auto match = expected.find(key);
        if (match == expected.end()) {
            findings.push_back(where(tableRow) +
                               "no such member in the dispatch table: " + rowLine(key, row));
        } else if (!(match->second == row)) {
            // The key was found, so the name or the parameters differ; both versions are printed
            // one under the other.
            findings.push_back(where(tableRow) + "differs from the dispatch table:\n    README: " +
                               rowLine(key, row) + "\n    table:  " + rowLine(key, match->second));
        }
    }
    // Runs after all README rows are read, so these findings come last, ordered by DISPID and then
    // kind. A row that merely differs is in found and is not reported again as missing, but a row
    // skipped for a bad DISPID is.
    for (const auto& [key, row] : expected) {
        if (!found.contains(key)) {
            findings.push_back("missing from the README: " + rowLine(key, row));
        }
    }
    return findings;
}

std::string tableText(const std::map<RowKey, Row>& rows) {
    std::string text = "| DISPID | kind | name | parameters |\n|---|---|---|---|\n";
    for (const auto& [key, row] : rows) {
        text += rowLine(key, row) + "\n";
    }
    return text;
}

// A file that cannot be opened gives an empty string and no error of its own, which is why the
// first test asserts that the text is not empty.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string joined(const std::vector<std::string>& findings) {
    std::string text;
    for (const std::string& finding : findings) {
        text += finding + "\n";
    }
    return text;
}

TEST(MemberReference, TheReadmeListsEveryMemberAsTheDispatchTableHasIt) {
    const std::string readme = readFile(KEYSTEAD_MEMBER_README);
    ASSERT_FALSE(readme.empty()) << KEYSTEAD_MEMBER_README << " cannot be read";
    const std::map<RowKey, Row> expected = rowsOf(keystead::com::thisDispatchTable());
    // With nothing expected, a README without any member table would pass, so an empty dispatch
    // table has to fail here.
    ASSERT_FALSE(expected.empty());

    const std::vector<std::string> findings = compare(readme, expected);
    // On failure the message also carries the complete table as the README should have it, ready
    // to be copied.
    EXPECT_TRUE(findings.empty()) << KEYSTEAD_MEMBER_README << ":\n"
                                  << joined(findings)
                                  << "\nThe dispatch table as a README member table:\n"
                                  << tableText(expected);
}

// The check itself: a README that drops a member, adds one, or gives one
// another DISPID, kind, name or parameter list is caught, each fault on
// its own line; other tables of the README are no member rows.
TEST(MemberReference, EachKindOfDriftIsFound) {
    const std::map<RowKey, Row> expected = {
        {{1, "property get"}, {"LastErrorStr", "[out, retval] BSTR* pVal"}},
        {{2, "method"}, {"sign", "[in] BSTR signerCert, [out, retval] LONG* pVal"}},
        {{3, "property put"}, {"PWDCatch", "[in] LONG"}},
        {{4, "method"}, {"ShowGR", "[out, retval] LONG* retVal"}},
    };
    const std::string good =
        "# a control\n\n| setting | default |\n|---|---|\n| 1 | x |\n\n"
        "| DISPID | kind | name | parameters | notes |\n|---|---|---|---|---|\n"
        "| 1 | property get | `LastErrorStr` | `[out, retval] BSTR* pVal` | text |\n"
        "| 2 | method | `sign` | `[in] BSTR signerCert, [out, retval] LONG* pVal` | |\n"
        "| 3 | property put | `PWDCatch` | `[in] LONG` | |\n"
        "| 4 | method | `ShowGR` | `[out, retval] LONG* retVal` | |\n";
    // The unchanged text must give no findings, or the counts in the cases below would prove
    // nothing.
    EXPECT_TRUE(compare(good, expected).empty()) << joined(compare(good, expected));

    struct Case {
        const char* fault;
        std::string from;
        std::string to;
        // In the order compare reports them: README rows first, then missing members.
        std::vector<std::string> expectedFindings;  // the starts of the lines
    };
    // Some faults yield two findings. Changing DISPID 4 to 5 makes row 5 unknown and leaves member
    // 4 without a row, whereas a changed name keeps its key and yields one.
    const std::vector<Case> cases = {
        {"a missing row",
         "| 3 | property put | `PWDCatch` | `[in] LONG` | |\n",
         "",
         {"missing from the README: | 3 | property put | `PWDCatch`"}},
        {"an extra row",
         "| 4 |",
         "| 9 | method | `gone` | `none` | |\n| 4 |",
         {"README line 12: no such member in the dispatch table: | 9 | method | `gone`"}},
        {"swapped parameters",
         "`[in] BSTR signerCert, [out, retval] LONG* pVal`",
         "`[out, retval] LONG* pVal, [in] BSTR signerCert`",
         {"README line 10: differs from the dispatch table:"}},
        {"a wrong type",
         "`[in] LONG`",
         "`[in] BSTR`",
         {"README line 11: differs from the dispatch table:"}},
        {"a missing direction",
         "`[out, retval] LONG* retVal`",
         "`LONG* retVal`",
         {"README line 12: differs from the dispatch table:"}},
        {"another DISPID",
         "| 4 | method",
         "| 5 | method",
         {"README line 12: no such member in the dispatch table: | 5 | method",
          "missing from the README: | 4 | method"}},
        {"another kind",
         "| 1 | property get",
         "| 1 | method",
         {"README line 9: no such member in the dispatch table: | 1 | method",
          "missing from the README: | 1 | property get"}},
        {"another name", "`sign`", "`Sign`", {"README line 10: differs from the dispatch table:"}},
        {"a row twice",
         "| 4 |",
         "| 3 | property put | `PWDCatch` | `[in] LONG` | |\n| 4 |",
         {"README line 12: a second row for | 3 | property put"}},
        {"a DISPID that is no number",
         "| 4 |",
         "| four |",
         {"README line 12: DISPID \"four\" is not a number",
          "missing from the README: | 4 | method"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::string readme = good;
        const auto at = readme.find(c.from);
        // Makes sure the edit takes hold; a pattern that no longer occurs in the good text would
        // leave nothing to detect. Only its first occurrence is replaced.
        ASSERT_NE(at, std::string::npos);
        readme.replace(at, c.from.size(), c.to);
        const std::vector<std::string> findings = compare(readme, expected);
        // Has to stop the case on a different count, because the loop below indexes both lists
        // together.
        ASSERT_EQ(findings.size(), c.expectedFindings.size()) << joined(findings);
        for (std::size_t i = 0; i < findings.size(); ++i) {
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the line open.
            EXPECT_EQ(findings[i].rfind(c.expectedFindings[i], 0), 0u) << findings[i];
        }
    }
}

#ifdef KEYSTEAD_MEMBER_RESOURCES
// The texts a README quotes from the control's string table, in a table
//   | code | string | English | Chinese |
// whose rows give the string's id and its texts in 1033 and 1028 exactly.
const std::vector<std::string> kTextHeader = {"code", "string", "English", "Chinese"};

// Looks the library up by the name given at build time; null when the catalogue has none of that
// name, which the test asserts on before using it.
const keystead::platform::ResourceLibrary* controlResources() {
    for (const keystead::platform::ResourceLibrary* library :
         keystead::platform::cataloguedResources()) {
        if (library->name() == KEYSTEAD_MEMBER_RESOURCES) {
            return library;
        }
    }
    return nullptr;
}

// The string in one language, as a README cell shows it.
std::string stringIn(const keystead::platform::ResourceLibrary& library, UINT id, LANGID language) {
    // The lookup follows the thread's UI language, which is shared state, so the old value is
    // saved here and put back right after the lookup.
    const LANGID before = GetThreadUILanguage();
    SetThreadUILanguage(language);
    const std::optional<std::wstring> text = library.findString(id);
    SetThreadUILanguage(before);
    // The string goes through cellText just as the README cell did, so code marks and runs of
    // blanks cannot make the two differ. A missing id gives a text such as "(no string 42)", which
    // then shows up in the failed comparison.
    return text ? cellText(keystead::platform::toUtf8(*text))
                : "(no string " + std::to_string(id) + ")";
}

TEST(MemberReference, TheReadmeQuotesTheStringTableExactly) {
    const keystead::platform::ResourceLibrary* library = controlResources();
    ASSERT_NE(library, nullptr) << "no resources named " << KEYSTEAD_MEMBER_RESOURCES;
    const std::vector<TableRow> rows = tableRows(readFile(KEYSTEAD_MEMBER_README), kTextHeader);
    // Without this a README whose text table was removed or given another header would pass, since
    // the loop would have no rows to check.
    ASSERT_FALSE(rows.empty()) << KEYSTEAD_MEMBER_README << " quotes none of its strings";
    for (const TableRow& row : rows) {
        SCOPED_TRACE(where(row) + row.text);
        // Protects the accesses to columns 1 to 3 in a row that is too short.
        ASSERT_GE(row.cells.size(), kTextHeader.size());
        // The id comes from the second column; the first, the code, is not checked. A cell that
        // does not start with a number makes stoul throw, which GoogleTest reports as a failure of
        // this test.
        const UINT id = static_cast<UINT>(std::stoul(row.cells[1]));
        EXPECT_EQ(row.cells[2], stringIn(*library, id, keystead::platform::kLanguageEnglish));
        EXPECT_EQ(row.cells[3],
                  stringIn(*library, id, keystead::platform::kLanguageTraditionalChinese));
    }
}
#endif

}  // namespace
