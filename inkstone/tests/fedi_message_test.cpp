// Financial EDI message signing: the three text edits against a message
// worked out by hand, and the client's whole road on a SoftHSM2 token behind
// the token simulator, its signature checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inkstone/fedi_message.h"
#include "inkstone/rsa_signature_client.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {
namespace {

// A payment order with placeholder security segments.
const std::string kHead = "UNH+1+FINPAY:1:1:TW'USH+7+1+3+1+2+1++++1:20261221:101500'";
// These two segments lie between the first USA and BGM, so setSignerInfo replaces them. The other
// two routines leave them alone: getDataToBeSign copies them into its output, and
// setSignValueIntoFediMsg passes them through.
const std::string kPlaceholders = "USA+PLACEHOLDER'USC+PLACEHOLDER'";
const std::string kBody = "BGM+451+TX0001+9'MOA+9:1000.00:TWD'";
const std::string kTrailer = "UST+1+3'";
const std::string kResult = "USR+PLACEHOLDER'";
const std::string kEnd = "UNT+9+1'";
// The order of the pieces matters: USH before USA, USA before BGM, UST after the body, USR before
// UNT. The refusal cases are built by dropping or swapping these same pieces.
const std::string kMessage = kHead + kPlaceholders + kBody + kTrailer + kResult + kEnd;

// The protocol as a caller runs it: the need first, then need + 1 zeroed bytes.
template <class Routine>
int run(Routine routine, std::string* out) {
    // Starts at -1 so that a routine which returns 0 without reporting its need cannot pass for
    // one that needs zero bytes. On a non-zero code the caller's string is left as it was.
    int need = -1;
    int rc = routine(nullptr, &need);
    if (rc != 0) {
        return rc;
    }
    // The need does not count a terminator. The extra zero byte ends the string even when the
    // routine fills exactly the bytes it asked for.
    std::vector<char> buffer(static_cast<std::size_t>(need) + 1, '\0');
    int length = need;
    rc = routine(buffer.data(), &length);
    // The capacity handed in is the need itself, not need + 1, so an exact fit has to be accepted.
    // The size check further down also catches a short write or a zero byte inside the text.
    EXPECT_EQ(length, need);
    *out = buffer.data();
    EXPECT_EQ(out->size(), static_cast<std::size_t>(need));
    return rc;
}

// Fixes the serial to 0A1B and the name to Alice, leaving the issuer's O and the type to vary.
// Both calls that run makes go through the same lambda, so the need and the text come from equal
// arguments.
int signerInfo(const std::string& message, const std::string& o, int type, std::string* out) {
    return run(
        [&](char* buffer, int* length) {
            return CFEDIMessage::setSignerInfo(message.c_str(), "0A1B", "Alice", o.c_str(), type,
                                               buffer, length);
        },
        out);
}

TEST(FediMessage, SignerInfoReplacesThePlaceholdersBetweenUsaAndBgm) {
    std::string out;
    ASSERT_EQ(signerInfo(kMessage, "Bank", 8, &out), 0);
    // Type 8 puts the O first and leaves an empty component before the name, hence "Bank::Alice".
    // Type 6, checked next, puts the name first and joins the O with one colon, "Alice:Bank". The
    // number also appears in the first USA segment, while the closing USA+6 segment is the same
    // for both.
    EXPECT_EQ(out, kHead + "USA+1:::8:1'USC+0A1B+3:::::Bank::Alice'USA+6:::10:1'" + kBody +
                       kTrailer + kResult + kEnd);

    ASSERT_EQ(signerInfo(kMessage, "Bank", 6, &out), 0);
    EXPECT_EQ(out, kHead + "USA+1:::6:1'USC+0A1B+3:::::Alice:Bank'USA+6:::10:1'" + kBody +
                       kTrailer + kResult + kEnd);

    // Any other text between the first USA and BGM goes too.
    ASSERT_EQ(signerInfo(kHead + "USA+X'FTX+NOTE'USC+Y'" + kBody + kTrailer + kResult + kEnd,
                         "Bank", 8, &out),
              0);
    // The FTX segment is gone because the whole span up to BGM is replaced at once, not segment by
    // segment.
    EXPECT_EQ(out, kHead + "USA+1:::8:1'USC+0A1B+3:::::Bank::Alice'USA+6:::10:1'" + kBody +
                       kTrailer + kResult + kEnd);
}

TEST(FediMessage, AnIssuerOLongerThan35BytesTakesTwoComponents) {
    // The boundary pair: 35 bytes still fit the first component and leave the second empty ("::"),
    // while the 36th byte, P, moves into the second (":P:").
    const std::string o35(35, 'O');
    const std::string o36 = o35 + "P";
    std::string out;
    ASSERT_EQ(signerInfo(kMessage, o35, 8, &out), 0);
    EXPECT_NE(out.find("USC+0A1B+3:::::" + o35 + "::Alice'"), std::string::npos);
    ASSERT_EQ(signerInfo(kMessage, o36, 8, &out), 0);
    EXPECT_NE(out.find("USC+0A1B+3:::::" + o35 + ":P:Alice'"), std::string::npos);
    // The split counts bytes: a 3-byte character may be cut.
    const std::string wide = std::string(34, 'O') + "銀行";
    ASSERT_EQ(signerInfo(kMessage, wide, 8, &out), 0);
    // 34 letters and two 3-byte characters make 40 bytes. The first component takes the 34 letters
    // and one byte of the first character, and the other 5 bytes follow the colon, so joining both
    // components restores the name.
    EXPECT_NE(out.find("USC+0A1B+3:::::" + wide.substr(0, 35) + ":" + wide.substr(35) + ":Alice'"),
              std::string::npos);
}

TEST(FediMessage, TheSignedPartRunsFromUshToTheApostropheBeforeUst) {
    std::string signerInfoOut;
    // The signer segments are set before the signed part is cut out, so they are covered by the
    // signature. Cutting first would sign the placeholders.
    ASSERT_EQ(signerInfo(kMessage, "Bank", 8, &signerInfoOut), 0);
    std::string data;
    ASSERT_EQ(run(
                  [&](char* buffer, int* length) {
                      return CFEDIMessage::getDataToBeSign(signerInfoOut.c_str(), buffer, length);
                  },
                  &data),
              0);
    // UNH is left out in front and UST behind, while the apostrophe that closes the MOA segment
    // belongs to the signed bytes. One byte more or less would change the digest.
    EXPECT_EQ(data,
              "USH+7+1+3+1+2+1++++1:20261221:101500'USA+1:::8:1'USC+0A1B+3:::::Bank::Alice'"
              "USA+6:::10:1'BGM+451+TX0001+9'MOA+9:1000.00:TWD'");
}

TEST(FediMessage, TheSignatureReplacesEverythingFromUsrToUnt) {
    std::string out;
    // The extra FTX segment between USR and UNT shows that the whole span is replaced, not just
    // the USR segment. The placeholders stay, as this routine does not touch the security segments
    // in front.
    const std::string message =
        kHead + kPlaceholders + kBody + kTrailer + kResult + "FTX+X'" + kEnd;
    ASSERT_EQ(run(
                  [&](char* buffer, int* length) {
                      return CFEDIMessage::setSignValueIntoFediMsg(message.c_str(), "ABCD01",
                                                                   buffer, length);
                  },
                  &out),
              0);
    EXPECT_EQ(out, kHead + kPlaceholders + kBody + kTrailer + "USR+ABCD01'" + kEnd);
}

// The expected text is the complete getErrMsg string, including the name of the routine that
// refused. The label becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct BadMessage {
    const char* label;
    std::string message;
    int routine;  // 0 setSignerInfo, 1 getDataToBeSign, 2 setSignValueIntoFediMsg
    const char* text;
};

