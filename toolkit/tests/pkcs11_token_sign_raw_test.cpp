// The raw signing road: key by the certificate's CKA_ID, CKM_RSA_X_509,
// checked with OpenSSL's public-key arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "token_fixture.h"

namespace keystead::testing {
namespace {

// A block below every modulus: a leading zero byte, then a pattern.
Bytes blockFor(int bits) {
    Bytes block(static_cast<std::size_t>(bits / 8));
    // The vector starts zero-filled and the loop begins at 1, so block[0] stays 0. Raw RSA needs a
    // number below the modulus, and a block of the modulus' full length with a zero first byte
    // meets that for each key size here.
    for (std::size_t i = 1; i < block.size(); ++i) {
        // The cast keeps the low eight bits: i = 1 gives 38, i = 8 gives 255, and i = 9 gives 286,
        // stored as 30.
        block[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    return block;
}

// Signs a block given as hexadecimal text. The result code goes out through code, and the returned
// string is whatever text the call left in the buffer, so callers check the code before using it.
std::string sign(CPKCS11TokenUtil& token, const std::string& hexBlock, int* code) {
    // Room for 8192 bytes in hexadecimal and a terminator; the largest key here, 4096 bits, needs
    // 1024 characters. The zero fill makes the buffer a valid empty string when a refused call
    // writes nothing.
    std::vector<char> out(2 * 8192 + 1, '\0');
    *code = token.signPKCS7(hexBlock.c_str(), out.data());
    return out.data();
}

// Runs the signer fixture once for each key size. The parameter is the size in bits, and SetUp
// reads it through keyBits() when it makes the key, before the test body starts.
class RawSigning : public SignerToken, public ::testing::WithParamInterface<int> {
protected:
    int keyBits() const override { return GetParam(); }
};

TEST_P(RawSigning, SignatureRecoversToTheBlockWithOpenSsl) {
    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0) << token.getErrMsg();
    ASSERT_EQ(token.Login(kPin), 0) << token.getErrMsg();
    // CR LF line breaks in the Base64 text find the same certificate.
    ASSERT_EQ(token.findPrivateKeyByCert(signer->base64Lines().c_str()), 0) << token.getErrMsg();

    const Bytes block = blockFor(GetParam());
    int code = -2;
    const std::string lower = sign(token, toHex(block, false), &code);
    ASSERT_EQ(code, 0) << token.getErrMsg();
    // Each signature byte becomes two hexadecimal characters, so the length is bits / 4: a
    // 2048-bit key gives 256 bytes and 512 characters.
    EXPECT_EQ(lower.size(), static_cast<std::size_t>(GetParam() / 4));
    EXPECT_TRUE(std::none_of(lower.begin(), lower.end(), [](char c) { return std::islower(c); }));
    // The public-key operation has to give back the whole block, its leading zero byte included,
    // because the vectors are compared by length as well as by content.
    EXPECT_EQ(recoverRaw(*signer, fromHex(lower)), block);

    // The identifier stays valid: a second signature with the same key.
    const std::string upper = sign(token, toHex(block, true), &code);
    ASSERT_EQ(code, 0) << token.getErrMsg();
    // CKM_RSA_X_509 adds no random padding, so equal input bytes give equal signatures. A
    // difference would mean that the case of the input digits had changed the decoded block.
    EXPECT_EQ(upper, lower) << "raw RSA of the same bytes under the same key";
}

INSTANTIATE_TEST_SUITE_P(KeySizes, RawSigning, ::testing::Values(1024, 2048, 4096));

TEST_F(SignerToken, OneLineBase64FindsTheCertificateToo) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 0) << token.getErrMsg();
}

TEST_F(SignerToken, CertificateNotOnTheTokenGives4) {
    CertificateSpec other;
    other.key = KeyPair::rsa(2048, 1);
    const IssuedCertificate stranger(other);
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    // A well-formed certificate that is absent, text that is no Base64 and an empty text all end
    // in the same code and message; a caller can't tell them apart. No login is needed to get this
    // answer.
    for (const std::string& text :
         {stranger.base64(), std::string("not base64 at all!"), std::string()}) {
        EXPECT_EQ(token.findPrivateKeyByCert(text.c_str()), 4);
        EXPECT_STREQ(token.getErrMsg(),
                     "CPKCS11TokenUtil::findPrivateKeyByCert -> certificate not found in token");
    }
    EXPECT_EQ(token.findPrivateKeyByCert(nullptr), 4);
}

// Builds on SimulatedTokens instead of SignerToken, so that the token holds a certificate with no
// private key beside it.
TEST_F(SimulatedTokens, CertificateWithoutItsKeyGives13WhenSigning) {
    Token& tokenOnHsm = addToken(0);
    CertificateSpec spec;
    const IssuedCertificate lonely(spec);
    tokenOnHsm.importCertificate(lonely, {0x09}, "no key");
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    // Finding the certificate succeeds without its key, because this step yields just the
    // identifier. The private key is looked up when signing, which is why the missing key shows up
    // there as 13, under a text that still names findPrivateKeyByCert.
    ASSERT_EQ(token.findPrivateKeyByCert(lonely.base64().c_str()), 0) << token.getErrMsg();
    int code = 0;
    sign(token, toHex(blockFor(2048)), &code);
    EXPECT_EQ(code, 13);
    EXPECT_STREQ(token.getErrMsg(),
                 "CPKCS11TokenUtil::findPrivateKeyByCert -> privateKey not found in token");
}

TEST_F(SignerToken, LengthQueryAnsweredBufferTooSmallStillYieldsTheIdentifier) {
    // A length query is C_GetAttributeValue with a NULL pValue. The simulator answers it with a
    // buffer-too-small code, and the search must go on with the reported length; the recovered
    // block shows that the identifier led to the right key.
    control.bufferTooSmallOnLengthQuery(true);
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    ASSERT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 0) << token.getErrMsg();
    int code = -2;
    const std::string signature = sign(token, toHex(blockFor(2048)), &code);
    ASSERT_EQ(code, 0) << token.getErrMsg();
    EXPECT_EQ(recoverRaw(*signer, fromHex(signature)), blockFor(2048));
}

