// The RSA signing client on a SoftHSM2 token behind the token simulator:
// its two roads, its login policy and PIN cache, and the console prompt.
// Signatures are checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inkstone/hash_utils.h"
#include "inkstone/rsa_signature_client.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {
namespace {

// Drives CRSASignatureClient end to end and checks what comes out independently. The ClientOnToken
// fixture puts an issued key and certificate on a token and points the client at a simulator
// module. A test sets the client's public switches, signs, and decodes the hex result, which is
// then verified or recovered with the certificate's key and compared with a digest computed
// through OpenSSL. HookedClient takes the place of the PIN dialog, so its counter shows when the
// client asked for a PIN and when it relied on its cache. The last tests need no token: they cover
// the hook overloads, the console prompt and the digest helper.
constexpr const char* kPin = "1234";

// A client whose PIN hook answers as the test says and counts how often it
// was asked.
class HookedClient : public CRSASignatureClient {
public:
    using CRSASignatureClient::setUILoginSmartCard;
    // Overriding one overload would hide the others of that name, hence the using declaration
    // above. The certificate text is kept as a copy so that a test can compare it after the call.
    int setUILoginSmartCard(const char* signerCertB64, char* pinOut, int loginAgencyType) override {
        ++asked;
        lastAgencyType = loginAgencyType;
        lastCertificate = signerCertB64 != nullptr ? signerCertB64 : "";
        // A nonzero answer leaves before pinOut is written, so the client gets a refusal code and
        // no PIN.
        if (answer != 0) {
            return answer;
        }
        // The copy is bounded by the client's own buffer size and is terminated even if a test
        // sets a longer PIN.
        std::snprintf(pinOut, kPinBufferSize, "%s", pin.c_str());
        return 0;
    }

    int asked = 0;
    // -1 stands for "not asked yet", which differs from the type 4 that the cache test expects to
    // see here.
    int lastAgencyType = -1;
    std::string lastCertificate;
    std::string pin = kPin;
    int answer = 0;
};

// OpenSSL's verdict on a PKCS#1 v1.5 signature whose padded content is
// exactly `content` (a bare digest, no DigestInfo).
bool verifiesBare(const IssuedCertificate& certificate, const Bytes& content,
                  const Bytes& signature) {
    // No digest is set on the context, so OpenSSL compares the unpadded content with the given
    // bytes as they are and expects no DigestInfo around them. The padding can be set only after
    // the verify init, and the && chain keeps that order and stops at the first failure.
    keystead::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(certificate.key().get(), nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), content.data(),
                           content.size()) == 1;
}

// GoogleTest builds a new fixture object for each test, so switches, counters and results of one
// client do not reach the next test. Members are destroyed in reverse order, so the client goes
// before the signer and the simulator control.
class ClientOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        Token& token = hsm.createToken("Token 0", kPin);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Signer"}};
        // keyBits() is virtual and takes effect because SetUp runs on the finished object; called
        // from the fixture's constructor it would yield 2048 for derived fixtures too.
        spec.key = KeyPair::rsa(keyBits());
        signer = std::make_unique<IssuedCertificate>(spec);
        token.importKeyAndCertificate(*signer, Bytes{0x4B, 0x01}, "signer");
        client.setPKCS11LibName(TokenSimControl::modulePath("dkck201.dll").c_str());
    }
    // The key size fixes the result's length: 2048 bits make a signature of 256 bytes, or 512 hex
    // characters.
    virtual int keyBits() const { return 2048; }

    // Changes the model that slot 0 reports, on which the choice of mechanism depends, so it has
    // to run before the signing call.
    void setModel(const std::string& model) {
        SlotLook look;
        look.model = model;
        control.setSlot(0, look);
    }

    int signPKCS1(const char* digestMethod = "SHA256") {
        return client.signPKCS1ByPKCS11(signer->base64Lines().c_str(), digestMethod, data.c_str());
    }
    // Without a result this yields empty bytes instead of reading a null pointer, so a comparison
    // fails as an ordinary expectation.
    Bytes result() const {
        return client.m_pchResult ? fromHex(client.m_pchResult.get()) : Bytes{};
    }

    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
    std::unique_ptr<IssuedCertificate> signer;
    HookedClient client;
    const std::string data = "Transfer 1000 TWD to 012-345678";
};

