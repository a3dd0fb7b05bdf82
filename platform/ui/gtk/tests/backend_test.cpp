// The GTK backend with the framework's rules on real widgets: what a person
// types and clicks reaches the dialog through the X server, the dialog's
// changes reach the screen, timers fire on the real clock, runs nest,
// message boxes answer, and a template the backend cannot draw is refused.
#include <atk/atk.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "screen.h"

namespace {

namespace ui = keystead::platform::ui;
using keystead::platform::ResourceLibrary;
using keystead::testing::Screen;
using ui::ControlKind;

// The ids tie the template's controls to the lookups in the tests. IDCANCEL serves as the Cancel
// button's id beside them.
enum : int { kLabel = 10, kPin = 11, kCode = 12, kGo = 13, kList = 14, kBar = 15, kBroken = 16 };

// Builds the one layout that all the tests share. The extra argument sets the kind of the last
// control, kBar, so a test can turn the progress bar into another control without a second
// template.
ui::DialogTemplate sample(UINT id, ControlKind extra = ControlKind::ProgressBar) {
    ui::DialogTemplate t;
    t.id = id;
    t.width = 200;
    t.height = 120;
    t.style = ui::kPopup | ui::kCaption | ui::kSystemMenu;
    t.caption = L"Sample 樣本";
    t.fontFace = L"MS Shell Dlg";
    t.fontPoints = 8;
    t.controls = {
        {kLabel, ControlKind::StaticText, {5, 7, 60, 8}, 0, L"Input token PIN"},
        {kPin, ControlKind::Edit, {70, 5, 80, 12}, ui::kTabStop | ui::kPassword | ui::kBorder, L""},
        {kCode,
         ControlKind::Edit,
         {70, 20, 80, 12},
         ui::kTabStop | ui::kUpperCase | ui::kBorder,
         L""},
        {kGo, ControlKind::PushButton, {155, 5, 40, 14}, ui::kTabStop | ui::kDefaultButton, L"&Go"},
        {IDCANCEL, ControlKind::PushButton, {155, 22, 40, 14}, ui::kTabStop, L"Cancel"},
        {kList, ControlKind::ListView, {5, 40, 190, 50}, ui::kTabStop | ui::kBorder, L""},
        {kBar, extra, {5, 95, 190, 8}, 0, L""},
    };
    return t;
}

const ResourceLibrary& library() {
    // Allocated once and never deleted, so the templates outlive every dialog that refers to the
    // library.
    static ResourceLibrary* lib = [] {
        auto* l = new ResourceLibrary("gtk-backend-test");
        l->addDialog(1033, sample(100));
        // 99 is cast in as a control kind that the backend cannot draw, for the test of refused
        // templates.
        l->addDialog(1033, sample(101, static_cast<ControlKind>(99)));
        ui::DialogTemplate lines = sample(102, ControlKind::Edit);
        // Template 102 makes the last control a multi-line edit and raises it from 8 to 20 dialog
        // units to give its lines room.
        lines.controls.back().rect.height = 20;
        lines.controls.back().style = ui::kMultiline | ui::kBorder | ui::kTabStop;
        l->addDialog(1033, lines);
        return l;
    }();
    return *lib;
}

// A dialog that records what reaches it: each command as "id:code", the field contents at the
// moment Go is clicked, and the timer ticks. The using declarations make the base class's members
// public, so the tests' lambdas can call them from outside.
class Sample : public ui::Dialog {
public:
    explicit Sample(UINT id = 100) : Dialog(library(), id) {}
    std::vector<std::string> events;
    std::wstring pin;
    std::wstring code;
    std::vector<int> selected;
    int ticks = 0;
    // 0 starts no timer. It must be set before DoModal, because OnInitDialog reads it.
    UINT timerMs = 0;
    // Replaces the default reaction to Go. A handler that does not call EndDialog leaves the
    // dialog open.
    std::function<void(Sample&)> onGo;
    std::function<void(Sample&)> onTick;

