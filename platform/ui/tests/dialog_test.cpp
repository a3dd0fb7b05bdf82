// The dialog framework under the scripted backend: focus and its
// notifications, the Enter/Esc/Tab rules, typing into edits, timers on the
// virtual clock, nesting, message boxes and the language of templates.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/ui_backend.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"

namespace ui = keystead::platform::ui;
using keystead::platform::ResourceLibrary;
using keystead::testing::typeInto;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
using ui::ControlKind;
using ui::DialogDriver;
using ui::Key;

namespace {

enum : int {
    kButton = 10,
    kUpper = 11,
    kSecret = 12,
    kOff = 13,
    kLabel = 14,
    kList = 16,
    kProgress = 17
};

// Builds the layout the tests share. Tab follows the order of this list: kButton, kUpper, kSecret,
// then round again, since kOff is disabled and the controls after it have no kTabStop. Moving an
// entry changes the focus order the tests expect.
ui::DialogTemplate makeTemplate(UINT id, const std::wstring& label, bool defaultButton) {
    ui::DialogTemplate t;
    t.id = id;
    t.width = 200;
    t.height = 100;
    t.controls = {
        {kButton,
         ControlKind::PushButton,
         {5, 5, 40, 14},
         ui::kTabStop | (defaultButton ? ui::kDefaultButton : 0u),
         L"Go"},
        {kUpper, ControlKind::Edit, {5, 25, 80, 12}, ui::kTabStop | ui::kUpperCase, L""},
        {kSecret, ControlKind::Edit, {5, 40, 80, 12}, ui::kTabStop | ui::kPassword, L""},
        {kOff, ControlKind::PushButton, {5, 55, 40, 14}, ui::kTabStop | ui::kDisabled, L"Off"},
        {kLabel, ControlKind::StaticText, {5, 70, 80, 8}, 0, label},
        {-1, ControlKind::GroupBox, {0, 0, 200, 100}, 0, L""},
        {kList, ControlKind::ListView, {100, 5, 90, 60}, ui::kSingleSelection, L""},
        {kProgress, ControlKind::ProgressBar, {100, 70, 90, 8}, 0, L""},
    };
    return t;
}

// Built on the first call and kept for the whole run, so each Recorder can hold on to it. Language
// 1033 has only template 100 and string 7; whatever else is asked for in it must come from 1028.
const ResourceLibrary& library() {
    static ResourceLibrary* lib = [] {
        auto* l = new ResourceLibrary("dialog-test");
        l->addDialog(1028, makeTemplate(100, L"中文", false));
        l->addDialog(1033, makeTemplate(100, L"English", false));
        l->addDialog(1028, makeTemplate(101, L"default", true));
        ui::DialogTemplate several = makeTemplate(102, L"several", false);
        for (auto& control : several.controls) {
            if (control.id == kList) {
                control.style = 0;  // several rows can be selected
            }
        }
        l->addDialog(1028, several);
        l->addString(1028, 7, L"七");
        l->addString(1033, 7, L"seven");
        l->addString(1028, 8, L"only Chinese");
        return l;
    }();
    return *lib;
}

// Records every event as text.
class Recorder : public ui::Dialog {
public:
    explicit Recorder(UINT id = 100) : Dialog(library(), id) {}
    std::vector<std::string> events;
    // The handlers are optional. They receive the Recorder itself, so a test can call the
    // protected Dialog methods that the using declarations make public.
    std::function<void(Recorder&, int)> onClick;
    std::function<void(Recorder&, UINT_PTR)> onTimer;
    std::function<BOOL(Recorder&)> onInit;

