// Registration, the page-address check and the token detection of
// initSecCtrl, driven as a page drives the control.
#include <cstdlib>

#include "inkstone_page.h"
#include "platform/debug.h"

namespace inkstone::testing {
namespace {

using keystead::platform::DebugCapture;

// Appears in a message box only; LastErrorStr stays empty when a signing call is refused with it.
const std::wstring kUrlBox = L"元件無法辨識網址正確性，請洽本行客服人員。";

// The fixture has already registered the library, so the test compares what is there, unregisters,
// and compares again. Both comparisons are of whole sets, so an extra key fails as much as a
// missing one.
TEST_F(InkstonePage, RegistrationWritesAndRemovesExactlyTheClassKeys) {
    const std::string path = libraryPath_;
    const std::set<std::string> expected = keystead::testing::registrationKeys({
        .classId = KEYSTEAD_INKSTONE_CLSID,
        .description = "InkstoneCtrl Class",
        .progId = "Inkstone.InkstoneCtrl.1",
        .versionIndependentProgId = "Inkstone.InkstoneCtrl",
        .typeLibId = KEYSTEAD_INKSTONE_LIBID,
        .libraryPath = path,
        .control = {{.toolboxBitmap = 102, .miscStatus = 132497, .insertable = true}},
    });
    EXPECT_EQ(classesRoot(), expected);
    ASSERT_EQ(runProgram(regsvr() + " /u /s " + path), 0);
    // The CLSID key itself remains, since it is the parent shared by all classes; only this
    // control's keys go.
    EXPECT_EQ(classesRoot(), std::set<std::string>{"CLSID"});
}

TEST_F(InkstonePage, BeforeInitSecCtrlEverySigningCallShowsBox101AndGives61) {
    const std::wstring cert = certificate();
    // The elements of a braced list are evaluated from left to right, so the four calls run in
    // this order.
    const Answer answers[] = {
        sign(L"00"), signPKCS1(L"data"), signFEDIMessage(L"UNH+1'"),
        page_->call(L"sign", {L"", L""}),  // refused before the arguments are looked at
    };
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(answer.code(), 61);
    }
    // Each refused call shows its own box: four calls, four boxes.
    ASSERT_EQ(op_.messageBoxes().size(), 4u);
    for (const auto& box : op_.messageBoxes()) {
        EXPECT_EQ(box.text, kUrlBox);
        EXPECT_EQ(box.caption, L"Inkstone");
        EXPECT_EQ(box.icon(), MB_ICONWARNING);
        EXPECT_EQ(box.owner, nullptr);
    }
    EXPECT_EQ(page_->lastError(), L"");
    EXPECT_TRUE(page_->get(L"resultHex").isNullText());
    EXPECT_TRUE(page_->get(L"result").isNullText());

