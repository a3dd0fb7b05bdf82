// The signing road by modulus and digest name, on a SoftHSM2 token behind
// the token simulator; every signature is checked by OpenSSL.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/ckr.h"
#include "token_fixture.h"
#include "toolkit/x509_loader.h"

namespace keystead::testing {
namespace {

// Signs data through signPKCSWithHash and checks the result against the certificate's public key.
// The certificate text selects the private key on the token, and the digest name selects the
// mechanism. SetUp starts the module and logs in, so a test begins with a session that can see
// private keys; the sign helper supplies the buffer and trims it to the signature. Failure tests
// often sign once more afterwards, because an operation left active in the session would block the
// next one.
class SignWithHash : public SignerToken {
protected:
    void SetUp() override {
        SignerToken::SetUp();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // take the session and the login for granted.
        ASSERT_EQ(0, util.init(module().c_str())) << util.getErrMsg();
        ASSERT_EQ(0, util.Login(kPin)) << util.getErrMsg();
    }

    // Signs with the signer's certificate; the signature, or empty on failure.
    int sign(const char* digestName, const Bytes& data, Bytes& signature,
             const std::string& certificate = "") {
        signature.assign(4096, 0);
        // The length goes in as the buffer's capacity, 4096, and comes back as the size of the
        // signature, 256 for a 2048-bit key.
        CK_ULONG length = signature.size();
        const std::string text = certificate.empty() ? signer->base64Lines() : certificate;
        const int rc = util.signPKCSWithHash(text.c_str(), digestName, data.data(), data.size(),
                                             signature.data(), &length);
        // After a failure the buffer is emptied, so leftover bytes cannot pass for a signature.
        signature.resize(rc == 0 ? length : 0);
        return rc;
    }

    ProbedTokenUtil util;
    // Eleven bytes, short enough to be signed without a digest: PKCS#1 v1.5 padding takes at least
    // 11 of the 256 bytes and leaves 245 for content.
    const Bytes data = Bytes{'p', 'a', 'y', ' ', '1', '0', '0', ' ', 'T', 'W', 'D'};
};

// OpenSSL's verdict on a PKCS#1 v1.5 signature: over the digest of data with
// md, or (md NULL) over data itself as the padded block's content.
bool verifies(const IssuedCertificate& certificate, const EVP_MD* md, const Bytes& data,
              const Bytes& signature) {
    EVP_PKEY* key = certificate.key().get();
    if (md != nullptr) {
        keystead::ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        // OpenSSL hashes the data itself here, so callers pass the message and not its digest. The
        // results are compared with 1 because errors can be negative, and a plain truth test would
        // count those as success.
        return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                data.size()) == 1;
    }
    keystead::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // No digest is set on this context, so the recovered content is compared with the data
    // directly, without a DigestInfo around it.
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(),
                           data.size()) == 1;
}

struct DigestCase {
    const char* label;
    const char* digestName;
    const EVP_MD* (*md)();  // NULL: the data is signed as it is (CKM_RSA_PKCS)
};

class DigestNames : public SignWithHash, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestNames, SelectTheMechanismThatOpensslVerifies) {
    const DigestCase& c = GetParam();
    Bytes signature;
    ASSERT_EQ(0, sign(c.digestName, data, signature)) << util.getErrMsg();
    // The signature is as long as the modulus, 2048 / 8 = 256 bytes, whichever digest was chosen.
    ASSERT_EQ(256u, signature.size());
    EXPECT_TRUE(verifies(*signer, c.md != nullptr ? c.md() : nullptr, data, signature));
}

// A null and an empty name both mean no hashing. Letter case does not matter, as "sha256" and
// "Sha512" show, and "sha" is accepted as another name for SHA1.
INSTANTIATE_TEST_SUITE_P(
    Table, DigestNames,
    ::testing::Values(DigestCase{"Null", nullptr, nullptr}, DigestCase{"Empty", "", nullptr},
                      DigestCase{"SHA1", "SHA1", EVP_sha1}, DigestCase{"sha", "sha", EVP_sha1},
                      DigestCase{"MD5", "MD5", EVP_md5}, DigestCase{"SHA256", "SHA256", EVP_sha256},
                      DigestCase{"sha256", "sha256", EVP_sha256},
                      DigestCase{"SHA384", "SHA384", EVP_sha384},
                      DigestCase{"Sha512", "Sha512", EVP_sha512}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.label); });

