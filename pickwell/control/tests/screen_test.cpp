// Pickwell's certificate chooser on a real X server, as a customer sees it
// when selectCertificate finds three candidates in the store: the column
// headers and the rows that the dialog's code fills, a row clicked through
// the X server and OK. Screenshots go to <build>/screenshots.
#include <gtest/gtest.h>

#include <vector>

#include "pickwell_page.h"
#include "screen.h"

namespace pickwell::testing {
namespace {

using keystead::testing::Screen;
using keystead::testing::screenshotDirectory;

// The texts expected in one UI language. The test sets `id` as the thread's UI language, and `id`
// also goes into the screenshot's file name and the test's name, so each entry needs an id of its
// own.
struct Language {
    LANGID id;
    const char* caption;
    std::vector<std::string> headers;
    const char* signature;  // the key usage column of a signing certificate
    const char* expiredMark;
    const char* ok;
};

class PickwellOnScreen : public PickwellPage, public ::testing::WithParamInterface<Language> {
protected:
    void SetUp() override {
        KEYSTEAD_REQUIRE_SCREEN();
        PickwellPage::SetUp();
    }
};

// The cast relies on kList being the dialog's list control. The view keeps ownership of the
// returned widget.
GtkTreeView* listOf(ui::gtk::DialogView& view) {
    return GTK_TREE_VIEW(view.inputWidget(kList));
}

// Each row's texts as the list view shows them.
std::vector<std::vector<std::string>> rowsOf(GtkTreeView* tree) {
    std::vector<std::vector<std::string>> rows;
    GtkTreeModel* model = gtk_tree_view_get_model(tree);
    const int columns = gtk_tree_model_get_n_columns(model);
    GtkTreeIter row;
    // get_iter_first fills the iterator and returns FALSE on an empty model, so an empty list
    // yields no rows.
    for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more;
         more = gtk_tree_model_iter_next(model, &row)) {
        std::vector<std::string> texts;
        for (int column = 0; column < columns; ++column) {
            gchar* text = nullptr;
            // For a string column GTK hands out a newly allocated copy, which is why it is freed
            // below. The gchar* target requires that every column of the model holds strings.
            gtk_tree_model_get(model, &row, column, &text, -1);
            // A null cell becomes an empty string, so later texts keep their column index.
            texts.emplace_back(text ? text : "");
            g_free(text);
        }
        rows.push_back(std::move(texts));
    }
    return rows;
}

// Titles come in the order in which the view shows its columns; a column without a title still
// takes its place, as an empty string.
std::vector<std::string> headersOf(GtkTreeView* tree) {
    std::vector<std::string> headers;
    for (guint i = 0; i < gtk_tree_view_get_n_columns(tree); ++i) {
        const char* title = gtk_tree_view_column_get_title(gtk_tree_view_get_column(tree, i));
        headers.emplace_back(title ? title : "");
    }
    return headers;
}

// Clicks the middle of the row's first cell, where a person would.
void clickRow(ui::gtk::DialogView& view, int row) {
    GtkTreeView* tree = listOf(view);
    // The -1 ends the index list, so this path names a top-level row, counted from 0.
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle cell{};
    gtk_tree_view_get_cell_area(tree, path, gtk_tree_view_get_column(tree, 0), &cell);
    gtk_tree_path_free(path);
    int x = 0;
    int y = 0;
    // The cell area is relative to the tree's bin window, which leaves out the header row. Without
    // this conversion the click would land too high by the header's height. A cell at y 24 with
    // height 20 is aimed at y 34 before the conversion.
    gtk_tree_view_convert_bin_window_to_widget_coords(tree, cell.x + cell.width / 2,
                                                      cell.y + cell.height / 2, &x, &y);
    GtkWidget* top = GTK_WIDGET(view.toplevel());
    int inTopX = 0;
    int inTopY = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(tree), top, x, y, &inTopX, &inTopY);
    int originX = 0;
    int originY = 0;
    // The click needs screen coordinates, so the position inside the toplevel is added to the
    // origin of its window on the root window.
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    Screen::clickAt(originX + inTopX, originY + inTopY);
}

TEST_P(PickwellOnScreen, TheChooserListsTheStoreAndTakesTheClickedRow) {
    const Language& language = GetParam();
    // This has to follow SetUp, which sets 1033 for every test; set earlier, the 1028 case would
    // run in English.
    SetThreadUILanguage(language.id);
    // The file names' prefixes fix the order of the rows. Cleo's certificate ended two days ago,
    // and its row is still expected, with the expired mark.
    add("1-a.cer", person("Anna"));
    add("2-b.cer", person("Ben"));
    add("3-c.cer", expired("Cleo"));

    Screen screen;
    // Counted because the expectations inside the handler run only if a dialog is shown.
    int dialogs = 0;
    std::string caption, ok;
    int focusAtOpen = 0;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        ++dialogs;
        EXPECT_EQ(view.window().templateId(), kSelectionDialog);
        caption = Screen::captionOf(view);
        ok = Screen::textOf(view, IDOK);
        // The first tab stop, OK, has the focus from the start, marked.
        focusAtOpen = Screen::focusedControl(view);
        EXPECT_TRUE(Screen::focusMarked(view));
        // Copied out while the dialog is open, for comparison after the call has returned.
        headers = headersOf(listOf(view));
        rows = rowsOf(listOf(view));
        EXPECT_TRUE(view.saveScreenshot(screenshotDirectory() + "/pickwell-103-" +
                                        std::to_string(language.id) + "-shown.png"));
        // Row 1 is Ben. Choosing a row other than the first shows that the click counted, since a
        // default to the first row would deliver Anna.
        clickRow(view, 1);
        Screen::click(view, IDOK);
    });
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    const std::string subject = chosenSubject();
    // Skips the three characters of "CN=" and takes the rest, so the comparison holds only if the
    // CN ends the subject name.
    EXPECT_EQ(subject.substr(subject.rfind("CN=") + 3), "Ben");

    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(caption, language.caption);
    EXPECT_EQ(focusAtOpen, IDOK);
    EXPECT_EQ(ok, language.ok);
    EXPECT_EQ(headers, language.headers);
    // Stops the test here on a different count, before the fixed indices below are used.
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> subjects = {rows[0][0], rows[1][0], rows[2][0]};
    EXPECT_EQ(subjects, (std::vector<std::string>{"Anna", "Ben",
                                                  std::string("Cleo ") + language.expiredMark}));
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
        EXPECT_EQ(row[1], "Bank A CA");
        // person() defaults to the digital signature usage and expired() builds on it, so all
        // three rows show the same text.
        EXPECT_EQ(row[3], language.signature);
        EXPECT_EQ(row[4].size(), 14u) << row[4];  // YYYYMMDDhhmmss
    }
}

// The generator turns the id into the test name's suffix, 1028 or 1033, because the captions
// contain characters that gtest does not accept in names.
INSTANTIATE_TEST_SUITE_P(Pickwell, PickwellOnScreen,
                         ::testing::Values(Language{1028,
                                                    "選擇憑證",
                                                    {"發給", "發行者", "憑證序號",
                                                     "憑證金鑰使用方式", "有效起始", "有效到"},
                                                    "簽章金鑰",
                                                    "(已過期)",
                                                    "確定"},
                                           Language{1033,
                                                    "Select a Certificate",
                                                    {"Subject", "Issuer", "Serial", "Key Usage",
                                                     "Not Before", "Not After"},
                                                    "Signature",
                                                    "(Expired)",
                                                    "OK"}),
                         [](const auto& info) { return std::to_string(info.param.id); });

}  // namespace
}  // namespace pickwell::testing
