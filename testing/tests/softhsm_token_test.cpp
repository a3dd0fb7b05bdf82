// The SoftHSM2 token fixture, read back by pkcs11-tool and openssl.
#include "testing/softhsm_token.h"
#include "testing/ckr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell.h"

namespace keystead::testing {
namespace {

// Makes tokens through the SoftHsm fixture, then checks them from outside it: with pkcs11-tool and
// openssl as separate processes, by reading files on disk, or through a module handle opened here.
// The tests share one SoftHsm::instance(), so tokens made earlier in the process may still exist;
// counts are compared with one taken beforehand, and commands about one token name its slot.
// pkcs11Tool records a non-zero exit as a failed expectation but still returns the output, so
// commands that must fail go to shell::run instead.
std::string pkcs11Tool(const std::string& arguments) {
    shell::Result result =
        shell::run(std::string("pkcs11-tool --module ") + SoftHsm::modulePath() + " " + arguments);
    EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
    return result.output;
}

// Picks the token by slot id and not by label, since nothing here keeps labels unique from one
// test to the next.
std::string slotOption(const Token& token) {
    return "--slot " + std::to_string(token.slotId());
}

// Binary mode and a copy of the whole stream keep every byte, zeros included, so DER files can be
// compared as strings. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SoftHsm, ConfigurationAndTokensLiveInTheTestDirectory) {
    SoftHsm& softHsm = SoftHsm::instance();
    // The trailing slash makes the prefix test exact: with the root /t/a, a neighbour such as
    // /t/ab/conf does not pass.
    const std::string root = TestEnvironment::instance().root() + "/";
    // Must be an ASSERT, because building a std::string from a null pointer in the next statement
    // is undefined.
    ASSERT_NE(std::getenv("SOFTHSM2_CONF"), nullptr);
    EXPECT_EQ(std::string(std::getenv("SOFTHSM2_CONF")), softHsm.configPath());
    // With start 0, rfind can match only at position 0, so this is a starts-with test.
    EXPECT_EQ(softHsm.configPath().rfind(root, 0), 0u);
    EXPECT_EQ(softHsm.tokenDirectory().rfind(root, 0), 0u);
    const std::string config = readFile(softHsm.configPath());
    EXPECT_TRUE(contains(config, "directories.tokendir = " + softHsm.tokenDirectory() + "\n"))
        << config;
    EXPECT_TRUE(contains(config, "objectstore.backend = file\n"));

    // Counts the directory entries afresh on each call; a directory_iterator can be walked only
    // once, so it cannot be kept between counts.
    auto stored = [&softHsm] {
        auto entries = std::filesystem::directory_iterator(softHsm.tokenDirectory());
        return std::distance(begin(entries), end(entries));
    };
    // Just the difference is checked, as earlier tests may have left tokens here. One new token
    // adds one entry.
    const auto before = stored();
    softHsm.createToken("Stored here");
    EXPECT_EQ(stored(), before + 1);
}

TEST(SoftHsm, SevenTokensEachWithItsLabelAndSerial) {
    const std::size_t before = SoftHsm::instance().tokens().size();
    // Sets drop duplicates, so a size of 7 after seven inserts shows that no two tokens share a
    // serial or a slot.
    std::set<std::string> serials;
    std::set<CK_SLOT_ID> slots;
    for (int n = 1; n <= 7; ++n) {
        Token& token = SoftHsm::instance().createToken("Keystead " + std::to_string(n));
        EXPECT_EQ(token.label(), "Keystead " + std::to_string(n));
        serials.insert(token.serial());
        slots.insert(token.slotId());
    }
    EXPECT_EQ(serials.size(), 7u);
    EXPECT_EQ(slots.size(), 7u);
    EXPECT_EQ(SoftHsm::instance().tokens().size(), before + 7);

    // The tool runs in its own process, so it knows the tokens only from what is stored on disk.
    // The loop covers tokens of earlier tests too. The newline at the end of each pattern makes
    // the whole value match: a line for "Keystead 10" would not satisfy "Keystead 1".
    const std::string listed = pkcs11Tool("--list-token-slots");
    for (const auto& token : SoftHsm::instance().tokens()) {
        std::string label = token->label();
        EXPECT_TRUE(contains(listed, "token label        : " + label + "\n")) << listed;
        EXPECT_TRUE(contains(listed, "serial num         : " + token->serial() + "\n")) << listed;
    }
}

// PKCS #11 keeps the label in a fixed field of 32 bytes. A label of 33 must be refused and not
// cut, while one of exactly 32 fills the field with no blank left and must come back whole.
TEST(SoftHsm, TokenLabelOver32BytesIsRefused) {
    EXPECT_THROW(SoftHsm::instance().createToken(std::string(33, 'L')), std::invalid_argument);
    Token& full = SoftHsm::instance().createToken(std::string(32, 'L'));
    EXPECT_TRUE(contains(pkcs11Tool("--list-token-slots"), std::string(32, 'L')));
    EXPECT_EQ(full.label().size(), 32u);
}

// One row of the import test. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct KeyCase {
    const char* name;
    int rsaBits;  // 0: EC P-256
};

