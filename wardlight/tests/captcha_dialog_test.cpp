// The three captcha dialogs and their key pad, worked by the test operator
// in both languages: the start state, the focus rules that enable the keys,
// masking, Regen and Re-Enter, the confirmation and its counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "captcha_dialogs.h"
#include "platform/crt_rand.h"
#include "wardlight/testsupport/captcha_operator.h"

namespace {

using keystead::testing::typeInto;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
using wardlight::testing::CaptchaIds;
using wardlight::testing::confirmKey;
using wardlight::testing::currentCode;
using wardlight::testing::fillIn;
using wardlight::testing::idsOf;
using wardlight::testing::keysDisabled;
using wardlight::testing::keysEnabled;
using wardlight::testing::wrongKey;
namespace ui = keystead::platform::ui;

// One test parameter: a dialog template together with the UI language it is shown in, 1028 for
// Traditional Chinese or 1033 for US English.
struct Design {
    UINT templ;
    LANGID language;
};

// Googletest wants unique names made of letters, digits and underscores; template 201 in English
// becomes "Dialog201Lang1033".
std::string designName(const ::testing::TestParamInfo<Design>& info) {
    return "Dialog" + std::to_string(info.param.templ) + "Lang" +
           std::to_string(info.param.language);
}

// Expected wording by string id, with the same numbers as StringId. Any language other than 1033
// gets the Chinese text, and an id not listed gives an empty string. The tests compare whole
// strings, so a change to a resource text has to be made here too.
const wchar_t* text(LANGID language, UINT id) {
    bool en = language == 1033;
    switch (id) {
        case 105:
            return en ? L"Please input Captcha" : L"請輸入圖形驗證碼";
        case 106:
            return en ? L"Please input Token PIN" : L"請輸入憑證載具密碼";
        case 113:
            return en ? L"Wrong Captcha Code, please input again." : L"圖形驗證碼錯誤，請重新輸入";
        case 114:
            return en ? L"Wrong Captcha Code for 4 times, please input again."
                      : L"圖形驗證碼錯誤四次, 請重新輸入圖形驗證碼";
        case 115:
            return en ? L"Clicking wrong button, please click the correct one."
                      : L"確認鈕點選錯誤, 請依指示重新點選";
        case 116:
            return en ? L"You have clicked wrong button 4 times, please click the correck one."
                      : L"確認鈕點選錯誤四次, 請重新點選確認鈕";
    }
    return L"";
}

// The captcha edit upper-cases its content, its own prompt included, so the expected prompt has to
// go through the same change. Chinese characters have no case and come out as they were.
std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return s;
}

// Runs the dialog modally and returns its result. The script must already be queued with
// nextDialog, because DoModal comes back only once the dialog has ended. The PIN is copied out
// while the dialog object still exists; template 203 has none and leaves *pin untouched.
INT_PTR run(UINT templ, std::wstring* pin = nullptr) {
    if (templ == 201) {
        wardlight::WDLDLG_1 d;
        INT_PTR r = d.DoModal();
        if (pin) {
            *pin = std::wstring(d.m_strPIN.view());
        }
        return r;
    }
    if (templ == 202) {
        wardlight::WDLDLG_2 d;
        INT_PTR r = d.DoModal();
        if (pin) {
            *pin = std::wstring(d.m_strPIN.view());
        }
        return r;
    }
    wardlight::WDLDLG_3 d;
    return d.DoModal();
}

// Shared set-up for the tests that run once per design. Googletest sets the parameter before it
// constructs the fixture, so the member initialisers may already call GetParam. In ids, a control
// the design lacks has the id 0, which is why the tests ask "if (ids.pin)" before they touch it.
class CaptchaDialogs : public ::testing::TestWithParam<Design> {
protected:
    // Has to happen before a dialog is opened, since the thread's UI language decides which
    // resources are loaded.
    void SetUp() override { SetThreadUILanguage(GetParam().language); }
    CaptchaIds ids = idsOf(GetParam().templ);
    LANGID language = GetParam().language;
    VirtualClock clock;
    UiOperator op;
};

