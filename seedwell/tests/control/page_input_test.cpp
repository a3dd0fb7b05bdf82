// What a page can get wrong, and what the token and the user can: each
// answer's code, text and HRESULT as the page reads them.
#include <gtest/gtest.h>

#include <string>

#include "platform/com.h"
#include "seedwell_page.h"

namespace seedwell::testing {
namespace {

using keystead::testing::SlotLook;

// The refusals come before login as well as before key generation: no dialog may have opened by
// the end, and the token, listed with its PIN, must hold no private key.
TEST_F(SeedwellPage, RequestArgumentsOutsideWhatItTakesAreRefusedBeforeTheToken) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    // Another key length: an empty text, S_OK, the code as it was.
    for (LONG bits : {0, 512, 1536, 4096, -1}) {
        // The page can tell this refusal only by the empty text, as both the HRESULT and
        // LastErrorCode look like success.
        const Answer answer = request(L"Signer", bits);
        EXPECT_EQ(answer.hr, S_OK) << bits;
        EXPECT_EQ(answer.text(), L"") << bits;
        EXPECT_EQ(lastCode(), 0) << bits;
    }
    // The cast gives both elements one type; a bare nullptr beside a wide string would leave the
    // list's element type undeducible.
    for (const wchar_t* cn : {static_cast<const wchar_t*>(nullptr), L""}) {
        const Answer answer = request(cn, 1024);
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(answer.text(), L"");
        EXPECT_EQ(lastError(), "QVEnroll::createPKCS100 failed, cnName is mull");
    }
    // A name whose label "CN=" + name would not fit the token's 64.
    const Answer tooLong = request(std::wstring(62, L'a').c_str(), 1024);
    // "CN=" and 62 letters make 65 characters, one over the limit, so 61 is the longest name
    // taken.
    EXPECT_EQ(tooLong.hr, S_FALSE);
    EXPECT_EQ(lastCode(), 516);
    EXPECT_EQ(lastError(), "QVEnroll::createPkcs10 -> cnName is longer than 61 bytes");
    EXPECT_TRUE(op_.openedDialogs().empty());
    EXPECT_EQ(listObjects(kPin).find("Private Key Object"), std::string::npos);
}

// start() is left out on purpose. The 200 characters given to installCert pass its length check,
// so the answer 568 comes from the module's state and not from the text.
TEST_F(SeedwellPage, NothingReachesAModuleThatWasNotStarted) {
    addToken("Token 0");
    const Answer answer = request(L"Signer", 2048);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(lastCode(), 568);
    EXPECT_EQ(lastError(), "QVEnroll::createPkcs10 -> PKCS#11 module is not initial");
    EXPECT_EQ(install(std::string(200, 'A')).code(), 568);
    EXPECT_EQ(lastError(), "QVEnroll::installCert -> PKCS#11 module is not initial");
    EXPECT_TRUE(op_.openedDialogs().empty());
}

// There is no start() here either, yet the code is 513 and not 568: the length is checked before
// the module's state. 127 is the longest text tried that is still too short.
TEST_F(SeedwellPage, AShortCertificateTextIsRefusedFirst) {
    for (const std::string& text : {std::string(), std::string(100, 'A'), std::string(127, 'A')}) {
        const Answer answer = install(text);
        EXPECT_EQ(answer.code(), 513);
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(lastError(), "QVEnroll::installCert -> invalid certificate");
    }
    // Called on the page directly, since the std::string texts used above cannot stand for a null
    // argument.
    EXPECT_EQ(page_->call(L"installCert", {static_cast<const wchar_t*>(nullptr)}).code(), 513);
}

// The refused start still returns S_OK, so a page must read LastErrorCode to notice it. The 568
// from both later calls shows that the module was left unstarted.
TEST_F(SeedwellPage, APageOfAnotherHostNeverStartsTheToken) {
    addToken("Token 0");
    sitePage(L"https://evil.example/enrol.html");
    EXPECT_EQ(start(), S_OK);
    EXPECT_EQ(lastCode(), 533);
    // ASSERT and not EXPECT, because the next lines index the first message box and must not run
    // without one.
    ASSERT_EQ(op_.messageBoxes().size(), 1u);
    EXPECT_EQ(op_.messageBoxes()[0].text,
              L"Can't identify the URL, please contact customer service.");
    EXPECT_EQ(op_.messageBoxes()[0].icon(), MB_ICONWARNING);
    EXPECT_EQ(install(std::string(200, 'A')).code(), 568);
    EXPECT_EQ(request(L"Signer", 2048).hr, S_FALSE);
    EXPECT_EQ(lastCode(), 568);
    EXPECT_TRUE(op_.openedDialogs().empty());
}

TEST_F(SeedwellPage, StartUpFailuresReachThePageWithTheTokensText) {
    struct Case {
        const wchar_t* module;
        int code;
        const char* text;
    };
    // One character over the 127 allowed. The string is declared outside the loop because Case
    // stores only a pointer into it.
    const std::wstring longName(128, L'a');
    // No token has been added yet, so the module that does load finds none and gives 529, while
    // the unloadable names fail earlier with 126.
    for (const Case& c :
         {Case{L"dkck201.dll", 529,
               "QVEnroll::put_PKCS11LibName -> Token::Initial()->Can't find any token->[529]"},
          Case{L"no-such-module.dll", 126,
               "QVEnroll::put_PKCS11LibName -> Token::Initial()->LoadLibrary failed ->[126]"},
          Case{L"", 126,
               "QVEnroll::put_PKCS11LibName -> Token::Initial()->LoadLibrary failed ->[126]"},
          Case{longName.c_str(), 206,
               "QVEnroll::put_PKCS11LibName -> module name longer than 127 characters"}}) {
        EXPECT_EQ(start(c.module), S_FALSE);
        EXPECT_EQ(lastCode(), c.code);
        EXPECT_EQ(lastError(), c.text);
    }
    // The eToken module comes from the control's own directory and wants
    // "eToken" in the model.
    addToken("Token 0");
    // The same code as for no token at all, but another text: a token is present now and its model
    // does not match. The two spellings, ETOKEN.dll and etoken.dll, also show that letter case
    // does not matter in the module's name.
    EXPECT_EQ(start(L"ETOKEN.dll"), S_FALSE);
    EXPECT_EQ(lastCode(), 529);
    EXPECT_EQ(
        lastError(),
        "QVEnroll::put_PKCS11LibName -> Token::Initial()->Open()->Can't find eToken 5200 HID");
    tokens_.setSlot(0, SlotLook{.model = "eToken"});
    EXPECT_EQ(start(L"etoken.dll"), S_OK) << lastError();
    EXPECT_EQ(lastCode(), 0);
}

// The tokens have different PINs and only the first one's is typed, so a login to the second slot
// would fail as well.
TEST_F(SeedwellPage, WithTwoTokensTheFirstSlotGetsTheKeyPair) {
    addToken("Token 0");
    keystead::testing::Token& second = addToken("Token 1", "5678");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    EXPECT_TRUE(opensslVerifiesRequest(requestText(request(L"Signer", 1024))));
    // Picks the token by its label, which listObjects(), given just a PIN, has no argument for.
    const auto objectsOf = [](const std::string& label, const std::string& pin) {
        return run(std::string("pkcs11-tool --module ") + keystead::testing::SoftHsm::modulePath() +
                   " --token-label " + quote(label) + " --login --pin " + pin + " --list-objects")
            .output;
    };
    // "CN=Signer" is the label that CreatePKCS10() builds from the name and hands to the key
    // generation.
    const std::string firstObjects = objectsOf("Token 0", kPin);
    EXPECT_NE(firstObjects.find("CN=Signer"), std::string::npos) << firstObjects;
    const std::string secondObjects = objectsOf(second.label(), "5678");
    EXPECT_EQ(secondObjects.find("CN=Signer"), std::string::npos) << secondObjects;
}

// A later PKCS11LibName keeps the login that the earlier start-up's session
// holds; a token pulled and put back has ended it, and the PIN is asked again.
TEST_F(SeedwellPage, ALaterStartUpKeepsTheLoginUntilTheTokenIsPulled) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    const std::string first = requestText(request(L"Signer", 1024));
    ASSERT_TRUE(opensslVerifiesRequest(first)) << lastError();

