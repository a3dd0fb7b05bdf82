// Wardlight's dialogs on a real X server, on the real clock: the countdown's
// seconds advance as time passes, and the captcha key pad's confirmation key
// sits where the seed of the second puts it (clicking it there confirms,
// clicking another key counts a wrong key). Screenshots of both go to
// <build>/screenshots.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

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

}  // namespace