class TokenImportTest : public ::testing::TestWithParam<KeyCase> {};

// Takes one key the whole way: import, listing, certificate read back, signature on the token,
// verification by openssl. The later commands find the objects by the ID a1b2 given at import.
TEST_P(TokenImportTest, KeyAndCertificateAreListedAndTheKeySigns) {
    const bool ec = GetParam().rsaBits == 0;
    CertificateSpec spec;
    spec.subject = {{"C", "RU"}, {"CN", "Token Owner"}};
    // In DER an integer whose first byte is 0x80 or more reads as negative; the leading zero keeps
    // A1 B2 positive.
    spec.serial = {0x00, 0xA1, 0xB2};
    spec.key = ec ? KeyPair::ec() : KeyPair::rsa(GetParam().rsaBits);
    IssuedCertificate certificate(spec);

    Token& token = SoftHsm::instance().createToken("Import");
    // Private key, certificate and public key get one ID and one label, the usual way to tie such
    // objects together. That is why three of each are counted below.
    token.importKeyAndCertificate(certificate, {0xA1, 0xB2}, "Signing key");
    token.importPublicKey(certificate.key(), {0xA1, 0xB2}, "Signing key");

    const std::string objects =
        pkcs11Tool(slotOption(token) + " --login --pin " + token.userPin() + " --list-objects");
    const std::string keyType = ec ? "EC" : "RSA";
    EXPECT_TRUE(contains(objects, "Private Key Object; " + keyType)) << objects;
    EXPECT_TRUE(contains(objects, "Public Key Object; " + keyType)) << objects;
    EXPECT_TRUE(contains(objects, "Certificate Object; type = X.509 cert")) << objects;
    if (!ec) {
        EXPECT_TRUE(contains(objects, "RSA " + std::to_string(GetParam().rsaBits) + " bits"))
            << objects;
    }
    // Counts whole lines of the listing. Moving one past a hit keeps find from returning it again,
    // and npos ends the loop before the increment.
    std::size_t labels = 0, ids = 0;
    for (std::size_t at = 0;
         (at = objects.find("label:      Signing key\n", at)) != std::string::npos; ++at) {
        ++labels;
    }
    for (std::size_t at = 0; (at = objects.find("ID:         a1b2\n", at)) != std::string::npos;
         ++at) {
        ++ids;
    }
    EXPECT_EQ(labels, 3u) << objects;
    EXPECT_EQ(ids, 3u) << objects;
    // A sensitive key cannot be read out of the token in plain form, so it can only be used there.
    EXPECT_TRUE(contains(objects, "Access:     sensitive")) << objects;

    // The certificate on the token is the factory's DER.
    const std::string readBack = shell::path("read-back.der");
    const std::string expected = shell::path("expected.der");
    certificate.writeDer(expected);
    // No login is given, so the certificate has to be a public object for this to work.
    pkcs11Tool(slotOption(token) + " --read-object --type cert --id a1b2 --output-file " +
               shell::quote(readBack));
    EXPECT_EQ(readFile(readBack), readFile(expected));

    // A signature by the token verifies with the certificate's key.
    const std::string data = shell::path("data.bin"), signature = shell::path("signature.bin"),
                      publicKey = shell::path("public.pem");
    writeFile(data, std::string("what the customer signs"));
    writeFile(publicKey, certificate.key().publicKeyPem());
    // SoftHSM2 signs EC only over a hash made outside (CKM_ECDSA).
    std::string input = data;
    // The EC branch swaps the input for the raw 32-byte digest. RSA keeps the text itself, because
    // SHA256-RSA-PKCS hashes on the token. Both signatures can then be verified over the original
    // data.
    if (ec) {
        input = shell::path("data.sha256");
        ASSERT_EQ(shell::run("openssl dgst -sha256 -binary -out " + shell::quote(input) + " " +
                             shell::quote(data))
                      .status,
                  0);
    }
    // PKCS #11 returns an ECDSA signature as r and s side by side; the openssl format makes the
    // tool write the DER sequence that openssl verifies.
    pkcs11Tool(
        slotOption(token) + " --login --pin " + token.userPin() + " --sign --id a1b2 " +
        (ec ? "--mechanism ECDSA --signature-format openssl" : "--mechanism SHA256-RSA-PKCS") +
        " --input-file " + shell::quote(input) + " --output-file " + shell::quote(signature));
    // The command stops short of the file name so that the same check can run twice, before and
    // after the data changes.
    const std::string verify = "openssl dgst -sha256 -verify " + shell::quote(publicKey) +
                               " -signature " + shell::quote(signature) + " ";
    shell::Result verified = shell::run(verify + shell::quote(data));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "Verified OK\n");
    // The same signature must now fail, which shows that the success above depended on the
    // content.
    writeFile(data, std::string("something else"));
    EXPECT_NE(shell::run(verify + shell::quote(data)).status, 0);
}

