// The whole road of an enrolment as a bank's page runs it: the request
// (verified by openssl), the CA's certificate installed (read back by
// pkcs11-tool), then Pickwell selects it and Inkstone signs with it
// (verified by OpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "seedwell_page.h"

namespace seedwell::testing {
namespace {

using keystead::testing::ControlLibrary;
using keystead::testing::ControlPage;
using keystead::testing::SlotLook;

// One run of the road: the label becomes part of the test's name, and algorithm is the signature
// name that openssl must print for the request.
struct RoadCase {
    const char* label;
    LONG bits;
    bool model400;
    const char* algorithm;
};

class EnrollRoad : public SeedwellPage, public ::testing::WithParamInterface<RoadCase> {};

// Requests a certificate, has it issued, installs it, reads it back and then installs it again to
// meet the duplicate check. Assertions that stop the test guard the values the later steps build
// on.
TEST_P(EnrollRoad, RequestsAndInstallsACertificateBesideTheNewKeyPair) {
    addToken("Token 0");
    // The slot's look is set before the control starts, so that the whole run sees the same model.
    if (GetParam().model400) {
        tokens_.setSlot(0, SlotLook{.model = "Model 400"});
    }
    ASSERT_EQ(start(), S_OK) << lastError();
    // The login answer is queued before the request that opens the dialog.
    answerLogin({L"1234"});
    const Answer answer = request(L"Signer", GetParam().bits);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(lastCode(), 0);
    const std::string text = requestText(answer);
    // The length check comes first because substr throws when its start lies beyond the end of the
    // text.
    ASSERT_GT(text.size(), 76u) << lastError();
    EXPECT_EQ(text.substr(76, 2), "\r\n");
    std::string printed;
    EXPECT_TRUE(opensslVerifiesRequest(text, &printed)) << printed;
    EXPECT_NE(printed.find(GetParam().algorithm), std::string::npos) << printed;
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{201, 202}));

    // The CA's answer installs without a second login.
    const std::string issued = issue(text);
    ASSERT_FALSE(issued.empty());
    const Answer installed = install(issued);
    EXPECT_EQ(installed.code(), 0) << lastError();
    EXPECT_EQ(installed.hr, S_OK);
    // The comparison uses the bytes stored on the token, not what the control reports about them.
    EXPECT_EQ(readBackCertificate(kPin), firstCertificateOf(issued));
    const std::string objects = listObjects(kPin);
    const std::size_t certificate = objects.find("Certificate Object");
    // The label and ID are searched from the certificate's position onwards, so entries listed
    // before it, such as a key with the same label, cannot satisfy the check. The label is the
    // "CN=" text given to the key pair, and the ID is the fixed byte 0x01.
    ASSERT_NE(certificate, std::string::npos) << objects;
    EXPECT_NE(objects.find("label:      CN=Signer", certificate), std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         01", certificate), std::string::npos) << objects;

    // The second installation matches in key as well as in serial and issuer. The key is compared
    // first, so the message names the public key check.
    const Answer again = install(issued);
    EXPECT_EQ(again.code(), 528);
    EXPECT_EQ(again.hr, S_FALSE);
    EXPECT_EQ(lastError(),
              "QVEnroll::installCert -> Token::LoadPKCS7Certificate()-> Certificate already "
              "installed (public key check).");
    // Still two dialogs, both from the request: neither installation asked for a login.
    EXPECT_EQ(op_.openedDialogs().size(), 2u);
}

// The signature algorithm follows the key length and not the model: 1024 bits give SHA-1 and 2048
// bits SHA-256 on both. The labels must stay unique and free of spaces, since GoogleTest builds
// test names from them.
INSTANTIATE_TEST_SUITE_P(
    Roads, EnrollRoad,
    ::testing::Values(RoadCase{"Raw1024", 1024, false, "sha1WithRSAEncryption"},
                      RoadCase{"Raw2048", 2048, false, "sha256WithRSAEncryption"},
                      RoadCase{"Model400_1024", 1024, true, "sha1WithRSAEncryption"},
                      RoadCase{"Model400_2048", 2048, true, "sha256WithRSAEncryption"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SeedwellPage, TheCommonNameKeepsItsChineseBytesInTheRequest) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    std::string printed;
    EXPECT_TRUE(opensslVerifiesRequest(requestText(request(L"王小明", 1024)), &printed)) << printed;
    // The name passes from wide text to bytes in the request, and openssl must print the same
    // characters back.
    EXPECT_NE(printed.find("commonName                = 王小明"), std::string::npos) << printed;
}

// Inkstone's digest road on a token that is not a "Model 400": raw RSA over
// a modulus-length block holding the bare SHA-256 digest of the data.
// OpenSSL recovers the block with the certificate's public key.
bool opensslRecoversTheDigest(const Bytes& certificateDer, const std::string& data,
                              const std::wstring& hex) {
    // d2i_X509 moves the pointer it is given, so a separate cursor is used.
    const unsigned char* cursor = certificateDer.data();
    keystead::ossl::X509Ptr certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())));
    if (!certificate) {
        return false;
    }
    const Bytes signature = keystead::testing::fromHex(hex);
    keystead::ossl::EvpPkeyCtxPtr context(
        EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr));
    // The length goes in as the room in the buffer and comes back as the number of bytes
    // recovered.
    std::size_t length = signature.size();
    Bytes recovered(length);
    // Without padding OpenSSL returns the whole block, filler included. For a 2048-bit key that is
    // 256 bytes: a 32-byte digest and 224 zeros. A PKCS#1 padding mode would reject such a block.
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature.data(),
                                signature.size()) != 1) {
        return false;
    }
    recovered.resize(length);
    return recovered == keystead::testing::zeroPadded(
                            keystead::testing::digestOf(EVP_sha256(), data), signature.size());
}