struct RoadCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and made of
    // letters, digits or underscores.
    const char* label;
    const char* model;
    const char* digestMethod;
    // The OpenSSL digest that the client's named method must agree with; it is called when the
    // expected value is computed.
    const EVP_MD* (*md)();
};

class DigestRoad : public ClientOnToken, public ::testing::WithParamInterface<RoadCase> {};

// A "Model 400" token gets the bare digest under CKM_RSA_PKCS; any other
// token a modulus-length block with the digest at its end under
// CKM_RSA_X_509.
TEST_P(DigestRoad, SignsTheBareDigestAsTheTokenModelWants) {
    const RoadCase& c = GetParam();
    setModel(c.model);
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1(c.digestMethod)) << client.getLastError();
    ASSERT_NE(nullptr, client.m_pchResult);
    // 256 signature bytes at two characters each; the next check allows uppercase hex digits
    // alone.
    EXPECT_EQ(512u, std::strlen(client.m_pchResult.get()));
    EXPECT_EQ(std::string(client.m_pchResult.get()).find_first_not_of("0123456789ABCDEF"),
              std::string::npos);

    const Bytes digest = digestOf(c.md(), data);
    // The search is case-sensitive, as the client's must be: "model 400" counts as another token
    // and takes the block road.
    const bool model400 = std::string(c.model).find("Model 400") != std::string::npos;
    EXPECT_EQ(model400, client.m_cTokenUtil.isModel400());
    if (model400) {
        EXPECT_TRUE(verifiesBare(*signer, digest, result()));
    } else {
        // A raw RSA operation takes input as long as the modulus, so the digest is filled up with
        // zeros in front. For SHA-256 that is 256 - 32 = 224 zeros and then 32 digest bytes; for
        // MD5 it is 240 and 16. Comparing the whole block also proves that no padding or
        // DigestInfo was added.
        Bytes block(256 - digest.size(), 0);
        block.insert(block.end(), digest.begin(), digest.end());
        EXPECT_EQ(block, recoverRaw(*signer, result()));
    }
}

// The spellings "sha256", "SHA1", "Sha1" and "md5" are mixed on purpose: method names are matched
// without regard to case, unlike the model.
INSTANTIATE_TEST_SUITE_P(
    Models, DigestRoad,
    ::testing::Values(RoadCase{"Model400Sha256", "Model 400", "sha256", EVP_sha256},
                      RoadCase{"Model400Sha1", "Model 400", "SHA1", EVP_sha1},
                      RoadCase{"Model400Md5", "Model 400", "md5", EVP_md5},
                      RoadCase{"OtherSha256", "eToken", "sha256", EVP_sha256},
                      RoadCase{"OtherSha1", "eToken", "Sha1", EVP_sha1},
                      RoadCase{"LowerCaseModel400IsOther", "model 400", "MD5", EVP_md5}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.label); });

// The hook's counter goes 1, 1, 2: the first signature asks, the second reuses the login, and the
// one after clearUserPIN asks again.
TEST_F(ClientOnToken, CachedLoginAsksOnceUntilTheCacheIsCleared) {
    client.m_bPWDCatch = true;
    client.m_bEnableLoginAgency = true;
    client.m_iLoginAgencyType = 4;
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(1, client.asked);
    EXPECT_EQ(4, client.lastAgencyType);
    EXPECT_EQ(signer->base64Lines(), client.lastCertificate);
    EXPECT_STREQ("Logined", client.m_chLoginMark);
    EXPECT_TRUE(client.isLogined());

    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(1, client.asked);

    client.clearUserPIN();
    // The cleared marker is not an empty string but five control characters and a terminator, so
    // six bytes are compared to include the terminator.
    EXPECT_EQ(0, std::memcmp("\r\n\t\n\r\0", client.m_chLoginMark, 6));
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(2, client.asked);
}

