// Wardlight's dialogs on a real X server, on the real clock: the countdown's
// seconds advance as time passes, and the captcha key pad's confirmation key
// sits where the seed of the second puts it (clicking it there confirms,
// clicking another key counts a wrong key). Screenshots of both go to
// <build>/screenshots.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captcha_dialogs.h"
#include "platform/clock.h"
#include "platform/crt_rand.h"
#include "platform/text.h"
#include "screen.h"
#include "token_fixture.h"
#include "wardlight/testsupport/captcha_operator.h"
#include "wardlight/wardlight.h"

namespace {

namespace ui = keystead::platform::ui;
using keystead::testing::Screen;
using keystead::testing::screenshotDirectory;
using wardlight::testing::idsOf;

std::string shownText(ui::gtk::DialogView& view, int id) {
    return gtk_label_get_text(GTK_LABEL(view.inputWidget(id)));
}

// The first run of three digits in the text, or -1.
int secondsIn(const std::string& text) {
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::stoi(text.substr(i, 3));
        }
    }
    return -1;
}

class WardlightOnScreen : public wardlight::testing::TokenFixture {
protected:
    void SetUp() override { KEYSTEAD_REQUIRE_SCREEN(); }
};

TEST_F(WardlightOnScreen, TheCountdownAdvancesOnTheRealClock) {
    SetThreadUILanguage(1033);
    addToken("a");
    control_.setSlot(0, {.description = "Rainbow iKey 3000"});
    Screen screen;
    int before = -1;
    int after = -1;
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        before = secondsIn(shownText(view, 1054));
        Screen::runFor(3200);
        after = secondsIn(shownText(view, 1054));
        EXPECT_TRUE(view.saveScreenshot(screenshotDirectory() + "/wardlight-105-countdown.png"));
        Screen::pressKey(view, "Escape");
    });
    std::string library = "dkck201.dll";
    P11TokenInOut(library.data());
    EXPECT_EQ(before, 90);
    EXPECT_GE(before - after, 2) << "after 3.2 s the countdown shows " << after;
    EXPECT_LE(before - after, 3) << "after 3.2 s the countdown shows " << after;
}

// The real clock, except that Sleep lets no real time pass: it first hands
// the test the blocked thread's moment (to look at the screen from it), then
// moves the clock on by the time asked.
class LookingClock final : public keystead::platform::Clock {
public:
    explicit LookingClock(std::function<void(std::uint32_t)> onSleep)
        : onSleep_(std::move(onSleep)), real_(keystead::platform::setClock(this)) {}
    ~LookingClock() override { keystead::platform::setClock(real_); }
    std::uint64_t monotonicMs() override { return real_->monotonicMs() + skipped_; }
    std::int64_t wallMs() override { return real_->wallMs() + static_cast<std::int64_t>(skipped_); }
    void sleepMs(std::uint32_t ms) override {
        onSleep_(ms);
        skipped_ += ms;
    }

private:
    std::function<void(std::uint32_t)> onSleep_;
    keystead::platform::Clock* real_;
    std::uint64_t skipped_ = 0;
};

// Once the token is back the dialog writes "connected", waits, writes
// "detecting" and waits again: each line is on the screen while its wait
// blocks the thread, and the Esc pressed during the first wait is not taken
// (the dialog ends completed, as its tick ends it).
TEST_F(WardlightOnScreen, TheStatusLineWrittenBeforeEachWaitIsOnTheScreenDuringIt) {
    SetThreadUILanguage(1033);
    addToken("a");
    control_.setSlot(0, {.description = "Rainbow iKey 3000"});
    Screen screen;
    const ui::DialogWindow* phaseOne = nullptr;
    std::string countdown;
    std::vector<std::string> duringWaits;
    std::vector<std::string> captions;
    LookingClock clock([&](std::uint32_t ms) {
        // The phase-1 window while it is on the screen.
        ui::gtk::DialogView* shown = phaseOne ? screen.backend().view(*phaseOne) : nullptr;
        if (!shown || ms < 2000) {
            return;
        }
        // An Esc taken would have ended the window already.
        EXPECT_FALSE(shown->window().ended())
            << "input was taken during wait " << duringWaits.size();
        duringWaits.push_back(Screen::pixelsOf(*shown, 1054));
        if (duringWaits.size() == 1) {
            std::ofstream(screenshotDirectory() + "/wardlight-105-connected-during-wait.png")
                << Screen::pixelsOf(*shown, 0);
            Screen::pressKeyWhileBlocked(*shown, "Escape");
        }
    });
    int opened = 0;
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        captions.push_back(Screen::captionOf(view));
        EXPECT_EQ(Screen::focusedControl(view), 0);  // no control takes the focus
        if (++opened == 1) {
            control_.pull(0);
            return;
        }
        phaseOne = &view.window();
        Screen::runFor(300);  // the window painted; the first tick comes at 1 s
        countdown = Screen::pixelsOf(view, 1054);
        control_.insert(0);
    });
    std::string library = "dkck201.dll";
    EXPECT_EQ(P11TokenInOut(library.data()), 0);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(captions, (std::vector<std::string>{"", ""}));
    ASSERT_GE(duringWaits.size(), 2u);
    EXPECT_FALSE(countdown.empty());
    EXPECT_TRUE(duringWaits[0] != countdown)
        << "the countdown still shows while \"connected\" waits";
    EXPECT_TRUE(duringWaits[1] != duringWaits[0])
        << "\"connected\" still shows while \"detecting\" waits";
}

