// Quillmark against the token's answers: two tokens, a locked PIN, a token
// that stops signing, the login agency's other dialogs, and Sealbrook's
// refusal reported with its code.
#include <algorithm>
#include <string>

#include "quillmark_page.h"
#include "wardlight/testsupport/captcha_operator.h"

namespace quillmark::testing {
namespace {

// Runs initSecCtrl and sign through the page against simulated tokens and reads back the code, the
// message boxes and the error text. In the signing tests initSecCtrl passes first, then
// LoginAgencyType is set and the fault or the dialog answers are put in place, because sign opens
// its dialogs while it runs. Type 4 leads to the control's own PIN dialog, type 3 to the countdown
// and then Wardlight's dialog.
class TokenAnswers : public QuillmarkPage {};

TEST_F(TokenAnswers, TwoTokensGive64) {
    addToken("Token 1");
    tokens_.setSlot(1, signerSlot());
    EXPECT_EQ(initSecCtrl().code(), 64);
}

TEST_F(TokenAnswers, ALockedPinShowsItsBoxFiveTimesAndGives21) {
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"LoginAgencyType", 4);
    buildTransfer();
    tokens_.failAlways("C_Login", CKR_PIN_LOCKED);
    // A locked PIN brings the dialog back after its box, so one answer is queued for each of the
    // five rounds before sign gives up with 21.
    for (int i = 0; i < 5; ++i) {
        op_.nextDialog(confirmPinDialog(wide(kPin)));
    }
    EXPECT_EQ(sign().code(), 21);
    const auto boxes = boxTexts();
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[4], L"憑證載具密碼已鎖住，請重新輸入");
}

TEST_F(TokenAnswers, AnyOtherLoginFailureGives23) {
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"LoginAgencyType", 4);
    buildTransfer();
    tokens_.failAlways("C_Login", CKR_DEVICE_ERROR);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    EXPECT_EQ(sign().code(), 23);
    // Unlike a locked PIN, this failure ends sign at once: one answer is enough and no box
    // appears.
    EXPECT_TRUE(boxTexts().empty());
}

TEST_F(TokenAnswers, ATokenThatStopsSigningGives23) {
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"LoginAgencyType", 4);
    buildTransfer();
    tokens_.failAlways("C_Sign", CKR_DEVICE_REMOVED);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    EXPECT_EQ(sign().code(), 23);
    EXPECT_EQ(error().rfind("CQuillmarkCtrl::sign -> CXMLSignatureClient::sign -> error ", 0), 0u)
        << error();
    EXPECT_NE(error().find(" during DSigSignWithCert"), std::string::npos);
    // The document is still the template, as exported for the token, and
    // signs once the token signs again.
    const std::string kept = signedDocument();
    EXPECT_NE(kept.find("<ds:SignatureValue>A</ds:SignatureValue>"), std::string::npos) << kept;
    EXPECT_NE(kept.find("<ds:KeyInfo><ds:X509Data/></ds:KeyInfo>"), std::string::npos) << kept;
    tokens_.stopFailing("C_Sign");
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(sign().code(), 0) << error();
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));
}

TEST_F(TokenAnswers, WardlightsDialogForTheOtherAgencyTypes) {
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"LoginAgencyType", 3);
    // The token was present at initSecCtrl: the countdown runs first.
    answerCountdown();
    op_.nextDialog([](ui::DialogDriver& d) {
        auto ids = wardlight::testing::idsOf(d.templateId());
        wardlight::testing::fillIn(d.window(), ids, wardlight::testing::currentCode(), wide(kPin));
        d.window().click(wardlight::testing::confirmKey(d.window(), ids));
    });
    buildTransfer();
    ASSERT_EQ(sign().code(), 0) << error();
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));
    const auto& opened = op_.openedDialogs();
    // The PIN went in through Wardlight's dialog, which opened after those of the countdown.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), kPinDialog), 0);
    EXPECT_GE(opened.size(), 3u);
}

}  // namespace
}  // namespace quillmark::testing
