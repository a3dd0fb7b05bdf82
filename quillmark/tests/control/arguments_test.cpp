// Every text argument of every member, one at a time NULL or far longer than
// any buffer behind it, the others well-formed: each answers its code and a
// text that fits LastErrorStr, and the control still signs afterwards. Then
// initSecCtrl without a token, and the login agency of type 2.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quillmark_page.h"
#include "testing/virtual_clock.h"

namespace quillmark::testing {
namespace {

// An argument of a row: a text, NULL, or a placeholder that the fixture
// fills in (a file of its own, an over-long text).
enum class Text { Given, Null, Long, LongXml, LongPath, TemplateFile, OrderFile, SignedFile };

// The constructors are implicit so that a row can mix nullptr, literals and Text values in one
// brace list. A null pointer becomes Text::Null with an empty text, which keeps NULL distinct from
// a given L"".
struct Argument {
    Argument(const wchar_t* text)
        : kind(text ? Text::Given : Text::Null), text(text ? text : L"") {}
    Argument(Text kind) : kind(kind) {}
    Text kind;
    std::wstring text;
};

// How the member answers: a code in its last [out] argument, or an HRESULT
// alone (a property put).
enum class Answers { Code, HResultOnly };

// For a property put, code is not compared itself: 0 stands for S_OK and other values for S_FALSE.
// Rows that leave out the last field expect a code.
struct Row {
    const char* name;
    const wchar_t* member;
    std::vector<Argument> arguments;
    LONG code;
    // The start of LastErrorStr after a refusal; nullptr: the text is not
    // looked at (a success leaves the last one).
    const char* textStart;
    Answers answers = Answers::Code;
};

// The refusal text expected for SignerCertLong contains this number, so the two have to change
// together.
constexpr std::size_t kLong = 100000;

class ArgumentFixture : public SigningPage {
protected:
    void SetUp() override {
        SigningPage::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so without this test the
        // set-up would go on with a page that is not ready.
        if (HasFatalFailure()) {
            return;
        }
        // Gives each dialog the right PIN by default. Tests that expect a countdown queue their
        // own handlers with nextDialog.
        op_.everyDialog(confirmPinDialog(wide(kPin)));
        writeFile(work_ + "/template.xml", transferTemplate());
        writeFile(work_ + "/order.xml", kOrder);
    }

    // Resolved when the test runs and not in the table, because the paths depend on work_, which
    // the static rows cannot know.
    std::wstring textOf(const Argument& argument) const {
        switch (argument.kind) {
            case Text::Long:
                return std::wstring(kLong, L'q');
            case Text::LongXml:
                return L"<Note>" + std::wstring(kLong, L'q') + L"</Note>";
            case Text::LongPath:
                // The long name hangs below the existing work directory, so the length of the last
                // part is what makes the path unusable.
                return wide(work_) + L"/" + std::wstring(kLong, L'p');
            case Text::TemplateFile:
                return wide(work_ + "/template.xml");
            case Text::OrderFile:
                return wide(work_ + "/order.xml");
            case Text::SignedFile:
                return wide(work_ + "/signed-by-file.xml");
            default:
                return argument.text;
        }
    }

    // Turns a row into one call on the page. The arguments keep the order of the row, since the
    // members take them by position.
    Answer call(const Row& row) {
        std::vector<keystead::testing::Arg> arguments;
        for (const Argument& argument : row.arguments) {
            // NULL has to be sent as a null pointer. textOf would give an empty string for it,
            // which is a different case for the member.
            if (argument.kind == Text::Null) {
                arguments.emplace_back(static_cast<const wchar_t*>(nullptr));
            } else {
                arguments.emplace_back(textOf(argument));
            }
        }
        // A property put has no code to read, so only hr is filled in. The row must hold at least
        // one argument, because front is taken unchecked.
        if (row.answers == Answers::HResultOnly) {
            Answer answer;
            answer.hr = page_->put(row.member, arguments.front());
            return answer;
        }
        return page_->call(row.member, arguments);
    }

    // The common proof that the control still works: a new document is built, signed and then
    // checked by xmlsec, not only by the code that sign returned.
    void signAndVerify() {
        buildTransfer();
        Answer answer = sign();
        // A failed assertion leaves only this helper, which skips the check of a document that was
        // not signed. The calling test goes on.
        ASSERT_EQ(answer.code(), 0) << error();
        EXPECT_TRUE(xmlsecAccepts(signedDocument()));
    }

