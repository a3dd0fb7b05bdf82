// The enrollment token, the request sequence and the installation on
// SoftHSM2 behind the token simulator; requests checked by `openssl req
// -verify`, what was written read back by pkcs11-tool.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>

#include "enroll_fixture.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "seedwell/trans_sequence.h"

namespace seedwell::testing {
namespace {

using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::SlotLook;

// Gives the tests three steps that build on each other: start a Token on a simulator copy, log in,
// make a request. Call addToken() before start() wherever success is expected, because Initial()
// looks for a token at that moment and returns 529 when it finds none.
class EnrollToken : public SimulatedTokens {
protected:
    // Initial() takes the module from m_chLibraryName, so the path is written there first. A null
    // filter accepts whatever token is present; "eToken" makes Initial() refuse one that does not
    // look like an eToken.
    int start(Token& token, const std::string& name = "dkck201.dll", const char* filter = nullptr) {
        std::snprintf(token.m_chLibraryName, sizeof token.m_chLibraryName, "%s",
                      module(name).c_str());
        return token.Initial(filter);
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with a
    // token that is not logged in. The length 4 belongs to kPin "1234" and has to change with it.
    void startAndLogin(Token& token) {
        // GetErrMsg() changes the text it returns, but gtest evaluates the streamed part only when
        // the assertion fails, so a passing check leaves the text as it was.
        ASSERT_EQ(start(token), 0) << token.GetErrMsg();
        ASSERT_EQ(token.LoginAsUser(reinterpret_cast<const unsigned char*>(kPin), 4), 0)
            << token.GetErrMsg();
    }
    // One request on the token: its Base64 (empty on failure) and result.
    std::string request(Token& token, const char* cn, int bits, int* result = nullptr) {
        char out[kEnrollResultSize];
        // `out` is read only when the code is 0; on a failure the helper returns an empty string
        // instead.
        const int rc = TransSequenceBRTL::CreatePKCS10(&token, cn, bits, out);
        if (result) {
            *result = rc;
        }
        // Without a `result` pointer a nonzero code fails the test here. A caller that passes one
        // expects a failure and judges the code itself.
        EXPECT_TRUE(result || rc == 0) << rc << " " << token.GetErrMsg();
        return rc == 0 ? std::string(out) : std::string();
    }
};

// Each reading puts the class's name in front again: the text grows until
// it fills its buffer and is then cut at the end, never overrun.
TEST(TokenErrorText, RepeatedPrefixesAreCutAtTheTextsSize) {
    Token token;
    // setErrMsg() hands its last argument back as the return value and also formats it into the
    // text, which lets callers set the text and return the code in one statement.
    EXPECT_EQ(token.setErrMsg(code::kNoToken, "Initial()->Can't find any token->[%d]", 529), 529);
    std::string expected = "Initial()->Can't find any token->[529]";
    for (int reading = 0; reading < 100; ++reading) {
        // The start text has 38 characters and each reading adds the 7 of "Token::", so 100
        // readings would give 738 without the cut. The last check needs that figure to reach
        // kErrMsgSize - 1; a larger buffer needs more readings.
        expected = ("Token::" + expected).substr(0, Token::kErrMsgSize - 1);
        ASSERT_EQ(token.GetErrMsg(), expected) << "reading " << reading;
    }
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(Token::kErrMsgSize - 1));
}

TEST_F(EnrollToken, StartUpFailuresGiveTheLoadersOrTheTokensAnswer) {
    {
        Token token;
        // The name is written directly because start() would turn it into the path of a simulator
        // copy. The loader's 126 comes back unchanged as the result.
        std::snprintf(token.m_chLibraryName, sizeof token.m_chLibraryName, "NO_SUCH_MODULE.DLL");
        EXPECT_EQ(token.Initial(nullptr), 126);
        EXPECT_STREQ(token.GetErrMsg(), "Token::Initial()->LoadLibrary failed ->[126]");
    }
    {
        Token token;  // no token yet
        EXPECT_EQ(start(token), 529);
        EXPECT_STREQ(token.GetErrMsg(), "Token::Initial()->Can't find any token->[529]");
    }
    addToken(0);
    {
        Token token;
        // A token is present this time, but it does not pass the filter. The code is the same 529
        // as for no token, so only the text tells the two cases apart.
        EXPECT_EQ(start(token, "etoken.dll", "eToken"), 529);
        EXPECT_STREQ(token.GetErrMsg(), "Token::Initial()->Open()->Can't find eToken 5200 HID");
    }
    {
        control.failAlways("C_OpenSession", CKR_TOKEN_WRITE_PROTECTED);
        Token token;
        // A PKCS#11 error is returned as its plain number, here 226, while the text shows the same
        // value in hex as E2.
        EXPECT_EQ(start(token), static_cast<int>(CKR_TOKEN_WRITE_PROTECTED));
        EXPECT_STREQ(token.GetErrMsg(),
                     "Token::Initial()->Open()->OpenSession()->C_OpenSession error, return "
                     "code:0x[E2]");
        control.stopFailing("C_OpenSession");
    }
}

TEST_F(EnrollToken, TakesTheFirstSlotAndKnowsTheModel400AndEToken) {
    addToken(0);
    addToken(1);
    control.setSlot(0, SlotLook{.model = "eToken"});
    control.setSlot(1, SlotLook{.model = "Model 400"});
    Token first;
    ASSERT_EQ(start(first, "etoken.dll", "eToken"), 0) << first.GetErrMsg();
    EXPECT_EQ(first.m_slotID, 0u);
    EXPECT_FALSE(first.m_bModel400);

    // With slot 0 empty, the first slot that holds a token is slot 1. m_slotID must then be that
    // slot's own ID, not a position among the occupied slots, which would be 0.
    control.pull(0);
    Token second;
    ASSERT_EQ(start(second), 0) << second.GetErrMsg();
    EXPECT_EQ(second.m_slotID, 1u);
    EXPECT_TRUE(second.m_bModel400);
}

// PKCS#11 state belongs to the whole process: a second C_Initialize answers that the module is
// already initialised, and C_Finalize would end the sessions of all its users. The Token has to
// accept the first and refrain from the second.
TEST_F(EnrollToken, AModuleThatAnotherUserStartedIsNeitherFailedNorFinalised) {
    addToken(0);
    keystead::pkcs11::Module other;
    // These calls return an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(other.load(module().c_str()));
    ASSERT_FALSE(other.initialize());
    keystead::pkcs11::Session otherSession;
    ASSERT_FALSE(other.openSession(0, otherSession));
    {
        // The inner scope destroys the Token before the other session is asked for its state, so
        // the destructor is tested along with the start.
        Token token;
        EXPECT_EQ(start(token), 0) << token.GetErrMsg();
    }
    // The other user's session outlives the token object.
    EXPECT_FALSE(otherSession.info().error);
}

TEST_F(EnrollToken, LoginRefusesAWrongPinAndNoticesAPulledToken) {
    addToken(0);
    Token token;
    ASSERT_EQ(start(token), 0);
    EXPECT_EQ(token.LoginAsUser(reinterpret_cast<const unsigned char*>("9999"), 4),
              static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_STREQ(token.GetErrMsg(), "Token::LoginAsUser()->C_Login error, return code:0x[A0]");
    // A refused PIN must leave the token usable: the right PIN succeeds next, without a new
    // start().
    EXPECT_FALSE(token.IsLoggedIn());
    ASSERT_EQ(token.LoginAsUser(reinterpret_cast<const unsigned char*>(kPin), 4), 0);
    EXPECT_TRUE(token.IsLoggedIn());
    // A second login logs out first and in again.
    ASSERT_EQ(token.LoginAsUser(reinterpret_cast<const unsigned char*>(kPin), 4), 0);
    EXPECT_TRUE(token.IsLoggedIn());

    // The token is back in its slot before IsLoggedIn() is asked, yet its old session is gone. An
    // answer based on the slot being occupied, or on a flag kept from the last login, would
    // wrongly be true.
    control.pull(0);
    control.insert(0);
    EXPECT_FALSE(token.IsLoggedIn());
    // The next login opens a session again.
    EXPECT_EQ(token.LoginAsUser(reinterpret_cast<const unsigned char*>(kPin), 4), 0)
        << token.GetErrMsg();
    EXPECT_TRUE(token.IsLoggedIn());
}

TEST_F(EnrollToken, SigningWithoutAKeyPairIsRefused) {
    addToken(0);
    Token token;
    ASSERT_EQ(start(token), 0);
    unsigned char signature[256];
    unsigned length = sizeof signature;
    // One buffer serves as input and output, and its content does not matter because the call is
    // to be refused. The text ends in "->" since no PKCS#11 error follows to fill it.
    EXPECT_EQ(token.SignX509(signature, 16, signature, &length), static_cast<int>(kNoKeyPair));
    EXPECT_STREQ(token.GetErrMsg(), "Token::SignX509()->Sign()->");
}

// The label becomes part of the gtest name, so it must be unique and contain only letters, digits
// and underscores. model400 picks the slot's look and with it the way the request is signed.
struct RequestCase {
    const char* label;
    int bits;
    bool model400;
    // Searched for as a substring of what openssl prints for the request.
    const char* algorithm;
};

class RequestRoads : public EnrollToken, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestRoads, GiveARequestThatOpensslVerifiesAndAKeyPairWithItsLabel) {
    addToken(0);
    if (GetParam().model400) {
        // The look has to be set before the token starts, because the start is what fills
        // m_bModel400.
        control.setSlot(0, SlotLook{.model = "Model 400"});
    }
    Token token;
    startAndLogin(token);
    EXPECT_EQ(token.m_bModel400, GetParam().model400);
    const std::string text = request(token, "Signer", GetParam().bits);
    // Base64 lines hold 76 characters, so the first CR LF stands at index 76 and 77.
    // opensslVerifiesRequest() strips the line ends and would not notice if they were wrong.
    EXPECT_EQ(text.substr(76, 2), "\r\n");
    std::string printed;
    EXPECT_TRUE(opensslVerifiesRequest(text, &printed)) << printed;
    EXPECT_NE(printed.find(GetParam().algorithm), std::string::npos) << printed;
    // The spacing is that of openssl's multiline name format, which opensslVerifiesRequest() asks
    // for.
    EXPECT_NE(printed.find("commonName                = Signer"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(" + std::to_string(GetParam().bits) + " bit)"), std::string::npos);

    const std::string objects = listObjects(kPin);
    EXPECT_NE(objects.find("label:      CN=Signer"), std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         01"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Private Key Object; RSA"), std::string::npos) << objects;
}

// Both signing ways run with both key sizes. The digest follows the size and not the way: 1024
// bits go with SHA-1, 2048 with SHA-256.
INSTANTIATE_TEST_SUITE_P(
    Roads, RequestRoads,
    ::testing::Values(RequestCase{"Raw1024", 1024, false, "sha1WithRSAEncryption"},
                      RequestCase{"Raw2048", 2048, false, "sha256WithRSAEncryption"},
                      RequestCase{"Model400_1024", 1024, true, "sha1WithRSAEncryption"},
                      RequestCase{"Model400_2048", 2048, true, "sha256WithRSAEncryption"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EnrollToken, AChineseCommonNameKeepsItsBytes) {
    addToken(0);
    Token token;
    startAndLogin(token);
    std::string printed;
    EXPECT_TRUE(opensslVerifiesRequest(request(token, "王小明", 1024), &printed)) << printed;
    // The name can be found as plain UTF-8 because openssl is run with -esc_msb, which turns off
    // the escaping of bytes above 127.
    EXPECT_NE(printed.find("王小明"), std::string::npos) << printed;
}

TEST_F(EnrollToken, AFailedKeyGenerationBuildsNoRequest) {
    addToken(0);
    Token token;
    startAndLogin(token);
    // Set after the login, so that the start and the login succeed and key generation is the step
    // that fails.
    control.failAlways("C_GenerateKeyPair", CKR_DEVICE_MEMORY);
    int result = 0;
    EXPECT_EQ(request(token, "Signer", 2048, &result), "");
    EXPECT_EQ(result, static_cast<int>(CKR_DEVICE_MEMORY));
    EXPECT_STREQ(token.GetErrMsg(),
                 "Token::GenerateRSAKeyPair()->GenRSAKeyPair()->C_GenerateKeyPair error, return "
                 "code:0x[31]");
    // The common name's limit is kept before any key is made.
    control.stopFailing("C_GenerateKeyPair");
    // Key generation works again here, so the missing keys in the listing below are not owed to
    // the simulated fault. The name of 62 characters is refused with 516.
    EXPECT_EQ(request(token, std::string(62, 'a').c_str(), 1024, &result), "");
    EXPECT_EQ(result, 516);
    EXPECT_EQ(listObjects(kPin).find("Private Key Object"), std::string::npos);
}

// A call that fails once the key pair exists: the public key's read-back,
// the raw signature, the token's own mechanism.
struct LateFailureCase {
    const char* label;
    // Decides which signing call is reached: an "eToken" signs a raw block, a "Model 400" uses its
    // own mechanism.
    const char* model;
    const char* function;
    // Also expected unchanged as the request's result; its hex form has to agree with the number
    // at the end of `text`.
    CK_RV rv;
    const char* text;
};

class LateRequestFailures : public EnrollToken,
                            public ::testing::WithParamInterface<LateFailureCase> {
protected:
    // The order matters: the look is read at the start, and the fault comes last so that start and
    // login still pass.
    void SetUp() override {
        addToken(0);
        control.setSlot(0, SlotLook{.model = GetParam().model});
        startAndLogin(token);
        control.failAlways(GetParam().function, GetParam().rv);
    }
    // Reads GetErrMsg() exactly once, since a second reading would carry one more "Token::" than
    // the expected text.
    void expectFailedRequest() {
        int result = 0;
        EXPECT_EQ(request(token, "Signer", 1024, &result), "");
        EXPECT_EQ(result, static_cast<int>(GetParam().rv));
        EXPECT_STREQ(token.GetErrMsg(), GetParam().text);
    }
    // As a member of the derived fixture it is destroyed before the simulator control in the base.
    Token token;
};

TEST_P(LateRequestFailures, DestroyTheKeyPairTheyGenerated) {
    expectFailedRequest();
    // pkcs11-tool opens SoftHSM2 directly and not the simulator, so the fault still in force does
    // not disturb the listing.
    const std::string objects = listObjects(kPin);
    EXPECT_EQ(occurrences(objects, "Private Key Object"), 0u) << objects;
    EXPECT_EQ(occurrences(objects, "Public Key Object"), 0u) << objects;
    // The token's keys are forgotten with them.
    unsigned char signature[128];
    unsigned length = sizeof signature;
    // The signing faults are still active: a Token that remembered its key would reach the failing
    // call and return that error. kNoKeyPair shows that it stopped before.
    EXPECT_EQ(token.SignX509(signature, 16, signature, &length), static_cast<int>(kNoKeyPair));
}

TEST_P(LateRequestFailures, LeaveThePairWholeWhereTheTokenRefusesItsDestruction) {
    // The clean-up now fails as well. expectFailedRequest() still wants the first error and its
    // text, so the failed destruction must not replace them.
    control.failAlways("C_DestroyObject", CKR_DEVICE_REMOVED);
    expectFailedRequest();
    const std::string objects = listObjects(kPin);
    EXPECT_EQ(occurrences(objects, "Private Key Object"), 1u) << objects;
    EXPECT_EQ(occurrences(objects, "Public Key Object"), 1u) << objects;
}

// The read-back fails inside GenerateRSAKeyPair() and keeps that prefix. The signing errors are
// quoted by CreatePKCS10(), whose own reading of the text accounts for the inner "Token::"; the
// outer one comes from the test's reading.
INSTANTIATE_TEST_SUITE_P(
    AfterGeneration, LateRequestFailures,
    ::testing::Values(
        LateFailureCase{"ReadBack", "eToken", "C_GetAttributeValue", CKR_DEVICE_ERROR,
                        "Token::GenerateRSAKeyPair()->GetPublicKeyValue()->C_GetAttributeValue(1) "
                        "error, return code:0x[30]"},
        LateFailureCase{"RawSignature", "eToken", "C_Sign", CKR_FUNCTION_FAILED,
                        "Token::TransSequenceBRTL::CreatePKCS10()-> sign CSR fail with "
                        "ErrMsg:[Token::SignX509()->Sign()->C_Sign error, return code:0x[6]]"},
        LateFailureCase{"TokenMechanism", "Model 400", "C_SignInit", CKR_MECHANISM_INVALID,
                        "Token::TransSequenceBRTL::CreatePKCS10()-> sign CSR fail with "
                        "ErrMsg:[Token::C_SignInit error, return code:0x[70]]"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EnrollToken, ARequestWhoseSubjectCannotBeBuiltLeavesNoKeyPair) {
    addToken(0);
    Token token;
    startAndLogin(token);
    int result = 0;
    // A second subject line of a name type OpenSSL does not know.
    EXPECT_EQ(request(token, "Signer\nNOSUCHTYPE=x", 1024, &result), "");
    EXPECT_EQ(result, 516);
    // "Key Object" occurs in the listing of private and public keys alike, so one count covers
    // both halves.
    EXPECT_EQ(occurrences(listObjects(kPin), "Key Object"), 0u);
}

// Starts each test with a logged-in token that holds one key pair, and with the CA's message for
// it, which includes the CA certificate. A fatal failure in SetUp() keeps gtest from running the
// test body.
class Installation : public EnrollToken {
protected:
    void SetUp() override {
        addToken(0);
        startAndLogin(token);
        requestText = request(token, "Signer", 2048);
        issued = issue(requestText);
        ASSERT_FALSE(issued.empty());
    }
    Token token;
    std::string requestText;
    std::string issued;
};

TEST_F(Installation, PutsTheCertificateBesideItsKeyPairOnce) {
    ASSERT_EQ(token.LoadPKCS7Certificate(issued.c_str()), 0) << token.GetErrMsg();
    const Bytes expected = firstCertificateOf(issued);
    // Both readers return empty bytes when their file is missing, and two empty results would
    // compare equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(readBackCertificate(kPin), expected);
    const std::string objects = listObjects(kPin);
    // The key pair carries the same label and ID, so the searches below begin at the certificate's
    // entry to keep keys listed earlier from satisfying them.
    const std::size_t certificate = objects.find("Certificate Object");
    ASSERT_NE(certificate, std::string::npos) << objects;
    EXPECT_NE(objects.find("label:      CN=Signer", certificate), std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         01", certificate), std::string::npos) << objects;
    EXPECT_NE(objects.find("subject:    DN: CN=Signer", certificate), std::string::npos) << objects;

    // The same message again meets its own certificate, and the text names the public key as the
    // ground for refusal.
    EXPECT_EQ(token.LoadPKCS7Certificate(issued.c_str()), 528);
    EXPECT_STREQ(token.GetErrMsg(),
                 "Token::LoadPKCS7Certificate()-> Certificate already installed (public key "
                 "check).");
}

// The twin has a key of its own, so the public key check cannot catch it, and the serial number
// with the issuer is the only thing left that matches.
TEST_F(Installation, ACertificateWithAnInstalledSerialAndIssuerIsADuplicate) {
    ASSERT_EQ(token.LoadPKCS7Certificate(issued.c_str()), 0) << token.GetErrMsg();
    // A second key pair, certified under the first certificate's serial and issuer.
    const std::string second = request(token, "Signer Two", 1024);
    const Bytes first = firstCertificateOf(issued);
    // d2i_X509 moves the pointer it is given past the parsed data, so it gets a separate cursor.
    const unsigned char* cursor = first.data();
    keystead::testing::X509Ptr installed(
        d2i_X509(nullptr, &cursor, static_cast<long>(first.size())));
    ASSERT_TRUE(installed);
    const std::string file = pathOf("second.b64");
    keystead::testing::writeFile(file, second);
    const std::string pem = pathOf("second.pem");
    ASSERT_EQ(run("tr -d '\\r\\n' < " + quote(file) +
                  " | base64 -d | openssl req -inform DER -out " + quote(pem))
                  .status,
              0);
    char serial[128];
    // Both the number and its hex string are allocated by OpenSSL and released below, each with
    // its own function. BN_bn2hex writes no prefix; the "0x" makes -set_serial read the digits as
    // hex.
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(installed.get()), nullptr);
    char* hexSerial = BN_bn2hex(number);
    std::snprintf(serial, sizeof serial, "0x%s", hexSerial);
    OPENSSL_free(hexSerial);
    BN_free(number);
    const std::string ca = pathOf("ca");
    // Signing with the CA that issued the first certificate gives the same issuer. The bundle
    // names the twin before the CA certificate, the same order as in the CA's own messages.
    ASSERT_EQ(run("openssl x509 -req -in " + quote(pem) + " -CA " + quote(ca + "/ca.pem") +
                  " -CAkey " + quote(ca + "/ca.key") + " -set_serial " + serial + " -out " +
                  quote(pathOf("twin.pem")) + " && openssl crl2pkcs7 -nocrl -certfile " +
                  quote(pathOf("twin.pem")) + " -certfile " + quote(ca + "/ca.pem") +
                  " -outform DER | base64 -w 76 > " + quote(pathOf("twin.b64")))
                  .status,
              0);
    // 528 is also the code of the public key check, so the text is what proves which of the two
    // checks refused it.
    EXPECT_EQ(token.LoadPKCS7Certificate(readText(pathOf("twin.b64")).c_str()), 528);
    EXPECT_STREQ(
        token.GetErrMsg(),
        "Token::LoadPKCS7Certificate()->Certificate already installed (Serial Num & Issuer "
        "check).");
}

TEST_F(Installation, ACertificateForAKeyPairNotOnTheTokenIsNotInstalled) {
    CertificateSpec spec;
    spec.subject = {{"CN", "Stranger"}};
    spec.key = KeyPair::rsa(1024, 3);
    const IssuedCertificate stranger(spec);
    const std::string file = pathOf("stranger.pem");
    stranger.writePem(file);
    const auto bundle =
        run("openssl crl2pkcs7 -nocrl -certfile " + quote(file) + " -outform DER | base64 -w 76");
    ASSERT_EQ(bundle.status, 0);
    // The certificate itself is well formed; the installation fails because its public key is
    // looked up on the token and not found.
    EXPECT_EQ(token.LoadPKCS7Certificate(bundle.output.c_str()), static_cast<int>(kObjectNotFound));
    EXPECT_STREQ(
        token.GetErrMsg(),
        "Token::LoadPKCS7Certificate()->FindPublicKey()->FindSingleObject()->C_FindObjects "
        "error, object not found.");
    EXPECT_EQ(listObjects(kPin).find("Certificate Object"), std::string::npos);
}

TEST_F(Installation, BadMessagesAndAFailedSearchStopBeforeAnythingIsWritten) {
    // Four characters are a full Base64 group, but "!" is not in the alphabet, so decoding fails
    // on the content and not on the length.
    EXPECT_EQ(token.LoadPKCS7Certificate("!!!!"), 515);
    EXPECT_STREQ(token.GetErrMsg(),
                 "Token::LoadPKCS7Certificate()->Base64 Certificate Decode fail.");
    // A message without the CA certificate is accepted, and the decoding error just before has not
    // spoiled the token for it.
    EXPECT_EQ(token.LoadPKCS7Certificate(issue(requestText, false).c_str()), 0)
        << token.GetErrMsg();

    // Without the certificates already there the duplicate test could not
    // be made: a failed search stops the installation.
    const std::string again = issue(request(token, "Signer Three", 1024));
    control.failAlways("C_FindObjectsInit", CKR_DEVICE_ERROR);
    // Unlike in the request tests, the result is the installation's own 522; the PKCS#11 error
    // appears only in the text.
    EXPECT_EQ(token.LoadPKCS7Certificate(again.c_str()), 522);
    EXPECT_STREQ(token.GetErrMsg(),
                 "Token::LoadPKCS7Certificate()->GetAllCertificates()->FindAllCertObject()->"
                 "C_FindObjectsInit error, return code:0x[30]");
}

TEST_F(EnrollToken, TheCertificateListHoldsTheFirst200) {
    keystead::testing::Token& softToken = addToken(0);
    for (int i = 0; i < 250; ++i) {
        CertificateSpec spec;
        spec.subject = {{"CN", "Many " + std::to_string(i)}};
        // Gives 250 different serials in two bytes: i = 199 becomes 01 C7, i = 200 becomes 02 00.
        // The first byte is never 0, and below 80 hex it keeps the number positive.
        spec.serial = {static_cast<unsigned char>(1 + i / 200),
                       static_cast<unsigned char>(i % 200)};
        spec.key = KeyPair::rsa(1024, 20);
        softToken.importCertificate(IssuedCertificate(spec), {0x02}, "many");
    }
    Token token;
    startAndLogin(token);
    // More certificates than the list can hold is no error: the call returns 0 and the remaining
    // 50 are left out.
    EXPECT_EQ(token.GetAllCertificates(), 0) << token.GetErrMsg();
    EXPECT_EQ(token.m_iCertificateCount, 200);
    // Index 199 is the last entry filled, and its owner must be this very Token object.
    EXPECT_EQ(token.m_pcCertificates[199].m_pOwner, &token);
}

}  // namespace
}  // namespace seedwell::testing
