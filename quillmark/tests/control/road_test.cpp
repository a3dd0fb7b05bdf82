// The road of an XML signature through IDispatch, on the simulator
// "dkck201.dll" over SoftHSM2: templates, objects and references by text and
// by file, the PIN dialog and its answers, PWDCatch, a pulled token, the forms
// of the signed document; every signed document checked by xmlsec1.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_file.h"
#include "quillmark_page.h"

namespace quillmark::testing {
namespace {

// Adds nothing to the setup of SigningPage: each test starts with initSecCtrl passed and
// LoginAgencyType at 4, so a PIN is asked by dialog 104.
class Road : public SigningPage {
protected:
    // A running total since the test began, not since the last sign(), so a second dialog in the
    // same test is expected as 2.
    std::size_t pinDialogs() const { return opened(kPinDialog); }
};

TEST_F(Road, TemplateObjectAndReferencesByTextSignAndVerify) {
    buildTransfer();
    // The dialog opens inside the sign call, so its answer has to be queued before sign() is
    // entered.
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    Answer answer = sign();
    ASSERT_EQ(answer.code(), 0) << error();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(pinDialogs(), 1u);

    const std::string signedText = signedDocument();
    EXPECT_NE(signedText.find("<ds:SignatureValue>"), std::string::npos) << signedText;
    // "A" is the value an unsigned template carries in this element, as the cancelled-dialog test
    // shows; finding it here would mean the signature was never filled in.
    EXPECT_EQ(signedText.find("<ds:SignatureValue>A<"), std::string::npos);
    EXPECT_TRUE(xmlsecAccepts(signedText)) << signedText;
    std::string tampered = signedText;
    // Six bytes replace six, so the amount is the only thing that changes. It lies in the Object
    // that the "#order" reference digests, and xmlsec1 must now refuse the document.
    tampered.replace(tampered.find("100.00"), 6, "900.00");
    EXPECT_FALSE(xmlsecAccepts(tampered));

    // By file, the same bytes.
    const std::string path = work_ + "/signed.xml";
    ASSERT_EQ(page_->call(L"getSignedDocumentByFile", {wide(path)}).code(), 0) << error();
    EXPECT_EQ(readFile(path), signedText);

    // The wide form relabels the declaration only; the signed bytes stay.
    page_->put(L"SignedDocumentStringEncoding", L"UTF-8");
    // Read without another getSignedDocumentByString call, so the new encoding has to take effect
    // on the result already held.
    const std::string wideForm = narrow(page_->call(L"get_Result").text());
    EXPECT_EQ(wideForm.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 0), 0u) << wideForm;
    std::string relabelled = wideForm;
    // find("?>") stops in front of the closing mark, which stays in place; that is why the
    // replacement ends without it. The text is written to disk as UTF-8, so a declaration still
    // saying UTF-16 would contradict its own bytes when xmlsec1 parses it.
    relabelled.replace(0, relabelled.find("?>"), "<?xml version=\"1.0\" encoding=\"UTF-8\"");
    EXPECT_TRUE(xmlsecAccepts(relabelled));
    EXPECT_EQ(narrow(page_->get(L"result").text()), wideForm);
}

TEST_F(Road, TemplateAndObjectByFileAndADocumentByString) {
    const std::string templatePath = work_ + "/template.xml";
    const std::string orderPath = work_ + "/order.xml";
    writeFile(templatePath, transferTemplate());
    writeFile(orderPath, kOrder);
    ASSERT_EQ(page_->call(L"createTemplateByFile", {wide(templatePath), kSignatureId}).code(), 0)
        << error();
    ASSERT_EQ(
        page_->call(L"addObjectByFile", {wide(orderPath), L"order", L"text/xml", L"UTF-8"}).code(),
        0)
        << error();
    // Only the Object is referenced here, unlike in buildTransfer, so the signature must also work
    // without an enveloped reference to the whole document.
    ASSERT_EQ(page_->call(L"addReference", {wide(referenceTemplate("#order", false))}).code(), 0);
    // A registered document does not change what is signed.
    ASSERT_EQ(page_->call(L"addURIDocumentByString", {L"payment.xml", L"<p/>"}).code(), 0)
        << error();
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(sign().code(), 0) << error();
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));
}