// The key the seed of `second` gives the confirmation label: the target
// digit from the second times the design's multiplier, the first key's
// digit from the second itself, the others in cyclic order.
int seededConfirmKey(UINT templ, std::uint32_t second) {
    const unsigned multiplier = templ == 201 ? 567u : templ == 202 ? 234u : 543u;
    keystead::platform::crtSrand(second * multiplier);
    const int target = keystead::platform::crtRand() % 10;
    keystead::platform::crtSrand(second);
    const int start = keystead::platform::crtRand() % 10;
    return idsOf(templ).firstKey + (target - start + 10) % 10;
}

struct KeyPadCase {
    LANGID language;
    bool rightKey;
};

class CaptchaKeyPadOnScreen : public WardlightOnScreen,
                              public ::testing::WithParamInterface<KeyPadCase> {};

TEST_P(CaptchaKeyPadOnScreen, TheConfirmationKeySitsWhereTheSeedPutsIt) {
    const LANGID language = GetParam().language;
    SetThreadUILanguage(language);
    const auto ids = idsOf(203);
    Screen screen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        wardlight::WDLDLG_3 dialog;
        std::uint32_t secondBefore = 0;
        std::uint32_t secondAfter = 0;
        int labelled = 0;
        int boxes = 0;
        screen.backend().onMessageBox([&](GtkWidget*, const ui::MessageBoxEvent&) {
            ++boxes;
            return IDOK;
        });
        screen.backend().onShown([&](ui::gtk::DialogView& view) {
            secondAfter =
                static_cast<std::uint32_t>(keystead::platform::platformClock().wallMs() / 1000);
            // The picture's text of this second, read before time passes.
            const std::wstring code = wardlight::testing::currentCode();
            // The key that shows the confirmation label on the screen.
            for (int k = 0; k < 10; ++k) {
                GtkWidget* key = view.inputWidget(ids.firstKey + k);
                if (keystead::platform::toWide(gtk_button_get_label(GTK_BUTTON(key))) ==
                    wardlight::testing::confirmLabel(language)) {
                    labelled = ids.firstKey + k;
                }
            }
            EXPECT_TRUE(view.saveScreenshot(screenshotDirectory() + "/wardlight-203-" +
                                            std::to_string(language) + "-keypad.png"));
            // The captcha typed as a person reads it off the picture.
            Screen::click(view, ids.captcha);
            Screen::typeKeys(view, keystead::platform::toUtf8(code));
            int target = GetParam().rightKey
                             ? labelled
                             : (labelled == ids.firstKey ? ids.firstKey + 1 : ids.firstKey);
            Screen::click(view, target);
            if (!view.window().ended()) {
                Screen::pressKey(view, "Escape");
            }
        });
        secondBefore =
            static_cast<std::uint32_t>(keystead::platform::platformClock().wallMs() / 1000);
        INT_PTR result = dialog.DoModal();
        if (secondBefore != secondAfter) {
            continue;  // the second turned while the dialog opened: again
        }
        EXPECT_EQ(labelled, seededConfirmKey(203, secondBefore));
        if (GetParam().rightKey) {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(dialog.m_iWrongKeyCount, 0);
            EXPECT_EQ(boxes, 0);
        } else {
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(dialog.m_iWrongKeyCount, 1);
            EXPECT_EQ(boxes, 1);
        }
        return;
    }
    FAIL() << "the second turned during every attempt";
}

INSTANTIATE_TEST_SUITE_P(Wardlight, CaptchaKeyPadOnScreen,
                         ::testing::Values(KeyPadCase{1028, true}, KeyPadCase{1033, true},
                                           KeyPadCase{1033, false}));

struct OpeningCase {
    UINT templ;
    LANGID language;
};

std::string caseName(const ::testing::TestParamInfo<OpeningCase>& info) {
    return std::to_string(info.param.templ) + "_" + std::to_string(info.param.language);
}

class CaptchaDialogOpening : public WardlightOnScreen,
                             public ::testing::WithParamInterface<OpeningCase> {};

std::unique_ptr<keystead::platform::ui::Dialog> captchaDialog(UINT templ) {
    switch (templ) {
        case 201:
            return std::make_unique<wardlight::WDLDLG_1>();
        case 202:
            return std::make_unique<wardlight::WDLDLG_2>();
        default:
            return std::make_unique<wardlight::WDLDLG_3>();
    }
}

