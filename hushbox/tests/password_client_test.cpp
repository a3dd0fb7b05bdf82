// The PIN block builder, read back by the openssl command line as the
// bank's server would read it.
#include "hushbox/password_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "block_oracle.h"
#include "platform/debug.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"

namespace hushbox::testing {
namespace {

using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::TestEnvironment;

// The server: a key pair whose private half openssl reads from a file.
struct Server {
    explicit Server(int bits, int instance = 0)
        : Server(KeyPair::rsa(bits, instance),
                 std::to_string(bits) + "-" + std::to_string(instance)) {}
    Server(KeyPair pair, const std::string& name) : key(std::move(pair)) {
        keyFile = shell::path("server-" + name + ".pem");
        std::ofstream(keyFile) << key.privateKeyPem();
    }
    std::string modulusHex() const { return hexOf(key.modulus(), true); }
    std::string certificateBase64() const {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "PIN Server"}};
        spec.key = key;
        return IssuedCertificate(spec).base64Lines();
    }
    KeyPair key;
    std::string keyFile;
};

// Checks the length first and then the opened fields, working out K and P from the server's key
// and the PIN instead of from the block, so a wrong length byte cannot hide itself.
void expectBlockHolds(const char* blockHex, const Server& server, const std::string& id,
                      const std::string& pin) {
    // Stops here on NULL, since strlen() and the conversion to std::string below need a real
    // string.
    ASSERT_NE(blockHex, nullptr);
    // Rounds bits up to bytes: 512 gives 64, 1024 gives 128 and 1152 gives 144.
    const std::size_t k = static_cast<std::size_t>(server.key.bits() + 7) / 8;
    const std::size_t p = paddedPin(pin).size();
    // Two digits for a byte, with 26 bytes for the two length bytes, the id and the MAC. A 512-bit
    // key with the PIN "1" gives 2 * (26 + 64 + 8) = 196 digits.
    EXPECT_EQ(std::strlen(blockHex), 2 * (26 + k + p));
    const OpenedBlock opened = openBlock(blockHex, server.keyFile);
    EXPECT_EQ(opened.k, k);
    EXPECT_EQ(opened.keyBlockRest, Bytes(k - 16, 0)) << "zero bytes after the session key";
    std::string paddedId = id;
    // Counts bytes, not characters: the UTF-8 id of the table below has 6 bytes for its 4
    // characters and so gets ten spaces.
    paddedId.resize(16, ' ');
    EXPECT_EQ(opened.userId, paddedId);
    EXPECT_EQ(opened.mac, opened.expectedMac) << "the second CBC block of the id";
    // If the oracle gives up early, both MACs are empty and compare equal; this keeps that from
    // passing as a match.
    EXPECT_FALSE(opened.mac.empty());
    // P counts the filled PIN, not its digits: the PIN "1" has P 8.
    EXPECT_EQ(opened.p, p);
    EXPECT_EQ(opened.pinBlock, paddedPin(pin));
}

struct BlockCase {
    const char* name;
    int bits;
    // Chooses the entry point: the certificate method, or the public-key method with the modulus
    // as hexadecimal.
    bool byCertificate;
    std::string userId;
    std::string pin;
};

// The parameterized tests run under the name Keys/PinBlock. The plain TEST(PinBlock, ...) cases
// further down form a suite of their own and do not use this class.
class PinBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(PinBlock, OpensFieldByFieldWithOpenssl) {
    const BlockCase& c = GetParam();
    const Server server(c.bits);
    CPasswordClient client;
    const int rc = c.byCertificate
                       ? client.encrypt_PINByCert(server.certificateBase64().c_str(),
                                                  c.userId.c_str(), c.pin.c_str())
                       : client.encrypt_PINByPublicKey(c.bits, server.modulusHex().c_str(), "10001",
                                                       c.userId.c_str(), c.pin.c_str());
    // Fatal, because without a success there is no block to open; the client's own text says why.
    ASSERT_EQ(rc, 0) << client.getErrMsg();
    expectBlockHolds(client.getEncryptedBlock(), server, c.userId, c.pin);
}

