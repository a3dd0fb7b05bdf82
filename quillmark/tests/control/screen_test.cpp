// Quillmark's PIN dialog on a real X server, as a customer sees it during a
// sign: the signer and its issuer on the message line at the top and the
// texts that the dialog's code sets, the PIN typed through the X server and
// the signed document checked by xmlsec1. Screenshots go to
// <build>/screenshots.
#include <gtest/gtest.h>

#include "quillmark_page.h"
#include "token_pin_dialog.h"

namespace quillmark::testing {
namespace {

using keystead::testing::TokenPinDialogOnScreen;

using Language = keystead::testing::TokenPinDialogLanguage;

class QuillmarkOnScreen : public SigningPage, public ::testing::WithParamInterface<Language> {
protected:
    void SetUp() override {
        KEYSTEAD_REQUIRE_SCREEN();
        SigningPage::SetUp();
    }
};

TEST_P(QuillmarkOnScreen, ThePinDialogShowsTheSignerAndItsTexts) {
    const Language& language = GetParam();
    SetThreadUILanguage(language.id);
    buildTransfer();

    TokenPinDialogOnScreen dialog(kPinDialog, kPinEdit,
                                  "quillmark-104-" + std::to_string(language.id), kPin);
    ASSERT_EQ(sign().code(), 0) << error();
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));
    EXPECT_EQ(dialog.shown(), 1);
    EXPECT_EQ(dialog.look(), language.look);
}

INSTANTIATE_TEST_SUITE_P(Quillmark, QuillmarkOnScreen,
                         ::testing::Values(Language{1028,
                                                    {"載具登入", "Alice\n(Keystead Root)",
                                                     "請輸入憑證載具密碼", "確定", "取消"}},
                                           Language{1033,
                                                    {"Token Login", "Alice\n(Keystead Root)",
                                                     "Please input token PIN", "OK", "Cancel"}}),
                         keystead::testing::languageName);

}  // namespace
}  // namespace quillmark::testing