    // The captcha check needs no page check.
    op_.nextDialog(pressEscape());
    // The captcha dialog opens although initSecCtrl has not run. Escape gives 28, and the right
    // captcha with an empty PIN gives 0.
    Answer gr = page_->call(L"ShowGR");
    EXPECT_EQ(gr.hr, S_OK);
    EXPECT_EQ(gr.code(), 28);
    op_.nextDialog(confirmWardlight(L""));
    EXPECT_EQ(page_->call(L"ShowGR").code(), 0);
}

// A page address and the code initSecCtrl must give for it: 0 for an allowed host, 61 for a
// refused one.
struct AddressCase {
    const char* label;
    const wchar_t* address;  // nullptr: the site has no moniker
    int code;
};

class PageCheck : public InkstonePage, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(PageCheck, OnlyAnAllowedHostPasses) {
    const AddressCase& c = GetParam();
    // The control must be sited before initSecCtrl, because that call reads the address and keeps
    // the outcome.
    sitePage(c.address);
    Answer answer = initSecCtrl();
    EXPECT_EQ(answer.code(), c.code);
    // A refused page gives S_FALSE and one box; a passed one gives S_OK and none.
    EXPECT_EQ(answer.hr, c.code == 61 ? S_FALSE : S_OK);
    EXPECT_EQ(op_.messageBoxes().size(), c.code == 61 ? 1u : 0u);
    if (c.code == 61) {
        EXPECT_EQ(op_.messageBoxes()[0].text, kUrlBox);
        EXPECT_EQ(op_.messageBoxes()[0].icon(), MB_ICONWARNING);
    }
    sitePage(wide(kAllowedPage).c_str());  // for the control's release
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageCheck,
    ::testing::Values(AddressCase{"Allowed", L"https://localhost/ebank/sign.html", 0},
                      AddressCase{"AllowedAddressAndPort", L"http://127.0.0.1:8080/x?y=1", 0},
                      AddressCase{"OtherHost", L"https://evil.example/sign.html", 61},
                      AddressCase{"AllowedAsSuffix", L"https://xlocalhost/", 61},
                      AddressCase{"UserInformation", L"https://localhost:1@evil.example/", 61},
                      AddressCase{"PortNotANumber", L"https://localhost:abc/", 61},
                      AddressCase{"NotHttp", L"file:///home/user/sign.html", 61},
                      AddressCase{"EmptyAddress", L"", 61}, AddressCase{"NoMoniker", nullptr, 61}),
    [](const auto& info) { return std::string(info.param.label); });

// Signing goes by the outcome of the last initSecCtrl and not by the page of the moment, so moving
// to an allowed page changes nothing until the check is run again.
TEST_F(InkstonePage, ARefusedPageKeepsRefusingUntilAnAllowedPageCallsAgain) {
    sitePage(L"https://evil.example/");
    EXPECT_EQ(initSecCtrl().code(), 61);
    EXPECT_EQ(signPKCS1(L"data").code(), 61);
    sitePage(wide(kAllowedPage).c_str());
    EXPECT_EQ(signPKCS1(L"data").code(), 61);  // the last check still counts
    Answer answer = initSecCtrl();
    EXPECT_EQ(answer.code(), 0);
    EXPECT_EQ(answer.hr, S_OK);
    // Signing is let through: with the agency off it logs in with an empty PIN.
    Answer signing = signPKCS1(L"data");
    EXPECT_NE(signing.code(), 61);
    EXPECT_NE(signing.code(), 0);
    // One box for the refused initSecCtrl and one for each of the two refused signings. The calls
    // after the passed check add none.
    EXPECT_EQ(op_.messageBoxes().size(), 3u);
}

TEST_F(InkstonePage, ATokenPresentIsDetectedWithoutADialog) {
    // Must exist before the call whose debug output it is to catch.
    DebugCapture capture;
    Answer answer = initSecCtrl();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.code(), 0);
    EXPECT_TRUE(op_.openedDialogs().empty());
    EXPECT_NE(capture.text().find("URLCheck=0, cTokenLibName=dkck201.dll, detectNoToken=0"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(page_->lastError(), L"");  // initSecCtrl writes no text
}

TEST_F(InkstonePage, DetectionFailuresGiveTheirCodesWithSOk) {
    // No name, a module that cannot be loaded, a name longer than 127 bytes.
    Answer empty = initSecCtrl(L"");
    EXPECT_EQ(empty.code(), 63);
    EXPECT_EQ(empty.hr, S_OK);
    EXPECT_EQ(initSecCtrl(L"nosuch.dll").code(), 63);
    // 200 characters and the 11 of dkck201.dll make 211, over the limit of 127. The end is a
    // module that exists, so the length is what gets the name refused.
    const std::wstring longName = std::wstring(200, L'd') + L"dkck201.dll";
    Answer tooLong = initSecCtrl(longName.c_str());
    EXPECT_EQ(tooLong.code(), 63);
    EXPECT_EQ(tooLong.hr, S_OK);
    EXPECT_EQ(page_->lastError(),
              L"CInkstoneCtrl::initSecCtrl -> TokenLibName longer than 127 bytes");

    // Two matching tokens.
    hsm_.createToken("Token 1", kPin);
    // A second slot that matches the signer's makes the choice ambiguous, and the control reports
    // 64 instead of taking one of them.
    tokens_.setSlot(1, signerSlot());
    EXPECT_EQ(initSecCtrl().code(), 64);
}

// The token is pulled before the call, and the script lets the countdown run out on the virtual
// clock, so the test does not wait in real time.
TEST_F(InkstonePage, NoTokenWithinTheCountdownGives62) {
    tokens_.pull(0);
    op_.nextDialog([](ui::DialogDriver& d) { d.runToEnd(); });
    Answer answer = initSecCtrl();
    EXPECT_EQ(answer.code(), 62);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{kCountdownDialog});
}

// Present at initSecCtrl: the PIN is asked after a remove-and-reinsert.
// Inserted during initSecCtrl's countdown: no second countdown.
TEST_F(InkstonePage, ATokenInsertedDuringTheCountdownIsNotAskedOutAndInAgain) {
    tokens_.pull(0);
    op_.nextDialog([this](ui::DialogDriver& d) {
        // Three seconds pass before the token goes in, so it is found while the countdown is
        // running and not at its start.
        d.wait(3000);
        tokens_.insert(0);
        d.runToEnd();
    });
    DebugCapture capture;
    ASSERT_EQ(initSecCtrl().code(), 0);
    EXPECT_NE(capture.text().find("detectNoToken=1"), std::string::npos);
    page_->put(L"EnableLoginAgency", -1);
    op_.nextDialog(confirmWardlight(wide(kPin)));
    Answer answer = signPKCS1(L"data");
    EXPECT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
    // The first dialog is the countdown of initSecCtrl, the second the one that signing opens. A
    // second countdown would mean that the token was asked for again.
    ASSERT_EQ(op_.openedDialogs().size(), 2u);
    EXPECT_NE(op_.openedDialogs()[1], kCountdownDialog);
}

TEST_F(InkstonePage, EtokenDllIsTakenFromTheControlsOwnDirectory) {
    tokens_.setSlot(0, {.description = "Aladdin", .model = "eToken PRO"});
    DebugCapture capture;
    Answer answer = initSecCtrl(L"etoken.dll");
    EXPECT_EQ(answer.code(), 0);
    const std::string full = directory_ + "/etoken.dll";
    // The comma is part of the search, so the path must end right after the file name.
    EXPECT_NE(capture.text().find("cTokenLibName=" + full + ","), std::string::npos)
        << capture.text();
    EXPECT_EQ(page_->get(L"FullPath").text(), wide(directory_ + "/"));

    // The client signs with that module.
    page_->put(L"EnableLoginAgency", -1);
    page_->put(L"LoginAgencyType", 4);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    EXPECT_EQ(signPKCS1(L"data").code(), 0) << Bstr(page_->lastError()).utf8();
}

// Only "etoken.dll" itself is taken from the control's directory. Any other
// spelling is a bare name, and the build tree holds no copy of the token
// simulator where the loader's own search (the programs' run path) would
// find one: without a module path it loads nothing.
TEST_F(InkstonePage, AnotherSpellingOfEtokenDllIsNotFoundInTheBuildTree) {
    tokens_.setSlot(0, {.description = "Aladdin", .model = "eToken PRO"});
    ::unsetenv("KEYSTEAD_MODULE_PATH");
    SetThreadUILanguage(1033);
    Answer answer = initSecCtrl(L"ETOKEN.DLL");
    EXPECT_EQ(answer.code(), 63);
    ASSERT_EQ(op_.messageBoxes().size(), 1u);
    EXPECT_EQ(op_.messageBoxes()[0].text,
              L"Loading PKCS11 DLL failed, please check whether Token's driver installed.");
}

// A name with a NUL inside is the text before the NUL, for the comparison
// with "etoken.dll" as for the module that is loaded.
TEST_F(InkstonePage, ANameEndsAtItsFirstNul) {
    tokens_.setSlot(0, {.description = "Aladdin", .model = "eToken PRO"});
    DebugCapture capture;
    Variant name;
    name.vt = VT_BSTR;
    // Ten characters of etoken.dll, the NUL and the three of .so make 14. The counted form is
    // needed, since SysAllocString would drop the tail and leave nothing to test.
    name.bstrVal = SysAllocStringLen(L"etoken.dll\0.so", 14);
    Answer answer = page_->callWith(L"initSecCtrl", {&name});
    EXPECT_EQ(answer.code(), 0);
    EXPECT_NE(capture.text().find("cTokenLibName=" + directory_ + "/etoken.dll,"),
              std::string::npos)
        << capture.text();
}

}  // namespace
}  // namespace inkstone::testing