TEST_F(Road, PwdCatchKeepsTheLoginUntilTheTokenIsPulled) {
    page_->putSwitch(L"PWDCatch", true);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    buildTransfer();
    ASSERT_EQ(sign().code(), 0) << error();
    // A fresh template drops the first signature, so this is a second full signing. No dialog
    // script is queued for it: the login kept by PWDCatch has to be enough.
    buildTransfer();
    ASSERT_EQ(sign().code(), 0) << error();  // no PIN asked
    EXPECT_EQ(pinDialogs(), 1u);
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));

    // The token pulled and put back: its login is gone, the PIN is asked once.
    tokens_.pull(0);
    tokens_.insert(0);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    buildTransfer();
    ASSERT_EQ(sign().code(), 0) << error();
    // One dialog from the first login and one after the token came back, 1 + 1 = 2; the signature
    // in between added none.
    EXPECT_EQ(pinDialogs(), 2u);
    EXPECT_TRUE(xmlsecAccepts(signedDocument()));
}

// The counterpart of the test above: the same two signatures, but with PWDCatch off each one needs
// its own script and the total reaches 2.
TEST_F(Road, PwdCatchOffAsksForEverySignature) {
    page_->putSwitch(L"PWDCatch", false);
    for (int i = 0; i < 2; ++i) {
        op_.nextDialog(confirmPinDialog(wide(kPin)));
        buildTransfer();
        ASSERT_EQ(sign().code(), 0) << error();
    }
    EXPECT_EQ(pinDialogs(), 2u);
}

TEST_F(Road, FiveWrongPinsShowFiveBoxesAndGive21) {
    // All five answers are queued up front because the control asks again within a single sign()
    // call, leaving the test no chance to step in between.
    for (int i = 0; i < 5; ++i) {
        op_.nextDialog(confirmPinDialog(L"9999"));
    }
    buildTransfer();
    Answer answer = sign();
    EXPECT_EQ(answer.code(), 21);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(pinDialogs(), 5u);
    const auto boxes = boxTexts();
    // The fifth wrong PIN gets its box too, before sign() gives up with 21.
    ASSERT_EQ(boxes.size(), 5u);
    for (const std::wstring& box : boxes) {
        EXPECT_EQ(box, L"憑證載具密碼錯誤，請重新輸入");
    }
}

TEST_F(Road, ACancelledDialogGives28WithoutALogin) {
    op_.nextDialog(cancelPinDialog());
    buildTransfer();
    EXPECT_EQ(sign().code(), 28);
    // Cancelling is not treated as a wrong PIN: code 28 comes back with no message box.
    EXPECT_TRUE(boxTexts().empty());
    // Nothing was signed: the document is still the template.
    EXPECT_NE(signedDocument().find("<ds:SignatureValue>A</ds:SignatureValue>"), std::string::npos);
}

TEST_F(Road, MissingElementsAndBadReferencesEndBeforeThePin) {
    struct Case {
        std::string templateText;
        std::string reference;
        int code;
        std::string text;
    } cases[] = {
        {transferTemplate(""), "", 19,
         "CQuillmarkCtrl::sign -> CXMLSignatureClient::sign -> 不存在 SignatureValue 於 "
         "Signature id=TransferSignature"},
        {transferTemplate(), "<Reference><DigestValue/></Reference>", 17,
         "CQuillmarkCtrl::sign -> CXMLSignatureClient::sign -> CXMLDOMUtils::getRefURIEx -> "
         "Reference doesn't have attribute URI"},
    };
    // Both faults pass createTemplateByString and addReference with 0 and come to light only in
    // sign(). Each case builds its own template, so the second does not inherit the missing
    // SignatureValue of the first.
    for (const Case& c : cases) {
        ASSERT_EQ(
            page_->call(L"createTemplateByString", {wide(c.templateText), kSignatureId}).code(), 0);
        if (!c.reference.empty()) {
            ASSERT_EQ(page_->call(L"addReference", {wide(c.reference)}).code(), 0);
        }
        EXPECT_EQ(sign().code(), c.code);
        EXPECT_EQ(error(), c.text);
    }
    // No PIN script is queued in this test, and the total covers both cases: the document is
    // checked before the customer is asked for anything.
    EXPECT_EQ(pinDialogs(), 0u);
}

TEST_F(Road, TheLogHasALinePerCall) {
    const std::string logs = TestEnvironment::instance().makeDirectory("logs");
    ASSERT_EQ(page_->call(L"setLogFile", {wide(logs), L"quillmark"}).code(), 0) << error();
    buildTransfer();
    // An empty reference is refused with 1 and leaves its own line in the log. The two references
    // added before it stay usable, as the sign() below succeeds.
    EXPECT_EQ(page_->call(L"addReference", {L""}).code(), 1);
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    ASSERT_EQ(sign().code(), 0) << error();
    std::string log;
    // The name of the log file is not assumed; whatever the folder holds is read together.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        log += readFile(entry.path());
    }
    EXPECT_NE(log.find(">> createTemplateByString success! template string: "), std::string::npos);
    EXPECT_NE(log.find(">> addReference success! reference Template: <Reference URI=\"\">"),
              std::string::npos);
    EXPECT_NE(log.find(">> CQuillmarkCtrl::addReference -> error during invalid "
                       "parameter(referenceTemplate)! >> rtn = 1"),
              std::string::npos);
    EXPECT_NE(log.find(">> sign success! Signer Cert: "), std::string::npos);
    // The PIN "1234" may not appear anywhere. The account number in the logged template,
    // 0123-456789, does not match by accident because the hyphen splits the digits.
    EXPECT_EQ(log.find(kPin), std::string::npos);
}