    using Dialog::EndDialog;
    using Dialog::GetDlgItemTextW;
    using Dialog::KillTimer;
    using Dialog::LimitText;
    using Dialog::ListViewGetSelectedCount;
    using Dialog::ListViewGetSelectedItem;
    using Dialog::ListViewGetSelectedItems;
    using Dialog::ListViewInsertColumn;
    using Dialog::ListViewInsertItem;
    using Dialog::ListViewSetItemText;
    using Dialog::ListViewSetSelectedItem;
    using Dialog::MessageBox;
    using Dialog::ProgressGetPos;
    using Dialog::ProgressSetPos;
    using Dialog::ProgressSetRange;
    using Dialog::SetDlgItemTextW;
    using Dialog::SetFocus;
    using Dialog::SetTimer;

protected:
    BOOL OnInitDialog() override {
        events.push_back("init");
        // TRUE leaves the initial focus to the framework, which gives it to the first tab stop.
        return onInit ? onInit(*this) : TRUE;
    }
    void OnCommand(int id, int code) override {
        // Recorded before any handler runs, so events caused inside the handler come after the one
        // that led to them.
        events.push_back("command " + std::to_string(id) + " " + std::to_string(code));
        // A click taken by onClick does not reach the base class. IDOK and IDCANCEL do, so Enter
        // and Escape can still end the dialog when a test has set onClick.
        if (code == BN_CLICKED && onClick && id != IDCANCEL && id != IDOK) {
            onClick(*this, id);
            return;
        }
        Dialog::OnCommand(id, code);
    }
    void OnNotify(int id, int code) override {
        events.push_back("notify " + std::to_string(id) + " " + std::to_string(code));
    }
    void OnTimer(UINT_PTR id) override {
        if (onTimer) {
            onTimer(*this, id);
        }
    }
};

// Must give the same text as Recorder::OnCommand, as the tests compare the two as strings.
std::string cmd(int id, int code) {
    return "command " + std::to_string(id) + " " + std::to_string(code);
}

TEST(UiDialog, FirstTabStopTakesFocusAndTabSkipsDisabledControls) {
    UiOperator op;
    std::vector<int> focusOrder;
    // The script is only stored here; it runs inside DoModal() once the dialog is open, so the
    // locals it captures must live until then.
    op.nextDialog([&](DialogDriver& d) {
        auto& w = d.window();
        for (int i = 0; i < 3; ++i) {
            focusOrder.push_back(w.focus());
            w.pressKey(Key::Tab);
        }
        focusOrder.push_back(w.focus());
        w.pressKey(Key::ShiftTab);
        focusOrder.push_back(w.focus());
        w.pressKey(Key::Escape);
    });
    Recorder dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // Three Tabs go from kButton to kUpper, to kSecret and, past the disabled kOff, back to
    // kButton; ShiftTab then steps back over kOff to kSecret.
    EXPECT_EQ(focusOrder, (std::vector<int>{kButton, kUpper, kSecret, kButton, kSecret}));
    // Only the edits report focus, so the stops on kButton leave no entry. Escape cancels with the
    // focus still in kSecret and sends no EN_KILLFOCUS first.
    std::vector<std::string> expected = {"init",
                                         cmd(kUpper, EN_SETFOCUS),
                                         cmd(kUpper, EN_KILLFOCUS),
                                         cmd(kSecret, EN_SETFOCUS),
                                         cmd(kSecret, EN_KILLFOCUS),
                                         cmd(kSecret, EN_SETFOCUS),
                                         cmd(IDCANCEL, BN_CLICKED)};
    EXPECT_EQ(dlg.events, expected);
}

TEST(UiDialog, SetFocusFromCodeSendsTheNotificationsBeforeItReturns) {
    UiOperator op;
    op.nextDialog([](DialogDriver& d) { d.window().click(kButton); });
    Recorder dlg;
    dlg.onClick = [](Recorder& r, int) {
        r.SetFocus(kUpper);
        r.events.push_back("after SetFocus");
        r.EndDialog(5);
        r.events.push_back("after EndDialog");
    };
    EXPECT_EQ(dlg.DoModal(), 5);
    // Taking the last four events also shows that nothing follows the handler. EndDialog does not
    // cut the handler short: the line after it is still recorded, and DoModal() returns 5
    // afterwards.
    std::vector<std::string> tail(dlg.events.end() - 4, dlg.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{cmd(kButton, BN_CLICKED), cmd(kUpper, EN_SETFOCUS),
                                              "after SetFocus", "after EndDialog"}));
}

struct EnterCase {
    UINT templateId;
    int focusOn;
    int expectedCommand;
};

class UiEnterKey : public ::testing::TestWithParam<EnterCase> {};

