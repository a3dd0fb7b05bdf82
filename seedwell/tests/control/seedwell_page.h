// The enrollment control as a page drives it, on a SoftHSM2 token behind the
// simulator copy "dkck201.dll": its login and progress dialogs answered by
// the scripted operator, the throw-away CA of tools/enroll-ca.sh issuing
// what it asks for.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "enroll_fixture.h"
#include "platform/text.h"
#include "testing/control_page.h"
#include "testing/token_fixture.h"

namespace seedwell::testing {

namespace ui = keystead::platform::ui;
using keystead::testing::Answer;
using keystead::testing::ControlPageTest;
using keystead::testing::ControlSpec;
using keystead::testing::TokenTest;

// The control's dialogs and texts (its resources).
inline constexpr UINT kLoginDialog = 201;
inline constexpr int kPinEdit = 202;

class SeedwellPage : public ControlPageTest<TokenTest> {
protected:
    ControlSpec control() const override {
        return {"seedwell/libseedwell.so", L"Seedwell.SeedwellCtrl.1"};
    }
    void SetUp() override {
        ControlPageTest<TokenTest>::SetUp();
        if (!HasFatalFailure()) {
            page_->call(L"setLanguage", {L"en_US"});
        }
    }

    // The next login dialog gets these PINs, one per OK, until it ends.
    void answerLogin(std::vector<std::wstring> pins) {
        op_.nextDialog([pins](ui::DialogDriver& d) {
            EXPECT_EQ(d.templateId(), kLoginDialog);
            for (const std::wstring& pin : pins) {
                if (!d.window().acceptsInput()) {
                    return;
                }
                keystead::testing::typeInto(d.window(), kPinEdit, pin);
                d.window().click(IDOK);
            }
        });
    }
    void cancelLogin() {
        op_.nextDialog([](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); });
    }

    HRESULT start(const wchar_t* module = L"dkck201.dll") {
        return page_->put(L"PKCS11LibName", module);
    }
    LONG lastCode() const { return page_->get(L"LastErrorCode").code(); }
    std::string lastError() const { return keystead::platform::toUtf8(page_->lastError()); }

    // A request as the page receives it (Base64 with CR LF lines).
    Answer request(const wchar_t* cn, LONG bits) {
        return page_->call(L"createPkcs10", {cn, bits});
    }
    std::string requestText(const Answer& answer) const {
        return keystead::platform::toUtf8(answer.text());
    }
    Answer install(const std::string& pkcs7) {
        return page_->call(L"installCert", {keystead::platform::toWide(pkcs7)});
    }
};

}  // namespace seedwell::testing