TEST_F(ClientOnToken, WithoutCachingEveryCallAsksAndEndsLoggedOut) {
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_FALSE(client.isLogined());
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(2, client.asked);
    EXPECT_FALSE(client.isLogined());

    // Also a call that fails after its login ends logged out.
    EXPECT_EQ(1, signPKCS1("SHA-256"));
    EXPECT_STREQ(
        "CRSASignatureClient::signPKCS1ByPKCS11 -> CHashUtils::getDigestInfoEx -> not support "
        "digest method[SHA-256]",
        client.getLastError());
    // The count rises to 3 although the digest method is refused, so the hook is asked before the
    // method name is looked at.
    EXPECT_EQ(3, client.asked);
    EXPECT_FALSE(client.isLogined());
}

TEST_F(ClientOnToken, CacheWithoutTheTokenLoginAsksAgain) {
    client.m_bPWDCatch = true;
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    // Logged out behind the client's back: the marker alone is no login.
    ASSERT_EQ(0, client.logout());
    // Reuse needs both the marker and a live token login; here the marker is still set but the
    // login is gone, so the hook is asked a second time.
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(2, client.asked);
}

TEST_F(ClientOnToken, RawRoadLoginDoesNotFillTheCache) {
    client.m_bPWDCatch = true;
    client.m_bEnableLoginAgency = true;
    // The raw road is driven step by step: load the module, select the key by its certificate, log
    // in, then sign.
    ASSERT_EQ(0, client.init()) << client.getLastError();
    ASSERT_EQ(0, client.getCertID(signer->base64().c_str())) << client.getLastError();
    ASSERT_EQ(0, client.login(kPin)) << client.getLastError();
    ASSERT_TRUE(client.isLogined());
    char signature[1024] = {};
    // 512 characters of '1' are hex for 256 bytes of 0x11, exactly the modulus length. The number
    // is below any 2048-bit modulus, whose first byte is at least 0x80, so raw RSA can take it and
    // give it back unchanged.
    ASSERT_EQ(0, client.signByPKCS11(std::string(512, '1').c_str(), signature))
        << client.getLastError();
    EXPECT_EQ(Bytes(256, 0x11), recoverRaw(*signer, fromHex(signature)));

    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    EXPECT_EQ(1, client.asked);  // the raw road's login did not count
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    // The login made by the signing call itself did fill the cache, so the count stays at 1.
    EXPECT_EQ(1, client.asked);
}

// With the agency switch left at its default the hook is not consulted, and the token itself turns
// the login down: 0xA0 is CKR_PIN_INCORRECT, which the client returns as 21.
TEST_F(ClientOnToken, AgencyOffLogsInWithAnEmptyPin) {
    EXPECT_EQ(21, signPKCS1());
    EXPECT_EQ(0, client.asked);
    EXPECT_STREQ(
        "CRSASignatureClient::signPKCS1ByPKCS11 -> CPKCS11TokenUtil::Login -> error 0xA0 during "
        "C_Login",
        client.getLastError());
    EXPECT_EQ(nullptr, client.m_pchResult);
}

TEST_F(ClientOnToken, LoginFailuresPassTheTokenCodeOn) {
    client.m_bEnableLoginAgency = true;
    client.pin = "4321";
    EXPECT_EQ(21, signPKCS1());

    // The right PIN is restored first, so the injected CKR_PIN_LOCKED (0xA4) is what makes this
    // login fail. The caller can tell the two apart by 21 and 52.
    client.pin = kPin;
    control.failAlways("C_Login", CKR_PIN_LOCKED);
    EXPECT_EQ(52, signPKCS1());
    EXPECT_STREQ(
        "CRSASignatureClient::signPKCS1ByPKCS11 -> CPKCS11TokenUtil::Login -> error 0xA4 during "
        "C_Login",
        client.getLastError());
}

TEST_F(ClientOnToken, HookRefusalEndsTheCallWithItsCodeAndThePreviousText) {
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    const std::string previousResult = client.m_pchResult.get();
    ASSERT_EQ(0, client.init()) << client.getLastError();
    // Leaves a known error text behind, so that the checks below can tell an untouched text from a
    // cleared or rewritten one.
    EXPECT_EQ(4, client.getCertID("bm90IGEgY2VydA=="));
    const std::string previousText = client.getLastError();
    EXPECT_EQ(
        "CRSASignatureClient::getCertID -> CPKCS11TokenUtil::findPrivateKeyByCert -> certificate "
        "not found in token",
        previousText);

    client.answer = 28;
    // The hook's code comes back unchanged, while the error text and the result still belong to
    // earlier calls. A caller therefore has to go by the return code before reading either.
    EXPECT_EQ(28, signPKCS1());
    EXPECT_EQ(previousText, client.getLastError());
    EXPECT_EQ(previousResult, client.m_pchResult.get());
    EXPECT_FALSE(client.isLogined());
}