class FediMessageRefuses : public ::testing::TestWithParam<BadMessage> {};

TEST_P(FediMessageRefuses, MissingOrMisplacedSegmentsGive1AndTheirText) {
    const BadMessage& c = GetParam();
    // A marker value: it must survive the call, which shows that a refusal does not write a
    // length. The code starts at -1 for a similar reason, so that 1 can only come from the
    // routine.
    int need = 12345;
    int rc = -1;
    switch (c.routine) {
        case 0:
            // A size query with no buffer is enough here, because the segments are already checked
            // when the need is worked out. A caller therefore learns of a bad message before
            // allocating anything.
            rc = CFEDIMessage::setSignerInfo(c.message.c_str(), "01", "A", "B", 8, nullptr, &need);
            break;
        case 1:
            rc = CFEDIMessage::getDataToBeSign(c.message.c_str(), nullptr, &need);
            break;
        default:
            rc = CFEDIMessage::setSignValueIntoFediMsg(c.message.c_str(), "AB", nullptr, &need);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(need, 12345);
    EXPECT_STREQ(CFEDIMessage::getErrMsg(), c.text);
}

// The order cases keep both segments present, so the refusal is about order and not absence. In
// UstFirst, kHead.substr(6) drops "UNH+1+" and leaves "FINPAY:1:1:TW'USH+...", so USH still has an
// apostrophe in front of it and is found, but after UST.
INSTANTIATE_TEST_SUITE_P(
    Cases, FediMessageRefuses,
    ::testing::Values(
        BadMessage{"NoUsa", kHead + kBody + kTrailer + kResult + kEnd, 0,
                   "CFEDIMessage::setSignerInfo -> 找不到 [USA+]"},
        // A segment at the very start has no apostrophe in front of it.
        BadMessage{"UsaAtStart", "USA+1'BGM+1'", 0, "CFEDIMessage::setSignerInfo -> 找不到 [USA+]"},
        BadMessage{"NoBgm", kHead + kPlaceholders + kTrailer + kResult + kEnd, 0,
                   "CFEDIMessage::setSignerInfo -> 找不到 [BGM+]"},
        BadMessage{"BgmFirst", kHead + kBody + kPlaceholders + kTrailer + kResult + kEnd, 0,
                   "CFEDIMessage::setSignerInfo -> 格式錯誤，BGM應在USA之前"},
        BadMessage{"Empty", "", 0, "CFEDIMessage::setSignerInfo -> 找不到 [USA+]"},
        BadMessage{"NoUsh", "UNH+1'" + kPlaceholders + kBody + kTrailer + kResult + kEnd, 1,
                   "CFEDIMessage::getDataToBeSign -> 找不到 [USH+]"},
        BadMessage{"NoUst", kHead + kPlaceholders + kBody + kResult + kEnd, 1,
                   "CFEDIMessage::getDataToBeSign -> 找不到 [UST+]"},
        BadMessage{"UstFirst", "UNH+1'" + kTrailer + kHead.substr(6) + kBody + kResult + kEnd, 1,
                   "CFEDIMessage::getDataToBeSign -> 格式錯誤，UST應在USH之前"},
        BadMessage{"NoUsr", kHead + kPlaceholders + kBody + kTrailer + kEnd, 2,
                   "CFEDIMessage::setSignValueIntoFediMsg -> 找不到 [USR+]"},
        BadMessage{"NoUnt", kHead + kPlaceholders + kBody + kTrailer + kResult, 2,
                   "CFEDIMessage::setSignValueIntoFediMsg -> 找不到 [UNT+]"},
        BadMessage{"UntFirst", kHead + kPlaceholders + kBody + kTrailer + kEnd + kResult, 2,
                   "CFEDIMessage::setSignValueIntoFediMsg -> 格式錯誤，UNT應在USR之前"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FediMessage, ABufferBelowTheNeedGives3AndIsNotWritten) {
    int need = 0;
    ASSERT_EQ(CFEDIMessage::getDataToBeSign(kMessage.c_str(), nullptr, &need), 0);
    // The buffer really holds the full need and only the stated length is one short. A routine
    // that ignored the length would then change the z bytes visibly instead of writing past the
    // end.
    std::vector<char> buffer(static_cast<std::size_t>(need), 'z');
    // For kMessage the signed part is 37 bytes of USH, 32 of placeholders and 35 of body, so the
    // need is 104. A length of 103 must give 3 and name 104 in the text.
    int length = need - 1;
    EXPECT_EQ(CFEDIMessage::getDataToBeSign(kMessage.c_str(), buffer.data(), &length), 3);
    EXPECT_EQ(std::string(CFEDIMessage::getErrMsg()),
              "CFEDIMessage::getDataToBeSign -> Buffer too small, should be[" +
                  std::to_string(need) + "]");
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), 'z'));

    // The need is asked for again because this routine returns the whole message with the new USR
    // segment, which has a different length from the signed part.
    ASSERT_EQ(CFEDIMessage::setSignValueIntoFediMsg(kMessage.c_str(), "AB", nullptr, &need), 0);
    length = need - 1;
    std::vector<char> small(static_cast<std::size_t>(need));
    EXPECT_EQ(CFEDIMessage::setSignValueIntoFediMsg(kMessage.c_str(), "AB", small.data(), &length),
              3);
    EXPECT_EQ(std::string(CFEDIMessage::getErrMsg()),
              "CFEDIMessage::setSignValueIntoFediMsg -> Buffer too small, should be[" +
                  std::to_string(need) + "]");
    // Without a length pointer there is nowhere to report the need, and the call answers with its
    // own code, 99, apart from 1 for a bad message and 3 for a small buffer.
    EXPECT_EQ(CFEDIMessage::getDataToBeSign(kMessage.c_str(), nullptr, nullptr), 99);
}