    using Dialog::EndDialog;
    using Dialog::GetDlgItemTextW;
    using Dialog::KillTimer;
    using Dialog::LimitText;
    using Dialog::MessageBox;
    using Dialog::ProgressSetPos;
    using Dialog::SetDlgItemTextW;
    using Dialog::SetTimer;
    using Dialog::SetWindowTextW;
    std::wstring initialCaption;  // set by the init handler when not empty

protected:
    BOOL OnInitDialog() override {
        LimitText(kPin, 6);
        if (!initialCaption.empty()) {
            SetWindowTextW(initialCaption);
        }
        if (timerMs) {
            SetTimer(7, timerMs);
        }
        ListViewInsertColumn(kList, 0, L"Name", 120);
        ListViewInsertColumn(kList, 1, L"Serial", 60);
        for (const wchar_t* name : {L"Alice Chen", L"Bob Lin", L"陳小明"}) {
            // The item count is used as the insert position, so each name is appended and the rows
            // keep the order of the list: Alice Chen 0, Bob Lin 1, 陳小明 2.
            int row = ListViewInsertItem(kList, ListViewGetItemCount(kList), name);
            ListViewSetItemText(kList, row, 1, L"4B53");
        }
        return TRUE;
    }
    void OnCommand(int id, int code) override {
        events.push_back(std::to_string(id) + ":" + std::to_string(code));
        if (id == kGo && code == BN_CLICKED) {
            // The fields are read before onGo or EndDialog runs, so the test sees what they held
            // at the click.
            pin = GetDlgItemTextW(kPin);
            this->code = GetDlgItemTextW(kCode);
            selected = ListViewGetSelectedItems(kList);
            if (onGo) {
                onGo(*this);
            } else {
                EndDialog(IDOK);
            }
            return;
        }
        // The other commands, Cancel among them, go to the base class, which ends the dialog with
        // IDCANCEL.
        Dialog::OnCommand(id, code);
    }
    void OnTimer(UINT_PTR) override {
        ++ticks;
        if (onTick) {
            onTick(*this);
        }
    }
};

// A widget without an accessible name gives an empty string, since a null pointer must not be made
// into a std::string.
std::string accessibleName(GtkWidget* widget) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
    return name ? name : "";
}

class GtkBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        KEYSTEAD_REQUIRE_SCREEN();
        // The templates are registered under this same language id.
        SetThreadUILanguage(1033);
        screen_ = std::make_unique<Screen>();
    }
    std::unique_ptr<Screen> screen_;
};

TEST_F(GtkBackendTest, TypedKeysFollowTheEditRulesAndEnterPressesTheDefaultButton) {
    Sample dialog;
    std::string pinShown;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        EXPECT_STREQ(gtk_window_get_title(view.toplevel()), "Sample 樣本");
        // The first tab stop has the focus: type the PIN, more than the limit.
        Screen::click(view, kPin);
        // Eight digits against the limit of 6 set in OnInitDialog: the entry must stop at
        // "123456".
        Screen::typeKeys(view, "12345678");
        GtkEntry* pin = GTK_ENTRY(view.inputWidget(kPin));
        EXPECT_FALSE(gtk_entry_get_visibility(pin));
        EXPECT_EQ(gtk_entry_get_invisible_char(pin), static_cast<gunichar>('*'));
        pinShown = gtk_entry_get_text(pin);
        Screen::pressKey(view, "Tab");
        // The edit has kUpperCase, so "ab1c" must already show as "AB1C" while typing, not just
        // when the dialog reads it.
        Screen::typeKeys(view, "ab1c");
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(view.inputWidget(kCode))), "AB1C");
        // Two rows with Ctrl, then Enter in an edit: the default button.
        GdkRectangle list = Screen::onScreen(view, kList);
        const int rowHeight = 20;
        // 28 pixels down lands on the first row, below the column header. Two row heights of 20
        // more, 68 in all, reach the third row, so the selection expected below is 0 and 2.
        Screen::clickAt(list.x + 30, list.y + 28);
        Screen::clickAt(list.x + 30, list.y + 28 + 2 * rowHeight, true);
        Screen::click(view, kCode);
        // Taken before Return, which ends the dialog.
        EXPECT_TRUE(view.saveScreenshot(keystead::testing::screenshotDirectory() +
                                        "/gtk-backend-sample.png"));
        Screen::pressKey(view, "Return");
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.pin, L"123456");
    EXPECT_EQ(pinShown, "123456");
    EXPECT_EQ(dialog.code, L"AB1C");
    EXPECT_EQ(dialog.selected, (std::vector<int>{0, 2}));
    // EN_SETFOCUS reached the dialog when the PIN edit got the focus.
    EXPECT_NE(std::find(dialog.events.begin(), dialog.events.end(),
                        std::to_string(kPin) + ":" + std::to_string(EN_SETFOCUS)),
              dialog.events.end());
}