TEST_F(SignWithHash, X509SignsTheDataRightAlignedInAModulusBlock) {
    Bytes digestInfo(35);
    for (size_t i = 0; i < digestInfo.size(); ++i) {
        // The bytes run from 0xA0 to 0xC2 without repeating, so a shifted, reversed or truncated
        // block cannot match by chance.
        digestInfo[i] = static_cast<unsigned char>(0xA0 + i);
    }
    Bytes signature;
    ASSERT_EQ(0, sign("X509", digestInfo, signature)) << util.getErrMsg();
    // 256 - 35 = 221 zero bytes come first, then the data. No padding bytes are expected, since
    // this mechanism signs the block as a bare number.
    Bytes expected(221, 0);
    expected.insert(expected.end(), digestInfo.begin(), digestInfo.end());
    EXPECT_EQ(expected, recoverRaw(*signer, signature));
}

TEST_F(SignWithHash, X509RefusesDataLongerThanTheModulusAndTheSessionSignsOn) {
    Bytes signature;
    // One byte more than the modulus holds. The text gives both lengths next to 0x21, which is
    // CKR_DATA_LEN_RANGE.
    EXPECT_EQ(23, sign("x509", Bytes(257, 1), signature));
    EXPECT_STREQ(
        "CPKCS11TokenUtil::signPKCSWithHash -> error 0x21 during C_Sign (257 bytes of data, the "
        "modulus has 256)",
        util.getErrMsg());
    // A full block still signs.
    const Bytes full(256, 0);
    // Raw RSA needs a block that is numerically below the modulus. Zeros are, at full length too;
    // 256 bytes of 0xFF would be too large.
    ASSERT_EQ(0, sign("X509", full, signature)) << util.getErrMsg();
    EXPECT_EQ(full, recoverRaw(*signer, signature));
}

// The parsed signer certificate is kept for the same text only: alternating
// two signers on one token signs each time with the certificate's own key.
TEST_F(SignWithHash, EachCertificateTextSignsWithItsOwnKey) {
    CertificateSpec spec;
    spec.subject = {{"CN", "Second signer"}};
    spec.key = KeyPair::rsa(2048);
    const IssuedCertificate second(spec);
    hsm.tokens().front()->importKeyAndCertificate(second, {0x02}, "second");
    const IssuedCertificate* first = signer.get();
    // The order switches in both directions. If the key of the previous certificate were used
    // again after a switch, the signature would fail against the certificate of that round.
    for (const IssuedCertificate* certificate : {first, &second, first, &second}) {
        Bytes signature;
        ASSERT_EQ(0, sign("SHA256", data, signature, certificate->base64Lines()))
            << util.getErrMsg();
        EXPECT_TRUE(verifies(*certificate, EVP_sha256(), data, signature));
    }
    // A text that is not on the token after one that is.
    Bytes signature;
    // The last text signed with was a valid one, and its key must not be used for a text that
    // matches nothing.
    EXPECT_EQ(4, sign("SHA256", data, signature, "bm90IGEgY2VydGlmaWNhdGU="));
}

TEST_F(SignWithHash, UnknownDigestNameIsRefusedBeforeAnythingElse) {
    ProbedTokenUtil fresh;  // not even started
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    // The hyphen makes "SHA-256" an unknown name. As this object has no module, session or login,
    // code 1 shows that the name is judged before any of those are needed.
    EXPECT_EQ(1, fresh.signPKCSWithHash(signer->base64().c_str(), "SHA-256", data.data(),
                                        data.size(), signature, &length));
    EXPECT_STREQ("CPKCS11TokenUtil::signPKCSWithHash not support digest method[SHA-256]",
                 fresh.getErrMsg());
}

