// libhushbox.so as a bank's page drives it: registration, the members by
// DISPID, the control's page check, and the block under a server key given
// in hexadecimal or as a certificate, opened with openssl.
#include <gtest/gtest.h>

#include <string>

#include "block_oracle.h"
#include "platform/text.h"
#include "testing/control_page.h"

namespace hushbox::testing {
namespace {

using keystead::testing::Answer;
using keystead::testing::Arg;
using keystead::testing::CertificateSpec;
using keystead::testing::ControlPageTest;
using keystead::testing::ControlSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;

std::wstring wide(const std::string& text) {
    return keystead::platform::toWide(text);
}
std::string narrow(const std::wstring& text) {
    return keystead::platform::toUtf8(text);
}

// Fixture for the tests below: it runs the control on a page and holds an RSA key pair whose
// private half goes to a file for openssl. The two call helpers drive the two encrypt methods, and
// expectBlock decrypts what they leave in EncryptedBlock.
class HushboxPage : public ControlPageTest<> {
protected:
    // Tests that never site the control elsewhere expect code 0 from valid calls, so the address
    // given here has to pass the control's page check.
    ControlSpec control() const override {
        return {"hushbox/libhushbox.so", L"Hushbox.HushboxCtrl.1",
                L"https://ebank.keystead-bank.example/login.html", false};
    }

    // The override replaces the base set-up, so it has to call it itself.
    void SetUp() override {
        ControlPageTest::SetUp();
        keyFile_ = shell::path("server-1024.pem");
        // The stream is a temporary, closed at the end of this statement, so the PEM is completely
        // written before openssl opens it.
        std::ofstream(keyFile_) << server_.privateKeyPem();
    }

    std::wstring modulusHex() const { return wide(hexOf(server_.modulus(), true)); }
    // Takes the key as an argument so that a test can also ask for a certificate the control must
    // refuse, such as one with a 2048-bit key.
    static std::wstring certificateOf(const KeyPair& key) {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "PIN Server"}};
        spec.key = key;
        return wide(IssuedCertificate(spec).base64Lines());
    }

    Answer byPublicKey(LONG bits, const wchar_t* modulus, const wchar_t* exponents,
                       const wchar_t* userId, const wchar_t* pin) {
        return page_->call(L"encrypt_PINByPublicKey", {bits, modulus, exponents, userId, pin});
    }
    Answer byCert(const wchar_t* certificate, const wchar_t* userId, const wchar_t* pin) {
        return page_->call(L"encrypt_PINByCert", {certificate, userId, pin});
    }

    // The block now in EncryptedBlock holds the id and PIN under the server key.
    void expectBlock(const std::string& id, const std::string& pin) {
        const std::string block = narrow(page_->text(L"EncryptedBlock"));
        // Two hex digits a byte: 26 fixed bytes (K, 16 of id, 8 of MAC, P), 128 of encrypted
        // session key and the padded PIN. For the PIN 12345678 that is 2 * (26 + 128 + 8) = 324
        // digits, for 123456789 it is 340. A failed ASSERT leaves only this helper; the calling
        // test goes on.
        ASSERT_EQ(block.size(), 2 * (26 + 128 + paddedPin(pin).size()));
        const OpenedBlock opened = openBlock(block, keyFile_);
        EXPECT_EQ(opened.k, 128u);
        // The session key takes the first 16 of the 128 bytes of the RSA block, which leaves 112
        // that must all be zero.
        EXPECT_EQ(opened.keyBlockRest, Bytes(112, 0));
        std::string paddedId = id;
        // The id field is always 16 bytes, filled with spaces and not with zeros as the PIN is:
        // A123456789 gets six of them, A1234567890BCDEF none.
        paddedId.resize(16, ' ');
        EXPECT_EQ(opened.userId, paddedId);
        // Both sides come from openBlock: mac as it stood in the block, expectedMac recomputed by
        // openssl with the decrypted session key. If openssl gave no 16 bytes, expectedMac is
        // empty and this fails.
        EXPECT_EQ(opened.mac, opened.expectedMac);
        EXPECT_EQ(opened.pinBlock, paddedPin(pin));
    }

    // gtest builds a new fixture object for each test, so each test has its own key pair. No table
    // of cases can therefore hold the modulus as a constant.
    KeyPair server_ = KeyPair::rsa(1024);
    std::string keyFile_;
};

