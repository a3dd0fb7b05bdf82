// Inkstone driven as a page drives it, on the shared control page harness:
// libinkstone.so registered from a directory of its own (with an
// "etoken.dll" beside it), created by ProgID and sited on an allowed page;
// the signer's token behind the simulator copy "dkck201.dll" in a "Rainbow"
// slot; the scripted operator and the virtual clock for the dialogs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "testing/certificate_factory.h"
#include "testing/control_page.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/test_names.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"
#include "wardlight/testsupport/captcha_operator.h"

namespace inkstone::testing {

using namespace keystead::testing::names;

constexpr const char* kPin = "1234";
constexpr const char* kAllowedPage = "https://localhost/ebank/sign.html";

// ---------------------------------------------------------------------------
// Dialog scripts

// Wardlight's captcha-and-PIN dialog (either design): the captcha, the PIN,
// the confirmation key.
inline keystead::testing::DialogScript confirmWardlight(std::wstring pin) {
    return [pin](ui::DialogDriver& d) {
        auto ids = wardlight::testing::idsOf(d.templateId());
        wardlight::testing::fillIn(d.window(), ids, wardlight::testing::currentCode(), pin);
        d.window().click(wardlight::testing::confirmKey(d.window(), ids));
    };
}

inline keystead::testing::DialogScript pressEscape() {
    return [](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); };
}

// The token PIN dialog: the PIN typed and OK.
constexpr int kPinEdit = 201;
inline keystead::testing::DialogScript confirmPinDialog(std::wstring pin) {
    return [pin](ui::DialogDriver& d) {
        keystead::testing::typeInto(d.window(), kPinEdit, pin);
        d.window().click(IDOK);
    };
}

// The library installed, the signer's token in, the control created and
// sited on an allowed page.
class InkstonePage : public keystead::testing::ControlPageTest<keystead::testing::SignerTokenTest> {
protected:
    static constexpr UINT kPinDialog = 102;
    static constexpr UINT kCountdownDialog = 105;

    keystead::testing::ControlSpec control() const override {
        return {"inkstone/libinkstone.so", L"Inkstone.InkstoneCtrl.1"};
    }

    void SetUp() override {
        SetThreadUILanguage(1028);
        ControlPageTest::SetUp();
    }

    static std::string regsvr() { return keystead::testing::regsvrPath(); }

    Answer initSecCtrl(const wchar_t* name = L"dkck201.dll") {
        return page_->call(L"initSecCtrl", {name});
    }
    std::wstring certificate() const { return wide(signer_->base64Lines()); }
    Answer sign(const std::wstring& digestHex) {
        return page_->call(L"sign", {certificate().c_str(), digestHex.c_str()});
    }
    Answer signPKCS1(const std::wstring& data, const wchar_t* method = L"SHA256") {
        return page_->call(L"signPKCS1", {certificate().c_str(), method, data.c_str()});
    }
    Answer signFEDIMessage(const std::wstring& message) {
        return page_->call(L"signFEDIMessage", {certificate().c_str(), message.c_str()});
    }

    // The raw-road block of the signer's modulus size: zeros, then the digest.
    std::wstring rawBlockHex(const Bytes& digest) const {
        Bytes block = zeroPadded(digest, static_cast<std::size_t>(keyBits() / 8));
        static const char* digits = "0123456789ABCDEF";
        std::wstring hex;
        for (unsigned char b : block) {
            hex += static_cast<wchar_t>(digits[b >> 4]);
            hex += static_cast<wchar_t>(digits[b & 0x0F]);
        }
        return hex;
    }

    // Every token PIN dialog confirmed with the token's PIN, and every other
    // one (Wardlight's) with the captcha and the PIN.
    void confirmEveryLogin() {
        op_.everyDialog([](ui::DialogDriver& d) {
            if (d.templateId() == kPinDialog) {
                confirmPinDialog(wide(kPin))(d);
            } else {
                confirmWardlight(wide(kPin))(d);
            }
        });
    }

    std::vector<std::wstring> boxTexts() const { return keystead::testing::messageBoxTexts(op_); }

    VirtualClock clock_;
};

}  // namespace inkstone::testing
