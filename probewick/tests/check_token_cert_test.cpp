// The token check on SoftHSM2 tokens behind the token simulator: filters,
// expiry and private-key checks, the login, several slots, start-up
// failures and what the check leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check_fixture.h"
#include "platform/debug.h"
#include "platform/module.h"

namespace probewick::testing {
namespace {

// One engine serves all three rows, so the loop also shows that a refused null does not stop the
// same setter from taking the next text.
TEST(CheckTokenCertSetters, ANullTextIsRefusedAndEmptyIsStored) {
    CCheckTokenCert engine;
    struct Case {
        int (CCheckTokenCert::*setter)(const char*);
        const char* text;
    };
    for (const Case& c : {
             Case{&CCheckTokenCert::setPKCS11LibName,
                  "CCheckTokenCert::setPKCS11LibName -> PKCS11LibName can't be empty !"},
             Case{&CCheckTokenCert::setSearchCN,
                  "CCheckTokenCert::setSearchCN -> SearchCN can't be empty !"},
             Case{&CCheckTokenCert::setSearchSubject,
                  "CCheckTokenCert::setSearchSubject -> SearchSubject can't be empty !"},
         }) {
        // The refusal has to be read before the call with "" below, as both calls work on the same
        // engine.
        EXPECT_EQ((engine.*c.setter)(nullptr), 1);
        EXPECT_STREQ(engine.getErrMsg(), c.text);
        EXPECT_EQ((engine.*c.setter)(""), 0);
    }
    // EXPECT_STREQ tells a null pointer from "", so this shows that the last accepted name is held
    // as an empty string and has not become null.
    EXPECT_STREQ(engine.libraryName(), "");
}

// A plain TEST without the fixture: no token and no module path are set up here. The PIN is a good
// one, so the missing name alone decides the code.
TEST(CheckTokenCertSetters, CheckWithoutAModuleNameGives3AndLoadsNothing) {
    CCheckTokenCert engine;
    EXPECT_EQ(engine.check(kPin), 3);
    EXPECT_STREQ(engine.getErrMsg(),
                 "CCheckTokenCert::check -> m_pchPKCS11LibName has not been set yet !");
    EXPECT_EQ(engine.matchedCN(), nullptr);
}

// Three certificates in this order on one token, each with its key.
class Filters : public TokenCheck {
protected:
    // The base set-up comes first because it points KEYSTEAD_MODULE_PATH at the simulator. The
    // tests below rely on exactly these three names and two organisations.
    void SetUp() override {
        TokenCheck::SetUp();
        Token& token = addToken(0);
        put(token, person("ALICE", 2048, 1));
        put(token, person("ALICE SMITH", 2048, 2));
        // Only the subject moves to the other bank; the issuer stays that of bank A. CN must
        // remain the last entry, because put takes the object's label from subject.back().
        CertificateSpec bob = person("BOB", 2048, 3);
        bob.subject = {{"C", "TW"}, {"O", "Bank B"}, {"CN", "BOB"}};
        put(token, bob);
    }
};

// Filters are plain substrings, and both must hold when both are set: "ALICE" with "SMITH" leaves
// one name, while "BOB" with "Bank A" leaves none and gives 5. The subject is matched as one text
// without blanks after its commas, so "C=TW, O=Bank B" fails where "C=TW,O=Bank B,CN=BOB"
// succeeds.
TEST_F(Filters, CommonNameAndSubjectSubstringsCaseSensitive) {
    struct Case {
        const char* cn;
        const char* subject;
        int code;
        const char* matched;
    };
    for (const Case& c : {
             // A null in a row means that the setter is not called at all, which must give the
             // same result as storing "" in the row after it.
             Case{nullptr, nullptr, 0, "ALICE,ALICE SMITH,BOB"},
             Case{"", "", 0, "ALICE,ALICE SMITH,BOB"},  // empty filters are off
             Case{"ALICE", nullptr, 0, "ALICE,ALICE SMITH"},
             Case{"alice", nullptr, 5, "(none)"},
             Case{"SMITH", nullptr, 0, "ALICE SMITH"},
             Case{nullptr, "C=TW,O=Bank B,CN=BOB", 0, "BOB"},  // the comma form, no blanks
             Case{nullptr, "C=TW, O=Bank B", 5, "(none)"},
             Case{nullptr, "O=Bank A", 0, "ALICE,ALICE SMITH"},
             Case{"ALICE", "SMITH", 0, "ALICE SMITH"},
             Case{"BOB", "Bank A", 5, "(none)"},
         }) {
        // A new engine for each row, as a filter set by one row would otherwise still hold in the
        // next row that leaves it null.
        CCheckTokenCert engine;
        if (c.cn) {
            ASSERT_EQ(engine.setSearchCN(c.cn), 0);
        }
        if (c.subject) {
            ASSERT_EQ(engine.setSearchSubject(c.subject), 0);
        }
        // The null filters may be streamed here: gtest's message writes "(null)" for a null
        // pointer.
        EXPECT_EQ(runCheck(engine, plainModule()), c.code) << c.cn << " / " << c.subject;
        // Compared in sorted form, because the order in which the token gives its objects is not
        // fixed by the order of the imports.
        EXPECT_EQ(sortedMatches(engine), c.matched) << c.cn << " / " << c.subject;
    }
}

// Shows the order of work inside check: filters first, login second. A maintainer who moves the
// login forward would turn the 5 of the first run into 44 and spend a PIN attempt on a token
// without a candidate.
TEST_F(Filters, AWrongPinIsFoundOnlyWhenACertificatePassesTheFilters) {
    CCheckTokenCert engine;
    ASSERT_EQ(engine.setSearchCN("CAROL"), 0);
    EXPECT_EQ(runCheck(engine, plainModule(), kWrongPin), 5);  // never tried

    // The engine still has the module name from runCheck, so changing the filter and calling check
    // directly is enough.
    ASSERT_EQ(engine.setSearchCN("BOB"), 0);
    EXPECT_EQ(engine.check(kWrongPin), 44);
    // With BOB's position among the objects as the token gives them.
    const std::string text = engine.getErrMsg();
    // The number in brackets is the certificate's position on the token, counted from 1 before
    // filtering. BOB is the only match, yet may be 1, 2 or 3.
    EXPECT_TRUE(text == "CCheckTokenCert::check -> error 0xA0 during C_Login(1)" ||
                text == "CCheckTokenCert::check -> error 0xA0 during C_Login(2)" ||
                text == "CCheckTokenCert::check -> error 0xA0 during C_Login(3)")
        << text;
    // The search for CAROL and the refused login both end without a match, so no list may be left
    // to read.
    EXPECT_EQ(engine.matchedCN(), nullptr);

    EXPECT_EQ(engine.check(kPin), 0);  // the token is not locked by it
    EXPECT_EQ(matched(engine), "BOB");
}

// The return value of C_Login decides the code: a locked PIN has one of its own, 45, other errors
// share 40, and an existing login counts as success. The hexadecimal number in the text is the raw
// PKCS#11 value, such as 0xA4 for CKR_PIN_LOCKED.
TEST_F(Filters, LoginFailuresGiveTheirCodes) {
    struct Case {
        CK_RV rv;
        int code;
        const char* text;
    };
    for (const Case& c : {
             Case{CKR_PIN_LOCKED, 45, "CCheckTokenCert::check -> error 0xA4 during C_Login(1)"},
             Case{CKR_PIN_EXPIRED, 40, "CCheckTokenCert::check -> error 0xA3 during C_Login(1)"},
             Case{CKR_DEVICE_REMOVED, 40, "CCheckTokenCert::check -> error 0x32 during C_Login(1)"},
             Case{CKR_USER_ALREADY_LOGGED_IN, 0, ""},
         }) {
        control.clear();
        // The answer is forced on every login, and all three certificates pass the absent filters.
        // The text still says C_Login(1), so the check ends at the first refused login and does
        // not go on to certificates 2 and 3.
        control.failAlways("C_Login", c.rv);
        CCheckTokenCert engine;
        EXPECT_EQ(runCheck(engine, plainModule()), c.code) << c.rv;
        EXPECT_STREQ(engine.getErrMsg(), c.text);
    }
}

// Pins down when the matched list is replaced: a check that fails before it has searched keeps the
// old list, one that has searched does not. After a failure the list can therefore belong to an
// earlier check, and callers must go by the code.
TEST_F(Filters, TheMatchedListOfTheLastSuccessStaysThroughAStartUpFailure) {
    CCheckTokenCert engine;
    ASSERT_EQ(engine.setSearchCN("BOB"), 0);
    ASSERT_EQ(runCheck(engine, plainModule()), 0);
    // The setter takes a path that does not exist, as the module is loaded only in check. That is
    // where the 41 comes from.
    ASSERT_EQ(engine.setPKCS11LibName("/nonexistent/module.so"), 0);
    EXPECT_EQ(engine.check(kPin), 41);
    EXPECT_STREQ(
        engine.getErrMsg(),
        "CCheckTokenCert::check -> error during LoadLibrary(/nonexistent/module.so) fail.");
    EXPECT_EQ(matched(engine), "BOB");
    // A search that finds nothing drops it.
    ASSERT_EQ(engine.setSearchCN("NOBODY"), 0);
    // runCheck also puts the loadable module name back; with the bad path still set, the check
    // would end with 41 again and never reach the search.
    EXPECT_EQ(runCheck(engine, plainModule()), 5);
    EXPECT_EQ(engine.matchedCN(), nullptr);
}

TEST_F(Filters, NoPinReachesTheDebuggerOutput) {
    // The capture has to exist before the first check, or the output of that check would be
    // missed.
    keystead::platform::DebugCapture capture;
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    EXPECT_EQ(engine.check(kWrongPin), 44);
    // These two finds show that the capture received output from both runs, the good login and the
    // refused one. Without them the searches for the PINs below would also pass on an empty
    // capture.
    EXPECT_NE(capture.text().find("searchCert bDoLogined"), std::string::npos);
    EXPECT_NE(capture.text().find("searchCert ERR_44_PKCS11_PIN_INCORRECT"), std::string::npos);
    EXPECT_EQ(capture.text().find(kPin), std::string::npos);
    EXPECT_EQ(capture.text().find(kWrongPin), std::string::npos);
    // The error text is a second way out for the PIN, since the caller can read it after the
    // refused login.
    EXPECT_EQ(std::string(engine.getErrMsg()).find(kWrongPin), std::string::npos);
}

// An empty subclass gives these tests a suite name of their own, with the set-up of TokenCheck
// unchanged.
class Validity : public TokenCheck {};

// All dates are relative to the day of the run, so the three certificates keep their roles
// whenever the test is run. CURRENT uses the default validity of person.
TEST_F(Validity, ExpiredAndNotYetValidCertificatesAreFilteredOut) {
    Token& token = addToken(0);
    CertificateSpec expired = person("EXPIRED", 2048, 1);
    expired.notBefore = keystead::testing::daysFromNow(-30);
    expired.notAfter = keystead::testing::daysFromNow(-1);
    put(token, expired);
    CertificateSpec future = person("FUTURE", 2048, 2);
    future.notBefore = keystead::testing::daysFromNow(10);
    future.notAfter = keystead::testing::daysFromNow(40);
    put(token, future);
    put(token, person("CURRENT", 2048, 3));

    CCheckTokenCert all;
    EXPECT_EQ(runCheck(all, plainModule()), 0);
    EXPECT_EQ(sortedMatches(all), "CURRENT,EXPIRED,FUTURE");  // the switch is off

    // The switch is a public field read by the check, so it must be set before runCheck. It tests
    // both ends: EXPIRED fails on notAfter, FUTURE on notBefore.
    CCheckTokenCert valid;
    valid.m_bCheckCertExpired = true;
    EXPECT_EQ(runCheck(valid, plainModule()), 0);
    EXPECT_EQ(matched(valid), "CURRENT");

    CCheckTokenCert future_only;
    future_only.m_bCheckCertExpired = true;
    ASSERT_EQ(future_only.setSearchCN("FUTURE"), 0);
    // The name filter finds FUTURE and only its dates refuse it, so the code is 9 and not the 5 of
    // a search without any hit.
    EXPECT_EQ(runCheck(future_only, plainModule()), 9);
    // No login was tried: a wrong PIN does not show.
    EXPECT_EQ(future_only.check(kWrongPin), 9);
}

class PrivateKeys : public TokenCheck {};

// Uses both supported key lengths, 1024 and 2048 bits, so that the search for the private key has
// to work for each. NO KEY is imported as a certificate alone.
TEST_F(PrivateKeys, OnlyCertificatesWithTheirKeyOnTheTokenAreAccepted) {
    Token& token = addToken(0);
    put(token, person("WITH KEY 2048", 2048, 1));
    put(token, person("NO KEY", 2048, 2), false);
    put(token, person("WITH KEY 1024", 1024, 1));

    CCheckTokenCert any;
    EXPECT_EQ(runCheck(any, plainModule()), 0);
    EXPECT_EQ(sortedMatches(any), "NO KEY,WITH KEY 1024,WITH KEY 2048");

    CCheckTokenCert keyed;
    keyed.m_bCheckPrivateKey = true;
    EXPECT_EQ(runCheck(keyed, plainModule()), 0);
    EXPECT_EQ(sortedMatches(keyed), "WITH KEY 1024,WITH KEY 2048");

    // With the filter set to NO KEY, the one candidate fails at the last test. The result is 6,
    // which tells a missing key from a name that is not there (5).
    CCheckTokenCert keyless;
    keyless.m_bCheckPrivateKey = true;
    ASSERT_EQ(keyless.setSearchCN("NO KEY"), 0);
    EXPECT_EQ(runCheck(keyless, plainModule()), 6);
    EXPECT_STREQ(keyless.getErrMsg(),
                 "CCheckTokenCert::findPrivateKeyByModulus -> can't find matched privateKey");
}

// The key length matters only when private keys are checked: the same two certificates are
// accepted with the switch off and skipped with it on.
TEST_F(PrivateKeys, KeysOtherThan1024Or2048BitRsaAreSkippedWithTheirText) {
    Token& token = addToken(0);
    put(token, person("RSA 4096", 4096));
    CertificateSpec ec = person("EC P-256");
    ec.key = KeyPair::ec();
    put(token, ec, false);

    CCheckTokenCert plain;
    EXPECT_EQ(runCheck(plain, plainModule()), 0);  // the key is not read
    EXPECT_EQ(sortedMatches(plain), "EC P-256,RSA 4096");

    CCheckTokenCert keyed;
    keyed.m_bCheckPrivateKey = true;
    // The filter names only the RSA certificate, but the text may still be about the 256-bit key.
    // The key is thus read and refused before the common name is compared, and which text stays
    // depends on the token's object order.
    ASSERT_EQ(keyed.setSearchCN("RSA"), 0);
    EXPECT_EQ(runCheck(keyed, plainModule()), 5);
    // Both are skipped; the text of the one read last stays.
    const std::string text = keyed.getErrMsg();
    const std::string prefix =
        "CCheckTokenCert::findAllCert -> CMyCertContext::setPublicKey -> only support "
        "1024/2048 bits RSA key length (0d";
    EXPECT_TRUE(text == prefix + "256)" || text == prefix + "4096)") << text;
}

// With a single certificate the object order plays no part, so the whole text can be compared
// here, including the length 4096.
TEST_F(PrivateKeys, A4096BitKeyAloneLeavesItsLength) {
    Token& token = addToken(0);
    put(token, person("RSA 4096", 4096));
    CCheckTokenCert keyed;
    keyed.m_bCheckPrivateKey = true;
    EXPECT_EQ(runCheck(keyed, plainModule()), 5);
    EXPECT_STREQ(keyed.getErrMsg(),
                 "CCheckTokenCert::findAllCert -> CMyCertContext::setPublicKey -> only support "
                 "1024/2048 bits RSA key length (0d4096)");
}

class Objects : public TokenCheck {};

// One bad object must not spoil the search for the others. The check succeeds with code 0 and yet
// leaves an error text, so success has to be judged by the code and not by an empty text.
TEST_F(Objects, AnUndecodableCertificateIsSkippedAndItsTextKept) {
    Token& token = addToken(0);
    IssuedCertificate good(person("GOOD"));
    keystead::testing::AttributeTemplate broken =
        Token::certificateTemplate(good, Bytes{0x01}, "broken");
    // The template is that of a good certificate except for CKA_VALUE, so the object is still
    // found as a certificate and fails only when its content is read.
    broken.setBytes(CKA_VALUE, Bytes{0x30, 0x03, 0x02, 0x01, 0x05});
    token.createObject(broken);
    token.importKeyAndCertificate(good, Bytes{0x02}, "good");

    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    EXPECT_EQ(matched(engine), "GOOD");
    // rfind with position 0 compares the start of the text only, as the error number after it is
    // not part of what is tested.
    EXPECT_EQ(
        std::string(engine.getErrMsg())
            .rfind("CCheckTokenCert::findAllCert -> CMyCertContext::setCertContext -> error ", 0),
        0u)
        << engine.getErrMsg();
}

// An empty token is told apart from one whose certificates all fail the filters: 4 here, 5 there.
TEST_F(Objects, ATokenWithoutCertificatesGives4) {
    addToken(0);
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 4);
    EXPECT_STREQ(engine.getErrMsg(),
                 "CCheckTokenCert::findAllCert -> certificate not found in token");
}

// The engine takes at most 64 objects from a token and leaves the rest unread without an error. A
// match beyond the limit would therefore not be found.
TEST_F(Objects, OnlyTheFirst64CertificateObjectsAreExamined) {
    Token& token = addToken(0);
    KeyPair key = KeyPair::rsa(1024);
    for (int i = 0; i < 70; ++i) {
        CertificateSpec spec = person("C" + std::to_string(100 + i), 1024);
        // The serial numbers run from 1 to 70 and the object IDs from 0 to 69, so both fit in one
        // byte and no two certificates share either.
        spec.serial = Bytes{static_cast<unsigned char>(i + 1)};
        token.importCertificate(IssuedCertificate(spec), Bytes{static_cast<unsigned char>(i)}, "");
    }
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    const std::string names = matched(engine);
    // The names C100 to C169 contain no comma, so 63 commas mean 64 joined names.
    EXPECT_EQ(std::count(names.begin(), names.end(), ','), 63) << names;
}

// The first read of an attribute asks only for its length. Some modules answer that with
// CKR_BUFFER_TOO_SMALL, and the engine must use the reported length instead of ending with 40.
TEST_F(Objects, ALengthQueryAnsweredWithBufferTooSmallIsALength) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    control.lengthQueryAnswer(CKR_BUFFER_TOO_SMALL);
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    EXPECT_EQ(matched(engine), "ALICE");
}