TEST_F(GtkBackendTest, TheTitleIsTheCaptionTheCodeSets) {
    Sample dialog;
    dialog.initialCaption = L"Token Login";
    // This handler changes the title and does not end the dialog, so Escape is still needed below
    // and the result is IDCANCEL.
    dialog.onGo = [](Sample& d) { d.SetWindowTextW(L"載具登入"); };
    std::string opened;
    std::string afterClick;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        opened = Screen::captionOf(view);
        Screen::click(view, kGo);
        afterClick = Screen::captionOf(view);
        Screen::pressKey(view, "Escape");
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(opened, "Token Login");
    EXPECT_EQ(afterClick, "載具登入");
}

TEST_F(GtkBackendTest, EscAndTheCloseBoxCancel) {
    for (bool closeBox : {false, true}) {
        Sample dialog;
        screen_->backend().onShown([&](ui::gtk::DialogView& view) {
            if (closeBox) {
                GdkEvent* event = gdk_event_new(GDK_DELETE);
                // gdk_event_free drops a reference on the event's window, so one is added here;
                // otherwise the window would lose a reference it still needs.
                event->any.window =
                    GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view.toplevel()))));
                gtk_main_do_event(event);
                gdk_event_free(event);
            } else {
                Screen::pressKey(view, "Escape");
            }
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL) << (closeBox ? "close box" : "Esc");
    }
}

TEST_F(GtkBackendTest, ControlsCarryNamesForScreenReaders) {
    Sample dialog;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        // The template says "&Go"; the mnemonic mark must not reach the screen reader.
        EXPECT_EQ(accessibleName(view.inputWidget(kGo)), "Go");
        EXPECT_EQ(accessibleName(view.inputWidget(IDCANCEL)), "Cancel");
        // An edit has no text of its own to be named by, so it is expected to carry the text of
        // the label in front of it.
        EXPECT_EQ(accessibleName(view.inputWidget(kPin)), "Input token PIN");
        EXPECT_EQ(accessibleName(view.inputWidget(kLabel)), "Input token PIN");
        EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(view.inputWidget(kPin))),
                  ATK_ROLE_PASSWORD_TEXT);
        // Goes straight to the framework's window and not through the X server, since the key is
        // only needed to end the run.
        view.window().pressKey(ui::Key::Escape);
    });
    dialog.DoModal();
}

TEST_F(GtkBackendTest, TimersRunOnTheRealClockAndReachTheScreen) {
    Sample dialog;
    dialog.timerMs = 100;
    dialog.onTick = [](Sample& d) {
        d.ProgressSetPos(kBar, 50);
        d.SetDlgItemTextW(kLabel, L"half way");
        // Without this the 100 ms timer would go on firing during the 400 ms wait, and the count
        // of exactly one tick would fail.
        d.KillTimer(7);
    };
    // Starts outside the range of a progress bar, so a hook that never ran cannot pass for a
    // result.
    double fraction = -1;
    std::string label;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        // The hook runs before runModal enters its own loop, but the timer source is armed by
        // then, so the tick arrives during this wait.
        Screen::runFor(400);
        fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(view.inputWidget(kBar)));
        label = gtk_label_get_text(GTK_LABEL(view.inputWidget(kLabel)));
        view.window().pressKey(ui::Key::Escape);
    });
    dialog.DoModal();
    EXPECT_EQ(dialog.ticks, 1);
    EXPECT_DOUBLE_EQ(fraction, 0.5);
    EXPECT_EQ(label, "half way");
}