    keystead::testing::VirtualClock clock_;
};

class EveryArgument : public ArgumentFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(EveryArgument, AnswersItsCodeAndText) {
    const Row& row = GetParam();
    // A template is in place before each row, so that members such as addReference and sign are
    // refused for their argument and not for a missing template.
    ASSERT_EQ(
        page_->call(L"createTemplateByString", {wide(transferTemplate()), kSignatureId}).code(), 0);
    Answer answer = call(row);
    if (row.answers == Answers::Code) {
        EXPECT_EQ(answer.code(), row.code) << error();
        // Refusals are not COM failures: a code other than 0 comes with S_FALSE, which still
        // passes SUCCEEDED.
        EXPECT_EQ(answer.hr, row.code == 0 ? S_OK : S_FALSE);
    } else {
        EXPECT_EQ(answer.hr, row.code == 0 ? S_OK : S_FALSE);
    }
    if (row.textStart) {
        // rfind with position 0 can only match at the start, so this compares a prefix. What
        // follows, such as the rest of a path, is left open.
        EXPECT_EQ(error().rfind(row.textStart, 0), 0u) << error();
    }
    // At most 511 characters, so the text and its terminating zero fit in 512, even when the
    // argument had 100000.
    EXPECT_LT(error().size(), 512u);
    // Nothing that the refusal or the long value did keeps the next
    // signature from working.
    page_->put(L"SignedDocumentStringEncoding", L"BIG5");
    // The encoding is put back first because the row EncodingNull is accepted and may have changed
    // it, and the signature here should not depend on the row.
    signAndVerify();
}

// The expected texts show how far an argument got. The NULL refusals with code 1 name only the
// control, while many long values pass it and are refused further down, with the inner members
// chained by arrows. The code depends on the member: the same long path gives 19 as a template, 20
// as a URI document, 3 as an object and 18 as the file to save. Object id, MIME type and encoding
// may be NULL or long and still give 0.
const std::vector<Row> kRows = {
    // createTemplateByFile
    {"TemplateFileNull",
     L"createTemplateByFile",
     {nullptr, kSignatureId},
     1,
     "CQuillmarkCtrl::createTemplateByFile -> error during invalid parameter(templateFile)!"},
    {"TemplateFileLong",
     L"createTemplateByFile",
     {Text::LongPath, kSignatureId},
     19,
     "CQuillmarkCtrl::createTemplateByFile -> CXMLSignatureClient::createTemplateByFile -> "
     "CXMLDOMUtils::createXDOMDocByFile -> file /"},
    {"TemplateFileIdNull",
     L"createTemplateByFile",
     {Text::TemplateFile, nullptr},
     1,
     "CQuillmarkCtrl::createTemplateByFile -> error during invalid parameter(signatureId)!"},
    {"TemplateFileIdLong", L"createTemplateByFile", {Text::TemplateFile, Text::Long}, 0, nullptr},
    // createTemplateByString
    {"TemplateNull",
     L"createTemplateByString",
     {nullptr, kSignatureId},
     1,
     "CQuillmarkCtrl::createTemplateByString -> error during invalid "
     "parameter(templateContent)!"},
    {"TemplateLong",
     L"createTemplateByString",
     {Text::Long, kSignatureId},
     18,
     "CQuillmarkCtrl::createTemplateByString -> CXMLSignatureClient::createTemplateByString -> "
     "CXMLDOMUtils::createXDOMDocByString -> error during loadXML"},
    {"TemplateIdNull",
     L"createTemplateByString",
     {L"<a/>", nullptr},
     1,
     "CQuillmarkCtrl::createTemplateByString -> error during invalid parameter(signatureId)!"},
    {"TemplateIdLong", L"createTemplateByString", {L"<a/>", Text::Long}, 0, nullptr},
    // addURIDocumentByFile
    {"UriFileUriNull",
     L"addURIDocumentByFile",
     {nullptr, Text::OrderFile},
     1,
     "CQuillmarkCtrl::addURIDocumentByFile -> error during invalid parameter(referenceURI)!"},
    {"UriFileUriLong", L"addURIDocumentByFile", {Text::Long, Text::OrderFile}, 0, nullptr},
    {"UriFilePathNull",
     L"addURIDocumentByFile",
     {L"order.xml", nullptr},
     1,
     "CQuillmarkCtrl::addURIDocumentByFile -> error during invalid parameter(documentPath)!"},
    {"UriFilePathLong",
     L"addURIDocumentByFile",
     {L"order.xml", Text::LongPath},
     20,
     "CQuillmarkCtrl::addURIDocumentByFile -> CXMLSignatureClient::addURIDocumentByFile -> "
     "CXMLRefURIMap::add_URIDocPath2Map -> The document file(/"},
    // addURIDocumentByString
    {"UriTextUriNull",
     L"addURIDocumentByString",
     {nullptr, L"<a/>"},
     1,
     "CQuillmarkCtrl::addURIDocumentByString -> error during invalid parameter(referenceURI)!"},
    {"UriTextUriLong", L"addURIDocumentByString", {Text::Long, L"<a/>"}, 0, nullptr},
    {"UriTextContentNull",
     L"addURIDocumentByString",
     {L"order.xml", nullptr},
     1,
     "CQuillmarkCtrl::addURIDocumentByString -> error during invalid "
     "parameter(documentContent)!"},
    {"UriTextContentLong", L"addURIDocumentByString", {L"order.xml", Text::LongXml}, 0, nullptr},
    // addObjectByFile
    {"ObjectFilePathNull",
     L"addObjectByFile",
     {nullptr, L"o", L"text/xml", L""},
     1,
     "CQuillmarkCtrl::addObjectByFile -> error during invalid parameter(objectDocPath)!"},
    {"ObjectFilePathLong",
     L"addObjectByFile",
     {Text::LongPath, L"o", L"text/xml", L""},
     3,
     "CQuillmarkCtrl::addObjectByFile -> CXMLDOMUtils::addObjectByFile -> error during _stat /"},
    {"ObjectFileIdNull",
     L"addObjectByFile",
     {Text::OrderFile, nullptr, L"text/xml", L""},
     0,
     nullptr},
    {"ObjectFileIdLong",
     L"addObjectByFile",
     {Text::OrderFile, Text::Long, L"text/xml", L""},
     0,
     nullptr},
    {"ObjectFileMimeNull", L"addObjectByFile", {Text::OrderFile, L"o", nullptr, L""}, 0, nullptr},
    {"ObjectFileMimeLong",
     L"addObjectByFile",
     {Text::OrderFile, L"o", Text::Long, L""},
     0,
     nullptr},
    {"ObjectFileEncodeNull",
     L"addObjectByFile",
     {Text::OrderFile, L"o", L"text/xml", nullptr},
     0,
     nullptr},
    {"ObjectFileEncodeLong",
     L"addObjectByFile",
     {Text::OrderFile, L"o", L"text/xml", Text::Long},
     0,
     nullptr},
    // addObjectByString
    {"ObjectNull",
     L"addObjectByString",
     {nullptr, L"o", L"text/xml", L""},
     1,
     "CQuillmarkCtrl::addObjectByString -> error during invalid parameter(objectDocContent)!"},
    {"ObjectLong", L"addObjectByString", {Text::LongXml, L"o", L"text/xml", L""}, 0, nullptr},
    {"ObjectIdNull", L"addObjectByString", {L"<a/>", nullptr, L"text/xml", L""}, 0, nullptr},
    {"ObjectIdLong", L"addObjectByString", {L"<a/>", Text::Long, L"text/xml", L""}, 0, nullptr},
    {"ObjectMimeNull", L"addObjectByString", {L"<a/>", L"o", nullptr, L""}, 0, nullptr},
    {"ObjectMimeLong", L"addObjectByString", {L"<a/>", L"o", Text::Long, L""}, 0, nullptr},
    {"ObjectEncodeNull", L"addObjectByString", {L"<a/>", L"o", L"text/xml", nullptr}, 0, nullptr},
    {"ObjectEncodeLong",
     L"addObjectByString",
     {L"<a/>", L"o", L"text/xml", Text::Long},
     0,
     nullptr},
    // addReference
    {"ReferenceNull",
     L"addReference",
     {nullptr},
     1,
     "CQuillmarkCtrl::addReference -> error during invalid parameter(referenceTemplate)!"},
    {"ReferenceLong",
     L"addReference",
     {Text::Long},
     17,
     "CQuillmarkCtrl::addReference -> CXMLSignatureClient::addReference -> "
     "CXMLDOMUtils::addRefNode2SigNode -> error during loadXML"},
    // sign
    {"SignerCertNull",
     L"sign",
     {nullptr},
     1,
     "CQuillmarkCtrl::sign -> error during invalid parameter(signerCert)!"},
    {"SignerCertLong",
     L"sign",
     {Text::Long},
     1,
     "CQuillmarkCtrl::sign -> CXMLSignatureClient::sign -> signerCertB64 of 100000 characters, "
     "longer than 7999"},
    // getSignedDocumentByFile
    {"SignedPathNull",
     L"getSignedDocumentByFile",
     {nullptr},
     1,
     "CQuillmarkCtrl::getSignedDocumentByFile -> error during invalid parameter(signedDocPath)!"},
    {"SignedPathLong",
     L"getSignedDocumentByFile",
     {Text::LongPath},
     18,
     "CQuillmarkCtrl::getSignedDocumentByFile -> CXMLSignatureClient::getSignedDocumentByFile -> "
     "CXMLDOMUtils::getXDOMDocByFile -> error 80004005 during save"},
    // setLogFile
    {"LogPathNull",
     L"setLogFile",
     {nullptr, L"q"},
     1,
     "CQuillmarkCtrl::setLogFile -> error during invalid parameter(logPath)!"},
    {"LogPathLong",
     L"setLogFile",
     {Text::LongPath, L"q"},
     -1,
     "CQuillmarkCtrl::setLogFile -> setting log file full path error!"},
    {"LogNameNull",
     L"setLogFile",
     {L"/tmp", nullptr},
     1,
     "CQuillmarkCtrl::setLogFile -> error during invalid parameter(logFileName)!"},
    {"LogNameLong",
     L"setLogFile",
     {L"/tmp", Text::Long},
     -1,
     "CQuillmarkCtrl::setLogFile -> setting log file full path error!"},
    // initSecCtrl (a failed one leaves the module of the last good one)
    {"TokenLibNameNull", L"initSecCtrl", {nullptr}, 63, nullptr},
    {"TokenLibNameLong",
     L"initSecCtrl",
     {Text::Long},
     63,
     "CQuillmarkCtrl::initSecCtrl -> TokenLibName longer than 127 bytes"},
    // setLanguage
    {"LanguageNull", L"setLanguage", {nullptr}, 0, nullptr},
    {"LanguageLong", L"setLanguage", {Text::Long}, 0, nullptr},
    // SignedDocumentStringEncoding
    {"EncodingNull", L"SignedDocumentStringEncoding", {nullptr}, 0, nullptr, Answers::HResultOnly},
    {"EncodingLong",
     L"SignedDocumentStringEncoding",
     {Text::Long},
     1,
     "CQuillmarkCtrl::SignedDocumentStringEncoding -> encoding name longer than 15 characters",
     Answers::HResultOnly},
};

// The row's name becomes the end of the test's name, as in AnswersItsCodeAndText/TemplateNull.
// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Members, EveryArgument, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// getRegistryValueStr answers a text: NULL or over-long names read no value
// and never crash; the control signs afterwards.
TEST_F(ArgumentFixture, RegistryNamesNullOrLongReadNothing) {
    const VARIANT currentUser = currentUserKey();
    const std::wstring longName(kLong, L'r');
    // One of the two names is bad in each case and the other is well-formed, so a failure points
    // at a single argument. nullopt stands for NULL.
    const std::vector<std::pair<std::optional<std::wstring>, std::optional<std::wstring>>> cases = {
        {std::nullopt, L"Module"},
        {L"Software\\Keystead", std::nullopt},
        {longName, L"Module"},
        {L"Software\\Keystead", longName}};
    for (const auto& [dir, name] : cases) {
        // Both branches have to give the same type, so the null pointer is cast and wrapped in an
        // Arg as well.
        auto arg = [](const std::optional<std::wstring>& text) {
            return text ? keystead::testing::Arg(*text)
                        : keystead::testing::Arg(static_cast<const wchar_t*>(nullptr));
        };
        Answer answer = page_->call(L"getRegistryValueStr", {currentUser, arg(dir), arg(name)});
        EXPECT_NE(answer.hr, E_FAIL);
        // This member has no code to compare. An empty text is its way of saying that no value was
        // read.
        EXPECT_EQ(answer.text(), L"");
        EXPECT_LT(error().size(), 512u);
    }
    signAndVerify();
}

TEST_F(ArgumentFixture, NoTokenAtInitSecCtrlGives62AfterTheCountdown) {
    tokens_.pull(0);
    op_.nextDialog([](ui::DialogDriver& d) { d.runToEnd(); });
    // Kept to show that LastErrorStr is left as it was, whatever an earlier call had put there.
    const std::wstring before = page_->lastError();
    Answer answer = initSecCtrl();
    EXPECT_EQ(answer.code(), 62);
    // Unlike the refusals in the table, where a code other than 0 comes with S_FALSE, a missing
    // token gives 62 together with S_OK. A script has to look at the code.
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(page_->lastError(), before);  // initSecCtrl writes no text
    EXPECT_EQ(op_.openedDialogs(), std::vector<UINT>{105});
    // Fatal, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(boxTexts().size(), 1u);
    EXPECT_EQ(boxTexts()[0], L"Please insert Token and try again.");

    // Signing with the token still out is refused with the start-up's code.
    buildTransfer();
    // No countdown is queued here: sign fails in signPKCS11 with 13.
    Answer refused = sign();
    EXPECT_EQ(refused.code(), 13) << error();
    EXPECT_EQ(error().rfind("CQuillmarkCtrl::sign -> CXMLSignatureClient::signPKCS11 -> ", 0), 0u)
        << error();

    // Putting the token back is enough. The signature succeeds without a second call of
    // initSecCtrl.
    tokens_.insert(0);
    signAndVerify();
}

using LoginAgencyTypeTwo = ArgumentFixture;

// The handlers are used in the order in which they are queued, and all of them must be in place
// before sign, because the dialogs open during that call.
TEST_F(LoginAgencyTypeTwo, RunsTheCountdownThenTheControlsOwnDialog) {
    page_->put(L"LoginAgencyType", 2);
    // First countdown: the token is taken out while the dialog is open, which is what lets the run
    // go on to the second one.
    op_.nextDialog([this](ui::DialogDriver& d) {
        tokens_.pull(0);
        d.runToEnd();
    });
    // Second countdown: the token comes back after a wait of 2000, and the dialog then runs to its
    // end.
    op_.nextDialog([this](ui::DialogDriver& d) {
        d.wait(2000);
        tokens_.insert(0);
        d.runToEnd();
    });
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    signAndVerify();
    // The order matters as much as the number: both countdowns come before the PIN is asked for.
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{105, 105, kPinDialog}));
}