    // No new login answer is prepared for this start-up: the request and the installation after it
    // have to run on the login already made.
    ASSERT_EQ(start(), S_OK) << lastError();
    EXPECT_TRUE(opensslVerifiesRequest(requestText(request(L"Again", 1024)))) << lastError();
    // Installs the certificate of the first request, made before the second start-up, so its key
    // pair must still be found on the token.
    EXPECT_EQ(install(issue(first)).code(), 0) << lastError();
    // One login (201) and one progress dialog (202) for each of the two requests; installing
    // opened none.
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{201, 202, 202}));

    tokens_.pull(0);
    tokens_.insert(0);
    ASSERT_EQ(start(), S_OK) << lastError();
    answerLogin({L"1234"});
    EXPECT_TRUE(opensslVerifiesRequest(requestText(request(L"After", 1024)))) << lastError();
    // The pulled token adds exactly one more login before the progress dialog of the third
    // request.
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{201, 202, 202, 201, 202}));
    EXPECT_EQ(op_.stalls(), 0);
}

// One way for a login to fail and what the page and the user then see. The label becomes the
// test's name, so it has to be unique and made of letters, digits or underscores; the messages are
// in the order shown.
struct LoginCase {
    const char* label;
    std::vector<std::wstring> pins;  // empty: the dialog is cancelled
    bool lockOnLogin;
    LONG code;
    std::vector<std::wstring> messages;
};