// The field after is the number of calls let through before the failure: for C_GetAttributeValue,
// 0 fails the length query ("1.") and 1 fails the read that follows ("2."). C_Initialize alone has
// a code of its own, 42; the 0x5 in the texts is CKR_GENERAL_ERROR.
TEST_F(Objects, PKCS11FailuresGive40WithTheFailingCall) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    struct Case {
        const char* function;
        unsigned long after;
        int code;
        const char* text;
    };
    for (const Case& c : {
             Case{"C_GetSlotList", 0, 40,
                  "CCheckTokenCert::check -> error 0x5 during C_GetSlotList(1)"},
             Case{"C_OpenSession", 0, 40,
                  "CCheckTokenCert::check -> error 0x5 during C_OpenSession(1) ("},
             Case{"C_FindObjectsInit", 0, 40,
                  "CCheckTokenCert::findAllCert -> error 0x5 during cert C_FindObjectsInit"},
             Case{"C_FindObjects", 0, 40,
                  "CCheckTokenCert::findAllCert -> error 0x5 during cert C_FindObjects"},
             Case{"C_FindObjectsFinal", 0, 40,
                  "CCheckTokenCert::findAllCert -> error 0x5 during cert C_FindObjectsFinal"},
             Case{"C_GetAttributeValue", 0, 40,
                  "CCheckTokenCert::findAllCert -> error 0x5 during 1. C_GetAttributeValue"},
             Case{"C_GetAttributeValue", 1, 40,
                  "CCheckTokenCert::findAllCert -> error 0x5 during 2. C_GetAttributeValue"},
             Case{"C_Initialize", 0, 42, "CCheckTokenCert::check -> error 0x5 during C_Initialize"},
             Case{"C_GetFunctionList", 0, 40,
                  "CCheckTokenCert::check -> error 0x5 during C_GetFunctionList"},
         }) {
        control.clear();
        control.failAfter(c.function, c.after, CKR_GENERAL_ERROR);
        CCheckTokenCert engine;
        EXPECT_EQ(runCheck(engine, plainModule()), c.code) << c.function;
        // Only the start is compared, because the C_OpenSession text goes on after its opening
        // bracket with a part that the table leaves out.
        EXPECT_EQ(std::string(engine.getErrMsg()).rfind(c.text, 0), 0u)
            << c.function << ": " << engine.getErrMsg();
    }
}