TEST_F(SignWithHash, TextsThatAreNoCertificateOnTheTokenGiveFour) {
    CertificateSpec otherSpec;
    otherSpec.key = KeyPair::rsa(2048, 1);
    const IssuedCertificate notOnToken(otherSpec);
    // Texts that cannot be read as a certificate and a genuine certificate that was never imported
    // give the same code and message, so a caller cannot tell the two cases apart.
    for (const std::string& text :
         {std::string("bm90IGEgY2VydGlmaWNhdGU="), std::string("!"), notOnToken.base64()}) {
        Bytes signature;
        EXPECT_EQ(4, sign("SHA256", data, signature, text)) << text;
        EXPECT_STREQ("CPKCS11TokenUtil::findPrivateKeyByCertEx -> certificate not found in token",
                     util.getErrMsg());
    }
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(
        4, util.signPKCSWithHash(nullptr, "SHA256", data.data(), data.size(), signature, &length));
}

TEST_F(SignWithHash, CertificateWithoutItsKeyGivesThirteen) {
    CertificateSpec otherSpec;
    otherSpec.subject = {{"CN", "Key elsewhere"}};
    otherSpec.key = KeyPair::rsa(2048, 1);
    const IssuedCertificate keyless(otherSpec);
    // Importing the certificate without its key lets the search succeed in its first half and stop
    // in the second, which gives 13 where a missing certificate gives 4.
    hsm.tokens().front()->importCertificate(keyless, Bytes{0x02}, "keyless");
    Bytes signature;
    EXPECT_EQ(13, sign("SHA256", data, signature, keyless.base64()));
    EXPECT_STREQ("CPKCS11TokenUtil::findPrivateKeyByCertEx -> privateKey not found in token",
                 util.getErrMsg());
}

TEST_F(SignWithHash, SignatureLargerThanTheCapacityFailsAndTheSessionSignsOn) {
    Bytes signature(100);
    // A capacity of 100 is below the 256 bytes the signature needs, so the token answers 0x150,
    // CKR_BUFFER_TOO_SMALL.
    CK_ULONG length = signature.size();
    const std::string text = signer->base64();
    EXPECT_EQ(23, util.signPKCSWithHash(text.c_str(), "SHA256", data.data(), data.size(),
                                        signature.data(), &length));
    EXPECT_STREQ("CPKCS11TokenUtil::signPKCSWithHash -> error 0x150 during C_Sign",
                 util.getErrMsg());
    // In PKCS#11 a buffer that is too small leaves the signing operation active, and a new one
    // could not begin in that session. This success shows that the failed call did not leave it
    // so.
    ASSERT_EQ(0, sign("SHA256", data, signature)) << util.getErrMsg();
    EXPECT_TRUE(verifies(*signer, EVP_sha256(), data, signature));
}

TEST_F(SignWithHash, MissingBuffersAreRefusedBeforeTheTokenSigns) {
    const std::string text = signer->base64();
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    // A NULL signature would only ask the token for the length.
    EXPECT_EQ(23, util.signPKCSWithHash(text.c_str(), "SHA256", data.data(), data.size(), nullptr,
                                        &length));
    // The refusal is reported as 0x7, CKR_ARGUMENTS_BAD, in the form of a C_Sign error.
    EXPECT_STREQ("CPKCS11TokenUtil::signPKCSWithHash -> error 0x7 during C_Sign", util.getErrMsg());
    // Data that is null while its length is 20, and below it a null length pointer, are refused
    // with the same code.
    EXPECT_EQ(23, util.signPKCSWithHash(text.c_str(), "X509", nullptr, 20, signature, &length));
    EXPECT_EQ(23, util.signPKCSWithHash(text.c_str(), "X509", data.data(), data.size(), signature,
                                        nullptr));
    Bytes good;
    ASSERT_EQ(0, sign("SHA256", data, good)) << util.getErrMsg();
    EXPECT_TRUE(verifies(*signer, EVP_sha256(), data, good));
}