TEST_F(LoginAgencyTypeTwo, ACountdownThatRunsOutGives3WithoutAPin) {
    page_->put(L"LoginAgencyType", 2);
    // The token stays in for the whole countdown. Here that counts as a failure, since this login
    // type waits for it to be taken out.
    op_.nextDialog([](ui::DialogDriver& d) { d.runToEnd(); });  // never pulled
    buildTransfer();
    Answer answer = sign();
    EXPECT_EQ(answer.code(), 3) << error();
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(error().rfind("CQuillmarkCtrl::sign -> ", 0), 0u) << error();
    // The fixture would answer a PIN dialog if one opened, so the count is what proves that sign
    // stopped before asking.
    EXPECT_EQ(opened(kPinDialog), 0u);
}

TEST_F(LoginAgencyTypeTwo, ATokenInsertedDuringInitSecCtrlSkipsTheCountdown) {
    // The token is out before initSecCtrl and comes back at 3000 in its countdown, so the start-up
    // itself sees the insertion.
    tokens_.pull(0);
    op_.nextDialog([this](ui::DialogDriver& d) {
        d.wait(3000);
        tokens_.insert(0);
        d.runToEnd();
    });
    // Fatal, because the rest only means something if the start-up accepted the token that was
    // inserted late.
    ASSERT_EQ(initSecCtrl().code(), 0);
    page_->put(L"LoginAgencyType", 2);
    // Only the PIN dialog is queued. The insertion seen at start-up takes the place of the two
    // countdowns that sign would otherwise run.
    op_.nextDialog(confirmPinDialog(wide(kPin)));
    signAndVerify();
    EXPECT_EQ(opened(105), 1u);  // initSecCtrl's insert countdown only
    EXPECT_EQ(opened(kPinDialog), 1u);
}

}  // namespace
}  // namespace quillmark::testing