TEST_F(Objects, AKeySearchFailureGives40) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    // The certificate search is the first C_FindObjectsInit, the key search the second.
    control.failAfter("C_FindObjectsInit", 1, CKR_GENERAL_ERROR);
    CCheckTokenCert engine;
    // Without this switch no private key is looked for, the second C_FindObjectsInit is not made,
    // and the forced failure would have no effect.
    engine.m_bCheckPrivateKey = true;
    EXPECT_EQ(runCheck(engine, plainModule()), 40);
    EXPECT_STREQ(engine.getErrMsg(),
                 "CCheckTokenCert::findPrivateKeyByModulus -> error 0x5 during cert "
                 "C_FindObjectsInit");
}

// Here the library loads but offers no PKCS#11 entry point, which gives 40; a library that cannot
// be loaded gives 41.
TEST_F(Objects, AModuleWithoutItsEntryPointGives40) {
    CCheckTokenCert engine;
    // The platform library is a shared library without C_GetFunctionList.
    EXPECT_EQ(runCheck(engine, "kernel32.dll"), 40);
    EXPECT_STREQ(engine.getErrMsg(), "CCheckTokenCert::check -> GetProcAddres fail.");
}

class Slots : public TokenCheck {};

// The same engine goes through no token, a pulled token and a token put back. The final 0 shows
// that a failed check leaves nothing in the engine that blocks the next one.
TEST_F(Slots, NoTokenGives43) {
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 43);
    EXPECT_STREQ(engine.getErrMsg(), "CCheckTokenCert::check -> No token present!");

    Token& token = addToken(0);
    put(token, person("ALICE"));
    control.pull(0);
    EXPECT_EQ(engine.check(kPin), 43);
    control.insert(0);
    EXPECT_EQ(engine.check(kPin), 0);
}

