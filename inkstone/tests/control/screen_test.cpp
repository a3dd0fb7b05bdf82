// Inkstone's token PIN dialog on a real X server, as a customer sees it
// during a signPKCS1 with LoginAgencyType 4: the signer and its issuer at
// the top and the texts that the dialog's code sets, the PIN typed through
// the X server and the signature checked by OpenSSL. Screenshots go to
// <build>/screenshots.
#include <gtest/gtest.h>

#include "inkstone_page.h"
#include "token_pin_dialog.h"

namespace inkstone::testing {
namespace {

using keystead::testing::TokenPinDialogOnScreen;

using Language = keystead::testing::TokenPinDialogLanguage;

class InkstoneOnScreen : public InkstonePage, public ::testing::WithParamInterface<Language> {
protected:
    void SetUp() override {
        KEYSTEAD_REQUIRE_SCREEN();
        InkstonePage::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(initSecCtrl().code(), 0);
        }
    }
};

TEST_P(InkstoneOnScreen, ThePinDialogShowsTheSignerAndItsTexts) {
    const Language& language = GetParam();
    SetThreadUILanguage(language.id);
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);

    TokenPinDialogOnScreen dialog(kPinDialog, kPinEdit,
                                  "inkstone-102-" + std::to_string(language.id), kPin);
    const std::string data = "轉帳 1000 TWD 至 012-345678";
    const Answer answer = signPKCS1(wide(data));
    ASSERT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
    EXPECT_EQ(recoverRaw(*signer_, fromHex(page_->resultHex())),
              zeroPadded(digestOf(EVP_sha256(), data), static_cast<std::size_t>(keyBits() / 8)));
    EXPECT_EQ(dialog.shown(), 1);
    EXPECT_EQ(dialog.look(), language.look);
}

INSTANTIATE_TEST_SUITE_P(Inkstone, InkstoneOnScreen,
                         ::testing::Values(Language{1028,
                                                    {"卡片登入", "Alice\n(Keystead Root)",
                                                     "請輸入卡片登入密碼", "確定", "取消"}},
                                           Language{
                                               1033,
                                               {"Token Login", "Alice\n(Keystead Root)",
                                                "Please input token password", "OK", "Cancel"}}),
                         keystead::testing::languageName);

}  // namespace
}  // namespace inkstone::testing
