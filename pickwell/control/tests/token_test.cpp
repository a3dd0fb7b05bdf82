// The control on the token road (SoftHSM2 behind the token simulator copy
// "dkck201.dll"), the token PIN change, and the road of one signing request:
// the certificate that Pickwell chooses on the token signs through Inkstone
// on the same token.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pickwell_page.h"
#include "platform/page_site.h"

namespace pickwell::testing {
namespace {

using keystead::testing::SlotLook;
using keystead::testing::writeFile;

// Drives the control through its page-facing calls against a token in SoftHSM2 and checks each
// result with an outside tool: openssl reads what was delivered, pkcs11-tool proves which PIN is
// valid. SetUp only names the module; each test adds its own token and signers, so it can also
// start with no token at all. The control reads the token when a selection opens the source and
// keeps that list until init, so signers belong on the token before the first selection unless a
// stale list is the point.
class PickwellToken : public PickwellPage {
protected:
    void SetUp() override {
        PickwellPage::SetUp();
        // Needs page_, so the base set-up runs first. The put succeeds with no token present; a
        // missing token shows only when a call opens the module.
        ASSERT_EQ(page_->put(L"PKCS11LibName", L"dkck201.dll"), S_OK);
    }

    // Tests that type the PIN literally use "1234", which has to stay equal to kPin.
    Token& addToken() { return hsm_.createToken("Token 0", kPin); }

