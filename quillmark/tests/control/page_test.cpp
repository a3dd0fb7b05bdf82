// What Quillmark answers before and around the token: the page check, the
// module name, the messages of the codes, the encoding setting, registration,
// and input that a page may send wrong.
#include <string>

#include "platform/registry.h"
#include "quillmark_page.h"

namespace quillmark::testing {
namespace {

using QuillmarkControl = QuillmarkPage;

// Each answer of 61 is paired with a message box, so the count of boxes tells whether a call was
// refused loudly. The first sign runs on the page the fixture sited, where only initSecCtrl is
// still lacking; the last runs after an initSecCtrl that was itself refused, so a refused attempt
// must not count as a start.
TEST_F(QuillmarkControl, SignBeforeInitSecCtrlAndFromARefusedPageGive61) {
    EXPECT_EQ(sign().code(), 61);
    sitePage(L"https://phish.example.net/sign.html");
    Answer refused = initSecCtrl();
    EXPECT_EQ(refused.code(), 61);
    EXPECT_EQ(refused.hr, S_FALSE);
    EXPECT_EQ(sign().code(), 61);
    // Three boxes stand for three calls: sign, initSecCtrl, sign. A missing or doubled box fails
    // here before the texts are compared.
    const auto boxes = boxTexts();
    ASSERT_EQ(boxes.size(), 3u);
    for (const std::wstring& box : boxes) {
        EXPECT_EQ(box, L"Can't identify the URL, please contact customer service.");
    }
}

// The same value is asked for twice, from an allowed page and then from a refused one. The first
// read proves that the key, the value and the arguments are right, so the second can fail only
// because of the page.
TEST_F(QuillmarkControl, ARefusedPageReadsNoRegistryValue) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Keystead\\Quill", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "kept";
    // The size of a REG_SZ value counts its terminator: sizeof value is 5 here, four letters and
    // the NUL. With strlen the stored text would lack its end.
    ASSERT_EQ(RegSetValueExA(key, "Module", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const VARIANT currentUser = currentUserKey();

    Answer allowed =
        page_->call(L"getRegistryValueStr", {currentUser, L"Software\\Keystead\\Quill", L"Module"});
    EXPECT_EQ(allowed.hr, S_OK);
    EXPECT_EQ(allowed.text(), L"kept");

    sitePage(L"https://phish.example.net/sign.html");
    Answer refused =
        page_->call(L"getRegistryValueStr", {currentUser, L"Software\\Keystead\\Quill", L"Module"});
    EXPECT_EQ(refused.hr, S_FALSE);
    // The text of a refused answer is left open; what matters is that the stored value does not
    // reach the page.
    EXPECT_NE(refused.text(), L"kept");
    EXPECT_EQ(error(), "Can't identify the URL, please contact customer service.");
}

TEST_F(QuillmarkControl, ModuleNamesAndTokens) {
    EXPECT_EQ(initSecCtrl(L"").code(), 63);
    // One past the limit: 128 letters against 127 bytes. Each m is one byte in a narrow encoding,
    // so letters and bytes count the same here.
    EXPECT_EQ(initSecCtrl(std::wstring(128, L'm').c_str()).code(), 63);
    EXPECT_EQ(error(), "CQuillmarkCtrl::initSecCtrl -> TokenLibName longer than 127 bytes");
    // The two refusals before leave the control usable, as a good name is still accepted on the
    // same object.
    EXPECT_EQ(initSecCtrl().code(), 0);
}

// The texts are compared whole, so a change of a single character in a message fails. The rows for
// 53 and -1 expect the same text: a code without a message of its own is answered as unknown.
TEST_F(QuillmarkControl, MessagesOfTheCodesInBothLanguages) {
    struct Case {
        LONG code;
        const wchar_t* english;
        const wchar_t* chinese;
    } cases[] = {
        {0, L"Process ok", L"功能處理成功"},
        {18, L"Tempate format error", L"Template格式錯誤"},
        {52,
         L"An incorrect password is entered more than a specified number of times, token has "
         L"been locked",
         L"憑證載具密碼錯誤次數超過限制, 憑證具載具已被鎖住"},
        {53, L"Error code is unknown", L"不明錯誤代碼"},
        {99, L"Other errors", L"其它錯誤"},
        {-1, L"Error code is unknown", L"不明錯誤代碼"},
    };
    for (const Case& c : cases) {
        // The language is a setting that outlasts the call. Each pass ends in zh_TW, so it has to
        // be set to English again before the next code is asked.
        page_->call(L"setLanguage", {L"en_US"});
        EXPECT_EQ(page_->call(L"getErrMsgByErrCode", {c.code}).text(), c.english) << c.code;
        page_->call(L"setLanguage", {L"zh_TW"});
        EXPECT_EQ(page_->call(L"getErrMsgByErrCode", {c.code}).text(), c.chinese) << c.code;
    }
}

// Asking for the result with no document is no error: S_OK with an empty text. The refused
// encoding name must leave that setting as it was, which the second get_Result looks at.
TEST_F(QuillmarkControl, TheNarrowFormBeforeAnyDocumentIsEmpty) {
    Answer answer = page_->call(L"get_Result");
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.text(), L"");
    // 16 characters, one more than the 15 allowed. A property put has no code to return, so the
    // refusal shows in the HRESULT and in the last error.
    EXPECT_EQ(page_->put(L"SignedDocumentStringEncoding", std::wstring(16, L'x')), S_FALSE);
    EXPECT_EQ(error(),
              "CQuillmarkCtrl::SignedDocumentStringEncoding -> encoding name longer than 15 "
              "characters");
    EXPECT_EQ(page_->call(L"get_Result").text(), L"");  // still the narrow form
}

// The narrow form gives a document's own text: a Big5 document reads as
// Big5, a UTF-8 one as UTF-8, whether the template came as text or as a
// file of Big5 bytes.
TEST_F(QuillmarkControl, TheNarrowFormReadsTheDocumentsOwnEncoding) {
    const std::wstring payee = L"林小姐 轉帳 100 元";
    const std::string big5Payee = "\xAA\x4C\xA4\x70\xA9\x6A \xC2\xE0\xB1\x62 100 \xA4\xB8";
    writeFile(work_ + "/big5.xml",
              "<?xml version=\"1.0\" encoding=\"Big5\"?><Order>" + big5Payee + "</Order>");
    struct Case {
        const char* name;
        const wchar_t* member;
        std::wstring source;
        std::wstring expected;
    };
    const Case cases[] = {
        {"Big5Text", L"createTemplateByString",
         L"<?xml version=\"1.0\" encoding=\"Big5\"?><Order>" + payee + L"</Order>",
         L"<?xml version=\"1.0\" encoding=\"Big5\"?>\n<Order>" + payee + L"</Order>\n"},
        {"Big5File", L"createTemplateByFile", wide(work_ + "/big5.xml"),
         L"<?xml version=\"1.0\" encoding=\"Big5\"?>\n<Order>" + payee + L"</Order>\n"},
        {"Utf8Text", L"createTemplateByString",
         L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Order>" + payee + L"</Order>",
         L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order>" + payee + L"</Order>\n"},
        {"NoDeclaration", L"createTemplateByString", L"<Order>" + payee + L"</Order>",
         L"<Order>" + payee + L"</Order>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(page_->call(c.member, {c.source, kSignatureId}).code(), 0) << error();
        ASSERT_EQ(page_->call(L"getSignedDocumentByString").code(), 0) << error();
        EXPECT_EQ(page_->get(L"result").text(), c.expected);
    }
}

// One row of the table below: a call that must be refused, with the code and the error text it
// must leave.
struct BadInput {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char* name;
    const wchar_t* member;
    // Passed in this order. An entry may be nullptr, which is a different case from the empty
    // string L"".
    std::vector<const wchar_t*> arguments;
    LONG code;
    // Only the start of the error is given, so a row can stop before a part that may vary, such as
    // the digits after "Code = 0x". An empty string matches whatever the error is.
    const char* textStart;
};

class RefusedInput : public QuillmarkPage, public ::testing::WithParamInterface<BadInput> {};

TEST_P(RefusedInput, CodeAndText) {
    // A valid template comes first, so the rows that add a reference or an object have a signature
    // to work on and fail for their own argument. initSecCtrl is not called, which the
    // SignBeforeInitSecCtrl row relies on.
    ASSERT_EQ(
        page_->call(L"createTemplateByString", {wide(transferTemplate()), kSignatureId}).code(), 0);
    const BadInput& c = GetParam();
    std::vector<keystead::testing::Arg> arguments;
    for (const wchar_t* argument : c.arguments) {
        arguments.emplace_back(argument);
    }
    Answer answer = page_->call(c.member, arguments);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.hr, S_FALSE);
    // rfind with position 0 tries the match at the start only, so 0 means that the error begins
    // with textStart.
    EXPECT_EQ(error().rfind(c.textStart, 0), 0u) << error();
}

// Empty or null parameters give 1 and text that does not parse gives 17 or 18. A missing file has
// a different code for each method: 19 for a template, 3 for an object, 20 for a document. The
// lambda names the tests after the rows, as in CodeAndText/EmptyTemplate.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedInput,
    ::testing::Values(
        BadInput{"EmptyTemplate",
                 L"createTemplateByString",
                 {L"", kSignatureId},
                 1,
                 "CQuillmarkCtrl::createTemplateByString -> error during invalid "
                 "parameter(templateContent)!"},
        BadInput{"NullSignatureId",
                 L"createTemplateByFile",
                 {L"/tmp/x.xml", nullptr},
                 1,
                 "CQuillmarkCtrl::createTemplateByFile -> error during invalid "
                 "parameter(signatureId)!"},
        BadInput{"TemplateNotXml",
                 L"createTemplateByString",
                 {L"<a>", kSignatureId},
                 18,
                 "CQuillmarkCtrl::createTemplateByString -> CXMLSignatureClient::"
                 "createTemplateByString -> CXMLDOMUtils::createXDOMDocByString -> error during "
                 "loadXML, Code = 0x"},
        BadInput{"MissingTemplateFile",
                 L"createTemplateByFile",
                 {L"/nonexistent.xml", L"s"},
                 19,
                 "CQuillmarkCtrl::createTemplateByFile -> CXMLSignatureClient::"
                 "createTemplateByFile -> CXMLDOMUtils::createXDOMDocByFile -> file "
                 "/nonexistent.xml not found"},
        BadInput{"ReferenceNotXml",
                 L"addReference",
                 {L"<Reference"},
                 17,
                 "CQuillmarkCtrl::addReference -> CXMLSignatureClient::addReference -> "
                 "CXMLDOMUtils::addRefNode2SigNode -> error during loadXML"},
        BadInput{"ObjectNotXml",
                 L"addObjectByString",
                 {L"<x", L"o", L"text/xml", L""},
                 17,
                 "CQuillmarkCtrl::addObjectByString -> CXMLSignatureClient::addObjectByString -> "
                 "CXMLDOMUtils::addObjNode2SigNode -> error during loadXML"},
        BadInput{"EmptyObject",
                 L"addObjectByString",
                 {L"", L"o", L"", L""},
                 1,
                 "CQuillmarkCtrl::addObjectByString -> error during invalid "
                 "parameter(objectDocContent)!"},
        BadInput{"MissingObjectFile",
                 L"addObjectByFile",
                 {L"/nonexistent", L"", L"", L""},
                 3,
                 "CQuillmarkCtrl::addObjectByFile -> CXMLDOMUtils::addObjectByFile -> error "
                 "during _stat /nonexistent"},
        BadInput{"MissingDocument",
                 L"addURIDocumentByFile",
                 {L"doc", L"/nonexistent"},
                 20,
                 "CQuillmarkCtrl::addURIDocumentByFile -> CXMLSignatureClient::"
                 "addURIDocumentByFile -> CXMLRefURIMap::add_URIDocPath2Map -> The document "
                 "file(/nonexistent) is not exist."},
        BadInput{"SignBeforeInitSecCtrl", L"sign", {L""}, 61, ""},
        BadInput{"EmptyLogPath",
                 L"setLogFile",
                 {L"", L"q"},
                 1,
                 "CQuillmarkCtrl::setLogFile -> error during invalid parameter(logPath)!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuillmarkControl, OverLongCertificateIsRefused) {
    // initSecCtrl and the template must both succeed first; without initSecCtrl, sign would answer
    // 61 and the length of the certificate would not be tested.
    ASSERT_EQ(initSecCtrl().code(), 0);
    ASSERT_EQ(
        page_->call(L"createTemplateByString", {wide(transferTemplate()), kSignatureId}).code(), 0);
    EXPECT_EQ(page_->call(L"sign", {std::wstring(8000, L'A')}).code(), 1);
    EXPECT_EQ(error(),
              "CQuillmarkCtrl::sign -> CXMLSignatureClient::sign -> signerCertB64 of 8000 "
              "characters, longer than 7999");
    // The length is checked before the PIN is asked, so no dialog may have opened.
    EXPECT_TRUE(op_.openedDialogs().empty());
}

}  // namespace
}  // namespace quillmark::testing