// With the filter ALICE the first slot has no match, and the search goes on to the second. With
// BOB the first slot matches, and the second, which has no BOB, must not replace that success with
// its 5.
TEST_F(Slots, TheFirstTokenWithAMatchWinsOtherwiseTheLastSlotsCode) {
    Token& first = addToken(0);
    put(first, person("BOB", 2048, 1));
    Token& second = addToken(1);
    put(second, person("ALICE", 2048, 2));
    put(second, person("ALICE SMITH", 2048, 3));

    CCheckTokenCert engine;
    ASSERT_EQ(engine.setSearchCN("ALICE"), 0);
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    EXPECT_EQ(sortedMatches(engine), "ALICE,ALICE SMITH");

    CCheckTokenCert bob;
    ASSERT_EQ(bob.setSearchCN("BOB"), 0);
    EXPECT_EQ(runCheck(bob, plainModule()), 0);
    EXPECT_EQ(matched(bob), "BOB");

    CCheckTokenCert nobody;
    ASSERT_EQ(nobody.setSearchCN("CAROL"), 0);
    EXPECT_EQ(runCheck(nobody, plainModule()), 5);

    // The second token alone refuses the PIN: its code is the result.
    second.setUserPin("999999");
    // Only the second token holds ALICE, so the first gives 5 without a login and the second gives
    // 44. The position in the text is 1, not 2, so certificates are counted anew for each token.
    CCheckTokenCert wrong;
    ASSERT_EQ(wrong.setSearchCN("ALICE"), 0);
    EXPECT_EQ(runCheck(wrong, plainModule()), 44);
    EXPECT_STREQ(wrong.getErrMsg(), "CCheckTokenCert::check -> error 0xA0 during C_Login(1)");
}