TEST_P(CaptchaDialogs, StartStateAndTheFocusRuleThatEnablesTheKeys) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        EXPECT_EQ(w.focus(), ids.firstFocus);
        EXPECT_TRUE(keysDisabled(w, ids));
        EXPECT_EQ(w.text(ids.captcha), upper(text(language, 105)));
        if (ids.pin) {
            // displayedText is what the user sees and text is the real content. Comparing the
            // displayed form proves that the prompt is not masked, while the typed PIN further
            // down shows as asterisks.
            EXPECT_EQ(w.displayedText(ids.pin), text(language, 106));  // the prompt in clear
        }
        // One key shows the confirmation label; the nine others the other digits.
        ASSERT_NE(confirmKey(w, ids), 0);
        // A set drops duplicates, so a size of 9 proves that the nine remaining keys all carry
        // different labels.
        std::set<std::wstring> digits;
        for (int k = 0; k < 10; ++k) {
            if (ids.firstKey + k != confirmKey(w, ids)) {
                digits.insert(w.text(ids.firstKey + k));
            }
        }
        EXPECT_EQ(digits.size(), 9u);
        ASSERT_NE(w.control(ids.picture)->bitmap, nullptr);
        EXPECT_EQ(w.control(ids.picture)->bitmap->width(), 150);

        // Buttons alone never enable the keys.
        w.click(ids.regen);
        if (ids.reEnter) {
            w.click(ids.reEnter);
        }
        EXPECT_TRUE(keysDisabled(w, ids));

        // The first visit to an edit removes its prompt. The keys wait until no edit shows a
        // prompt any more, so one visit is enough without a PIN edit and two are needed with one.
        w.focusControl(ids.captcha);
        EXPECT_EQ(w.text(ids.captcha), L"");
        if (!ids.pin) {
            EXPECT_TRUE(keysEnabled(w, ids));
        } else {
            EXPECT_TRUE(keysDisabled(w, ids));  // the PIN edit still shows its prompt
            w.focusControl(ids.pin);
            EXPECT_EQ(w.text(ids.pin), L"");
            EXPECT_TRUE(keysEnabled(w, ids));
            w.type(L"12ab");
            EXPECT_EQ(w.displayedText(ids.pin), L"****");
            EXPECT_EQ(w.text(ids.pin), L"12ab");
        }
        // Ends the modal loop; without it run() would not return.
        w.pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(ids.templ), IDCANCEL);
    EXPECT_TRUE(op.messageBoxes().empty());
}

TEST_P(CaptchaDialogs, TheLabelledKeyWithTheRightCaptchaEndsWithIdok) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        // Lower case is accepted: the edit upper-cases what is typed.
        std::wstring code = currentCode();
        for (wchar_t& c : code) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        // The blanks at both ends of the PIN must come back unchanged, which shows that the dialog
        // does not trim it.
        fillIn(w, ids, code, L" pin with blanks ");
        EXPECT_TRUE(w.click(confirmKey(w, ids)));
    });
    std::wstring pin;
    EXPECT_EQ(run(ids.templ, &pin), IDOK);
    EXPECT_EQ(pin, ids.pin ? L" pin with blanks " : L"");
    EXPECT_TRUE(op.messageBoxes().empty());
}

TEST_P(CaptchaDialogs, FourWrongCaptchasEndWith17) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        for (int i = 0; i < 4; ++i) {
            // One character more than the real code can never match it, whatever the code is. The
            // code is read again in each round, and the edits are refilled because a wrong captcha
            // empties them.
            fillIn(w, ids, currentCode() + L"X", L"1234");
            w.click(confirmKey(w, ids));
            if (i == 0) {
                EXPECT_EQ(w.text(ids.captcha), L"");
                EXPECT_EQ(w.focus(), ids.captcha);
                if (ids.pin) {
                    EXPECT_EQ(w.text(ids.pin), L"");  // the PIN must be typed again
                }
            }
            // The dialog must stay open after rounds one to three and close in the fourth, neither
            // sooner nor later.
            EXPECT_EQ(w.ended(), i == 3);
        }
    });
    EXPECT_EQ(run(ids.templ), 17);
    // Four messages for the single mistakes plus the closing one for the fourth: 4 + 1 = 5.
    ASSERT_EQ(op.messageBoxes().size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(op.messageBoxes()[static_cast<std::size_t>(i)].text, text(language, 113));
    }
    const auto& last = op.messageBoxes().back();
    EXPECT_EQ(last.text, text(language, 114));
    EXPECT_EQ(last.ownerTemplate, ids.templ);
    EXPECT_EQ(last.caption, L"");
    EXPECT_EQ(last.icon(), MB_ICONERROR);
}