TEST_F(ClientOnToken, TokenFailuresKeepThePreviousResult) {
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1()) << client.getLastError();
    const std::string previous = client.m_pchResult.get();

    EXPECT_EQ(4, client.signPKCS1ByPKCS11("bm90IGEgY2VydA==", "SHA1", data.c_str()));
    EXPECT_STREQ(
        "CRSASignatureClient::signPKCS1ByPKCS11 -> CPKCS11TokenUtil::findPrivateKeyByCertEx -> "
        "certificate not found in token",
        client.getLastError());
    // A failed lookup leaves the old signature in place, so a non-null result does not mean that
    // the latest call succeeded.
    EXPECT_EQ(previous, client.m_pchResult.get());
    EXPECT_EQ(1, client.signPKCS1ByPKCS11(signer->base64().c_str(), "SHA1", nullptr));
}

TEST_F(ClientOnToken, ModuleNameIsRequired) {
    client.setPKCS11LibName("");
    // The signing call reports a missing module name as 63 with no text, whereas init reports it
    // as 1 with a text.
    EXPECT_EQ(63, client.signPKCS1ByCAPI(signer->base64().c_str(), "SHA1", data.c_str()));
    EXPECT_STREQ("", client.getLastError());
    EXPECT_EQ(1, client.init());
    EXPECT_STREQ("CRSASignatureClient::init -> pchPKCS11LibName can't be null or empty string",
                 client.getLastError());

    // 255 characters are the longest name accepted. The refused call leaves the field as it was,
    // here empty from the first line of the test.
    EXPECT_EQ(1, client.setPKCS11LibName(std::string(256, 'm').c_str()));
    EXPECT_STREQ("", client.m_chPKCS11LibName);
    EXPECT_EQ(0, client.setPKCS11LibName(std::string(255, 'm').c_str()));
    EXPECT_EQ(255u, std::strlen(client.m_chPKCS11LibName));

    client.setPKCS11LibName("/nonexistent/module.so");
    EXPECT_EQ(23, client.init());
    EXPECT_STREQ(
        "CRSASignatureClient::init(/nonexistent/module.so) -> CPKCS11TokenUtil::init -> error "
        "during Load dll:/nonexistent/module.so Failure.",
        client.getLastError());
}

TEST_F(ClientOnToken, CapiRoadSignsWithAModuleName) {
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, client.signPKCS1ByCAPI(signer->base64().c_str(), "SHA1", data.c_str()))
        << client.getLastError();
    const Bytes digest = digestOf(EVP_sha1(), data);
    const Bytes recovered = recoverRaw(*signer, result());
    // This must stop the test on a short block, since end() - 20 below would otherwise point
    // before its start. The 20 is the length of a SHA-1 digest.
    ASSERT_EQ(256u, recovered.size());
    EXPECT_EQ(digest, Bytes(recovered.end() - 20, recovered.end()));
}

class SmallKeyClient : public ClientOnToken {
protected:
    // SetUp picks this up when it makes the key: 1024 bits are 128 bytes, hence 256 hex
    // characters.
    int keyBits() const override { return 1024; }
};

TEST_F(SmallKeyClient, ResultOfA1024BitKeyIs256Characters) {
    client.m_bEnableLoginAgency = true;
    ASSERT_EQ(0, signPKCS1("MD5")) << client.getLastError();
    EXPECT_EQ(256u, std::strlen(client.m_pchResult.get()));
}

// The DER overload of the hook hands the certificate on as Base64 text.
class TextHookClient : public CRSASignatureClient {
public:
    using CRSASignatureClient::setUILoginSmartCard;
    int setUILoginSmartCard(const char* signerCertB64, char* pinOut) override {
        seen = signerCertB64;
        std::strcpy(pinOut, "9999");
        // A value of its own, so the test can see that the DER overload returns the text
        // overload's code and not one it made up.
        return 7;
    }
    std::string seen;
};