// One token more than the engine has room for. The module then answers C_GetSlotList with 0x150,
// CKR_BUFFER_TOO_SMALL, and the check ends instead of searching the first 20.
TEST_F(Slots, MoreThan20TokensGive40) {
    for (int i = 0; i < 21; ++i) {
        // Starting at 10 gives every label two digits, "Token 10" to "Token 30", so their
        // alphabetical order is also their numerical order.
        addToken(10 + i);
    }
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 40);
    EXPECT_STREQ(engine.getErrMsg(),
                 "CCheckTokenCert::check -> error 0x150 during C_GetSlotList(1)");
}

// The vendor rule of the module families "DKCK201.dll" and "DKCK232.dll".
TEST_F(Slots, TheVendorModulesTakeOnlyTokensOfTheKnownManufacturers) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    struct Case {
        std::string module;
        keystead::testing::SlotLook look;
        int code;
    };
    const std::string fullPath = TokenSimControl::modulePath("DKCK201.dll");
    // The module name is compared without regard to case, the manufacturer with it: "Dkck232.dll"
    // falls under the rule, but a manufacturer in lower case is refused. A refused slot counts as
    // absent, hence 43 and not 5.
    for (const Case& c : {
             Case{"DKCK201.DLL", {.manufacturer = "Rainbow Technologies"}, 0},
             Case{"dkck201.dll", {.manufacturer = "SafeNet, Inc."}, 0},
             Case{"DKCK232.DLL", {.manufacturer = "SafeNet, Inc."}, 0},
             Case{"Dkck232.dll", {.manufacturer = "Rainbow Tech"}, 0},
             // The model and serial-number fields after the manufacturer count too.
             Case{"DKCK232.DLL", {.manufacturer = "Unknown", .model = "SafeNet, Inc"}, 0},
             Case{"DKCK201.DLL", {.manufacturer = "rainbow tech"}, 43},
             Case{"DKCK201.DLL", {.manufacturer = "Feitian"}, 43},
             Case{"DKCK232.DLL", {.manufacturer = "SoftHSM project"}, 43},
             // Not the whole name: every token is taken.
             Case{fullPath, {.manufacturer = "Feitian"}, 0},
             Case{"etoken.dll", {.manufacturer = "Feitian"}, 0},
         }) {
        control.clear();
        // The look is set after the clear and for this row only. The token behind it stays the
        // same, so a different code can come only from the module name and the look.
        control.setSlot(0, c.look);
        CCheckTokenCert engine;
        EXPECT_EQ(runCheck(engine, c.module), c.code)
            << c.module << " / " << c.look.manufacturer.value_or("") << ": " << engine.getErrMsg();
    }
}

