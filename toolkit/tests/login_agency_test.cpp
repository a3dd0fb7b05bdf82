#include "toolkit/login_agency.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "testing/certificate_factory.h"
#include "testing/ui_operator.h"
#include "toolkit/ikey_login_dialog.h"

namespace {

using keystead::login::askPin;
using keystead::login::LoginAgency;
using keystead::login::PinAnswer;
using keystead::platform::ResourceLibrary;
using keystead::platform::ui::DialogDriver;
using keystead::testing::typeInto;
using keystead::testing::UiOperator;

const ResourceLibrary& controlResources() {
    static ResourceLibrary* library = [] {
        auto* lib = new ResourceLibrary("login-agency-test");
        CIKEYLoginDlg::addResources(*lib);
        return lib;
    }();
    return *library;
}

const std::string& signerCertificate() {
    static const std::string base64 = [] {
        keystead::testing::CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"CN", "Signer"}};
        spec.key = keystead::testing::KeyPair::rsa(2048, 1);
        return keystead::testing::IssuedCertificate(spec).base64Lines();
    }();
    return base64;
}

// Wardlight's two dialogs as the test plays them: what each was called
// with, and what they answer.
struct Wardlight {
    std::vector<std::string> countdowns;
    int countdownResult = 0;
    int captchaCalls = 0;
    int captchaResult = 0;
    std::string captchaPin;
};
Wardlight wardlight;

int fakeTokenInOut(char* tokenLibrary) {
    wardlight.countdowns.emplace_back(tokenLibrary);
    return wardlight.countdownResult;
}

int fakeCaptchaAndPin(char* pinOut) {
    ++wardlight.captchaCalls;
    std::memcpy(pinOut, wardlight.captchaPin.c_str(), wardlight.captchaPin.size() + 1);
    return wardlight.captchaResult;
}

class LoginAgencyTest : public ::testing::Test {
protected:
    void SetUp() override { wardlight = {}; }

    PinAnswer ask(int type, const char* certificate, bool countdown) {
        const LoginAgency agency{controlResources(), CIKEYLoginDlg::kToolkitLayout, 0,
                                 &fakeTokenInOut, &fakeCaptchaAndPin};
        return askPin(agency, type, certificate, countdown ? tokenLibrary_ : nullptr, pin_);
    }
    void typePinAndConfirm(const wchar_t* typed) {
        op_.nextDialog([typed](DialogDriver& d) {
            typeInto(d.window(), CIKEYLoginDlg::IDC_PIN, typed);
            d.window().click(IDOK);
        });
    }

    UiOperator op_;
    char tokenLibrary_[16] = "TOKEN.SO";
    char pin_[24] = "untouched";
};

TEST_F(LoginAgencyTest, TypeFourShowsThePinDialogWithoutACountdown) {
    typePinAndConfirm(L"2468");
    const PinAnswer answer = ask(4, signerCertificate().c_str(), true);
    EXPECT_EQ(answer.code, 0);
    EXPECT_FALSE(answer.certificateMissing);
    EXPECT_STREQ(pin_, "2468");
    EXPECT_TRUE(wardlight.countdowns.empty());
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{CIKEYLoginDlg::IDD});
}

TEST_F(LoginAgencyTest, TypeTwoRunsTheCountdownForTheTokenLibraryThenThePinDialog) {
    typePinAndConfirm(L"1357");
    EXPECT_EQ(ask(2, signerCertificate().c_str(), true).code, 0);
    EXPECT_STREQ(pin_, "1357");
    EXPECT_EQ(wardlight.countdowns, std::vector<std::string>{"TOKEN.SO"});
    EXPECT_EQ(wardlight.captchaCalls, 0);
}

TEST_F(LoginAgencyTest, AFailedCountdownGives3AndNoDialog) {
    wardlight.countdownResult = 1;
    for (const int type : {2, 0}) {
        EXPECT_EQ(ask(type, signerCertificate().c_str(), true).code, 3) << type;
    }
    EXPECT_TRUE(op_.openedDialogs().empty());
    EXPECT_EQ(wardlight.captchaCalls, 0);
    EXPECT_STREQ(pin_, "untouched");
}

TEST_F(LoginAgencyTest, NoCertificateForThePinDialogIsCode1WithItsMark) {
    for (const int type : {4, 2}) {
        const PinAnswer answer = ask(type, nullptr, true);
        EXPECT_EQ(answer.code, 1) << type;
        EXPECT_TRUE(answer.certificateMissing) << type;
    }
    // Type 2 ran its countdown before it found no certificate.
    EXPECT_EQ(wardlight.countdowns.size(), 1u);
    EXPECT_TRUE(op_.openedDialogs().empty());
}

TEST_F(LoginAgencyTest, ACancelledPinDialogGives28) {
    op_.nextDialog([](DialogDriver& d) { d.window().click(IDCANCEL); });
    EXPECT_EQ(ask(4, signerCertificate().c_str(), false).code, 28);
    EXPECT_STREQ(pin_, "untouched");
}

struct CaptchaCase {
    int dialogResult;
    std::string typed;
    int code;
    const char* pinAfter;
};

class CaptchaDialogResults : public LoginAgencyTest,
                             public ::testing::WithParamInterface<CaptchaCase> {};

TEST_P(CaptchaDialogResults, BecomeTheControlsCodesAndOnlyAFittingPinIsCopied) {
    wardlight.captchaResult = GetParam().dialogResult;
    wardlight.captchaPin = GetParam().typed;
    const PinAnswer answer = ask(3, nullptr, false);
    EXPECT_EQ(answer.code, GetParam().code);
    EXPECT_FALSE(answer.certificateMissing);
    EXPECT_STREQ(pin_, GetParam().pinAfter);
    EXPECT_EQ(wardlight.captchaCalls, 1);
    EXPECT_TRUE(wardlight.countdowns.empty());
}

const std::string k23(23, '7');
const std::string k24(24, '8');

INSTANTIATE_TEST_SUITE_P(LoginAgency, CaptchaDialogResults,
                         ::testing::Values(CaptchaCase{0, "1234", 0, "1234"},
                                           CaptchaCase{0, k23, 0, k23.c_str()},
                                           CaptchaCase{0, k24, 70, "untouched"},
                                           CaptchaCase{99, "1234", 28, "untouched"},
                                           CaptchaCase{17, "1234", 53, "untouched"},
                                           CaptchaCase{18, "1234", 54, "untouched"},
                                           // Any other result stays, with the PIN the dialog left.
                                           CaptchaCase{5, "42", 5, "42"}));

}  // namespace
