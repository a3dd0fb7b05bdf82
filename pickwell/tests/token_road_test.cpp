// The selection engine on the token road: SoftHSM2 tokens behind the token
// simulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_fixture.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {
namespace {

// Fixture that points a scripted engine at the simulator's module before each test, so that the
// first selection opens the token source. The tests pin both the number that a selection returns
// and the exact text of getErrMsg, because the number alone can stand for several causes.
class TokenRoad : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // The result of this call is not looked at. A missing token or a module that cannot be
        // loaded shows up in the first selection, even though the error text begins with
        // setPKCS11LibName.
        engine.setPKCS11LibName(TokenSimControl::modulePath("dkck201.dll").c_str());
    }
    Token& addToken(int index) { return hsm.createToken("Token " + std::to_string(index)); }
    static IssuedCertificate certificateFor(const std::string& commonName) {
        return IssuedCertificate(person(commonName));
    }

    TokenSimControl control;
    // A reference to the shared instance, not an object that the fixture owns.
    SoftHsm& hsm = SoftHsm::instance();
    ScriptedEngine engine;
};

TEST_F(TokenRoad, NoTokenGivesThirteen) {
    EXPECT_EQ(13, engine.selectCertificate(0));
    EXPECT_STREQ(
        "CRSASignatureClient::setPKCS11LibName -> CPKCS11TokenUtil::init -> No token present!",
        engine.getErrMsg());
    // A failed opening must leave no source open, since an open source would be used again by the
    // next selection.
    EXPECT_FALSE(engine.isSourceOpen());
}

TEST_F(TokenRoad, TwoTokensGiveSixtyFour) {
    // Both tokens hold a certificate, so the 64 comes from their number and not from a lack of
    // certificates. The message ends as it does for no token; only the code and the init5200 step
    // tell the two apart.
    addToken(0).importCertificate(certificateFor("a"), {0x01}, "a");
    addToken(1).importCertificate(certificateFor("b"), {0x01}, "b");
    EXPECT_EQ(64, engine.selectCertificate(0));
    EXPECT_STREQ(
        "CRSASignatureClient::setPKCS11LibName -> CPKCS11TokenUtil::init5200 -> No token present!",
        engine.getErrMsg());
}

TEST_F(TokenRoad, TokenWithoutCertificatesGivesNinetyNine) {
    // A key without a certificate shows that a token with other objects on it still counts as
    // having none. The 99 is the engine's code, the 4 inside the text the inner one.
    addToken(0).importPrivateKey(KeyPair::rsa(), {0x01}, "key");
    EXPECT_EQ(99, engine.selectCertificate(0));
    EXPECT_STREQ(
        "CCertificateDBClient::openCertStore -> error 4 during PKCS# 11 "
        "openCertStore,errMsg:CPKCS11TokenUtil::openCertStore -> certificate not found "
        "in token",
        engine.getErrMsg());
}

TEST_F(TokenRoad, UnreadableCertificateObjectGivesNinetyNine) {
    addToken(0).importCertificate(certificateFor("a"), {0x01}, "a");
    // CKR_DEVICE_ERROR is the 0x30 in the text. The result is 99 as for a token without
    // certificates, but the inner error is 23 instead of 4.
    control.failAlways("C_GetAttributeValue", CKR_DEVICE_ERROR);
    EXPECT_EQ(99, engine.selectCertificate(0));
    EXPECT_STREQ(
        "CCertificateDBClient::openCertStore -> error 23 during PKCS# 11 "
        "openCertStore,errMsg:CPKCS11TokenUtil::openCertStore -> error 0x30 during 1. "
        "C_GetAttributeValue",
        engine.getErrMsg());
}