class LoginOutcomes : public SeedwellPage, public ::testing::WithParamInterface<LoginCase> {};

// Each case fails the login twice, first through installCert and then through createPkcs10,
// because the two report the same outcome differently: one returns the code, the other an empty
// text.
TEST_P(LoginOutcomes, GiveTheirCodeAndLeaveTheTokenAlone) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    if (GetParam().lockOnLogin) {
        // Fails every C_Login and not just the next, so that the second login below meets the
        // locked PIN too.
        tokens_.failAlways("C_Login", CKR_PIN_LOCKED);
    }
    if (GetParam().pins.empty()) {
        cancelLogin();
    } else {
        answerLogin(GetParam().pins);
    }
    // Long enough to pass the length check. The text is no certificate, but the login fails before
    // that matters, so the code is the login's and not 515.
    const Answer installed = install(std::string(200, 'A'));
    EXPECT_EQ(installed.code(), GetParam().code);
    EXPECT_EQ(installed.hr, S_FALSE);
    EXPECT_EQ(lastCode(), GetParam().code);
    EXPECT_EQ(keystead::testing::messageBoxTexts(op_), GetParam().messages);
    // The code is the page's only sign of what went wrong; the explanation went to the user in the
    // message boxes.
    EXPECT_EQ(lastError(), "");

    // createPkcs10 after the same outcome: an empty text, the code unchanged.
    if (GetParam().pins.empty()) {
        cancelLogin();
    } else {
        answerLogin(GetParam().pins);
    }
    const Answer requested = request(L"Signer", 1024);
    EXPECT_EQ(requested.hr, S_FALSE);
    EXPECT_EQ(requested.text(), L"");
    EXPECT_EQ(lastCode(), GetParam().code);
    EXPECT_EQ(listObjects(kPin).find("Private Key Object"), std::string::npos);
}

// Each wrong PIN brings one message: two invite another try and the third ends the login with 519.
// A locked PIN ends it at the first try.
INSTANTIATE_TEST_SUITE_P(
    Logins, LoginOutcomes,
    ::testing::Values(
        LoginCase{"Cancelled", {}, false, 535, {L"Login aborted?"}},
        LoginCase{"ThreeWrongPins",
                  {L"1111", L"2222", L"3333"},
                  false,
                  519,
                  {L"Token PIN is incorrect, please input again.",
                   L"Token PIN is incorrect, please input again.",
                   L"You have input wrong PIN 3 times, please login again."}},
        LoginCase{"LockedPin",
                  {L"1111"},
                  true,
                  520,
                  {L"Your token has been locked, please contact branch for unlocking token."}}),
    [](const auto& info) { return std::string(info.param.label); });