TEST_F(SignWithHash, FindByModulusReturnsTheKeyOfTheCertificate) {
    Certificate certificate;
    ASSERT_EQ(0, certificate.LoadX509Cert(signer->base64().c_str()));
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(0, util.findPrivateKeyByCertEx(certificate, "ignored", &key)) << util.getErrMsg();
    CK_BYTE id[16] = {};
    // The length field goes in as the room in the array and comes back as the real size of the ID,
    // which then bounds the comparison with kId.
    CK_ATTRIBUTE attribute = {CKA_ID, id, sizeof id};
    ASSERT_CKR(CKR_OK,
               util.functionList()->C_GetAttributeValue(util.session(), key, &attribute, 1));
    EXPECT_EQ(kId, Bytes(id, id + attribute.ulValueLen));
}

// The session is closed behind the object's back while another session of
// the process keeps the token logged in: the search opens a new session on
// the same slot and signs.
TEST_F(SignWithHash, LostSessionIsReopenedBeforeTheSearch) {
    CK_FUNCTION_LIST* p11 = util.functionList();
    CK_SESSION_HANDLE keeper = 0;
    // The extra session must be open before the other is closed. PKCS#11 logs an application out
    // when its last session with a token closes, and the private key would then be invisible.
    ASSERT_CKR(CKR_OK,
               p11->C_OpenSession(util.slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &keeper));
    const CK_SESSION_HANDLE lost = util.session();
    ASSERT_CKR(CKR_OK, p11->C_CloseSession(lost));

    Bytes signature;
    ASSERT_EQ(0, sign("SHA1", data, signature)) << util.getErrMsg();
    EXPECT_TRUE(verifies(*signer, EVP_sha1(), data, signature));
    // A different handle proves that the signature came from a reopened session.
    EXPECT_NE(lost, util.session());
    EXPECT_TRUE(util.sessionOpened());
    CK_SESSION_INFO info{};
    ASSERT_CKR(CKR_OK, p11->C_GetSessionInfo(util.session(), &info));
    EXPECT_EQ(util.slot(), info.slotID);
    // This session was opened past the object, so the test has to close it itself.
    p11->C_CloseSession(keeper);
}

TEST_F(SignWithHash, FailedReopenGivesTheCertificateSearchText) {
    ASSERT_CKR(CKR_OK, util.functionList()->C_CloseSession(util.session()));
    // The session is already closed, so the search has to open a new one and fails there. The
    // error 0xE0, CKR_TOKEN_NOT_PRESENT, is nevertheless reported under the certificate search.
    control.failAlways("C_OpenSession", CKR_TOKEN_NOT_PRESENT);
    Bytes signature;
    EXPECT_EQ(23, sign("SHA256", data, signature));
    EXPECT_STREQ(
        "CPKCS11TokenUtil::findPrivateKeyByCertEx -> error 0xE0 during cert C_FindObjectsInit",
        util.getErrMsg());
    EXPECT_FALSE(util.sessionOpened());
}

TEST_F(SignWithHash, TokenPulledAndPutBackGetsANewSessionThatIsNotLoggedIn) {
    // No call on the object comes between removal and return, so it still holds the handle from
    // before and has to discover the loss while signing.
    control.pull(0);
    control.insert(0);
    const CK_SESSION_HANDLE old = util.session();
    Bytes signature;
    // The new session carries the token's login state for the process,
    // which the removal ended: the private key is not visible.
    const int rc = sign("SHA256", data, signature);
    // The certificate is public and is still found without a login, hence 13 for the hidden key
    // and not 4.
    EXPECT_EQ(13, rc) << util.getErrMsg();
    EXPECT_TRUE(util.sessionOpened());
    EXPECT_NE(old, util.session());
    // A new login signs again.
    ASSERT_EQ(0, util.Login(kPin)) << util.getErrMsg();
    ASSERT_EQ(0, sign("SHA256", data, signature)) << util.getErrMsg();
    EXPECT_TRUE(verifies(*signer, EVP_sha256(), data, signature));
}

}  // namespace
}  // namespace keystead::testing