TEST_F(TokenRoad, ObjectThatIsNoCertificateEndsTheWalkWithThree) {
    Token& token = addToken(0);
    AttributeTemplate object = Token::certificateTemplate(certificateFor("a"), {0x01}, "bad");
    // Only the value is replaced. The object is still found as a certificate, so opening succeeds
    // and the failure comes later, when the context is made: 3 instead of 99.
    object.setBytes(CKA_VALUE, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    token.createObject(object);
    EXPECT_EQ(3, engine.selectCertificate(0));
    EXPECT_STREQ(
        "CCertificateDBClient::selectCertificate -> CMyCertContext::setCertContext -> "
        "error 8009310b durning CertCreateCertificateContext",
        engine.getErrMsg());
}

TEST_F(TokenRoad, SelectsFromTheTokensCertificates) {
    Token& token = addToken(0);
    const IssuedCertificate alice = certificateFor("Alice");
    token.importKeyAndCertificate(alice, {0x01}, "alice");
    token.importCertificate(certificateFor("Bob"), {0x02}, "bob");
    // Turned on first, so that the false read below proves that the token read changed it.
    engine.setGetCSP(true);
    ASSERT_EQ(0, engine.selectCertificateBySubjectCN("Alice", 1)) << engine.getErrMsg();
    EXPECT_STREQ("C=TW,O=Bank A,CN=Alice", engine.subjectName());
    EXPECT_FALSE(engine.getCSP());  // every token read turns it off

    engine.answer = 1;
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_EQ(2u, engine.offered.size());
    // "C=TW,O=Bank A,CN=" is 17 characters long, so the rest is the bare common name. Comparing
    // with offered[1] ties answer 1 to the second entry without assuming the order in which the
    // token lists its certificates.
    EXPECT_EQ(engine.offered[1], std::string(engine.subjectName()).substr(17));
}

TEST_F(TokenRoad, TokenCertificatesHaveNoTokenTypeAndNoProvider) {
    addToken(0).importCertificate(certificateFor("Alice"), {0x01}, "alice");
    engine.setSelectTokenType(1);
    EXPECT_EQ(4, engine.selectCertificate(0));
    // Back to 0, so that the next 4 is due to the provider restriction and not to the token type.
    engine.setSelectTokenType(0);
    ASSERT_EQ(0, engine.setMultipleTokenProviderRestriction("{Token CSP}"));
    EXPECT_EQ(4, engine.selectCertificate(0));
    EXPECT_EQ(4, engine.selectCertificateByProvider("", 0));
    // The subject text and serial searches do not look at the provider.
    ASSERT_EQ(0, engine.selectCertificateBySubject_Text("Ali,Bank A", 0));
    // "Ali" is only the beginning of the common name, yet the text search finds the certificate.
    EXPECT_STREQ("C=TW,O=Bank A,CN=Alice", engine.subjectName());
}

TEST_F(TokenRoad, AnotherUserFinalisingTheModuleDoesNotStopTheEngine) {
    Token& token = addToken(0);
    token.importCertificate(certificateFor("Alice"), {0x01}, "alice");
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    {
        // As the control's PIN change does: its own object, finalised at the end.
        CPKCS11TokenUtil other(CPKCS11TokenUtil::Startup::SessionOnly);
        // The same module path as the engine's, so that both objects work on one loaded module.
        ASSERT_EQ(0, other.init(TokenSimControl::modulePath("dkck201.dll").c_str()));
    }
    // The list read before still serves, and a new opening starts the module again.
    ASSERT_EQ(0, engine.selectCertificate(0));
    // Without this the list already read would serve again and Bob, imported next, would not be
    // offered.
    ASSERT_EQ(0, engine.closeCertStore());
    token.importCertificate(certificateFor("Bob"), {0x02}, "bob");
    engine.answer = 0;
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    EXPECT_EQ(2u, engine.offered.size());
}

TEST_F(TokenRoad, TokenInsertedLaterIsSeenAfterTheSourceIsClosed) {
    Token& token = addToken(0);
    token.importCertificate(certificateFor("Alice"), {0x01}, "alice");
    control.pull(0);
    EXPECT_EQ(13, engine.selectCertificate(0));
    control.insert(0);
    // No closeCertStore is needed in between, because the failed selection left no source open.
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    EXPECT_STREQ("C=TW,O=Bank A,CN=Alice", engine.subjectName());
}

TEST_F(TokenRoad, AnOpenSourceIsWalkedOnItsOwnRoad) {
    // The two common names differ, so the subject tells which source was read.
    add("store.cer", person("From the store"));
    addToken(0).importCertificate(certificateFor("From the token"), {0x01}, "t");
    engine.setPKCS11LibName("");
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=From the store", engine.subjectName());
    // Naming a library while the store is open does not switch the source. The next selection
    // still reads the store, and the token is reached only after closeCertStore.
    engine.setPKCS11LibName(TokenSimControl::modulePath("dkck201.dll").c_str());
    ASSERT_EQ(0, engine.selectCertificate(0));
    EXPECT_STREQ("C=TW,O=Bank A,CN=From the store", engine.subjectName());
    ASSERT_EQ(0, engine.closeCertStore());
    ASSERT_EQ(0, engine.selectCertificate(0)) << engine.getErrMsg();
    EXPECT_STREQ("C=TW,O=Bank A,CN=From the token", engine.subjectName());
}

TEST_F(TokenRoad, ModuleThatCannotBeLoadedGivesTwentyThree) {
    // A long name of a file that the test never creates. The whole path has to come back in the
    // message, uncut.
    const std::string name = directory + "/" + std::string(200, 'm') + ".dll";
    engine.setPKCS11LibName(name.c_str());
    EXPECT_EQ(23, engine.selectCertificate(0));
    EXPECT_EQ(
        "CRSASignatureClient::setPKCS11LibName -> CPKCS11TokenUtil::init -> error during "
        "Load dll:" +
            name + " Failure.",
        std::string(engine.getErrMsg()));
}

}  // namespace
}  // namespace keystead::testing