TEST_F(HushboxPage, RegistrationWritesAndRemovesExactlyTheClassKeys) {
    const std::string path = libraryPath_;
    const std::set<std::string> expected = keystead::testing::registrationKeys({
        .classId = KEYSTEAD_HUSHBOX_CLSID,
        .description = "HushboxCtrl Class",
        .progId = "Hushbox.HushboxCtrl.1",
        .versionIndependentProgId = "Hushbox.HushboxCtrl",
        .typeLibId = KEYSTEAD_HUSHBOX_LIBID,
        .libraryPath = path,
        .control = {{.toolboxBitmap = 102, .miscStatus = 131473, .insertable = true}},
    });
    // The sets are compared whole, so a key too many fails just like a missing one.
    EXPECT_EQ(keystead::testing::classesRoot(), expected);
    // Pins the exported functions: awk keeps the names nm marks T, global symbols in the code
    // section, and sort makes their order predictable. One more visible function in the library
    // changes this text.
    EXPECT_EQ(keystead::testing::runAndRead("nm -D --defined-only " + path +
                                            " | awk '$2 == \"T\" {print $3}' | sort"),
              "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n");
    ASSERT_EQ(keystead::testing::runProgram(keystead::testing::regsvrPath() + " /u /s " + path), 0);
    // After unregistering, only the CLSID root may be left.
    EXPECT_EQ(keystead::testing::classesRoot(), std::set<std::string>{"CLSID"});
}

TEST_F(HushboxPage, MembersHaveTheirDispids) {
    // A late-bound caller passes these numbers to Invoke, so renumbering a member breaks a page
    // that kept the old ones.
    EXPECT_EQ(page_->id(L"LastErrorStr"), 1);
    EXPECT_EQ(page_->id(L"EncryptedBlock"), 2);
    EXPECT_EQ(page_->id(L"encrypt_PINByPublicKey"), 3);
    EXPECT_EQ(page_->id(L"encrypt_PINByCert"), 4);
    // By DISPID, as a page that cached them calls them.
    const Answer block = page_->invoke(2, DISPATCH_PROPERTYGET, {});
    EXPECT_EQ(block.hr, S_OK);
    EXPECT_TRUE(block.isNullText()) << "no block before the first success";
}

TEST_F(HushboxPage, BlocksUnderTheKeyAsHexAndAsCertificateOpenWithOpenssl) {
    // The exponent is hexadecimal: 10001 is 65537. The PIN of 8 characters already fills a cipher
    // block, so this call covers the case without padding.
    const Answer answer =
        byPublicKey(1024, modulusHex().c_str(), L"10001", L"A123456789", L"12345678");
    ASSERT_EQ(answer.code(), 0) << narrow(page_->lastError());
    EXPECT_EQ(answer.hr, S_OK);
    expectBlock("A123456789", "12345678");
    const std::wstring first = page_->text(L"EncryptedBlock");

    // The other edge of both fields: an id of exactly 16 characters, which needs no spaces, and a
    // PIN of 9, zero-filled to 16 bytes.
    const Answer second = byCert(certificateOf(server_).c_str(), L"A1234567890BCDEF", L"123456789");
    ASSERT_EQ(second.code(), 0) << narrow(page_->lastError());
    EXPECT_EQ(second.hr, S_OK);
    expectBlock("A1234567890BCDEF", "123456789");
    EXPECT_NE(page_->text(L"EncryptedBlock"), first);

    // A failed call keeps the last block.
    const std::wstring last = page_->text(L"EncryptedBlock");
    EXPECT_EQ(byCert(L"", L"u", L"1").code(), 1);
    EXPECT_EQ(page_->text(L"EncryptedBlock"), last);
}

// Raw RSA, ECB and CBC under a zero IV are all deterministic, so with equal arguments the blocks
// can differ only if each call takes a new session key.
TEST_F(HushboxPage, TwoCallsInARowGiveTwoBlocks) {
    ASSERT_EQ(byPublicKey(1024, modulusHex().c_str(), L"10001", L"u", L"1234").code(), 0);
    const std::wstring first = page_->text(L"EncryptedBlock");
    ASSERT_EQ(byPublicKey(1024, modulusHex().c_str(), L"10001", L"u", L"1234").code(), 0);
    EXPECT_NE(page_->text(L"EncryptedBlock"), first);
}

// The page check of both methods.
struct PageCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const wchar_t* address;  // NULL: a site without a moniker
    // When false the control gets no site at all, and address is not looked at.
    bool sited;
    LONG code;
    // The expected LastErrorStr. A refused host (61) leaves it empty; only a missing address (99)
    // has a text.
    std::wstring text;
};

// The parameter comes in through WithParamInterface because HushboxPage already is a test fixture;
// its plain TEST_F tests stay free of parameters.
class HushboxPageCheck : public HushboxPage, public ::testing::WithParamInterface<PageCase> {};