TEST(ClientHooks, DerOverloadPassesBase64ToTheTextOverload) {
    const IssuedCertificate certificate{CertificateSpec{}};
    const Bytes der = certificate.der();
    TextHookClient client;
    char pin[CRSASignatureClient::kPinBufferSize] = {};
    EXPECT_EQ(7, client.setUILoginSmartCard(der.data(), static_cast<int>(der.size()), pin));
    // The certificate arrives as the line-broken form of Base64, the same form that base64Lines()
    // gives.
    EXPECT_EQ(certificate.base64Lines(), client.seen);
    EXPECT_STREQ("9999", pin);
}

struct ConsoleCase {
    const char* label;
    std::string input;
    int result;
    // "unchanged" as the expected PIN means that the call must not have written to the buffer.
    std::string pin;
};

class ConsolePrompt : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsolePrompt, ReadsOneWordBoundedByThePinBuffer) {
    const ConsoleCase& c = GetParam();
    std::string input = c.input;
    FILE* in = fmemopen(input.data(), input.size(), "r");
    // The stream is given one byte less than the zeroed array, so the text stays terminated
    // however much is written.
    char outText[128] = {};
    FILE* out = fmemopen(outText, sizeof outText - 1, "w");
    char pin[CRSASignatureClient::kPinBufferSize] = "unchanged";
    EXPECT_EQ(c.result, inkstone::readPinFromConsole(in, out, pin, sizeof pin));
    std::fclose(in);
    // Closing flushes the buffered prompt into outText, so it has to come before the comparison
    // below.
    std::fclose(out);
    EXPECT_EQ(c.pin, pin);
    EXPECT_STREQ("\nPlease Input PIN:  \n", outText);
}

// The boundary is the terminator: 23 characters and a zero fill the buffer, while 24 are refused
// with 1 instead of being cut. Input without any word gives 28.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConsolePrompt,
    ::testing::Values(
        ConsoleCase{"Word", "1234\n", 0, "1234"},
        ConsoleCase{"LeadingBlanksAndSecondWord", "  \t12 34\n", 0, "12"},
        ConsoleCase{"TwentyThreeCharacters", std::string(23, '7'), 0, std::string(23, '7')},
        ConsoleCase{"TwentyFourCharactersRefused", std::string(24, '7') + "\n", 1, "unchanged"},
        ConsoleCase{"NoInput", "", 28, "unchanged"},
        ConsoleCase{"OnlyBlanks", "  \n ", 28, "unchanged"}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) {
        return std::string(info.param.label);
    });

TEST(ConsolePromptLimits, NullPinBufferIsRefused) {
    EXPECT_EQ(1, inkstone::readPinFromConsole(stdin, nullptr, nullptr, 24));
}

TEST(HashUtils, BareDigestsAndUnknownNames) {
    const std::string text = "abc";
    struct Case {
        const char* name;
        const EVP_MD* (*md)();
    };
    for (const Case c :
         {Case{"sha1", EVP_sha1}, Case{"MD5", EVP_md5}, Case{"Sha256", EVP_sha256}}) {
        unsigned char* digest = nullptr;
        int length = 0;
        // On success the helper hands over a buffer that the caller releases with free.
        ASSERT_EQ(0, CHashUtils::getDigestInfoEx(c.name, text.c_str(),
                                                 static_cast<int>(text.size()), &digest, &length));
        // Despite the function's name the bytes are the plain digest, 20 for SHA-1, 16 for MD5 and
        // 32 for SHA-256, with no DigestInfo in front.
        EXPECT_EQ(digestOf(c.md(), text), Bytes(digest, digest + length)) << c.name;
        // One zero byte follows the digest and is not counted in length.
        EXPECT_EQ(0, digest[length]);
        std::free(digest);
    }
    unsigned char* digest = nullptr;
    int length = 0;
    EXPECT_EQ(1, CHashUtils::getDigestInfoEx("SHA384", "abc", 3, &digest, &length));
    // A refused method leaves the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(nullptr, digest);
    EXPECT_STREQ("CHashUtils::getDigestInfoEx -> not support digest method[SHA384]",
                 CHashUtils::getErrMsg());
    EXPECT_EQ(1, CHashUtils::getDigestInfoEx(nullptr, "abc", 3, &digest, &length));
}

}  // namespace
}  // namespace keystead::testing