    // A signer's certificate issued by a small CA, with its key, on the token.
    IssuedCertificate addSigner(Token& token, const std::string& commonName, unsigned char id) {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", commonName}};
        // One issuer for all signers, so an issuer criterion matches each of them and leads to the
        // chooser once two are on the token.
        spec.issuer = Name{{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Keystead Issuing CA"}};
        // The id becomes the last serial byte: id 2 gives 5A02, the serial the search tests ask
        // for. Two signers on one token need different ids.
        spec.serial = {0x5A, id};
        spec.keyUsage = key_usage::kDigitalSignature;
        spec.key = KeyPair::rsa(2048, id);
        IssuedCertificate certificate(spec);
        token.importKeyAndCertificate(certificate, Bytes{0x4B, id}, commonName);
        return certificate;
    }

    std::string chosen() const {
        const std::string subject = chosenSubject();
        // Takes everything after the last "CN=", which works because addSigner puts the CN last:
        // "C=TW,O=Keystead Bank,CN=Bob" gives "Bob".
        const auto at = subject.rfind("CN=");
        return at == std::string::npos ? "<none>" : subject.substr(at + 3);
    }

    // The DER that openssl reads from the control's Base64 text, as hex.
    std::string opensslDer(const std::wstring& base64) const {
        const std::string pem = TestEnvironment::instance().root() + "/chosen.pem";
        writeFile(pem,
                  "-----BEGIN CERTIFICATE-----\n" + utf8(base64) + "\n-----END CERTIFICATE-----\n");
        // The -v keeps od from folding repeated lines into "*", and tr joins the bytes into one
        // string, the form lowerHex produces, so the two compare directly.
        return runAndRead("openssl x509 -in " + pem +
                          " -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    }
    static std::string lowerHex(const Bytes& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        // The bytes are unsigned, so the shift yields 0 to 15 and is a valid index: 0x5A gives
        // "5a".
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        return out;
    }

    // pkcs11-tool logs in to the token through SoftHSM2 itself.
    static bool pkcs11ToolLogsIn(const std::string& pin) {
        // Runs as a process of its own, so neither a login held by this process nor the
        // simulator's injected faults affect the answer. Exit status 0 means the PIN was accepted.
        const std::string command = std::string("pkcs11-tool --module ") + SoftHsm::modulePath() +
                                    " --login --pin " + pin +
                                    " --list-objects --type privkey >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
};

TEST_F(PickwellToken, OneCertificateOnTheTokenIsDelivered) {
    Token& token = addToken();
    IssuedCertificate alice = addSigner(token, "Alice", 1);
    // No dialog is queued: a single remaining candidate is delivered without asking the user.
    Answer answer = select(L"selectCertificate");
    ASSERT_EQ(answer.code(), 0) << utf8(page_->lastError());
    EXPECT_EQ(chosen(), "Alice");
    EXPECT_EQ(opensslDer(page_->text(L"certificate")), lowerHex(alice.der()));
    const std::string file = TestEnvironment::instance().root() + "/alice.der";
    alice.writeDer(file);
    // The expected fields come from openssl's reading of the same certificate instead of literals;
    // sep_comma_plus prints names without spaces after the commas, as the control does.
    const std::string openssl =
        runAndRead("openssl x509 -inform DER -in " + file +
                   " -noout -serial -issuer -subject -nameopt sep_comma_plus");
    EXPECT_EQ(utf8(page_->text(L"serialNumber")), valueOf(openssl, "serial"));
    EXPECT_EQ(utf8(page_->text(L"issuerName")), valueOf(openssl, "issuer"));
    EXPECT_EQ(utf8(page_->text(L"subjectName")), valueOf(openssl, "subject"));
    EXPECT_EQ(page_->get(L"RSAKeyLength").code(), 2048);
    EXPECT_EQ(page_->text(L"keyUsage"), L"Sign");
}

TEST_F(PickwellToken, EverySelectionOnTheToken) {
    Token& token = addToken();
    addSigner(token, "Alice", 1);
    addSigner(token, "Bob", 2);
    struct Case {
        const wchar_t* member;
        std::vector<Arg> arguments;
        const char* chosen;
    };
    // Some rows pin matching rules. "5a02" finds serial 5A02, so case is ignored. The issuer is
    // accepted with braces and spaces or as a bare name. "Bo,Keystead" picks Bob alone although
    // Alice's subject also contains "Keystead", so every part has to match.
    const std::vector<Case> cases = {
        {L"selectCertificateBySubject", {L"CN=Bob"}, "Bob"},
        {L"selectCertificateBySubject_Ex", {L"CN=Alice", 1}, "Alice"},
        {L"selectCertificateBySubjectCN", {L"Alice"}, "Alice"},
        {L"selectCertificateBySubjectCN_Ex", {L"Bob", 1}, "Bob"},
        {L"selectCertificateBySerialNum", {L"5a02"}, "Bob"},
        {L"getCertificate", {L"C=TW,O=Keystead Bank,CN=Keystead Issuing CA", L"5A01"}, "Alice"},
        {L"selectCertificateByMultipleIssuer_Ex",
         {L"{C=TW, O=Keystead Bank, CN=Keystead Issuing CA}", 0},
         "<dialog>"},
        {L"selectCertificateByMultipleIssuer",
         {L"C=TW,O=Keystead Bank,CN=Keystead Issuing CA"},
         "<dialog>"},
        {L"selectCertificate_Ex", {2}, "<none>"},
        {L"selectCertificate_Ex", {1}, "<dialog>"},
        {L"selectCertificateBySubject_Text", {L"Bo,Keystead", 2}, "<none>"},
        {L"selectCertificateBySubject_Text", {L"Bo,Keystead", 1}, "Bob"},
    };
    for (const Case& c : cases) {
        // Compared as std::string because == on two const char pointers would compare addresses.
        const bool dialog = std::string(c.chosen) == "<dialog>";
        if (dialog) {
            // Queued before the call, since the chooser opens and has to be answered while the
            // selection is still running.
            op_.nextDialog(chooseRowOf(L"Bob"));
        }
        Answer answer = select(c.member, c.arguments);
        if (std::string(c.chosen) == "<none>") {
            EXPECT_EQ(answer.code(), 4) << utf8(c.member);
            // A failed selection leaves the client's earlier results in place, so the chosen name
            // says nothing here.
            continue;
        }
        EXPECT_EQ(answer.code(), 0) << utf8(c.member) << ": " << utf8(page_->lastError());
        EXPECT_EQ(chosen(), dialog ? "Bob" : c.chosen) << utf8(c.member);
    }
    // Token certificates carry no provider: the filters that need one find nothing.
    ASSERT_EQ(page_->put(L"TokenType", 1), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 4);
    // Back to no token type filter, so that the next two results of 4 come from the provider
    // criterion alone.
    ASSERT_EQ(page_->put(L"TokenType", 0), S_OK);
    EXPECT_EQ(select(L"selectCertificateByProvider", {L"Keystead Token CSP"}).code(), 4);
    EXPECT_EQ(select(L"selectCertificateByProvider_Ex", {L"Keystead Token CSP", 1}).code(), 4);
    // Last, because the restriction stays set. Without it this selection would have two candidates
    // and open the chooser; with it none remain and no dialog appears.
    ASSERT_EQ(page_->put(L"TokenProvider", L"{Keystead Token CSP}"), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 4);
}

TEST_F(PickwellToken, SeveralCertificatesAskTheUserAndInitRereadsTheToken) {
    Token& token = addToken();
    addSigner(token, "Alice", 1);
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    // The first selection left the source open, so Bob is on the token but not yet in the
    // control's list.
    addSigner(token, "Bob", 2);
    // The list read at opening time: still one certificate.
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_TRUE(op_.openedDialogs().empty());
    // Drops the list; the next selection reads the token again and finds both signers.
    ASSERT_EQ(page_->call(L"init").code(), 0);
    // The handlers are used in order: the first selection picks Bob, the second is cancelled and
    // gives 28. The final count of two shows that each selection opened exactly one dialog.
    op_.nextDialog(chooseRowOf(L"Bob"));
    op_.nextDialog(cancelDialog());
    ASSERT_EQ(select(L"selectCertificate").code(), 0);
    EXPECT_EQ(chosen(), "Bob");
    EXPECT_EQ(select(L"selectCertificate").code(), 28);
    EXPECT_EQ(op_.openedDialogs().size(), 2u);
}

TEST_F(PickwellToken, TokenFailuresGiveTheStartupCodes) {
    Answer answer = select(L"selectCertificate");
    EXPECT_EQ(answer.code(), 13);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::selectCertificate ->CRSASignatureClient::setPKCS11LibName -> "
              L"CPKCS11TokenUtil::init -> No token present!");
    // A token with a key but no certificate gets past start-up and fails one step later, with 99
    // instead of 13. No init is needed in between, because the failed start left no source open.
    hsm_.createToken("Token 0", kPin).importPrivateKey(KeyPair::rsa(), {0x01}, "key");
    EXPECT_EQ(select(L"selectCertificate_Ex", {1}).code(), 99);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::selectCertificate_Ex ->CCertificateDBClient::openCertStore -> "
              L"error 4 during PKCS# 11 openCertStore,errMsg:CPKCS11TokenUtil::openCertStore -> "
              L"certificate not found in token");
    // An empty module name goes back to the store, which is empty.
    ASSERT_EQ(page_->put(L"PKCS11LibName", L""), S_OK);
    ASSERT_EQ(page_->call(L"init").code(), 0);
    EXPECT_EQ(select(L"selectCertificate").code(), 4);
}

// "etoken.dll" is the module beside the control's library, with the eToken
// start-up; any other spelling is used as given.
TEST_F(PickwellToken, ETokenModuleComesFromTheControlsDirectory) {
    Token& token = addToken();
    addSigner(token, "Alice", 1);
    ASSERT_EQ(page_->put(L"PKCS11LibName", L"etoken.dll"), S_OK);
    // The slot does not yet look like an eToken, so the eToken start-up refuses it with its own
    // code 55, although a usable token with a certificate is there.
    EXPECT_EQ(select(L"selectCertificate").code(), 55);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::selectCertificate ->CRSASignatureClient::setPKCS11LibName -> "
              L"CPKCS11TokenUtil::init5200 -> No token present!");
    // Only the reported model changes; the token and its certificate stay, so the success that
    // follows is due to the model.
    tokens_.setSlot(0, SlotLook{.model = "eToken PRO"});
    ASSERT_EQ(select(L"selectCertificate").code(), 0) << utf8(page_->lastError());
    EXPECT_EQ(chosen(), "Alice");

    // Without the file beside the library the eToken module is not found,
    // though the module path holds one.
    page_.reset();
    control_.reset();
    std::filesystem::remove(directory_ + "/etoken.dll");
    control_ = create();
    sitePage(spec_.pageAddress);
    page_ = std::make_unique<Page>(control_.get());
    ASSERT_EQ(page_->put(L"PKCS11LibName", L"etoken.dll"), S_OK);
    EXPECT_EQ(select(L"selectCertificate").code(), 23);
    // Differs from the special name only in case, so it gets no lookup beside the library and
    // still loads after the file there is gone.
    ASSERT_EQ(page_->put(L"PKCS11LibName", L"ETOKEN.DLL"), S_OK);
    ASSERT_EQ(page_->call(L"init").code(), 0);
    EXPECT_EQ(select(L"selectCertificate").code(), 0) << utf8(page_->lastError());
}

// ---------------------------------------------------------------------------
// PIN change

TEST_F(PickwellToken, ChangeTokenPinChecksLengthsFirst) {
    addToken();
    select(L"selectCertificateBySubject", {L""});  // leaves a text
    struct Case {
        const wchar_t* oldPin;
        const wchar_t* newPin;
    };
    // Too short, missing and empty PINs on either side, and a new PIN of 13 characters. Each is
    // refused with 70 while the HRESULT stays S_OK, and the text left by the earlier selection is
    // emptied.
    for (const Case& c :
         {Case{L"123", L"5678"}, Case{nullptr, L"5678"}, Case{L"1234", L"567"},
          Case{L"1234", L"1234567890123"}, Case{L"1234", nullptr}, Case{L"", L""}}) {
        Answer answer = page_->call(L"changeTokenPIN", {L"dkck201.dll", c.oldPin, c.newPin});
        EXPECT_EQ(answer.code(), 70);
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(page_->lastError(), L"");
    }
    // The old PIN still logs in, so none of the refused calls changed it.
    EXPECT_TRUE(pkcs11ToolLogsIn("1234"));
    // 20 characters of old PIN are tried (and refused by the token).
    Answer answer =
        page_->call(L"changeTokenPIN", {L"dkck201.dll", L"12345678901234567890", L"5678"});
    EXPECT_EQ(answer.code(), 56);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::changeTokenPIN -> 卡片登入失敗，錯誤訊息：登入密碼錯誤");
    // An old PIN far beyond any PIN: the token's own refusal (SoftHSM2 calls
    // it incorrect).
    Answer tooLong =
        page_->call(L"changeTokenPIN", {L"dkck201.dll", std::wstring(100000, L'7'), L"5678"});
    EXPECT_EQ(tooLong.code(), 56);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::changeTokenPIN -> 卡片登入失敗，錯誤訊息：登入密碼錯誤");
    EXPECT_TRUE(pkcs11ToolLogsIn("1234"));
}

TEST_F(PickwellToken, ChangeTokenPinFailures) {
    // Runs before addToken, so start-up fails with 13 before any login is tried.
    EXPECT_EQ(page_->call(L"changeTokenPIN", {L"dkck201.dll", L"1234", L"5678"}).code(), 13);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::changeTokenPIN -> CPKCS11TokenUtil::init -> No token present!");
    Answer noModule = page_->call(L"changeTokenPIN", {nullptr, L"1234", L"5678"});
    EXPECT_EQ(noModule.code(), 23);
    // Searching backwards from position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(page_->lastError().rfind(L"CPickwellCtrl::changeTokenPIN -> CPKCS11TokenUtil::", 0),
              0u);
    addToken();
    // The login succeeds and only the change itself fails, giving code 6. The text shows "0x04"
    // followed by the PKCS#11 value in unpadded hex: CKR_FUNCTION_FAILED is 6, hence 0x046.
    tokens_.failAlways("C_SetPIN", CKR_FUNCTION_FAILED);
    Answer answer = page_->call(L"changeTokenPIN", {L"dkck201.dll", L"1234", L"5678"});
    EXPECT_EQ(answer.code(), 6);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::changeTokenPIN -> 卡片變更密碼失敗，錯誤代碼(0x046)");
    // The C_SetPIN fault is still active, yet the result is the login failure 2: the login comes
    // first and ends the call. CKR_DEVICE_REMOVED is 0x32, hence 0x0432.
    tokens_.failAlways("C_Login", CKR_DEVICE_REMOVED);
    EXPECT_EQ(page_->call(L"changeTokenPIN", {L"dkck201.dll", L"1234", L"5678"}).code(), 2);
    EXPECT_EQ(page_->lastError(),
              L"CPickwellCtrl::changeTokenPIN -> 卡片登入失敗，錯誤代碼(0x0432)");
    tokens_.clear();
    EXPECT_TRUE(pkcs11ToolLogsIn("1234"));
}

// The PIN change reaches neither the log nor the last-error text.
TEST_F(PickwellToken, PinsStayOutOfTheLog) {
    addToken();
    const std::string logs = TestEnvironment::instance().makeDirectory("logs");
    ASSERT_EQ(page_->call(L"setLogFile", {wide(logs), L"pick"}).code(), 0);
    select(L"selectCertificate_Ex", {7});  // one error line at least
    // The first call has a wrong old PIN and the second the right one, so both the refused and the
    // accepted change are searched for in the log.
    page_->call(L"changeTokenPIN", {L"dkck201.dll", L"9876", L"246813"});
    page_->call(L"changeTokenPIN", {L"dkck201.dll", L"1234", L"13579"});
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Proves that the log was written; without it the searches below would also pass on an empty
    // log.
    EXPECT_NE(all.find("KeyUsage"), std::string::npos);
    for (const char* pin : {"9876", "246813", "13579"}) {
        EXPECT_EQ(all.find(pin), std::string::npos) << pin;
    }
    EXPECT_EQ(utf8(page_->lastError()).find("9876"), std::string::npos);
}

#ifdef KEYSTEAD_WITH_INKSTONE

// Inkstone, registered and sited on an allowed page, signs with the PIN typed
// into its token PIN dialog.
class SigningRoad : public PickwellToken {
protected:
    // Registers the library, creates the control by its ProgID and sites it on a page before any
    // method is called. The checks are EXPECT because gtest's ASSERT cannot be used in a function
    // that returns a value; the caller tests for a null result.
    ComPtr<IDispatch> createInkstone() {
        const std::string library = TestEnvironment::buildDir() + "/lib/inkstone/libinkstone.so";
        EXPECT_EQ(runProgram(regsvr() + " /s " + library), 0);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"Inkstone.InkstoneCtrl", &clsid), S_OK);
        ComPtr<IDispatch> inkstone;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   inkstone.putVoid()),
                  S_OK);
        ComPtr<IOleObject> ole;
        EXPECT_EQ(inkstone->QueryInterface(IID_IOleObject, ole.putVoid()), S_OK);
        EXPECT_EQ(
            keystead::com::createPageClientSite(L"https://localhost/ebank/sign.html", site_.put()),
            S_OK);
        EXPECT_EQ(ole->SetClientSite(site_.get()), S_OK);
        return inkstone;
    }

    // Steps 2 to 5: the page check and detection, the PIN dialog, the
    // signature; openssl verifies it under the certificate's key.
    void signAndVerify(const std::wstring& certificate, const IssuedCertificate& signer,
                       const std::wstring& pin) {
        ComPtr<IDispatch> inkstone = createInkstone();
        ASSERT_TRUE(inkstone);
        Page ink(inkstone.get());
        ASSERT_EQ(ink.call(L"setLanguage", {L"en_US"}).code(), 0);
        Answer detected = ink.call(L"initSecCtrl", {L"dkck201.dll"});
        ASSERT_EQ(detected.code(), 0) << utf8(ink.lastError());
        ASSERT_EQ(ink.put(L"EnableLoginAgency", -1), S_OK);
        ASSERT_EQ(ink.put(L"LoginAgencyType", 4), S_OK);
        ASSERT_EQ(ink.put(L"PWDCatch", 0), S_OK);
        // Has to be queued before signPKCS1, which opens the PIN dialog and waits for it.
        op_.nextDialog([pin](ui::DialogDriver& d) {
            keystead::testing::typeInto(d.window(), 201, pin);
            d.window().click(IDOK);
        });
        const std::wstring data = L"轉帳 Transfer 100.00 TWD";
        Answer signature = ink.call(L"signPKCS1", {certificate, L"SHA256", data});
        ASSERT_EQ(signature.code(), 0) << utf8(ink.lastError());
        const std::string hex = utf8(ink.text(L"resultHex"));
        // A 2048-bit RSA signature is 256 bytes, hence 512 hex digits.
        ASSERT_EQ(hex.size(), 512u);

        const std::string root = TestEnvironment::instance().root();
        Bytes bytes;
        // Two hex digits make one byte: "4b" becomes 0x4B.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        writeFile(root + "/signature.bin", bytes);
        // Written as UTF-8, so the digest below matches only if the control hashed the UTF-8 bytes
        // of the text, including its non-ASCII characters.
        writeFile(root + "/data.txt", utf8(data));
        writeFile(root + "/signer.pub", signer.key().publicKeyPem());
        // This token signs the modulus-sized block of zeros and the digest
        // with the raw RSA mechanism: openssl recovers the block.
        int status = -1;
        const std::string recovered =
            runAndRead("openssl pkeyutl -verifyrecover -pubin -inkey " + root +
                           "/signer.pub -pkeyopt rsa_padding_mode:none -in " + root +
                           "/signature.bin | od -An -v -tx1 | tr -d ' \\n'",
                       &status);
        EXPECT_EQ(status, 0);
        // With -r openssl prints the digest first and then the file name; cut keeps the digest,
        // and sed puts "sha256=" before it so that valueOf can read it.
        const std::string digest = valueOf(runAndRead("openssl dgst -sha256 -hex -r " + root +
                                                      "/data.txt | cut -d' ' -f1 | "
                                                      "sed 's/^/sha256=/'"),
                                           "sha256");
        ASSERT_EQ(digest.size(), 64u);
        // The block is 512 hex digits and the digest 64, so 448 zeros (224 bytes) come first. The
        // comparison covers the whole block, so any other padding fails.
        EXPECT_EQ(recovered, std::string(512 - 64, '0') + digest);
    }

    // Held by the fixture so that the site outlives createInkstone, which hands back only the
    // control.
    ComPtr<IOleClientSite> site_;
};