TEST_P(HushboxPageCheck, RefusesEveryPageButAnAllowedOne) {
    const PageCase& c = GetParam();
    if (c.sited) {
        sitePage(c.address);
    } else {
        site(nullptr);
    }
    // A braced list is evaluated left to right, so byCert is the last call made before
    // LastErrorStr is read below.
    const Answer answers[] = {
        byPublicKey(1024, modulusHex().c_str(), L"10001", L"u", L"1234"),
        byCert(certificateOf(server_).c_str(), L"u", L"1234"),
    };
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.code(), c.code);
        EXPECT_EQ(answer.hr, c.code == 0 ? S_OK : S_FALSE);
    }
    EXPECT_EQ(page_->lastError(), c.text);
    EXPECT_EQ(page_->get(L"EncryptedBlock").isNullText(), c.code != 0);
}

const std::wstring kNoAddress = L"CHushboxCtrl::IsWebCtl -> can't get IE URL string";

// The host has to match exactly: capitals or one more label in front are refused with 61. A file
// address also gives 61, while having no address to check gives 99.
INSTANTIATE_TEST_SUITE_P(
    Pages, HushboxPageCheck,
    ::testing::Values(PageCase{"Allowed", L"http://localhost:8080/login", true, 0, L""},
                      PageCase{"OtherHost", L"https://phish.example.net/login", true, 61, L""},
                      PageCase{"OtherCase", L"https://EBANK.keystead-bank.example/", true, 61, L""},
                      PageCase{"ExtraLabel", L"https://x.ebank.keystead-bank.example/", true, 61,
                               L""},
                      PageCase{"NotSplittable", L"file:///home/user/login.html", true, 61, L""},
                      PageCase{"NoMoniker", nullptr, true, 99, kNoAddress},
                      PageCase{"NotSited", nullptr, false, 99, kNoAddress}),
    [](const auto& info) { return std::string(info.param.name); });

// Bad input from the page: the first argument that fails names itself.
struct InputCase {
    const char* name;
    LONG bits;
    const wchar_t* modulus;  // "key": the server's modulus
    const wchar_t* exponents;
    const wchar_t* userId;
    const wchar_t* pin;
    LONG code;
    std::wstring text;
};

class HushboxInput : public HushboxPage, public ::testing::WithParamInterface<InputCase> {};

TEST_P(HushboxInput, IsRefusedWithItsCodeAndText) {
    const InputCase& c = GetParam();
    // The modulus exists only at run time, so the table writes "key" for it. The string is a named
    // local because modulusArgument points into it during the call.
    const std::wstring modulus =
        c.modulus && std::wstring(c.modulus) == L"key" ? modulusHex() : L"";
    // Anything but "key" goes through untouched, so a null modulus reaches the control as null and
    // not as empty text.
    const wchar_t* modulusArgument =
        c.modulus && std::wstring(c.modulus) == L"key" ? modulus.c_str() : c.modulus;
    const Answer answer = byPublicKey(c.bits, modulusArgument, c.exponents, c.userId, c.pin);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(page_->lastError(), c.text);
    EXPECT_TRUE(page_->get(L"EncryptedBlock").isNullText());
}

std::wstring invalid(const std::wstring& argument) {
    return L"CHushboxCtrl::encrypt_PINByPublicKey -> error during invalid parameter(" + argument +
           L")!";
}
// One character more than the 16-byte id field holds.
const std::wstring kLongId = std::wstring(17, L'u');
// One more than 248, the largest multiple of 8 the length byte P can count: 249 characters would
// be padded to 256 bytes, and a byte ends at 255.
const std::wstring kLongPin = std::wstring(249, L'1');
// 100000 digits are the 50000 bytes named in the expected text.
const std::wstring kHugeModulus = std::wstring(100000, L'F');