TEST_P(CaptchaDialogs, FourWrongKeysEndWith18AndTheDecoyNeverCounts) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        fillIn(w, ids, currentCode(), L"1234");
        // If the decoy counted as a wrong key, two rounds would already make four and the dialog
        // would end there. Three rounds leave the count at 3, so the next wrong key is the fourth.
        for (int i = 0; i < 3; ++i) {
            w.click(wrongKey(w, ids));
            w.click(ids.decoy);
        }
        EXPECT_FALSE(w.ended());
        EXPECT_EQ(w.text(ids.captcha), currentCode());  // a wrong key leaves the edits alone
        w.click(wrongKey(w, ids));
        EXPECT_TRUE(w.ended());
    });
    EXPECT_EQ(run(ids.templ), 18);
    std::vector<std::wstring> texts;
    for (const auto& box : op.messageBoxes()) {
        texts.push_back(box.text);
        EXPECT_EQ(box.ownerTemplate, ids.templ);
        EXPECT_EQ(box.caption, L"");
    }
    const std::wstring decoy = L"不是按我，請按下面按鈕!";
    // Three pairs of wrong key and decoy, then the fourth wrong key with its own message followed
    // by the closing one, eight boxes in all.
    std::vector<std::wstring> expected = {
        text(language, 115), decoy, text(language, 115), decoy,
        text(language, 115), decoy, text(language, 115), text(language, 116)};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(op.messageBoxes()[1].icon(), MB_ICONEXCLAMATION);
    EXPECT_EQ(op.messageBoxes()[0].icon(), MB_ICONERROR);
}

TEST_P(CaptchaDialogs, EnterInAnEditDoesNothingAndEscCancels) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        // Everything is filled in correctly, so an Enter that acted as a confirmation would end
        // the dialog and be noticed.
        fillIn(w, ids, currentCode(), L"1234");
        w.pressKey(ui::Key::Enter);
        EXPECT_FALSE(w.ended());
        w.pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(ids.templ), IDCANCEL);
}

TEST_P(CaptchaDialogs, RegenDrawsANewPictureAndEmptiesTypedText) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        auto first = w.control(ids.picture)->bitmap;
        w.click(ids.regen);  // the edit shows its prompt: left alone
        EXPECT_NE(w.control(ids.picture)->bitmap, first);
        // The pointers differ but the pixels are equal: the clock has not moved, so drawCode
        // starts from the same seed and repeats both text and noise.
        EXPECT_EQ(*w.control(ids.picture)->bitmap, *first);  // same second, same picture
        EXPECT_EQ(w.text(ids.captcha), upper(text(language, 105)));
        // Focus stays on the button while the edit shows its prompt; once typed text has been
        // emptied it moves to the edit, ready for new input.
        EXPECT_EQ(w.focus(), ids.regen);

        typeInto(w, ids.captcha, L"ABC");
        w.click(ids.regen);
        EXPECT_EQ(w.text(ids.captcha), L"");
        EXPECT_EQ(w.focus(), ids.captcha);
        if (ids.reEnter) {
            w.click(ids.reEnter);  // the PIN edit shows its prompt: nothing
            EXPECT_EQ(w.text(ids.pin), text(language, 106));
            EXPECT_EQ(w.focus(), ids.reEnter);
            typeInto(w, ids.pin, L"99");
            w.click(ids.reEnter);
            EXPECT_EQ(w.text(ids.pin), L"");
            EXPECT_EQ(w.focus(), ids.pin);
        } else {
            // Leaving the edit and coming back empties it.
            typeInto(w, ids.captcha, L"ABC");
            w.focusControl(ids.regen);
            w.focusControl(ids.captcha);
            EXPECT_EQ(w.text(ids.captcha), L"");
        }
        d.window().pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(ids.templ), IDCANCEL);
}

// Where the confirmation label lands, replayed from the seeds: the target
// digit from the second times the design's multiplier, the digit behind the
// first key from the second itself, the others in cyclic order.
TEST_P(CaptchaDialogs, TheLabelFollowsTheSecondAndTheDesignsMultiplier) {
    const unsigned multiplier = ids.templ == 201 ? 567u : ids.templ == 202 ? 234u : 543u;
    std::vector<std::wstring> labels;
    op.nextDialog([&](ui::DialogDriver& d) {
        for (int k = 0; k < 10; ++k) {
            // Labels are collected while the window exists and compared after the dialog has
            // closed.
            labels.push_back(d.window().text(ids.firstKey + k));
        }
        d.window().pressKey(ui::Key::Escape);
    });
    // Taken before the dialog runs. The virtual clock is not advanced in this test, so the dialog
    // seeds from the same second.
    const auto second = static_cast<std::uint32_t>(clock.wallMs() / 1000);
    EXPECT_EQ(run(ids.templ), IDCANCEL);

    // Each seed supplies only its first draw, so crtSrand must come directly before each crtRand.
    // The product is a 32-bit unsigned value and wraps: second 1700000000 times 567 gives the seed
    // 1827325696.
    keystead::platform::crtSrand(second * multiplier);
    const int target = keystead::platform::crtRand() % 10;
    keystead::platform::crtSrand(second);
    const int start = keystead::platform::crtRand() % 10;
    ASSERT_EQ(labels.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        // With start 7 and target 2 the keys read 7, 8, 9, 0, 1, then the confirmation label at k
        // = 5, since (7 + 5) % 10 is 2, then 3 to 6.
        int digit = (start + k) % 10;
        EXPECT_EQ(labels[static_cast<std::size_t>(k)],
                  digit == target ? wardlight::testing::confirmLabel(language)
                                  : std::wstring(1, static_cast<wchar_t>(L'0' + digit)))
            << "key " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Wardlight, CaptchaDialogs,
                         ::testing::Values(Design{201, 1028}, Design{201, 1033}, Design{202, 1028},
                                           Design{202, 1033}, Design{203, 1028}, Design{203, 1033}),
                         designName);

// A suite of its own, so that these tests can be instantiated with just the two templates that
// have a PIN edit.
class PinCaptchaDialogs : public CaptchaDialogs {};

// The reverse of the visiting order in the start-state test: the keys depend on both prompts being
// gone, not on which edit came first.
TEST_P(PinCaptchaDialogs, VisitingThePinFirstEnablesTheKeysOnTheCaptchaVisit) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        w.focusControl(ids.pin);
        EXPECT_TRUE(keysDisabled(w, ids));
        w.focusControl(ids.captcha);
        EXPECT_TRUE(keysEnabled(w, ids));
        w.pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(ids.templ), IDCANCEL);
}