// A real request comes first, so the token holds a key pair that matches the issued certificate.
// The bad messages then fail for their own faults and not for want of a key.
TEST_F(SeedwellPage, BadCertificateMessagesAreRefusedWithTheLoadersCodes) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    const std::string text = requestText(request(L"Signer", 1024));
    const std::string issued = issue(text);
    ASSERT_FALSE(issued.empty());

    // The CA's own certificate alone: its key pair is not on the token.
    const std::string caOnly = run("openssl crl2pkcs7 -nocrl -certfile " +
                                   quote(pathOf("ca/ca.pem")) + " -outform DER | base64 -w 64")
                                   .output;
    // The literal is unsigned and the answer's code a LONG, hence the cast.
    EXPECT_EQ(install(caOnly).code(), static_cast<LONG>(0x80000007u));
    // The end-entity certificate with an unrelated CA beside it.
    const std::string other = pathOf("other-ca");
    // A self-signed CA that had no part in issuing the certificate, so its subject, CN=Other,
    // cannot match the issuer's name.
    run("mkdir -p " + quote(other) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Other -keyout " +
        quote(other + "/k.pem") + " -out " + quote(other + "/c.pem") + " 2>/dev/null");
    // Takes the end-entity certificate out of the issued message, to be packed again without its
    // real issuer.
    keystead::testing::writeFile(pathOf("ee.der"), firstCertificateOf(issued));
    const std::string withoutIssuer =
        run("openssl x509 -inform DER -in " + quote(pathOf("ee.der")) + " -out " +
            quote(pathOf("ee.pem")) + " && openssl crl2pkcs7 -nocrl -certfile " +
            quote(pathOf("ee.pem")) + " -certfile " + quote(other + "/c.pem") +
            " -outform DER | base64 -w 76")
            .output;
    EXPECT_EQ(install(withoutIssuer).code(), 515);
    EXPECT_EQ(lastError(),
              "QVEnroll::installCert -> Token::LoadPKCS7Certificate()->cert.loadPKCS7Cert()->"
              "Certificate::loadB64CertData -> no matched CAert with Subject commonName(Keystead "
              "Demo CA)!");
    // '#' is outside the Base64 alphabet, so this text fails at decoding.
    EXPECT_EQ(install(std::string(300, '#')).code(), 515);
    EXPECT_EQ(lastError(),
              "QVEnroll::installCert -> Token::LoadPKCS7Certificate()->Base64 Certificate Decode "
              "fail.");
    // 'Q' is inside the alphabet: the 300 characters decode to 225 bytes, which then fail because
    // they are no PKCS#7 message.
    EXPECT_EQ(install(std::string(300, 'Q')).code(), 515);
    // Checked before the good message is installed, as that one does put certificates on the
    // token.
    EXPECT_EQ(listObjects(kPin).find("Certificate Object"), std::string::npos);
    // The good one still installs.
    EXPECT_EQ(install(issued).code(), 0) << lastError();
}

// Neither member needs the module, so the test runs without start() or a token.
TEST_F(SeedwellPage, LanguageAndFullPath) {
    const Answer path = page_->get(L"FullPath");
    EXPECT_EQ(path.hr, S_OK);
    EXPECT_EQ(keystead::platform::toUtf8(path.text()), directory_ + "/");
    EXPECT_EQ(lastCode(), 0);
    // English and other names alternate, so each call has to change the language: 1033, 1028,
    // 1033, 1028. Names that are not English, known or not, end at 1028.
    for (const wchar_t* language : {L"EN_us", L"zh_CN", L"en_US", L"fr"}) {
        const Answer answer = page_->call(L"setLanguage", {language});
        EXPECT_EQ(answer.code(), 0);
        const bool english =
            std::wstring(language) == L"EN_us" || std::wstring(language) == L"en_US";
        EXPECT_EQ(GetThreadUILanguage(), english ? 1033 : 1028)
            << keystead::platform::toUtf8(language);
    }
    page_->call(L"setLanguage", {L""});
    EXPECT_EQ(GetThreadUILanguage(), 1028);
}

}  // namespace
}  // namespace seedwell::testing