// The session's temporary directory as Linux sets it or leaves it: the
// control is made after the environment is set, as a page host started in
// that session makes it.
struct TemporarySetting {
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest accepts there.
    const char* name;
    // Sets TEMP, TMP, TMPDIR and the last place looked at.
    void (*set)(const std::string& root);
    // The expected answer of sign(); 0 also selects the branch that verifies the document, in
    // which the text below is not looked at.
    int code;
    const char* text;  // after "CQuillmarkCtrl::sign -> "
};

class RoadInASession : public Road, public ::testing::WithParamInterface<TemporarySetting> {
protected:
    void SetUp() override {
        GetParam().set(TestEnvironment::instance().root());
        Road::SetUp();
    }
    void TearDown() override {
        Road::TearDown();
        // This setting belongs to the process, not to the fixture, so a missing directory left by
        // noneUsable would otherwise reach the tests that follow.
        keystead::platform::setLastTemporaryDirectory("/tmp");
    }
};

TEST_P(RoadInASession, SignsOrRefusesBeforeThePin) {
    buildTransfer();
    // Queued for every setting, though a refused signature never uses it; the dialog count in each
    // branch tells whether it was.
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    Answer answer = sign();
    ASSERT_EQ(answer.code(), GetParam().code) << error();
    if (GetParam().code == 0) {
        EXPECT_EQ(pinDialogs(), 1u);
        EXPECT_TRUE(xmlsecAccepts(signedDocument()));
        // The export file is the control's own, in TMPDIR.
        bool found = false;
        // getenv gives a usable path only because the one setting with code 0 sets TMPDIR. Another
        // setting that is expected to sign must set it as well.
        for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR"))) {
            // rfind with position 0 tests for a prefix; the rest of the file name is left open.
            found |= entry.path().filename().string().rfind("FennickDOMXml-", 0) == 0;
        }
        EXPECT_TRUE(found);
    } else {
        EXPECT_EQ(error(), std::string("CQuillmarkCtrl::sign -> ") + GetParam().text);
        EXPECT_EQ(pinDialogs(), 0u);  // refused before the customer types a PIN
    }
}

// With TEMP and TMP gone, TMPDIR is the only variable left to supply a directory.
void onlyTmpdir(const std::string& root) {
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    std::filesystem::create_directory(root + "/tmpdir");
    ::chmod((root + "/tmpdir").c_str(), 0700);
    ::setenv("TMPDIR", (root + "/tmpdir").c_str(), 1);
}
void noneUsable(const std::string& root) {
    ::unsetenv("TEMP");
    ::setenv("TMP", (root + "/missing").c_str(), 1);
    ::unsetenv("TMPDIR");
    // The last place has to be missing too, otherwise signing could fall back on it and succeed.
    keystead::platform::setLastTemporaryDirectory(root + "/missing");
}
void tooLong(const std::string& root) {
    // The 110 letters alone exceed the 102 bytes named in the expected error, so the case holds
    // however short the root is, while the name still fits the usual 255-byte limit of a Linux
    // file name.
    const std::string path = root + "/" + std::string(110, 'd');
    // The directory really exists, which leaves its length as the only ground for refusal.
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0700);
    ::setenv("TEMP", path.c_str(), 1);
}

// Both refusals give code 3 through the same chain of calls and differ only in the reason at the
// end, so the full text is compared to tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Temporary, RoadInASession,
    ::testing::Values(TemporarySetting{"OnlyTmpdir", onlyTmpdir, 0, ""},
                      TemporarySetting{"NoneUsable", noneUsable, 3,
                                       "CXMLSignatureClient::getSignedDocumentByString ->(1) "
                                       "CXMLDOMUtils::getXDOMDocByString -> TEMP is not set"},
                      TemporarySetting{
                          "TooLong", tooLong, 3,
                          "CXMLSignatureClient::getSignedDocumentByString ->(1) "
                          "CXMLDOMUtils::getXDOMDocByString -> TEMP is longer than 102 bytes"}),
    [](const ::testing::TestParamInfo<TemporarySetting>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmark::testing