// Takes one certificate through three controls in turn; the text Pickwell selects is handed
// unchanged to Inkstone.
TEST_F(SeedwellPage, PickwellSelectsTheNewCertificateAndInkstoneSignsWithIt) {
    addToken("Token 0");
    tokens_.setSlot(0, SlotLook{.description = "Rainbow iKey 3000"});
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    const std::string issued = issue(requestText(request(L"Enrolled Signer", 2048)));
    ASSERT_FALSE(issued.empty());
    ASSERT_EQ(install(issued).code(), 0) << lastError();
    const Bytes certificate = firstCertificateOf(issued);
    // The enrolment control is released before the next one opens the token.
    control_.reset();  // the page leaves the enrolment

    // The library object is declared before its control, so it is destroyed after it. The Inkstone
    // pair below keeps the same order.
    ControlLibrary pickwellLibrary("pickwell/libpickwell.so");
    auto pickwell = ControlLibrary::create(L"Pickwell.PickwellCtrl");
    ASSERT_TRUE(pickwell);
    keystead::testing::sitePage(pickwell.get(), L"https://localhost/ebank/sign.html");
    ControlPage selection(pickwell.get());
    ASSERT_EQ(selection.put(L"PKCS11LibName", L"dkck201.dll"), S_OK);
    ASSERT_EQ(selection.call(L"selectCertificate").code(), 0)
        << keystead::platform::toUtf8(selection.lastError());
    const std::wstring chosen = selection.text(L"certificate");
    std::string oneLine = keystead::platform::toUtf8(chosen);
    // Line breaks are removed only from this copy, for the comparison; chosen keeps its layout for
    // signPKCS1.
    std::erase(oneLine, '\r');
    std::erase(oneLine, '\n');
    EXPECT_EQ(oneLine, keystead::testing::toBase64(certificate));

    ControlLibrary inkstoneLibrary("inkstone/libinkstone.so");
    auto inkstone = ControlLibrary::create(L"Inkstone.InkstoneCtrl");
    ASSERT_TRUE(inkstone);
    keystead::testing::sitePage(inkstone.get(), L"https://localhost/ebank/sign.html");
    ControlPage signing(inkstone.get());
    ASSERT_EQ(signing.call(L"initSecCtrl", {L"dkck201.dll"}).code(), 0)
        << keystead::platform::toUtf8(signing.lastError());
    signing.putSwitch(L"EnableLoginAgency", true);
    signing.put(L"LoginAgencyType", 4);
    signing.putSwitch(L"PWDCatch", false);
    // The handler is registered before signPKCS1, because the PIN dialog opens during that call.
    op_.nextDialog([](ui::DialogDriver& d) {
        keystead::testing::typeInto(d.window(), 201, L"1234");  // the token PIN dialog
        d.window().click(IDOK);
    });
    const std::string data = "Transfer 100.00 TWD";
    ASSERT_EQ(
        signing.call(L"signPKCS1", {chosen, L"SHA256", keystead::platform::toWide(data)}).code(), 0)
        << keystead::platform::toUtf8(signing.lastError());
    // The signature is checked against the certificate read from the CA's answer, which ties the
    // signing key to the one enrolled above.
    EXPECT_TRUE(opensslRecoversTheDigest(certificate, data, signing.resultHex()));
}

}  // namespace
}  // namespace seedwell::testing
