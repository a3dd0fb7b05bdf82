// Seedwell's login and progress dialogs on a real X server, as a customer
// sees them during a createPkcs10 on the simulator's token: the prompt and
// the progress line that the dialogs' code sets, the bar moving while the
// key pair is made. Screenshots go to <build>/screenshots.
#include <gtest/gtest.h>

#include <string>

#include "screen.h"
#include "seedwell_page.h"

namespace seedwell::testing {
namespace {

using keystead::testing::Screen;
using keystead::testing::screenshotDirectory;

constexpr UINT kProgressDialog = 202;
constexpr int kPrompt = 201;
constexpr int kProgressText = 203;
constexpr int kProgressBar = 204;
// The progress dialog steps its bar every half second.
constexpr std::uint64_t kStepMs = 500;

struct Language {
    LANGID id;
    const wchar_t* pageName;  // as setLanguage takes it
    const char* caption;      // the login's title
    const char* prompt;
    const char* generating;
};

class SeedwellOnScreen : public SeedwellPage, public ::testing::WithParamInterface<Language> {
protected:
    void SetUp() override {
        KEYSTEAD_REQUIRE_SCREEN();
        SeedwellPage::SetUp();
    }
};

std::string picture(UINT templ, LANGID language) {
    return screenshotDirectory() + "/seedwell-" + std::to_string(templ) + "-" +
           std::to_string(language) + "-shown.png";
}

TEST_P(SeedwellOnScreen, LoginThenProgressShowTheirRunTimeTexts) {
    const Language& language = GetParam();
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK) << lastError();
    page_->call(L"setLanguage", {language.pageName});

    Screen screen;
    std::vector<UINT> shown;
    std::string caption, prompt, generating;
    std::string progressCaption = "unread";
    double fractionAtStart = -1;
    double fractionLater = -1;
    screen.backend().onShown([&](ui::gtk::DialogView& view) {
        const UINT templ = view.window().templateId();
        shown.push_back(templ);
        if (templ == kLoginDialog) {
            caption = Screen::captionOf(view);
            prompt = Screen::textOf(view, kPrompt);
            EXPECT_TRUE(view.saveScreenshot(picture(templ, language.id)));
            // The PIN edit has the focus from the start: typed at once.
            EXPECT_EQ(Screen::focusedControl(view), kPinEdit);
            Screen::typeKeys(view, kPin);
            Screen::click(view, IDOK);
            return;
        }
        generating = Screen::textOf(view, kProgressText);
        progressCaption = Screen::captionOf(view);
        // The message is text to read: no caret, no focus ring, no frame.
        EXPECT_FALSE(Screen::looksTypable(view, kProgressText));
        EXPECT_NE(Screen::focusedControl(view), kProgressText);
        GtkProgressBar* bar = GTK_PROGRESS_BAR(view.inputWidget(kProgressBar));
        fractionAtStart = gtk_progress_bar_get_fraction(bar);
        // One step of the bar; the dialog may end on it once the key pair
        // is made, and its window stays until this returns.
        Screen::runFor(kStepMs + 150);
        fractionLater = gtk_progress_bar_get_fraction(bar);
        EXPECT_TRUE(view.saveScreenshot(picture(templ, language.id)));
    });
    const Answer answer = request(L"Signer", 2048);
    EXPECT_EQ(lastCode(), 0) << lastError();
    std::string printed;
    EXPECT_TRUE(opensslVerifiesRequest(requestText(answer), &printed)) << printed;

    EXPECT_EQ(shown, (std::vector<UINT>{kLoginDialog, kProgressDialog}));
    EXPECT_EQ(caption, language.caption);
    EXPECT_EQ(prompt, language.prompt);
    EXPECT_EQ(generating, language.generating);
    EXPECT_EQ(progressCaption, "");  // the progress window has none
    EXPECT_GT(fractionLater, fractionAtStart) << "the bar did not move";
}

INSTANTIATE_TEST_SUITE_P(Seedwell, SeedwellOnScreen,
                         ::testing::Values(Language{1028, L"zh_TW", "載具登入",
                                                    "請輸入密碼:", "憑證產生中，請稍後"},
                                           Language{1033, L"en_US", "Token Login", "Input PIN:",
                                                    "Generating RSA key pair, please wait."}),
                         [](const auto& info) { return std::to_string(info.param.id); });

}  // namespace
}  // namespace seedwell::testing
