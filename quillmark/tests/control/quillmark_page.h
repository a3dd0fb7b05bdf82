// Quillmark driven as a page drives it, on the shared control page harness:
// libquillmark.so registered from a directory of its own, created by ProgID
// and sited on an allowed page; the signer's token behind the simulator copy
// "dkck201.dll"; the scripted operator for the PIN dialogs and message boxes;
// every signed document checked by xmlsec1 under the signer's certificate
// given from outside the document.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "testing/control_page.h"
#include "testing/environment.h"
#include "testing/test_names.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"

namespace quillmark::testing {

using namespace keystead::testing::names;

constexpr const char* kPin = "1234";
constexpr const wchar_t* kSignatureId = L"TransferSignature";
constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";

inline std::string narrow(const std::wstring& text) {
    return keystead::platform::toUtf8(text);
}

// An enveloped signature template over a transfer, with the prefix ds.
inline std::string transferTemplate(const std::string& signatureValue = "<ds:SignatureValue/>") {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<Transfer xmlns=\"urn:keystead:bank:transfer\"><Account>0123-456789</Account>"
               "<ds:Signature xmlns:ds=\"") +
           kDsig +
           "\" Id=\"TransferSignature\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
           "</ds:SignedInfo>" +
           signatureValue + "<ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature></Transfer>";
}

inline std::string referenceTemplate(const std::string& uri, bool enveloped) {
    return "<Reference URI=\"" + uri + "\"><Transforms><Transform Algorithm=\"" +
           (enveloped ? std::string(kDsig) + "enveloped-signature"
                      : std::string("http://www.w3.org/2001/10/xml-exc-c14n#")) +
           "\"/></Transforms><DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<DigestValue/></Reference>";
}

inline const char* const kOrder =
    "<PaymentOrder xmlns=\"urn:keystead:bank:order\"><Payee>林小姐</Payee>"
    "<Amount currency=\"TWD\">100.00</Amount></PaymentOrder>";

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The PIN dialog of Quillmark (template 104): the PIN typed and OK.
constexpr UINT kPinDialog = 104;
constexpr int kPinEdit = 105;
inline keystead::testing::DialogScript confirmPinDialog(std::wstring pin) {
    return [pin](ui::DialogDriver& d) {
        keystead::testing::typeInto(d.window(), kPinEdit, pin);
        d.window().click(IDOK);
    };
}
inline keystead::testing::DialogScript cancelPinDialog() {
    return [](ui::DialogDriver& d) { d.window().click(IDCANCEL); };
}

class QuillmarkPage
    : public keystead::testing::ControlPageTest<keystead::testing::SignerTokenTest> {
protected:
    keystead::testing::ControlSpec control() const override {
        return {"quillmark/libquillmark.so", L"Quillmark.QuillmarkCtrl.1"};
    }

    void SetUp() override {
        SetThreadUILanguage(1033);
        ControlPageTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        work_ = TestEnvironment::instance().makeDirectory("quillmark");
        writeFile(work_ + "/signer.pem", signer_->pem());
    }

    std::wstring certificate() const { return wide(signer_->base64Lines()); }
    std::string error() const { return narrow(page_->lastError()); }

    Answer initSecCtrl(const wchar_t* name = L"dkck201.dll") {
        return page_->call(L"initSecCtrl", {name});
    }

    // The template, the order as an Object and the two references.
    void buildTransfer() {
        ASSERT_EQ(
            page_->call(L"createTemplateByString", {wide(transferTemplate()), kSignatureId}).code(),
            0)
            << error();
        ASSERT_EQ(
            page_->call(L"addObjectByString", {wide(kOrder), L"order", L"text/xml", L""}).code(), 0)
            << error();
        ASSERT_EQ(page_->call(L"addReference", {wide(referenceTemplate("", true))}).code(), 0)
            << error();
        ASSERT_EQ(page_->call(L"addReference", {wide(referenceTemplate("#order", false))}).code(),
                  0)
            << error();
    }

    Answer sign() { return page_->call(L"sign", {certificate()}); }

    // initSecCtrl passed, and the PIN asked by the control's own dialog
    // (login agency type 4, no countdown).
    void startWithOwnPinDialog() {
        ASSERT_EQ(initSecCtrl().code(), 0) << error();
        page_->put(L"LoginAgencyType", 4);
    }

    // HKEY_CURRENT_USER as page script passes it to getRegistryValueStr.
    static VARIANT currentUserKey() {
        VARIANT key;
        VariantInit(&key);
        key.vt = VT_UI4;
        key.ulVal = 0x80000001;
        return key;
    }

    // The signed document as getSignedDocumentByString gives it (narrow form).
    std::string signedDocument() {
        EXPECT_EQ(page_->call(L"getSignedDocumentByString").code(), 0) << error();
        return narrow(page_->call(L"get_Result").text());
    }

    // xmlsec1's verdict under the signer's certificate, only same-document
    // references, the Object's Id as an ID.
    bool xmlsecAccepts(const std::string& document) {
        const std::string path = work_ + "/signed-" + std::to_string(++files_) + ".xml";
        writeFile(path, document);
        return keystead::testing::runProgram(
                   "xmlsec1 --verify --pubkey-cert-pem '" + work_ +
                   "/signer.pem' --enabled-key-data key-name --enabled-reference-uris "
                   "empty,same-doc --id-attr:Id '" +
                   kDsig + ":Object' '" + path + "' > /dev/null 2>&1") == 0;
    }

    // How often the dialog `id` was opened so far.
    std::size_t opened(UINT id) const {
        const auto& all = op_.openedDialogs();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
    }

    std::vector<std::wstring> boxTexts() const { return keystead::testing::messageBoxTexts(op_); }

    std::string work_;
    int files_ = 0;
};

// The signing layer: initSecCtrl passed, the PIN asked by the control's own
// dialog.
class SigningPage : public QuillmarkPage {
protected:
    void SetUp() override {
        QuillmarkPage::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        startWithOwnPinDialog();
    }
};

}  // namespace quillmark::testing