// Bits0 leaves every other argument null and still names modulusBits, which shows that the bits
// are checked first. ExponentOne and Exponent3 meet two different limits: 1 is below 3, while 3 is
// a valid RSA exponent but below 65537.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HushboxInput,
    ::testing::Values(
        InputCase{"Bits2048", 2048, L"key", L"10001", L"u", L"1", 1, invalid(L"modulusBits")},
        InputCase{"Bits0", 0, nullptr, nullptr, nullptr, nullptr, 1, invalid(L"modulusBits")},
        InputCase{"ModulusEmpty", 1024, L"", L"10001", L"u", L"1", 1, invalid(L"modulus")},
        InputCase{"ModulusNull", 1024, nullptr, L"10001", L"u", L"1", 1, invalid(L"modulus")},
        InputCase{"ExponentsNull", 1024, L"key", nullptr, L"u", L"1", 1, invalid(L"exponents")},
        InputCase{"UserIdEmpty", 1024, L"key", L"10001", L"", L"1", 1, invalid(L"UserId")},
        // The PIN is looked at last.
        InputCase{"PinEmpty", 1024, L"key", L"10001", L"u", L"", 1, invalid(L"UserPIN")},
        InputCase{"PinNull", 1024, L"key", L"10001", L"u", nullptr, 1, invalid(L"UserPIN")},
        InputCase{"UserIdOf17", 1024, L"key", L"10001", kLongId.c_str(), L"1", 1,
                  L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::compute_UserIdMAC -> "
                  L"User Id length is invalid"},
        InputCase{"PinOf249", 1024, L"key", L"10001", L"u", kLongPin.c_str(), 1,
                  L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::start_Encrypt -> "
                  L"User PIN is longer than 248 bytes"},
        InputCase{
            "ModulusNotHex", 1024, L"C0FFEE-1", L"10001", L"u", L"1", 3,
            L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::get_PubKeyFromPubKeyInfo "
            L"-> <<CConvertASCII::my_ctoi>>Input data error!error code:-1"},
        InputCase{
            "ModulusHuge", 1024, kHugeModulus.c_str(), L"10001", L"u", L"1", 1,
            L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::get_PubKeyFromPubKeyInfo "
            L"-> modulus of 50000 bytes does not match modulusBits 1024"},
        InputCase{
            "ExponentOne", 1024, L"key", L"1", L"u", L"1", 1,
            L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::get_PubKeyFromPubKeyInfo "
            L"-> CEncryptUtil::set_PublicKey -> input key is no RSA public key (modulus or "
            L"exponent even, or exponent below 3)"},
        InputCase{
            "Exponent3", 1024, L"key", L"3", L"u", L"1", 1,
            L"CHushboxCtrl::encrypt_PINByPublicKey -> CPasswordClient::get_PubKeyFromPubKeyInfo "
            L"-> CEncryptUtil::set_PublicKey -> input key's public exponent is below 65537: the "
            L"session key's RSA block has no padding, so a small exponent would give the session "
            L"key away"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HushboxPage, CertificateArgumentsAreCheckedInTheirOrder) {
    // The certificate is an owning string because most rows build theirs at run time; a bare
    // pointer would outlive the temporary.
    struct Case {
        std::wstring certificate;
        const wchar_t* userId;
        const wchar_t* pin;
        LONG code;
        std::wstring text;
    };
    // A readable certificate with an elliptic-curve key: it passes CertCreateCertificateContext
    // and fails only when the key is imported.
    CertificateSpec ec;
    ec.key = KeyPair::ec();
    const std::wstring prefix = L"CHushboxCtrl::encrypt_PINByCert -> ";
    // The first row leaves id and PIN null yet expects serverCert to be named, so the certificate
    // is checked before them. In the last row 2048 bits are 256 bytes, one more than the length
    // byte K can hold.
    const Case cases[] = {
        {L"", nullptr, nullptr, 1, prefix + L"error during invalid parameter(serverCert)!"},
        {certificateOf(server_), L"", L"1", 1, prefix + L"error during invalid parameter(UserId)!"},
        {certificateOf(server_), L"u", L"", 1, prefix + L"error during invalid parameter(UserPIN)"},
        {L"SGVsbG8gd29ybGQ=", L"u", L"1", 3,
         prefix + L"CPasswordClient::getPubKey_FromCert -> error 0x8009310b during "
                  L"CertCreateCertificateContext"},
        {wide(IssuedCertificate(ec).base64()), L"u", L"1", 3,
         prefix + L"CPasswordClient::getPubKey_FromCert -> error 0x80090008 during "
                  L"CryptImportPublicKeyInfo"},
        {certificateOf(KeyPair::rsa(2048)), L"u", L"1", 1,
         prefix + L"CPasswordClient::start_Encrypt -> server key of 256 bytes is longer than the "
                  L"block's length byte allows (255)"},
    };
    for (const Case& c : cases) {
        const Answer answer = byCert(c.certificate.c_str(), c.userId, c.pin);
        EXPECT_EQ(answer.code(), c.code) << narrow(c.text);
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(page_->lastError(), c.text);
    }
    // All rows ran on the same control, so one look at the end shows that none of the refused
    // calls stored a block.
    EXPECT_TRUE(page_->get(L"EncryptedBlock").isNullText());
}

}  // namespace
}  // namespace hushbox::testing