TEST_F(Slots, ASkippedSlotOpensNoSessionAndAnUnreadableOneNeverMatches) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    control.setSlot(0, {.manufacturer = "Feitian"});
    // A session attempt would give 40: 43 shows that none was made.
    control.failAlways("C_OpenSession", CKR_GENERAL_ERROR);
    CCheckTokenCert other;
    EXPECT_EQ(runCheck(other, "DKCK201.DLL"), 43);

    control.clear();
    control.setSlot(0, {.manufacturer = "Rainbow Technologies"});
    // The look alone would pass the vendor rule. Since the token information cannot be read, the
    // slot is passed over like one of an unknown manufacturer.
    control.failAlways("C_GetTokenInfo", CKR_GENERAL_ERROR);
    CCheckTokenCert unreadable;
    EXPECT_EQ(runCheck(unreadable, "DKCK201.DLL"), 43);
    EXPECT_EQ(unreadable.matchedCN(), nullptr);
}

// No filter is set, so the certificate in slot 0 would match if that slot were searched. Only the
// vendor rule keeps its name out of the result.
TEST_F(Slots, OnlyTheKnownManufacturersTokenOfTwoIsSearched) {
    Token& first = addToken(0);
    put(first, person("OTHER VENDOR", 2048, 1));
    Token& second = addToken(1);
    put(second, person("RAINBOW USER", 2048, 2));
    control.setSlot(0, {.manufacturer = "Feitian"});
    control.setSlot(1, {.manufacturer = "Rainbow Technologies"});
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, "DKCK201.DLL"), 0);
    EXPECT_EQ(matched(engine), "RAINBOW USER");
}