TEST_F(SigningRoad, ChosenCertificateSignsThroughInkstone) {
    Token& token = addToken();
    tokens_.setSlot(0, SlotLook{.description = "Rainbow iKey 3000"});
    addSigner(token, "Alice", 1);
    IssuedCertificate bob = addSigner(token, "Bob", 2);
    // Step 1: Pickwell on the token, the user picks Bob.
    ASSERT_EQ(page_->call(L"setLanguage", {L"en_US"}).code(), 0);
    ASSERT_EQ(page_->putSwitch(L"BlockExpiredCert", true), S_OK);
    // Alice is also on the token, so the chooser opens. Verifying with Bob's public key then shows
    // that the certificate passed on led to Bob's key and not to Alice's.
    op_.nextDialog(chooseRowOf(L"Bob"));
    ASSERT_EQ(select(L"selectCertificate").code(), 0) << utf8(page_->lastError());
    ASSERT_EQ(chosen(), "Bob");
    signAndVerify(page_->text(L"certificate"), bob, L"1234");
}

TEST_F(SigningRoad, ChangedPinThenSelectionAndSignature) {
    Token& token = addToken();
    tokens_.setSlot(0, SlotLook{.description = "Rainbow iKey 3000"});
    IssuedCertificate alice = addSigner(token, "Alice", 1);
    Answer changed = page_->call(L"changeTokenPIN", {L"dkck201.dll", L"1234", L"86420"});
    ASSERT_EQ(changed.code(), 0) << utf8(page_->lastError());
    EXPECT_EQ(page_->lastError(), L"");
    EXPECT_TRUE(pkcs11ToolLogsIn("86420"));
    // Checking both PINs shows that the new one replaced the old one on the token itself.
    EXPECT_FALSE(pkcs11ToolLogsIn("1234"));
    ASSERT_EQ(select(L"selectCertificate").code(), 0) << utf8(page_->lastError());
    ASSERT_EQ(chosen(), "Alice");
    // Signs with the new PIN through a second control, so the change has to hold beyond the
    // control that made it.
    signAndVerify(page_->text(L"certificate"), alice, L"86420");
}

#endif

}  // namespace
}  // namespace pickwell::testing