// ---------------------------------------------------------------------------
// The client's road on a token

class AgencyClient : public CRSASignatureClient {
public:
    using CRSASignatureClient::setUILoginSmartCard;
    // Stands in for the PIN dialog and hands over the PIN the fixture's token was created with.
    // The counter lets a test tell whether the client got as far as asking for a PIN.
    int setUILoginSmartCard(const char*, char* pinOut, int) override {
        ++asked;
        std::snprintf(pinOut, kPinBufferSize, "%s", "1234");
        return 0;
    }
    int asked = 0;
};

class FediOnToken : public ::testing::Test {
protected:
    void SetUp() override {
        CertificateSpec caSpec;
        // The O given here is what the client must find as the issuer's O in Alice's certificate
        // and write into the USC segment.
        caSpec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Keystead Root"}};
        caSpec.key = KeyPair::rsa(2048, 1);
        caSpec.ca = true;
        ca = std::make_unique<IssuedCertificate>(caSpec);
        // The token belongs to the SoftHsm instance, and the fixture merely keeps its address. It
        // has to exist before issue() is called, which imports into it.
        token = &hsm.createToken("Token 0", "1234");
        client.setPKCS11LibName(TokenSimControl::modulePath("dkck201.dll").c_str());
        client.m_bEnableLoginAgency = true;
    }