// Another user of the process holds the module: the check works inside its
// state and leaves its session, its login and the module as they were.
class SharedModule : public TokenCheck {
protected:
    // The test becomes the first user of the module: it loads, initialises and opens a session
    // before any engine runs. A later C_Initialize in this process then finds the module already
    // started, which the check has to accept.
    void SetUp() override {
        TokenCheck::SetUp();
        Token& token = addToken(0);
        put(token, person("ALICE"));
        // This must be the same path that the tests give the engine. Loading it again then yields
        // the same copy, so that both sides share one PKCS#11 state.
        library = LoadLibraryA(plainModule().c_str());
        ASSERT_NE(library, nullptr);
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(library, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&functions), CKR_OK);
        ASSERT_EQ(functions->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[4];
        // The count goes in as the room in the array and comes back as the number of slots.
        CK_ULONG count = 4;
        ASSERT_EQ(functions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(functions->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &session),
                  CKR_OK);
    }
    // gtest runs TearDown even when an ASSERT has ended SetUp, so functions may still be null.
    // C_Finalize must come before FreeLibrary, because its code lies in the library.
    void TearDown() override {
        if (functions) {
            functions->C_Finalize(nullptr);
        }
        FreeLibrary(library);
    }

    // A login holds for all sessions that a process has with a token. The state of this session
    // therefore shows whether a check has logged in or out through its own.
    CK_STATE sessionState() const {
        CK_SESSION_INFO info{};
        EXPECT_EQ(functions->C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }

    HMODULE library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(SharedModule, ALoggedInUsersSessionAndLoginSurvive) {
    // The 8 is the length of kPin in bytes and has to change with it.
    ASSERT_EQ(functions->C_Login(session, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 8),
              CKR_OK);
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0) << engine.getErrMsg();
    EXPECT_EQ(matched(engine), "ALICE");
    // A logout at the end of the check would show here as a public session. The check may end only
    // a login that it made itself.
    EXPECT_EQ(sessionState(), CKS_RW_USER_FUNCTIONS);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    EXPECT_EQ(functions->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);  // still initialised
}

// SoftHSM2 gives its objects in an order of its own that holds while the
// module stays initialised: the names are joined in that order.
TEST_F(SharedModule, TheNamesAreJoinedInTheOrderTheTokenGivesTheObjects) {
    Token& token = *hsm.tokens().front();
    put(token, person("ALICE SMITH", 2048, 2));
    put(token, person("BOB", 2048, 3));
    put(token, person("ALICE JONES", 2048, 4));
    std::string expected;
    // Labels equal common names, because put writes them so. Picking those that start with ALICE
    // repeats the engine's filter on the order read straight from the module.
    for (const std::string& label : findOrder(functions)) {
        if (label.rfind("ALICE", 0) == 0) {
            expected += (expected.empty() ? "" : ",") + label;
        }
    }
    // Guards the comparison below: all three names must have been found. The length is 29 in any
    // order, 5 + 11 + 11 and two commas.
    ASSERT_EQ(expected.size(), std::string("ALICE,ALICE SMITH,ALICE JONES").size());
    CCheckTokenCert engine;
    ASSERT_EQ(engine.setSearchCN("ALICE"), 0);
    EXPECT_EQ(runCheck(engine, plainModule()), 0);
    // Compared without sorting, unlike in most tests above, since the order is the point here.
    EXPECT_EQ(matched(engine), expected);
}

// The counterpart of the logged-in user: nobody is logged in beforehand, so the session must be
// public again afterwards, after a good login as well as after a refused one.
TEST_F(SharedModule, TheChecksOwnLoginIsEndedAfterwards) {
    CCheckTokenCert engine;
    EXPECT_EQ(runCheck(engine, plainModule()), 0) << engine.getErrMsg();
    EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
    CCheckTokenCert wrong;
    EXPECT_EQ(runCheck(wrong, plainModule(), kWrongPin), 44);
    EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Slots, ACheckFinalisesTheModuleItStarted) {
    Token& token = addToken(0);
    put(token, person("ALICE"));
    CCheckTokenCert engine;
    ASSERT_EQ(runCheck(engine, plainModule()), 0);
    HMODULE library = LoadLibraryA(plainModule().c_str());
    ASSERT_NE(library, nullptr);
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    ASSERT_EQ(getList(&functions), CKR_OK);
    EXPECT_EQ(functions->C_Initialize(nullptr), CKR_OK);  // not CKR_CRYPTOKI_ALREADY_INITIALIZED
    // Ends the initialisation made just above, so that the module is not left started for the
    // tests that follow.
    functions->C_Finalize(nullptr);
    FreeLibrary(library);
}

}  // namespace
}  // namespace probewick::testing

namespace probewick::testing {
namespace {

// The token of the fault tables: ALICE with her key, BOB without, in a slot
// whose vendor rule checks private keys; and the check they run on it.
class SlotFaults : public Slots {
protected:
    // BOB has no private key and so can never be a right answer under the key switch. ALICE is the
    // one match that a run may report.
    void SetUp() override {
        Slots::SetUp();
        Token& token = addToken(0);
        put(token, person("ALICE", 2048, 1));
        put(token, person("BOB", 2048, 2), false);
        control.setSlot(0, look);
    }

