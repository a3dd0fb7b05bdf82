/*
 * Drives the PIN login dialog with scripts in place of a user and checks what it shows and what it
 * leaves in m_chPIN. A test sets the public fields of the dialog, queues a script, usually through
 * run, and calls DoModal. The script works on the open window, copies what it sees into locals of
 * the test and ends the dialog, so most checks can wait until DoModal has returned. The dialog
 * picks its texts by the UI language of the thread, which the fixture sets to 1028 before and
 * after a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/com_support.h"
#include "platform/debug.h"
#include "platform/resources.h"
#include "platform/ui_backend.h"
#include "testing/certificate_factory.h"
#include "testing/ui_operator.h"
#include "toolkit/control_members.h"
#include "toolkit/ikey_login_dialog.h"

namespace {

using keystead::platform::DebugCapture;
using keystead::platform::ResourceLibrary;
using keystead::platform::ui::DialogDriver;
using keystead::platform::ui::DialogWindow;
using keystead::platform::ui::Key;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::typeInto;
using keystead::testing::UiOperator;

// The resources of a control library that shows the dialog.
const ResourceLibrary& controlResources() {
    // Built on first use and never deleted, so the library outlives the dialogs that refer to it,
    // whatever the order of destruction at exit.
    static ResourceLibrary* library = [] {
        auto* lib = new ResourceLibrary("login-dialog-test");
        CIKEYLoginDlg::addResources(*lib);
        return lib;
    }();
    return *library;
}

const std::string& signerCertificate() {
    // Made once and kept for the whole run: the dialog is given only a pointer into this string,
    // which must stay valid while the dialog is open.
    static const std::string base64 = [] {
        CertificateSpec ca;
        ca.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Keystead Test CA"}};
        ca.ca = true;
        ca.key = keystead::testing::KeyPair::rsa(2048, 1);
        IssuedCertificate issuer(ca);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"CN", "王小明"}};
        spec.signedBy(issuer);
        return IssuedCertificate(spec).base64Lines();
    }();
    return base64;
}

// A failed ASSERT ends only this helper and not the test that called it, so the test goes on in
// the old language.
void setLanguageTo(const wchar_t* language) {
    keystead::com::Bstr text(language);
    LONG result = -1;
    char lastError[kLastErrorStrSize] = {};
    ASSERT_EQ(setLanguage(text.get(), &result, lastError), S_OK);
    ASSERT_EQ(result, 0);
}

class LoginDialogTest : public ::testing::Test {
protected:
    // The language outlasts a test on the same thread, so it is set on both sides.
    void SetUp() override { SetThreadUILanguage(1028); }
    void TearDown() override { SetThreadUILanguage(1028); }

    // Runs the dialog with the script; what the script saw stays in seen_.
    INT_PTR run(CIKEYLoginDlg& dialog, std::function<void(DialogWindow&)> script) {
        // The script has to be queued before DoModal, which returns only when the dialog has
        // ended.
        op_.nextDialog([&, script](DialogDriver& d) { script(d.window()); });
        return dialog.DoModal();
    }

    UiOperator op_;
};

TEST_F(LoginDialogTest, ShowsTheSignerAndReturnsTheTypedPin) {
    CIKEYLoginDlg dialog(controlResources());
    dialog.m_pchCertificate = signerCertificate().c_str();
    std::wstring caption, label, ok, cancel, info, shown;
    int focus = 0;
    INT_PTR result = run(dialog, [&](DialogWindow& w) {
        caption = w.dialogTemplate().caption;
        label = w.text(CIKEYLoginDlg::IDC_PIN_LABEL);
        ok = w.text(IDOK);
        cancel = w.text(IDCANCEL);
        info = w.text(CIKEYLoginDlg::IDC_CERT_INFO);
        focus = w.focus();
        // The keys go to whichever control has the focus, so the PIN arrives only because the
        // dialog starts with the focus in the PIN edit.
        w.type(L"k5x9Q2");
        // Read as displayed: six typed characters show as six asterisks, while m_chPIN gets the
        // plain text.
        shown = w.displayedText(CIKEYLoginDlg::IDC_PIN);
        w.click(IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_STREQ(dialog.m_chPIN, "k5x9Q2");
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{102});
    EXPECT_EQ(caption, L"卡片登入");
    EXPECT_EQ(label, L"請輸入卡片登入密碼");
    EXPECT_EQ(ok, L"確定");
    EXPECT_EQ(cancel, L"取消");
    // The common name of the subject comes first, then that of the issuer in brackets on a line of
    // its own.
    EXPECT_EQ(info, L"王小明\r\n(Keystead Test CA)");
    EXPECT_EQ(focus, CIKEYLoginDlg::IDC_PIN);
    EXPECT_EQ(shown, L"******") << "the PIN edit masks what is typed";
    EXPECT_TRUE(op_.messageBoxes().empty());
}

TEST_F(LoginDialogTest, SetLanguageGivesTheNextDialogItsEnglishTexts) {
    for (const wchar_t* language : {L"en_US", L"EN_us"}) {
        // Back to 1028 before each spelling, so the second pass cannot succeed on the English left
        // by the first.
        SetThreadUILanguage(1028);
        setLanguageTo(language);
        CIKEYLoginDlg dialog(controlResources());
        dialog.m_pchCertificate = signerCertificate().c_str();
        std::wstring caption, label, ok, cancel, info;
        LANGID shownIn = 0;
        run(dialog, [&](DialogWindow& w) {
            caption = w.dialogTemplate().caption;
            label = w.text(CIKEYLoginDlg::IDC_PIN_LABEL);
            ok = w.text(IDOK);
            cancel = w.text(IDCANCEL);
            info = w.text(CIKEYLoginDlg::IDC_CERT_INFO);
            shownIn = w.language();
            w.click(IDCANCEL);
        });
        EXPECT_EQ(shownIn, 1033);
        EXPECT_EQ(caption, L"Token Login");
        EXPECT_EQ(label, L"Please input token password");
        EXPECT_EQ(ok, L"OK");
        EXPECT_EQ(cancel, L"Cancel");
        // The names come from the certificate, so they stay the same in both languages.
        EXPECT_EQ(info, L"王小明\r\n(Keystead Test CA)");
    }
    // Simplified Chinese has no resources: the dialog falls back to 1028.
    setLanguageTo(L"zh_CN");
    CIKEYLoginDlg dialog(controlResources());
    std::wstring caption;
    run(dialog, [&](DialogWindow& w) {
        caption = w.dialogTemplate().caption;
        w.click(IDCANCEL);
    });
    EXPECT_EQ(caption, L"卡片登入");
}

TEST_F(LoginDialogTest, EmptyPinShowsTheBoxAndKeepsTheDialogOpen) {
    for (LANGID language : {LANGID{1028}, LANGID{1033}}) {
        SetThreadUILanguage(language);
        // A separate operator for each language, so the count of message boxes starts at zero in
        // both passes.
        UiOperator op;
        CIKEYLoginDlg dialog(controlResources());
        bool openAfterBox = false;
        int focusAfterBox = 0;
        op.nextDialog([&](DialogDriver& d) {
            DialogWindow& w = d.window();
            // The focus is moved away first. Finding it in the PIN edit after the box then shows
            // that the dialog put it there.
            w.focusControl(IDCANCEL);
            w.click(IDOK);
            openAfterBox = !w.ended();
            focusAfterBox = w.focus();
            typeInto(w, CIKEYLoginDlg::IDC_PIN, L"2468");
            // Enter has to act like OK, as the result below is IDOK.
            w.pressKey(Key::Enter);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_STREQ(dialog.m_chPIN, "2468");
        ASSERT_EQ(op.messageBoxes().size(), 1u);
        const auto& box = op.messageBoxes()[0];
        EXPECT_EQ(box.text, language == 1033 ? L"Input Password" : L"請輸入密碼");
        EXPECT_EQ(box.caption, language == 1033 ? L"Token Login" : L"卡片登入");
        EXPECT_EQ(box.icon(), MB_ICONERROR);
        EXPECT_EQ(box.ownerTemplate, 102u);
        EXPECT_TRUE(openAfterBox);
        EXPECT_EQ(focusAfterBox, CIKEYLoginDlg::IDC_PIN);
    }
}

TEST_F(LoginDialogTest, MaximumMovesTheFocusAndRefusesOneMore) {
    CIKEYLoginDlg dialog(controlResources());
    dialog.m_iMaxPINLen = 8;
    int focusAtEight = 0;
    std::wstring afterNinth;
    std::string pinAfterNinth;
    INT_PTR result = run(dialog, [&](DialogWindow& w) {
        typeInto(w, CIKEYLoginDlg::IDC_PIN, L"12345678");
        // The eighth character reaches the maximum, and the dialog moves the focus on to OK by
        // itself.
        focusAtEight = w.focus();
        typeInto(w, CIKEYLoginDlg::IDC_PIN, L"9");
        afterNinth = w.text(CIKEYLoginDlg::IDC_PIN);
        // Read before OK is clicked: m_chPIN follows the edit while the user types, and the
        // refused ninth character must not get into it.
        pinAfterNinth = dialog.m_chPIN;
        w.click(IDOK);
    });
    EXPECT_EQ(focusAtEight, IDOK);
    EXPECT_EQ(afterNinth, L"12345678");
    EXPECT_EQ(pinAfterNinth, "12345678");
    EXPECT_EQ(result, IDOK);
    EXPECT_STREQ(dialog.m_chPIN, "12345678");
}

// The pasted text and the PIN are kept apart because they can differ: a long paste stays whole in
// the edit while the PIN is cut.
struct LimitCase {
    const char* what;
    int maximum;
    std::wstring pasted;
    std::string pin;
};

class LoginDialogLimit : public LoginDialogTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LoginDialogLimit, KeepsAtMostTwentyThreeBytes) {
    CIKEYLoginDlg dialog(controlResources());
    dialog.m_iMaxPINLen = GetParam().maximum;
    std::wstring edit;
    INT_PTR result = run(dialog, [&](DialogWindow& w) {
        // A paste: the whole text arrives at once.
        w.replaceEditText(CIKEYLoginDlg::IDC_PIN, GetParam().pasted);
        edit = w.text(CIKEYLoginDlg::IDC_PIN);
        w.click(IDOK);
        // OK without a PIN leaves the dialog open, so Cancel has to end it.
        if (!w.ended()) {
            w.click(IDCANCEL);
        }
    });
    EXPECT_EQ(std::string(dialog.m_chPIN), GetParam().pin);
    if (GetParam().pin.empty()) {
        EXPECT_EQ(edit, L"") << "the edit went back to the last accepted text";
        EXPECT_EQ(result, IDCANCEL) << "OK without a PIN kept the dialog open";
    } else {
        EXPECT_EQ(edit, GetParam().pasted) << "the edit keeps what was pasted";
        EXPECT_EQ(result, IDOK);
    }
}

// Zero and negative values mean no maximum, and a maximum of 30 does not lift the limit of 23
// bytes: the 30 characters are cut after "w", the 23rd letter. "é" takes two bytes in UTF-8, so
// eleven of them, 22 bytes, are kept and none is split. A paste above a smaller maximum is not cut
// but refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Limits, LoginDialogLimit,
    ::testing::Values(LimitCase{"NoMaximum", 0, L"abcdefghijklmnopqrstuvwxyz1234",
                                "abcdefghijklmnopqrstuvw"},
                      LimitCase{"MaximumAboveTwentyThree", 30, L"abcdefghijklmnopqrstuvwxyz1234",
                                "abcdefghijklmnopqrstuvw"},
                      LimitCase{"NegativeMaximumIsNone", -1, L"abcdefghijklmnopqrstuvwxyz",
                                "abcdefghijklmnopqrstuvw"},
                      LimitCase{"MultiByteCutOnACharacter", 0, L"éééééééééééé", "ééééééééééé"},
                      LimitCase{"PasteOverTheMaximumKeepsTheLastAccepted", 4, L"123456", ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LoginDialogTest, CancelEscAndCloseReturnCancel) {
    for (int way = 0; way < 3; ++way) {
        CIKEYLoginDlg dialog(controlResources());
        INT_PTR result = run(dialog, [&](DialogWindow& w) {
            // A PIN is typed first, so the result must be IDCANCEL even when OK would have been
            // accepted.
            w.type(L"1234");
            if (way == 0) {
                w.click(IDCANCEL);
            } else if (way == 1) {
                w.pressKey(Key::Escape);
            } else {
                w.close();
            }
        });
        EXPECT_EQ(result, IDCANCEL) << way;
    }
}

TEST_F(LoginDialogTest, CertificateThatDoesNotLoadLeavesTheInformationEmpty) {
    // Null, empty and unusable texts all leave the dialog working: only the information stays
    // blank. The cast gives the list a single element type, which a bare nullptr would not.
    for (const char* certificate :
         {static_cast<const char*>(nullptr), "", "bm90IGEgY2VydGlmaWNhdGU="}) {
        CIKEYLoginDlg dialog(controlResources());
        dialog.m_pchCertificate = certificate;
        std::wstring info;
        int focus = 0;
        INT_PTR result = run(dialog, [&](DialogWindow& w) {
            info = w.text(CIKEYLoginDlg::IDC_CERT_INFO);
            focus = w.focus();
            w.type(L"0000");
            w.click(IDOK);
        });
        EXPECT_EQ(info, L"");
        EXPECT_EQ(focus, CIKEYLoginDlg::IDC_PIN);
        EXPECT_EQ(result, IDOK);
        EXPECT_STREQ(dialog.m_chPIN, "0000");
    }
}

TEST_F(LoginDialogTest, ARunAgainStartsFromAnEmptyPin) {
    CIKEYLoginDlg dialog(controlResources());
    run(dialog, [](DialogWindow& w) {
        w.type(L"first");
        w.click(IDOK);
    });
    ASSERT_STREQ(dialog.m_chPIN, "first");
    INT_PTR result = run(dialog, [](DialogWindow& w) {
        // Nothing is typed in this run, so OK is refused with the box only if the edit and the PIN
        // of the first run are gone.
        w.click(IDOK);
        w.click(IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_STREQ(dialog.m_chPIN, "");
    EXPECT_EQ(op_.messageBoxes().size(), 1u) << "OK with the edit empty asked for the PIN";
}

TEST_F(LoginDialogTest, ThePinNeverReachesDebuggerOutputOrABox) {
    // Created before the dialog, so the capture covers its whole life.
    DebugCapture capture;
    CIKEYLoginDlg dialog(controlResources());
    dialog.m_pchCertificate = signerCertificate().c_str();
    // The PIN has exactly ten characters, so the "x" typed after it is one too many and the path
    // that refuses input is watched as well.
    dialog.m_iMaxPINLen = 10;
    run(dialog, [](DialogWindow& w) {
        w.type(L"S3cretPin!");
        typeInto(w, CIKEYLoginDlg::IDC_PIN, L"x");
        w.click(IDOK);
    });
    ASSERT_STREQ(dialog.m_chPIN, "S3cretPin!");
    // Looks for the first part only, so a shortened PIN in the output would be found too.
    EXPECT_EQ(capture.text().find("S3cret"), std::string::npos);
    for (const auto& box : op_.messageBoxes()) {
        EXPECT_EQ(box.text.find(L"S3cret"), std::wstring::npos);
    }
}

}  // namespace