TEST_F(SignerToken, AttributeReadFailuresHaveTheirTexts) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    // Fails the first of the two attribute reads, the one that asks for the length of the CKA_ID.
    // CKR_DEVICE_ERROR is the 0x30 in the text.
    control.lengthQueryAnswer(CKR_DEVICE_ERROR);
    EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 23);
    EXPECT_STREQ(
        token.getErrMsg(),
        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during 1. C_GetAttributeValue");
    // The forced length answer has to go first, or the next search would stop at read 1 again.
    // Then one call is let through and the second, which fetches the value, fails.
    control.clear();
    control.failAfter("C_GetAttributeValue", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 23);
    EXPECT_STREQ(
        token.getErrMsg(),
        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during 2. C_GetAttributeValue");
}

// The simulator's function list with a length query that reports a CKA_ID
// no allocation can hold (CK_UNAVAILABLE_INFORMATION), as a faulty module
// might.
CK_FUNCTION_LIST g_hugeIdList{};
// The module's own entry, which hugeIdLength forwards to. It must be set before the replaced list
// is in use.
CK_C_GetAttributeValue g_realGetAttributeValue = nullptr;
CK_RV hugeIdLength(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                   CK_ULONG count) {
    const CK_RV rv = g_realGetAttributeValue(session, object, attributes, count);
    // Changes just the length query for a single CKA_ID. Reads with a buffer and queries for other
    // attributes keep the module's answer.
    if (count == 1 && attributes[0].type == CKA_ID && attributes[0].pValue == nullptr) {
        attributes[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    }
    return rv;
}

// Gives the test access to the function list and to the stored identifier length, which the base
// class keeps from outside callers.
class HugeIdToken : public ProbedTokenUtil {
public:
    // Call it after init(), since it copies the list of the loaded module. The copy keeps the
    // other entries working and leaves the module's own list as it was; the real entry is saved
    // before calls are sent through the copy.
    void reportHugeIdLengths() {
        g_hugeIdList = *functionList();
        g_realGetAttributeValue = functionList()->C_GetAttributeValue;
        g_hugeIdList.C_GetAttributeValue = hugeIdLength;
        callThrough(&g_hugeIdList);
    }
    CK_ULONG idLength() const { return m_ulCKAIDLen; }
};

TEST_F(SignerToken, IdentifierThatCannotBeAllocatedLeavesNoLengthBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts on the huge request";
#endif
    HugeIdToken token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    token.reportHugeIdLengths();
    EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 2);
    // CK_UNAVAILABLE_INFORMATION has all bits set, so the requested size appears as -1 when
    // printed as a signed number.
    EXPECT_STREQ(token.getErrMsg(),
                 "CPKCS11TokenUtil::findPrivateKeyByCert -> Allocate CKA_ID Memory[-1] Error");
    // The length must fall back to 0 with the failed allocation. Otherwise the later key search
    // would pair a missing buffer with the huge length.
    EXPECT_EQ(token.idLength(), 0u);
    // The key search asks for an empty identifier, not a NULL one of the
    // reported length; no key has it.
    int code = 0;
    sign(token, toHex(blockFor(2048)), &code);
    EXPECT_EQ(code, 13) << token.getErrMsg();
}

// One failing search call: the PKCS#11 function that is forced to fail and the error text expected
// for it.
struct SearchFailureCase {
    const char* function;
    const char* text;
    // A forced answer to C_FindObjectsFinal never reaches SoftHSM2, whose
    // search then stays active: only the other two can be retried.
    bool retried;
};

class SearchFailures : public SignerToken,
                       public ::testing::WithParamInterface<SearchFailureCase> {};

TEST_P(SearchFailures, Give23AndLeaveTheSessionUsable) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    // The forced failure lasts until clear(), so the retry below has to clear it first.
    control.failAlways(GetParam().function, CKR_DEVICE_ERROR);
    EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 23);
    EXPECT_STREQ(token.getErrMsg(), GetParam().text);
    if (GetParam().retried) {
        control.clear();
        EXPECT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 0) << token.getErrMsg();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SearchFailures,
    ::testing::Values(
        SearchFailureCase{"C_FindObjectsInit",
                          "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during cert "
                          "C_FindObjectsInit",
                          true},
        SearchFailureCase{"C_FindObjects",
                          "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during cert "
                          "C_FindObjects",
                          true},
        SearchFailureCase{"C_FindObjectsFinal",
                          "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during cert "
                          "C_FindObjectsFinal",
                          false}));