    // Both switches and the bare vendor name send a run through every stage: token information,
    // dates, certificate search, key search and login. A fault in any of them can then take
    // effect.
    int check(CCheckTokenCert& engine) {
        engine.m_bCheckPrivateKey = true;
        engine.m_bCheckCertExpired = true;
        return runCheck(engine, "DKCK232.DLL");
    }

    // The real match, or a code with its text and no match.
    static void expectMatchOrCleanEnd(const CCheckTokenCert& engine, int rc,
                                      const std::string& where) {
        // Code and result must agree. A fault may leave the code at 0 only if the match is the
        // real one; any other code needs a text and an empty result.
        if (rc == 0) {
            EXPECT_EQ(matched(engine), "ALICE") << where;
        } else {
            EXPECT_EQ(engine.matchedCN(), nullptr) << where;
            EXPECT_NE(std::string(engine.getErrMsg()), "") << where;
        }
    }

    // Kept as a member because control.clear() is followed by setting the slot again; without this
    // look the vendor rule would refuse the token and give 43.
    const keystead::testing::SlotLook look{.manufacturer = "SafeNet, Inc."};
};

// The token fails with CKR_DEVICE_REMOVED at the n-th call of each function
// the check makes, for every n up to the calls one check makes of it: each
// run ends with a code and its text, or with the real match; a check after
// the token is back works.
TEST_F(SlotFaults, ATokenRemovedAtAnyCallEndsTheCheckCleanly) {
    int runs = 0;
    for (const char* function :
         {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession",
          "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue",
          "C_Logout", "C_Login", "C_CloseSession", "C_Finalize"}) {
        // Lets 0 to 7 calls pass, so the first to the eighth call fails. A function called less
        // often than that never meets the fault, and the run ends like an undisturbed one.
        for (unsigned long passed = 0; passed < 8; ++passed) {
            const std::string where = std::string(function) + " after " + std::to_string(passed);
            control.clear();
            control.setSlot(0, look);
            control.failAfter(function, passed, CKR_DEVICE_REMOVED);
            CCheckTokenCert engine;
            expectMatchOrCleanEnd(engine, check(engine), where);
            ++runs;
            control.clear();
            control.setSlot(0, look);
            // A new engine on the restored token shows that the failed run left nothing behind in
            // the module, such as an open session or a login, that stops the next check.
            CCheckTokenCert again;
            again.m_bCheckPrivateKey = true;
            ASSERT_EQ(runCheck(again, "DKCK232.DLL"), 0) << where << ": " << again.getErrMsg();
        }
    }
    // 13 functions with 8 positions each make 104 runs, so a shortened list or loop does not go
    // unnoticed.
    EXPECT_EQ(runs, 13 * 8);
}

// The check with CKR_DEVICE_REMOVED answered from the k-th PKCS#11 call on,
// for every k from its first call (the function list) to its last (the
// finalisation): each run ends with the real match or with a code and its
// text and no match, and the next check on the re-inserted token finds the
// match again. (A check with the token pulled before it: NoTokenGives43.)
TEST_F(SlotFaults, ATokenGoneFromAnyCallOnEndsTheCheckCleanly) {
    // The check loads and frees its module each time: the forced answers
    // must meet the copy that counts them.
    keystead::testing::HeldModule held(TokenSimControl::modulePath("DKCK232.DLL"));
    // An undisturbed check is recorded first, and its calls set the positions for the faults. An
    // ASSERT inside the lambda leaves only the lambda, which is why the result is tested again
    // below.
    const auto calls = keystead::testing::callsOf(control, [&] {
        CCheckTokenCert engine;
        ASSERT_EQ(check(engine), 0) << engine.getErrMsg();
        ASSERT_EQ(matched(engine), "ALICE");
    });
    // Stops the test before front() and back() are used on an empty list, and before a run too
    // short to mean anything.
    ASSERT_GT(calls.size(), 10u);
    EXPECT_EQ(calls.front(), "C_GetFunctionList");
    EXPECT_EQ(calls.back(), "C_Finalize");
    // The first lambda is the run that meets the fault, the second the check on the token after it
    // is back.
    keystead::testing::atEveryCall(
        control, calls, CKR_DEVICE_REMOVED,
        [&] {
            CCheckTokenCert engine;
            expectMatchOrCleanEnd(engine, check(engine), "");
        },
        [&] {
            // The look has to be in place before the check, as the vendor rule reads it to decide
            // whether the slot is searched at all.
            control.setSlot(0, look);
            CCheckTokenCert again;
            ASSERT_EQ(check(again), 0) << again.getErrMsg();
            EXPECT_EQ(matched(again), "ALICE");
        });
}

}  // namespace
}  // namespace probewick::testing