INSTANTIATE_TEST_SUITE_P(SoftHsm, TokenImportTest,
                         ::testing::Values(KeyCase{"Rsa1024", 1024}, KeyCase{"Rsa2048", 2048},
                                           KeyCase{"Rsa4096", 4096}, KeyCase{"EcP256", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SoftHsm, TwoTokensKeepTheirObjectsApart) {
    Token& first = SoftHsm::instance().createToken("First");
    Token& second = SoftHsm::instance().createToken("Second", "5555");
    CertificateSpec spec;
    spec.key = KeyPair::rsa(1024);
    // Each label appears on one token only, so both listings can be checked for what must be there
    // and for what must not.
    first.importCertificate(IssuedCertificate(spec), {0x01}, "only on the first");
    spec.key = KeyPair::rsa(1024, 1);
    second.importCertificate(IssuedCertificate(spec), {0x02}, "only on the second");

    const std::string onFirst = pkcs11Tool(slotOption(first) + " --list-objects");
    const std::string onSecond = pkcs11Tool(slotOption(second) + " --list-objects");
    EXPECT_TRUE(contains(onFirst, "only on the first")) << onFirst;
    EXPECT_FALSE(contains(onFirst, "only on the second")) << onFirst;
    EXPECT_TRUE(contains(onSecond, "only on the second")) << onSecond;
    EXPECT_FALSE(contains(onSecond, "only on the first")) << onSecond;
}

TEST(SoftHsm, SetUserPin) {
    Token& token = SoftHsm::instance().createToken("PIN");
    // Imported before the PIN changes, so the last listing also shows that private objects outlive
    // the change.
    token.importPrivateKey(KeyPair::rsa(1024), {0x07}, "private");
    token.setUserPin("654321");
    EXPECT_EQ(token.userPin(), "654321");

    const std::string list = std::string("pkcs11-tool --module ") + SoftHsm::modulePath() + " " +
                             slotOption(token) + " --login --list-objects --pin ";
    // createToken was given no PIN, so the token began with its default, taken here to be 1234.
    // After the change it must be refused.
    shell::Result old = shell::run(list + "1234");
    EXPECT_NE(old.status, 0);
    EXPECT_TRUE(contains(old.output, "CKR_PIN_INCORRECT")) << old.output;
    shell::Result current = shell::run(list + "654321");
    EXPECT_EQ(current.status, 0) << current.output;
    EXPECT_TRUE(contains(current.output, "Private Key Object")) << current.output;

    // SoftHSM2's own refusal comes back by name, and the PIN stays.
    try {
        token.setUserPin("12");
        // Reached only if nothing was thrown; without it a PIN that was accepted would pass
        // unnoticed.
        ADD_FAILURE() << "a two-digit PIN was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(contains(error.what(), "CKR_PIN_LEN_RANGE")) << error.what();
    }
    EXPECT_EQ(token.userPin(), "654321");
}

// What the code under test sees: SoftHSM2 loaded by itself.
class OwnModule {
public:
    // If the fixture has the library loaded already, dlopen gives the same copy with one more
    // reference, so both sides share one C_Initialize state.
    OwnModule() {
        handle_ = ::dlopen(SoftHsm::modulePath(), RTLD_NOW | RTLD_LOCAL);
        auto getFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        getFunctionList(&functions);
    }
    // Gives up the reference without calling C_Finalize; the test does that itself.
    ~OwnModule() { ::dlclose(handle_); }
    CK_FUNCTION_LIST* functions = nullptr;

private:
    void* handle_ = nullptr;
};

TEST(SoftHsm, LeavesTheModuleAsItFoundIt) {
    Token& token = SoftHsm::instance().createToken("State");
    token.importPrivateKey(KeyPair::rsa(1024), {0x01}, "key");

    OwnModule module;
    // Finalised after the fixture's own use...
    ASSERT_CKR(CKR_OK, module.functions->C_Initialize(nullptr));

    // ...and, when the code under test holds the module and a logged-in
    // session, the fixture works within that state without ending either.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // CKF_RW_SESSION is left out, so the session is read-only and its state after login is
    // CKS_RO_USER_FUNCTIONS, as checked below.
    ASSERT_EQ(module.functions->C_OpenSession(token.slotId(), CKF_SERIAL_SESSION, nullptr, nullptr,
                                              &session),
              CKR_OK);
    std::string pin = token.userPin();
    ASSERT_EQ(module.functions->C_Login(session, CKU_USER,
                                        reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
              CKR_OK);
    CertificateSpec spec;
    spec.key = KeyPair::rsa(1024);
    // PKCS #11 keeps the login per token for the whole application, not per session. A fixture
    // that logged out or closed all sessions here would end this test's login as well.
    token.importCertificate(IssuedCertificate(spec), {0x01}, "while in use");
    Token& added = SoftHsm::instance().createToken("Added");

    CK_SESSION_INFO info{};
    ASSERT_CKR(CKR_OK, module.functions->C_GetSessionInfo(session, &info));
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    CK_TOKEN_INFO addedInfo{};
    EXPECT_CKR(CKR_OK, module.functions->C_GetTokenInfo(added.slotId(), &addedInfo));
    // CKR_OK also shows that the module was still initialised, so the fixture had not finalised
    // it.
    EXPECT_CKR(CKR_OK, module.functions->C_Finalize(nullptr));

    const std::string objects = pkcs11Tool(slotOption(token) + " --list-objects");
    EXPECT_TRUE(contains(objects, "while in use")) << objects;
}

}  // namespace
}  // namespace keystead::testing