TEST_P(UiEnterKey, FollowsFocusedButtonThenDefaultButtonThenIdok) {
    const EnterCase& c = GetParam();
    UiOperator op;
    op.nextDialog([&](DialogDriver& d) {
        d.window().focusControl(c.focusOn);
        d.window().pressKey(Key::Enter);
        // Closes the dialog where Enter only clicked kButton; in the IDOK case it has ended by
        // now.
        d.window().pressKey(Key::Escape);
    });
    Recorder dlg(c.templateId);
    // Even an empty handler matters: it keeps the click on kButton from the base class.
    dlg.onClick = [](Recorder&, int) {};
    dlg.DoModal();
    EXPECT_NE(std::find(dlg.events.begin(), dlg.events.end(), cmd(c.expectedCommand, BN_CLICKED)),
              dlg.events.end());
}

// Template 100 has no default button, so Enter in an edit gives IDOK, while on kButton it clicks
// that button. In template 101 kButton is the default, and Enter in the edit clicks it.
INSTANTIATE_TEST_SUITE_P(Cases, UiEnterKey,
                         ::testing::Values(EnterCase{100, kUpper, IDOK},
                                           EnterCase{100, kButton, kButton},
                                           EnterCase{101, kUpper, kButton}));

TEST(UiDialog, EditsUpperCaseMaskAndLimitWhatIsTyped) {
    UiOperator op;
    std::wstring shown;
    op.nextDialog([&](DialogDriver& d) {
        auto& w = d.window();
        EXPECT_TRUE(typeInto(w, kUpper, L"abc9z"));
        EXPECT_TRUE(typeInto(w, kSecret, L"pin12"));
        // Read before the Backspace, so the mask has five stars for "pin12". The Backspace then
        // goes to the edit typed into last and leaves "pin1".
        shown = w.displayedText(kSecret);
        w.pressKey(Key::Backspace);
        EXPECT_FALSE(w.click(kOff));  // disabled
        EXPECT_FALSE(w.focusControl(kLabel));
        // The focus is in an edit and there is no default button, so this is IDOK and leads to
        // Capture::OnOK.
        w.pressKey(Key::Enter);
    });
    Recorder dlg;
    std::wstring upper, secret;
    dlg.onInit = [](Recorder& r) {
        r.SetDlgItemTextW(kUpper, L"");
        return TRUE;
    };
    struct Capture : Recorder {
        std::wstring* upper;
        std::wstring* secret;
        // The edits are read before the base class ends the dialog, because their text is wanted
        // as it stood on OK.
        void OnOK() override {
            *upper = GetDlgItemTextW(kUpper);
            *secret = GetDlgItemTextW(kSecret);
            Recorder::OnOK();
        }
    } capture;
    capture.upper = &upper;
    capture.secret = &secret;
    EXPECT_EQ(capture.DoModal(), IDOK);
    EXPECT_EQ(upper, L"ABC9Z");
    EXPECT_EQ(secret, L"pin1");
    EXPECT_EQ(shown, L"*****");
}

TEST(UiDialog, APasteReplacesTheTextUnderTheTypingRulesWithOneChange) {
    UiOperator op;
    std::wstring after;
    bool labelTaken = true;
    op.nextDialog([&](DialogDriver& d) {
        auto& w = d.window();
        // With the limit of 4 set in onInit, "abcdef" is cut and upper-cased to "ABCD". The call
        // still succeeds although part of the text was dropped.
        EXPECT_TRUE(w.replaceEditText(kUpper, L"abcdef"));
        after = w.text(kUpper);
        // A label is not an edit, so the call refuses it.
        labelTaken = w.replaceEditText(kLabel, L"x");
        w.pressKey(Key::Escape);
    });
    Recorder dlg;
    dlg.onInit = [](Recorder& r) {
        r.LimitText(kUpper, 4);
        return TRUE;
    };
    dlg.DoModal();
    EXPECT_EQ(after, L"ABCD");
    EXPECT_FALSE(labelTaken);
    // One EN_CHANGE for the whole paste, where typing goes in character by character.
    EXPECT_EQ(std::count(dlg.events.begin(), dlg.events.end(),
                         "command " + std::to_string(kUpper) + " " + std::to_string(EN_CHANGE)),
              1);
}