TEST_F(GtkBackendTest, AMultiLineEditBreaksItsLinesAtCrLfBothWays) {
    Sample dialog(102);
    std::string shown;
    std::wstring afterTyping;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        dialog.SetDlgItemTextW(kBar, L"Alice\r\n(Keystead Root)");
        shown = Screen::textOf(view, kBar);
        Screen::click(view, kBar);
        // The click may leave the cursor anywhere in the text; the "x" has to go at the very end.
        Screen::pressKey(view, "ctrl+End");
        Screen::typeKeys(view, "x");
        afterTyping = dialog.GetDlgItemTextW(kBar);
        Screen::pressKey(view, "Escape");
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    // The widget breaks lines with a bare LF, while the dialog reads CR LF back, also after the
    // user has typed.
    EXPECT_EQ(shown, "Alice\n(Keystead Root)");
    EXPECT_EQ(afterTyping, L"Alice\r\n(Keystead Root)x");
}

TEST_F(GtkBackendTest, AMessageBoxAndANestedDialogRunInsideAClick) {
    Sample outer;
    int answer = 0;
    INT_PTR nested = 0;
    std::vector<std::string> boxes;
    // Runs inside the click on Go: first the message box, then a whole second dialog, and only
    // then does the outer dialog end.
    outer.onGo = [&](Sample& d) {
        answer = d.MessageBox(L"Retry the token?", L"Token", MB_RETRYCANCEL | MB_ICONWARNING);
        Sample inner;
        nested = inner.DoModal();
        d.EndDialog(IDOK);
    };
    int shown = 0;
    screen_->backend().onShown([&](ui::gtk::DialogView& view) {
        // The hook is entered again while its first call is still inside Screen::click. The
        // counter tells the outer dialog, 1, from the nested one, 2.
        if (++shown == 1) {
            Screen::click(view, kGo);
        } else {
            // The inner run takes the input; the outer one waits behind it.
            EXPECT_EQ(gtk_window_get_transient_for(view.toplevel()) != nullptr, true);
            view.window().pressKey(ui::Key::Escape);
        }
    });
    screen_->backend().onMessageBox([&](GtkWidget* box, const ui::MessageBoxEvent& event) {
        boxes.push_back(gtk_window_get_title(GTK_WINDOW(box)));
        EXPECT_TRUE(ui::gtk::saveWindowPng(
            box, keystead::testing::screenshotDirectory() + "/gtk-backend-message-box.png"));
        // The box was opened by the outer dialog, so the event names that dialog's template.
        EXPECT_EQ(event.ownerTemplate, 100u);
        EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), IDRETRY), nullptr);
        EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), IDCANCEL), nullptr);
        // A nonzero value answers the box as if Retry had been clicked; 0 would leave it waiting
        // for a user.
        return IDRETRY;
    });
    EXPECT_EQ(outer.DoModal(), IDOK);
    EXPECT_EQ(answer, IDRETRY);
    EXPECT_EQ(nested, IDCANCEL);
    EXPECT_EQ(boxes, (std::vector<std::string>{"Token"}));
    EXPECT_EQ(shown, 2);
}

TEST_F(GtkBackendTest, AControlKindTheBackendLacksIsRefusedAtLoad) {
    Sample dialog(101);
    bool shown = false;
    screen_->backend().onShown([&](ui::gtk::DialogView&) { shown = true; });
    ::testing::internal::CaptureStderr();
    // The DialogView constructor throws, runModal prints the message to stderr and abandons the
    // window, and DoModal gives -1. The run returns before the shown hook is reached, so shown
    // stays false.
    EXPECT_EQ(dialog.DoModal(), -1);
    std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(shown);
    EXPECT_NE(error.find("dialog 101: control 15 is of a kind (99) that the display backend "
                         "cannot draw"),
              std::string::npos)
        << error;
}

}  // namespace