TEST_F(SignerToken, BadHexadecimalGivesMinusOneAndKeepsTheText) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    // A failed search puts a known text in place, so the loop can show that a refused hexadecimal
    // string leaves it alone.
    ASSERT_EQ(token.findPrivateKeyByCert("garbage"), 4);
    const std::string before = token.getErrMsg();
    // In turn: an odd number of digits, a bad second digit, a space inside a text of even length,
    // and a bad first pair.
    for (const char* hex : {"abc", "0g", "00 1", "zz00"}) {
        int code = 0;
        sign(token, hex, &code);
        EXPECT_EQ(code, -1) << hex;
        EXPECT_EQ(token.getErrMsg(), before);
    }
}

TEST_F(SignerToken, TokenRefusalsGive23WithTheirTexts) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    // The certificate is found before login, and the identifier from this call serves all the
    // signing attempts below.
    ASSERT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 0);
    int code = 0;
    // Not logged in: the private key is not even visible.
    sign(token, toHex(blockFor(2048)), &code);
    EXPECT_EQ(code, 13);

    ASSERT_EQ(token.Login(kPin), 0);
    Bytes tooLong = blockFor(2048);
    // Makes 257 bytes for a 256-byte modulus. The token refuses the length in C_Sign with
    // CKR_DATA_LEN_RANGE, 0x21.
    tooLong.push_back(0x01);
    sign(token, toHex(tooLong), &code);
    EXPECT_EQ(code, 23);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::signRSA -> error 0x21 during C_Sign");

    control.failAlways("C_SignInit", CKR_KEY_FUNCTION_NOT_PERMITTED);
    sign(token, toHex(blockFor(2048)), &code);
    EXPECT_EQ(code, 23);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::signRSA -> error 0x68 during C_SignInit");
}

TEST_F(SignerToken, PulledTokenMakesTheSignatureFail) {
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    ASSERT_EQ(token.findPrivateKeyByCert(signer->base64().c_str()), 0);
    // The token goes away after the identifier was found, so the failure has to come from the
    // signing call itself.
    control.pull(0);
    int code = 0;
    sign(token, toHex(blockFor(2048)), &code);
    EXPECT_EQ(code, 23);
}

TEST_F(SignerToken, NullSignatureBufferIsRefused) {
    CPKCS11TokenUtil token;
    // The token object was not initialised, so the refusal of a null output buffer with 99 depends
    // on neither a module nor a session.
    EXPECT_EQ(token.signPKCS7("00", nullptr), 99);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::signPKCS7 -> unknown error");
}

}  // namespace
}  // namespace keystead::testing