TEST(UiDialog, TimersRunOnTheVirtualClockAndASleepingHandlerDelaysTheNextTick) {
    VirtualClock clock;
    Recorder dlg;
    std::vector<std::uint64_t> ticks;
    dlg.onInit = [](Recorder& r) {
        r.SetTimer(1, 1000);
        return TRUE;
    };
    dlg.onTimer = [&](Recorder& r, UINT_PTR) {
        ticks.push_back(clock.elapsedMs());
        if (ticks.size() == 2) {
            // Sleep moves the virtual clock from 2000 to 5500 inside the handler. The ticks due at
            // 3000, 4000 and 5000 are merged into one at 5500, and the next comes a full period
            // later, at 6500.
            Sleep(3500);
        }
        if (ticks.size() == 4) {
            r.KillTimer(1);
            r.EndDialog(62);
        }
    };
    EXPECT_EQ(dlg.DoModal(), 62);  // no operator: runs on its timer alone
    EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1000, 2000, 5500, 6500}));
}

TEST(UiDialog, OperatorWaitsInVirtualTimeWhileTimersFire) {
    VirtualClock clock;
    UiOperator op;
    int ticks = 0;
    op.nextDialog([&](DialogDriver& d) {
        // Ticks come at 1000 and 2000; the third is due at 3000, after the wait is over. True
        // means the dialog is still open.
        EXPECT_TRUE(d.wait(2500));
        EXPECT_EQ(ticks, 2);
        d.window().pressKey(Key::Escape);
    });
    Recorder dlg;
    dlg.onInit = [](Recorder& r) {
        r.SetTimer(7, 1000);
        return TRUE;
    };
    dlg.onTimer = [&](Recorder&, UINT_PTR id) {
        EXPECT_EQ(id, 7u);
        ++ticks;
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // The wait runs to its own deadline rather than stopping at the last tick, and Escape takes no
    // virtual time.
    EXPECT_EQ(clock.elapsedMs(), 2500u);
}

TEST(UiDialog, ModalRunsNestAndOnlyTheInnermostTakesInput) {
    UiOperator op;
    bool outerRefused = false;
    ui::DialogWindow* outer = nullptr;
    // Scripts are used in the order dialogs open. The click below opens the inner dialog from
    // onClick, so the second script runs to its end before click() returns here and Escape goes to
    // the outer dialog.
    op.nextDialog([&](DialogDriver& d) {
        outer = &d.window();
        d.window().click(kButton);
        d.window().pressKey(Key::Escape);
    });
    op.nextDialog([&](DialogDriver& d) {
        // The outer window still exists at this point but must refuse the click, or onClick would
        // open a third dialog.
        outerRefused = !outer->click(kButton);
        // The focus starts on kButton, where Enter would click the button; in the edit it gives
        // IDOK.
        d.window().focusControl(kUpper);
        d.window().pressKey(Key::Enter);  // IDOK of the inner one
    });
    Recorder dlg;
    INT_PTR inner = 0;
    dlg.onClick = [&](Recorder&, int) { inner = Recorder(100).DoModal(); };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(inner, IDOK);
    EXPECT_TRUE(outerRefused);
    EXPECT_EQ(op.openedDialogs(), (std::vector<UINT>{100, 100}));
}

TEST(UiDialog, MessageBoxesAreRecordedWithOwnerCaptionTextAndIcon) {
    UiOperator op;
    // The single queued answer goes to the first box. The second finds none queued and gets IDOK.
    op.nextMessageBoxAnswer(IDNO);
    op.nextDialog([](DialogDriver& d) {
        d.window().click(kButton);
        d.window().pressKey(Key::Escape);
    });
    Recorder dlg;
    int answer = 0;
    dlg.onClick = [&](Recorder& r, int) {
        answer = r.MessageBox(L"question?", L"", MB_YESNO | MB_ICONQUESTION);
    };
    dlg.DoModal();
    // Called with no dialog open and no owner, so the recorded ownerTemplate is 0.
    EXPECT_EQ(MessageBoxW(nullptr, L"plain", nullptr, MB_ICONINFORMATION), IDOK);
    ASSERT_EQ(op.messageBoxes().size(), 2u);
    const auto& first = op.messageBoxes()[0];
    EXPECT_EQ(first.ownerTemplate, 100u);
    EXPECT_NE(first.owner, nullptr);
    EXPECT_EQ(first.text, L"question?");
    // An empty caption is recorded as it is, with no default put in its place.
    EXPECT_EQ(first.caption, L"");
    EXPECT_EQ(first.icon(), MB_ICONQUESTION);
    EXPECT_EQ(answer, IDNO);
    const auto& second = op.messageBoxes()[1];
    EXPECT_EQ(second.owner, nullptr);
    EXPECT_EQ(second.ownerTemplate, 0u);
    EXPECT_EQ(second.icon(), MB_ICONINFORMATION);
}

TEST(UiDialog, ADialogWaitingForInputWithoutAnOperatorIsCancelled) {
    UiOperator op;  // no script
    Recorder dlg;
    // With no script and no timer nothing can happen, so the run counts one stall and then cancels
    // the dialog as Escape would.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(op.stalls(), 1);
}

TEST(UiDialog, MissingTemplateGivesMinusOne) {
    Recorder dlg(999);
    // The library has no template 999. DoModal() gives up before OnInitDialog, which is why not
    // even "init" is recorded.
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_TRUE(dlg.events.empty());
}

TEST(UiDialog, ListViewSelectionNotifies) {
    UiOperator op;
    std::wstring cell;
    op.nextDialog([&](DialogDriver& d) {
        auto& w = d.window();
        // The list has two rows, so row 5 is refused.
        EXPECT_FALSE(w.selectListItem(kList, 5));
        // A double click also selects the row, as the check of selectedRow below shows.
        EXPECT_TRUE(w.doubleClickListItem(kList, 1));
        cell = w.control(kList)->rows.at(1).at(1);
        EXPECT_EQ(w.control(kList)->selectedRow, 1);
        w.pressKey(Key::Escape);
    });
    Recorder dlg;
    dlg.onInit = [](Recorder& r) {
        r.ListViewInsertColumn(kList, 0, L"Name", 50);
        r.ListViewInsertColumn(kList, 1, L"Issuer", 50);
        for (int i = 0; i < 2; ++i) {
            // The returned index is used for the second column, so the text goes to the row just
            // inserted.
            int row = r.ListViewInsertItem(kList, i, L"row" + std::to_wstring(i));
            r.ListViewSetItemText(kList, row, 1, L"issuer" + std::to_wstring(i));
        }
        return TRUE;
    };
    dlg.DoModal();
    EXPECT_EQ(cell, L"issuer1");
    EXPECT_NE(std::find(dlg.events.begin(), dlg.events.end(),
                        "notify " + std::to_string(kList) + " " + std::to_string(NM_DBLCLK)),
              dlg.events.end());
}

// Ctrl+click adds rows to the selection of a list view that allows several
// and takes them out again; a row inserted above shifts the selection; a
// list view with kSingleSelection keeps one row.
TEST(UiDialog, ListViewSelectsSeveralRowsWithCtrl) {
    auto fill = [](Recorder& r) {
        r.ListViewInsertColumn(kList, 0, L"Name", 50);
        for (int i = 0; i < 3; ++i) {
            r.ListViewInsertItem(kList, i, L"row" + std::to_wstring(i));
        }
        return TRUE;
    };
    {
        UiOperator op;
        std::vector<int> seen;
        int count = -1;
        // Starts at -2 because -1 is a real answer, meaning no selection.
        int first = -2;
        op.nextDialog([&](DialogDriver& d) {
            auto& w = d.window();
            // The selection goes from {2} to {0, 2}, then {0, 1, 2}, and back to {0, 2} when row 1
            // is toggled again. Row 3 does not exist in a list of three and is refused.
            EXPECT_TRUE(w.selectListItem(kList, 2));
            EXPECT_TRUE(w.toggleListItem(kList, 0));
            EXPECT_TRUE(w.toggleListItem(kList, 1));
            EXPECT_TRUE(w.toggleListItem(kList, 1));
            EXPECT_FALSE(w.toggleListItem(kList, 3));
            w.click(kButton);
            w.pressKey(Key::Escape);
        });
        Recorder dlg(102);
        dlg.onInit = fill;
        dlg.onClick = [&](Recorder& r, int) {
            // The rows come back in ascending order although row 2 was selected first, and
            // ListViewGetSelectedItem gives the lowest of them.
            seen = r.ListViewGetSelectedItems(kList);
            count = r.ListViewGetSelectedCount(kList);
            first = r.ListViewGetSelectedItem(kList);
            r.ListViewInsertItem(kList, 0, L"new");
            // The new row at 0 pushes the selected rows 0 and 2 down to 1 and 3; the new row
            // itself is not selected.
            EXPECT_EQ(r.ListViewGetSelectedItems(kList), (std::vector<int>{1, 3}));
            // Setting -1 clears the whole selection, not just one row.
            r.ListViewSetSelectedItem(kList, -1);
            EXPECT_EQ(r.ListViewGetSelectedCount(kList), 0);
            EXPECT_EQ(r.ListViewGetSelectedItem(kList), -1);
        };
        dlg.DoModal();
        EXPECT_EQ(seen, (std::vector<int>{0, 2}));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(first, 0);
    }
    {
        UiOperator op;
        std::vector<int> seen;
        op.nextDialog([&](DialogDriver& d) {
            auto& w = d.window();
            EXPECT_TRUE(w.selectListItem(kList, 2));
            // With kSingleSelection the toggle succeeds but replaces row 2 instead of adding to
            // it, leaving {0}.
            EXPECT_TRUE(w.toggleListItem(kList, 0));
            w.click(kButton);
            w.pressKey(Key::Escape);
        });
        Recorder dlg(100);
        dlg.onInit = fill;
        dlg.onClick = [&](Recorder& r, int) { seen = r.ListViewGetSelectedItems(kList); };
        dlg.DoModal();
        EXPECT_EQ(seen, (std::vector<int>{0}));
    }
}

TEST(UiDialog, ProgressBarsKeepTheirPositionInRange) {
    UiOperator op;
    int seen = -1;
    op.nextDialog([&](DialogDriver& d) {
        seen = d.window().control(kProgress)->position;
        d.window().pressKey(Key::Escape);
    });
    Recorder dlg;
    std::vector<int> positions;
    dlg.onInit = [&](Recorder& r) {
        r.ProgressSetRange(kProgress, 0, 10);
        r.ProgressSetPos(kProgress, 4);
        positions.push_back(r.ProgressGetPos(kProgress));
        // Positions outside 0 to 10 are moved to the nearest end: 15 gives 10 and -3 gives 0.
        r.ProgressSetPos(kProgress, 15);
        positions.push_back(r.ProgressGetPos(kProgress));
        r.ProgressSetPos(kProgress, -3);
        positions.push_back(r.ProgressGetPos(kProgress));
        // The operator reads this value later, since its script runs after onInit.
        r.ProgressSetPos(kProgress, 7);
        return TRUE;
    };
    dlg.DoModal();
    EXPECT_EQ(positions, (std::vector<int>{4, 10, 0}));
    EXPECT_EQ(seen, 7);
}

struct LanguageCase {
    LANGID thread;
    std::wstring label;
    std::wstring string7;
};

class UiTemplateLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(UiTemplateLanguage, FollowsTheThreadAndFallsBackToTraditionalChinese) {
    const LanguageCase& c = GetParam();
    // Set before the dialog is made, because the thread's language decides which template and
    // strings are used.
    SetThreadUILanguage(c.thread);
    UiOperator op;
    std::wstring label;
    LANGID language = 0;
    op.nextDialog([&](DialogDriver& d) {
        label = d.window().text(kLabel);
        language = d.window().language();
        d.window().pressKey(Key::Escape);
    });
    Recorder().DoModal();
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(library().loadString(7), c.string7);
    // The fallback works for each string by itself: with 1033, string 7 is English while string 8,
    // missing there, still comes from 1028.
    EXPECT_EQ(library().loadString(8), L"only Chinese");
    // The window reports the language its template was found in, not the one the thread asked for:
    // 2052 gives 1028.
    EXPECT_EQ(language, c.thread == 1033 ? 1033 : 1028);
}

// The library holds nothing for 2052 and 1041, so both take the fallback to 1028.
INSTANTIATE_TEST_SUITE_P(Cases, UiTemplateLanguage,
                         ::testing::Values(LanguageCase{1028, L"中文", L"七"},
                                           LanguageCase{1033, L"English", L"seven"},
                                           LanguageCase{2052, L"中文", L"七"},
                                           LanguageCase{1041, L"中文", L"七"}));

}  // namespace