// At the opening the focus is on the first tab stop, a button, and marked
// there; the edits show the start of their prompts, not selected, so what
// is typed at once reaches the button and leaves the prompts alone, and
// once the captcha edit is visited typing reaches it. The window has no
// caption.
TEST_P(CaptchaDialogOpening, TheFocusIsWhereItLooksAndTypingFollowsIt) {
    const auto [templ, language] = GetParam();
    SetThreadUILanguage(language);
    const auto ids = idsOf(templ);
    Screen screen;
    auto dialog = captchaDialog(templ);
    std::wstring captchaPrompt;
    std::wstring pinPrompt;
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        ui::DialogWindow& w = view.window();
        captchaPrompt = w.text(ids.captcha);
        pinPrompt = ids.pin ? w.text(ids.pin) : L"";
        EXPECT_TRUE(view.saveScreenshot(screenshotDirectory() + "/wardlight-" +
                                        std::to_string(templ) + "-" + std::to_string(language) +
                                        "-opening.png"));
        EXPECT_EQ(Screen::captionOf(view), "");
        EXPECT_EQ(w.focus(), ids.firstFocus);
        EXPECT_EQ(Screen::focusedControl(view), ids.firstFocus);
        EXPECT_TRUE(Screen::focusMarked(view));
        EXPECT_TRUE(Screen::showsItsStart(view, ids.captcha)) << Screen::textOf(view, ids.captcha);
        if (ids.pin) {
            EXPECT_TRUE(Screen::showsItsStart(view, ids.pin)) << Screen::textOf(view, ids.pin);
        }

        Screen::typeKeys(view, "ab");
        EXPECT_EQ(w.text(ids.captcha), captchaPrompt);
        EXPECT_EQ(Screen::textOf(view, ids.captcha), keystead::platform::toUtf8(captchaPrompt));
        if (ids.pin) {
            EXPECT_EQ(w.text(ids.pin), pinPrompt);
        }
        EXPECT_EQ(Screen::focusedControl(view), ids.firstFocus);

        Screen::click(view, ids.captcha);
        Screen::typeKeys(view, "ab");
        EXPECT_EQ(Screen::focusedControl(view), ids.captcha);
        EXPECT_EQ(Screen::textOf(view, ids.captcha), "AB");
        EXPECT_EQ(w.text(ids.captcha), L"AB");
        Screen::pressKey(view, "Escape");
    });
    EXPECT_EQ(dialog->DoModal(), IDCANCEL);
    EXPECT_FALSE(captchaPrompt.empty());
}

INSTANTIATE_TEST_SUITE_P(Wardlight, CaptchaDialogOpening,
                         ::testing::Values(OpeningCase{201, 1028}, OpeningCase{201, 1033},
                                           OpeningCase{202, 1028}, OpeningCase{202, 1033},
                                           OpeningCase{203, 1028}, OpeningCase{203, 1033}),
                         caseName);

class CaptchaKeyPadFocus : public WardlightOnScreen,
                           public ::testing::WithParamInterface<OpeningCase> {};

// After each refused confirmation the message box goes and the keys go on
// to the edit the key pad gave the focus: the PIN edit after an empty PIN,
// the emptied captcha edit after a wrong captcha.
TEST_P(CaptchaKeyPadFocus, TypingAfterARefusalReachesTheEditGivenTheFocus) {
    const auto [templ, language] = GetParam();
    SetThreadUILanguage(language);
    const auto ids = idsOf(templ);
    Screen screen;
    auto dialog = captchaDialog(templ);
    std::vector<std::wstring> boxes;
    screen.backend().onMessageBox([&](GtkWidget*, const ui::MessageBoxEvent& event) {
        boxes.push_back(event.text);
        return IDOK;
    });
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        ui::DialogWindow& w = view.window();
        Screen::click(view, ids.captcha);
        Screen::typeKeys(view, "zz");
        Screen::click(view, ids.pin);  // emptied; the keys come on
        Screen::click(view, wardlight::testing::confirmKey(w, ids));
        EXPECT_EQ(Screen::focusedControl(view), ids.pin);
        Screen::typeKeys(view, "1234");
        EXPECT_EQ(w.text(ids.pin), L"1234");

        Screen::click(view, wardlight::testing::confirmKey(w, ids));
        EXPECT_EQ(Screen::focusedControl(view), ids.captcha);
        Screen::typeKeys(view, "ab");
        EXPECT_EQ(Screen::textOf(view, ids.captcha), "AB");
        EXPECT_EQ(w.text(ids.captcha), L"AB");
        Screen::pressKey(view, "Escape");
    });
    EXPECT_EQ(dialog->DoModal(), IDCANCEL);
    EXPECT_EQ(boxes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Wardlight, CaptchaKeyPadFocus,
                         ::testing::Values(OpeningCase{201, 1033}, OpeningCase{202, 1028}),
                         caseName);

}  // namespace