TEST_P(PinCaptchaDialogs, AnEmptyPinIsAskedForAndNotCounted) {
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        int right = 0;
        fillIn(w, ids, currentCode(), L"");
        // Four rounds, because four wrong captchas or four wrong keys would end the dialog. Still
        // being open after the fourth shows that an empty PIN adds to neither count.
        for (int i = 0; i < 4; ++i) {
            right = confirmKey(w, ids);
            w.click(right);
            EXPECT_FALSE(w.ended());
            EXPECT_EQ(w.focus(), ids.pin);
            EXPECT_EQ(confirmKey(w, ids), right);           // labels unchanged
            EXPECT_EQ(w.text(ids.captcha), currentCode());  // the captcha survives
        }
        typeInto(w, ids.pin, L"4321");
        w.click(right);
    });
    std::wstring pin;
    EXPECT_EQ(run(ids.templ, &pin), IDOK);
    EXPECT_EQ(pin, L"4321");
    // One box for each empty PIN; the last click, with the PIN typed, adds none.
    ASSERT_EQ(op.messageBoxes().size(), 4u);
    EXPECT_EQ(op.messageBoxes()[0].text, text(language, 106));
    EXPECT_EQ(op.messageBoxes()[0].icon(), MB_ICONEXCLAMATION);
}

INSTANTIATE_TEST_SUITE_P(Wardlight, PinCaptchaDialogs,
                         ::testing::Values(Design{201, 1028}, Design{201, 1033}, Design{202, 1028},
                                           Design{202, 1033}),
                         designName);

// Uses template 203, which has no PIN edit, so the empty captcha is the only thing that can be
// refused. Focusing the edit removes the prompt and enables the keys without anything being typed.
TEST(WardlightCaptchaOnly, AnEmptyCaptchaCountsAsWrong) {
    SetThreadUILanguage(1028);
    VirtualClock clock;
    UiOperator op;
    CaptchaIds ids = idsOf(203);
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        w.focusControl(ids.captcha);
        w.click(confirmKey(w, ids));
        w.pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(203), IDCANCEL);
    ASSERT_EQ(op.messageBoxes().size(), 1u);
    EXPECT_EQ(op.messageBoxes()[0].text, text(1028, 113));
}

TEST(WardlightKeyPad, LabelsChangeOnlyInALaterSecond) {
    SetThreadUILanguage(1028);
    VirtualClock clock;
    UiOperator op;
    CaptchaIds ids = idsOf(201);
    std::set<int> positions;
    op.nextDialog([&](ui::DialogDriver& d) {
        auto& w = d.window();
        // The contents do not matter here, as only wrong keys are clicked. The visits to both
        // edits are what enables the keys.
        fillIn(w, ids, L"X", L"1");
        int before = confirmKey(w, ids);
        w.click(wrongKey(w, ids));
        EXPECT_EQ(confirmKey(w, ids), before);  // same second, same seeds
        for (int i = 0; i < 2; ++i) {
            // A full 1000 ms moves the clock into the next second and so changes both seeds. With
            // the click before the loop this makes three wrong keys, one short of the four that
            // end the dialog.
            clock.advance(1000);
            w.click(wrongKey(w, ids));
            ASSERT_NE(confirmKey(w, ids), 0);
            positions.insert(confirmKey(w, ids));
        }
        w.pressKey(ui::Key::Escape);
    });
    EXPECT_EQ(run(201), IDCANCEL);
    // Two different seconds may put the label on the same key, so no particular number of
    // positions is required.
    EXPECT_FALSE(positions.empty());
}

}  // namespace