    // Issues Alice's certificate and puts it on the token with its key. An empty issuer means the
    // fixture's CA signs under its own name. Any other name is written in as the issuer while the
    // CA's key still signs, which gives a certificate whose issuer lacks an O.
    std::unique_ptr<IssuedCertificate> issue(const Name& issuer) {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"CN", "Alice"}};
        // These two bytes appear as 0A1B in the USC segment of the signed message.
        spec.serial = {0x0A, 0x1B};
        if (issuer.empty()) {
            spec.signedBy(*ca);
        } else {
            spec.issuer = issuer;
            spec.issuerKey = ca->key();
        }
        auto certificate = std::make_unique<IssuedCertificate>(spec);
        token->importKeyAndCertificate(*certificate, Bytes{0x01}, "signer");
        return certificate;
    }

    // Members are destroyed in reverse order, so the client goes first and the simulator control,
    // declared at the top, goes last.
    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
    Token* token = nullptr;
    std::unique_ptr<IssuedCertificate> ca;
    AgencyClient client;
};

TEST_F(FediOnToken, TheSignedMessageCarriesTheSignerAndASha1SignatureOfItsSecuredPart) {
    auto signer = issue({});
    ASSERT_EQ(client.signFEDIMessage(signer->base64Lines().c_str(), kMessage.c_str()), 0)
        << client.getLastError();
    ASSERT_TRUE(client.m_pchResult);
    const std::string signedMessage = client.m_pchResult.get();

    const std::string signerSegments =
        "USA+1:::8:1'USC+0A1B+3:::::Keystead Bank::Alice'USA+6:::10:1'";
    // Rebuilt by hand from the known pieces instead of calling getDataToBeSign, so a wrong cut in
    // that routine cannot hide in the expected digest.
    const std::string secured = kHead.substr(kHead.find("USH+")) + signerSegments + kBody;
    ASSERT_EQ(signedMessage.rfind(kHead + signerSegments + kBody + kTrailer + "USR+", 0), 0u)
        << signedMessage;
    // Skips the five characters of "'USR+" to land on the first hexadecimal digit. The search for
    // "'UNT+" stops on the apostrophe that closes the USR segment, so the digits run up to it and
    // the text from end + 1 is the UNT segment.
    const std::size_t start = signedMessage.find("'USR+") + 5;
    const std::size_t end = signedMessage.find("'UNT+");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(signedMessage.substr(end + 1), kEnd);
    const std::string signatureHex = signedMessage.substr(start, end - start);
    ASSERT_EQ(signatureHex.size(), 512u);  // 2048 bits, upper-case hexadecimal
    EXPECT_EQ(signatureHex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The token signed a raw block: zeros, then the SHA-1 of the secured part.
    Bytes digest(20);
    unsigned int length = 0;
    EVP_Digest(secured.data(), secured.size(), digest.data(), &length, EVP_sha1(), nullptr);
    // A 256-byte block: 236 zero bytes and then the 20 of the digest. Comparing the whole block
    // also rules out PKCS#1 padding or an algorithm prefix in front of the digest.
    Bytes expected(256 - 20, 0);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(recoverRaw(*signer, fromHex(signatureHex)), expected);
    EXPECT_EQ(client.asked, 1);
}

TEST_F(FediOnToken, AnIssuerWithoutOIsRefusedWithoutAMessage) {
    auto signer = issue({{"C", "TW"}, {"CN", "Keystead Root"}});
    // Plants a leftover result, so that the empty pointer checked below shows that the refused
    // call cleared it and did not merely leave it unset.
    client.m_pchResult.reset(static_cast<char*>(std::calloc(4, 1)));
    EXPECT_EQ(client.signFEDIMessage(signer->base64Lines().c_str(), kMessage.c_str()), 1);
    EXPECT_STREQ(client.getLastError(),
                 "CRSASignatureClient::signFEDIMessage -> can't find Issuer O of signerCert");
    EXPECT_FALSE(client.m_pchResult);
    // The missing O is noticed before the login, so the user is not asked for a PIN for a message
    // that cannot be signed.
    EXPECT_EQ(client.asked, 0);
}

TEST_F(FediOnToken, AMessageWithoutItsSegmentsOrACertificateThatIsNotFailsBeforeTheToken) {
    auto signer = issue({});
    // The certificate is good here, so the message alone causes the refusal. The client puts its
    // own name in front of the text from CFEDIMessage, and both parts are checked.
    EXPECT_EQ(client.signFEDIMessage(signer->base64Lines().c_str(), "UNH+1'BGM+1'UNT+2+1'"), 1);
    EXPECT_STREQ(client.getLastError(),
                 "CRSASignatureClient::signFEDIMessage -> CFEDIMessage::setSignerInfo -> 找不到 "
                 "[USA+]");
    // USA and BGM are present, so the signer segments can be set and the refusal comes from the
    // next step, getDataToBeSign.
    const std::string noTrailer = kHead + kPlaceholders + kBody + kResult + kEnd;
    EXPECT_EQ(client.signFEDIMessage(signer->base64Lines().c_str(), noTrailer.c_str()), 1);
    EXPECT_STREQ(client.getLastError(),
                 "CRSASignatureClient::signFEDIMessage -> CFEDIMessage::getDataToBeSign -> 找不到 "
                 "[UST+]");
    // For a certificate that cannot be read, the test holds the client to a non-zero code and its
    // prefix, leaving the exact reason open.
    EXPECT_NE(client.signFEDIMessage("bm90IGEgY2VydGlmaWNhdGU=", kMessage.c_str()), 0);
    EXPECT_EQ(
        std::string(client.getLastError()).rfind("CRSASignatureClient::signFEDIMessage -> ", 0),
        0u);
    EXPECT_NE(client.signFEDIMessage(nullptr, kMessage.c_str()), 0);
    // The count covers all four refused calls above, as they share one client.
    EXPECT_EQ(client.asked, 0);
    EXPECT_FALSE(client.m_pchResult);
}

}  // namespace
}  // namespace keystead::testing
