// Probewick beside Inkstone in one page: Inkstone starts the module first
// (its initSecCtrl through Wardlight, its signature with the PIN kept), then
// the check runs inside that module state, and Inkstone's session and login
// survive it: Inkstone signs again without a PIN and openssl verifies.
#ifdef KEYSTEAD_WITH_INKSTONE

#include <string>

#include "platform/page_site.h"
#include "platform/ui.h"
#include "probewick_page.h"
#include "testing/ui_operator.h"

namespace probewick::testing {
namespace {

namespace ui = keystead::platform::ui;

class SharedPage : public ProbewickPage {
protected:
    void SetUp() override {
        ProbewickPage::SetUp();
        inkstoneLibrary_ =
            std::make_unique<keystead::testing::ControlLibrary>("inkstone/libinkstone.so");
        inkstone_ = keystead::testing::ControlLibrary::create(L"Inkstone.InkstoneCtrl.1");
        ASSERT_TRUE(inkstone_);
        keystead::testing::sitePage(inkstone_.get(), L"https://localhost/ebank/check.html");
        ink_ = std::make_unique<ControlPage>(inkstone_.get());
    }
    void TearDown() override {
        ink_.reset();
        inkstone_.reset();
        ProbewickPage::TearDown();
    }

    // Inkstone's PKCS#1 road under SHA-256; the signature as bytes.
    Bytes sign(const std::wstring& certificate) {
        Answer signature = ink_->call(L"signPKCS1", {certificate, L"SHA256", L"data"});
        EXPECT_EQ(signature.code(), 0) << utf8(ink_->lastError());
        const std::string hex = utf8(ink_->resultHex());
        Bytes bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    std::unique_ptr<keystead::testing::ControlLibrary> inkstoneLibrary_;
    ComPtr<IDispatch> inkstone_;
    std::unique_ptr<ControlPage> ink_;
};

TEST_F(SharedPage, TheCheckLeavesInkstonesSessionAndLogin) {
    Token& token = addToken("Token 0");
    tokens_.setSlot(0, rainbowSlot());
    const IssuedCertificate signer(person("ALICE", 1));
    token.importKeyAndCertificate(signer, Bytes{0x01}, "ALICE");
    const std::wstring certificate = wide(signer.base64());

    // The same module file for both: Probewick upper-cases its name.
    ASSERT_EQ(ink_->call(L"setLanguage", {L"en_US"}).code(), 0);
    ASSERT_EQ(ink_->call(L"initSecCtrl", {L"DKCK201.DLL"}).code(), 0) << utf8(ink_->lastError());
    ASSERT_EQ(ink_->put(L"EnableLoginAgency", -1), S_OK);
    ASSERT_EQ(ink_->put(L"LoginAgencyType", 4), S_OK);
    ASSERT_EQ(ink_->put(L"PWDCatch", -1), S_OK);
    op_.nextDialog([](ui::DialogDriver& d) {
        keystead::testing::typeInto(d.window(), 201, wide(kPin));
        d.window().click(IDOK);
    });
    const Bytes first = sign(certificate);
    ASSERT_EQ(first.size(), 256u);
    const std::size_t dialogs = op_.openedDialogs().size();

    ASSERT_EQ(code(L"setPKCS11LibName", L"dkck201.dll"), 0);
    ASSERT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0) << utf8(page_->lastError());
    EXPECT_EQ(page_->call(L"getMatchedCN").text(), L"ALICE");
    // A wrong PIN is not noticed while Inkstone holds the login.
    EXPECT_EQ(page_->call(L"check", {L"0000"}).code(), 0);

    // No dialog this time: the login was kept through the checks.
    const Bytes second = sign(certificate);
    ASSERT_EQ(second.size(), 256u);
    EXPECT_EQ(op_.openedDialogs().size(), dialogs);
    const std::string root = TestEnvironment::instance().root();
    keystead::testing::writeFile(root + "/signature.bin", second);
    keystead::testing::writeFile(root + "/data.txt", std::string("data"));
    keystead::testing::writeFile(root + "/signer.pub", signer.key().publicKeyPem());
    // This token signs the bare digest in a modulus-sized block with raw
    // RSA: openssl recovers the block and compares the digest.
    int status = -1;
    const std::string recovered = keystead::testing::runAndRead(
        "openssl pkeyutl -verifyrecover -pubin -inkey " + root +
            "/signer.pub -pkeyopt rsa_padding_mode:none -in " + root +
            "/signature.bin | od -An -v -tx1 | tr -d ' \\n' | tail -c 64",
        &status);
    const std::string digest =
        keystead::testing::runAndRead("openssl dgst -sha256 -r " + root + "/data.txt | cut -c1-64");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(recovered + "\n", digest);
}

}  // namespace
}  // namespace probewick::testing

#endif