// The cases vary K (64, 128 and 144), the fill of the PIN and that of the id. Pin248 is the
// longest PIN accepted: 248 is a multiple of 8, so P is 248 and fits its byte. The literal of
// Utf8Id is split because a, b and c are hexadecimal digits and would otherwise be read as part of
// the last \x escape.
INSTANTIATE_TEST_SUITE_P(
    Keys, PinBlock,
    ::testing::Values(BlockCase{"Hex1024Pin8", 1024, false, "A123456789", "12345678"},
                      BlockCase{"Hex1024Pin9Id16", 1024, false, "A1234567890BCDEF", "123456789"},
                      BlockCase{"Hex512", 512, false, "u", "1"},
                      BlockCase{"Cert1024", 1024, true, "A123456789", "12345678"},
                      BlockCase{"Cert1152Pin9", 1152, true, "A1234567890BCDEF", "123456789"},
                      BlockCase{"Pin248", 1024, false, "A1", std::string(248, '7')},
                      BlockCase{"Utf8Id", 1024, false,
                                "\xe7\x8e\x8b"
                                "abc",
                                "0000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinBlock, TwoRunsGiveDifferentBlocksAndAFailureKeepsTheLast) {
    const Server server(1024);
    CPasswordClient client;
    // Before the first success the block is NULL, not an empty string.
    EXPECT_EQ(client.getEncryptedBlock(), nullptr);
    ASSERT_EQ(
        client.encrypt_PINByPublicKey(1024, server.modulusHex().c_str(), "10001", "user", "1234"),
        0);
    // Copied into a string, since the comparison needs the text of the first run after the second
    // run has replaced the block.
    const std::string first = client.getEncryptedBlock();
    ASSERT_EQ(
        client.encrypt_PINByPublicKey(1024, server.modulusHex().c_str(), "10001", "user", "1234"),
        0);
    const std::string second = client.getEncryptedBlock();
    EXPECT_NE(first, second);
    // Shows where the difference comes from: the session keys themselves differ. If the oracle
    // failed on both blocks the keys would be empty and equal, and this would fail too.
    EXPECT_NE(openBlock(first, server.keyFile).sessionKey,
              openBlock(second, server.keyFile).sessionKey);
    expectBlockHolds(second.c_str(), server, "user", "1234");

    // The id is 17 bytes long, one more than the field holds, so the call fails after two
    // successes.
    EXPECT_EQ(client.encrypt_PINByPublicKey(1024, server.modulusHex().c_str(), "10001",
                                            "seventeen bytes!!", "1234"),
              1);
    EXPECT_STREQ(client.getErrMsg(),
                 "CPasswordClient::compute_UserIdMAC -> User Id length is invalid");
    // Compares the contents, as one side is a std::string: the refused call has neither cleared
    // nor changed the block.
    EXPECT_EQ(client.getEncryptedBlock(), second);
}

// A DER integer has a zero byte in front when its top bit is set, so a modulus copied from an
// encoding may have 129 bytes. It must still count as 1024 bits, and "010001" must mean the same
// exponent as "10001".
TEST(PinBlock, ModulusWithLeadingZeroBytesOfItsEncodingIsTheSameKey) {
    const Server server(1024);
    CPasswordClient client;
    ASSERT_EQ(client.encrypt_PINByPublicKey(1024, ("00" + server.modulusHex()).c_str(), "010001",
                                            "user", "1234"),
              0)
        << client.getErrMsg();
    expectBlockHolds(client.getEncryptedBlock(), server, "user", "1234");
}

// Refusals: the code and the text, and no block.
struct RefusalCase {
    const char* name;
    int bits;
    // A second special word, "NULL", makes the test pass a null pointer, which a std::string
    // cannot express.
    std::string modulus;  // "server" for the server's own
    const char* exponent;
    std::string userId;
    std::string pin;
    int code;
    std::string text;
};

class PinBlockRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PinBlockRefusal, GivesTheCodeAndText) {
    const RefusalCase& c = GetParam();
    const Server server(1024);
    // A named string, so that the pointer taken from it below stays valid during the call.
    const std::string modulus = c.modulus == "server" ? server.modulusHex() : c.modulus;
    CPasswordClient client;
    EXPECT_EQ(client.encrypt_PINByPublicKey(c.bits, c.modulus == "NULL" ? nullptr : modulus.c_str(),
                                            c.exponent, c.userId.c_str(), c.pin.c_str()),
              c.code);
    EXPECT_EQ(std::string(client.getErrMsg()), c.text);
    // The client is new in each case, so NULL here means that the refused call stored nothing.
    EXPECT_EQ(client.getEncryptedBlock(), nullptr);
}

std::string smallExponent(const std::string& caller) {
    return caller +
           " -> CEncryptUtil::set_PublicKey -> input key's public exponent is below 65537: the "
           "session key's RSA block has no padding, so a small exponent would give the session "
           "key away";
}
const std::string kSmallExponent = smallExponent("CPasswordClient::get_PubKeyFromPubKeyInfo");

// Shared by the refusals for an exponent of zero, one, an even number or no digits, and for an
// empty modulus.
const std::string kNotRsa =
    "CPasswordClient::get_PubKeyFromPubKeyInfo -> CEncryptUtil::set_PublicKey -> input key is no "
    "RSA public key (modulus or exponent even, or exponent below 3)";

// A 1024-bit modulus that begins 01 00: every session key, which begins with
// a non-zero byte, makes a larger block.
std::string unpassableModulus() {
    // 4 + 250 + 2 digits make 128 bytes, which agrees with modulusBits 1024, and the last byte F3
    // is odd. The modulus therefore passes the earlier checks and the failure comes from the trial
    // encryption.
    return "0100" + std::string(250, 'F') + "F3";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PinBlockRefusal,
    ::testing::Values(
        RefusalCase{"IdOf17Bytes", 1024, "server", "10001", std::string(17, 'u'), "1234", 1,
                    "CPasswordClient::compute_UserIdMAC -> User Id length is invalid"},
        RefusalCase{"PinOf249", 1024, "server", "10001", "u", std::string(249, '1'), 1,
                    "CPasswordClient::start_Encrypt -> User PIN is longer than 248 bytes"},
        RefusalCase{"ModulusNotHex", 1024, "12G4", "10001", "u", "1", 3,
                    "CPasswordClient::get_PubKeyFromPubKeyInfo -> <<CConvertASCII::my_ctoi>>Input "
                    "data error!error code:-1"},
        RefusalCase{"ExponentNotHex", 1024, "server", "1000Z", "u", "1", 3,
                    "CPasswordClient::get_PubKeyFromPubKeyInfo -> <<CConvertASCII::my_ctoi>>Input "
                    "data error!error code:-1"},
        RefusalCase{"ExponentZero", 1024, "server", "0", "u", "1", 1, kNotRsa},
        RefusalCase{"ExponentOne", 1024, "server", "1", "u", "1", 1, kNotRsa},
        RefusalCase{"ExponentEven", 1024, "server", "10000", "u", "1", 1, kNotRsa},
        // Raw RSA of the zero-filled session key under a small exponent is
        // undone by an integer root.
        RefusalCase{"Exponent3", 1024, "server", "3", "u", "1", 1, kSmallExponent},
        RefusalCase{"Exponent5", 1024, "server", "05", "u", "1", 1, kSmallExponent},
        RefusalCase{"Exponent7", 1024, "server", "7", "u", "1", 1, kSmallExponent},
        RefusalCase{"Exponent65535", 1024, "server", "FFFF", "u", "1", 1, kSmallExponent},
        RefusalCase{"Exponent3WithLeadingZeros", 1024, "server", "0000000003", "u", "1", 1,
                    kSmallExponent},
        RefusalCase{"ExponentEmpty", 1024, "server", "", "u", "1", 1, kNotRsa},
        RefusalCase{"ModulusEmpty", 1024, "", "10001", "u", "1", 1, kNotRsa},
        RefusalCase{"ModulusNull", 1024, "NULL", "10001", "u", "1", 1,
                    "CPasswordClient::get_PubKeyFromPubKeyInfo -> CEncryptUtil::set_PublicKey -> "
                    "input KeyModulus is NULL or KeyExponents is NULL"},
        RefusalCase{"BitsDoNotMatch", 512, "server", "10001", "u", "1", 1,
                    "CPasswordClient::get_PubKeyFromPubKeyInfo -> modulus of 128 bytes does not "
                    "match modulusBits 512"},
        RefusalCase{"NoSessionKeyCanPass", 1024, unpassableModulus(), "10001", "u", "1", 40,
                    "CPasswordClient::gen_SessionKey -> no session key passed the trial RSA "
                    "encryption under the server key in 64 attempts: "
                    "CEncryptUtil::encrypt_BufByPublicKey -> call RSA_public_encrypt failed: data "
                    "too large for modulus"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CertificateRefusal {
    const char* name;
    std::string certificate;
    int code;
    std::string text;
};

class PinBlockCertificateRefusal : public ::testing::TestWithParam<CertificateRefusal> {};

// The id and PIN are good ones, so the refusal can come only from the certificate or its key.
TEST_P(PinBlockCertificateRefusal, GivesTheCodeAndText) {
    const CertificateRefusal& c = GetParam();
    CPasswordClient client;
    EXPECT_EQ(client.encrypt_PINByCert(c.certificate.c_str(), "u", "1234"), c.code);
    EXPECT_EQ(std::string(client.getErrMsg()), c.text);
    EXPECT_EQ(client.getEncryptedBlock(), nullptr);
}

// A certificate that decodes properly but holds an elliptic-curve key, so the failure moves from
// reading the certificate to importing its key.
std::string ecCertificate() {
    CertificateSpec spec;
    spec.key = KeyPair::ec();
    return IssuedCertificate(spec).base64();
}

std::string certificateWithExponent(unsigned long exponent) {
    CertificateSpec spec;
    spec.key = KeyPair::generateRsa(1024, exponent);
    return IssuedCertificate(spec).base64();
}

// A valid RSA certificate whose key has 2048 / 8 = 256 bytes, one more than a length byte can
// state.
std::string rsa2048Certificate() {
    CertificateSpec spec;
    spec.key = KeyPair::rsa(2048);
    return IssuedCertificate(spec).base64();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, PinBlockCertificateRefusal,
    ::testing::Values(
        CertificateRefusal{"NotACertificate", "SGVsbG8gd29ybGQ=", 3,
                           "CPasswordClient::getPubKey_FromCert -> error 0x8009310b during "
                           "CertCreateCertificateContext"},
        CertificateRefusal{"EcKey", ecCertificate(), 3,
                           "CPasswordClient::getPubKey_FromCert -> error 0x80090008 during "
                           "CryptImportPublicKeyInfo"},
        CertificateRefusal{"Exponent3", certificateWithExponent(3), 1,
                           smallExponent("CPasswordClient::getPubKey_FromCert")},
        CertificateRefusal{"Exponent5", certificateWithExponent(5), 1,
                           smallExponent("CPasswordClient::getPubKey_FromCert")},
        CertificateRefusal{"Exponent7", certificateWithExponent(7), 1,
                           smallExponent("CPasswordClient::getPubKey_FromCert")},
        CertificateRefusal{"Exponent65535", certificateWithExponent(65535), 1,
                           smallExponent("CPasswordClient::getPubKey_FromCert")},
        // K = 256 would not fit the block's length byte.
        CertificateRefusal{"Rsa2048", rsa2048Certificate(), 1,
                           "CPasswordClient::start_Encrypt -> server key of 256 bytes is longer "
                           "than the block's length byte allows (255)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the steps one by one instead of through encrypt_PINByCert(): the context, the key from the
// certificate, then the block. They depend on each other in this order, so a failure in one ends
// the test.
TEST(PinBlock, ACertificateWithExponent65537GivesItsThreeBytes) {
    const Server server(1024);
    CPasswordClient client;
    ASSERT_EQ(client.init_CryptContext(), 0);
    ASSERT_EQ(client.getPubKey_FromCert(server.certificateBase64().c_str()), 0)
        << client.getErrMsg();
    // The key held is the certificate's: a block made with it opens with
    // the server's private key.
    ASSERT_EQ(client.start_Encrypt("user", "1234"), 0) << client.getErrMsg();
    expectBlockHolds(client.getEncryptedBlock(), server, "user", "1234");
}

// Exponents from 65537 up are taken, by hexadecimal and by certificate,
// the four-byte ones included.
TEST(PinBlock, ExponentsFrom65537UpMakeBlocksTheServerOpens) {
    for (const unsigned long exponent : {65537UL, 65539UL, 0x7FFFFFFFUL}) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%lX", exponent);
        SCOPED_TRACE(hex);
        const Server server(KeyPair::generateRsa(1024, exponent), std::string("e-") + hex);
        CPasswordClient byKey;
        ASSERT_EQ(
            byKey.encrypt_PINByPublicKey(1024, server.modulusHex().c_str(), hex, "user", "1234"), 0)
            << byKey.getErrMsg();
        expectBlockHolds(byKey.getEncryptedBlock(), server, "user", "1234");
        CPasswordClient byCertificate;
        ASSERT_EQ(
            byCertificate.encrypt_PINByCert(server.certificateBase64().c_str(), "user", "1234"), 0)
            << byCertificate.getErrMsg();
        expectBlockHolds(byCertificate.getEncryptedBlock(), server, "user", "1234");
    }
}

// No PIN and no key material in the debugger output or in any file.
TEST(PinBlock, LeavesNoSecretInTheDebugOutputOrFiles) {
    const Server server(1024);
    const std::string root = TestEnvironment::instance().root();
    // Walks the whole test directory again at each call, so the two lists can be compared.
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            names.push_back(entry.path().string());
        }
        return names;
    };
    // Taken after the server has written its private key file, which would otherwise count as a
    // file left by the client.
    const std::vector<std::string> before = files();
    std::string debug;
    {
        // Capturing begins before the client is constructed, so output from its constructor is
        // included.
        keystead::platform::DebugCapture capture;
        CPasswordClient client;
        ASSERT_EQ(client.encrypt_PINByPublicKey(1024, server.modulusHex().c_str(), "10001", "user",
                                                "975310"),
                  0);
        // Copied out while the capture still exists; the variable outside the block keeps the text
        // for the check below.
        debug = capture.text();
    }
    // Listed after the client's destructor has run, so a file written during its clean-up is found
    // as well.
    const std::vector<std::string> after = files();
    // Stricter than a search for the PIN: debug output of whatever content fails the test.
    EXPECT_EQ(debug, "");
    for (const std::string& name : after) {
        // Passes over files that were there before and the oracle's own input and output files,
        // which are known by their name.
        if (std::find(before.begin(), before.end(), name) != before.end() ||
            name.find("oracle-") != std::string::npos) {
            continue;
        }
        // A new file is a failure whatever it contains, so the test need not know in what form a
        // secret might be written.
        ADD_FAILURE() << "the run wrote " << name;
    }
}

}  // namespace
}  // namespace hushbox::testing
