// The X.509 loader against certificates of the certificate factory, read
// back by the openssl command.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "toolkit/codec.h"
#include "toolkit/heap.h"
#include "toolkit/x509_loader.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::Name;
using keystead::testing::utcTime;
namespace key_usage = keystead::testing::key_usage;

// The certificate most cases start from: a 2048-bit RSA key, a
// three-component subject, a CA's issuer name, validity 2025 to 2049.
CertificateSpec baseSpec() {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"O", "Example"}, {"CN", "Signer"}};
    spec.issuer = Name{{"C", "TW"}, {"O", "Issuer Bank"}, {"CN", "Issuing CA"}};
    spec.serial = {0x01, 0x02};
    // The end date lies far ahead so that the cases which expect an unexpired certificate hold.
    // Both dates are in the range that X.509 writes as UTCTime.
    spec.notBefore = utcTime(2025, 1, 1);
    spec.notAfter = utcTime(2049, 12, 31, 23, 59, 59);
    spec.key = KeyPair::rsa(2048);
    return spec;
}

Bytes buildCertificate(const CertificateSpec& spec) {
    return IssuedCertificate(spec).der();
}

std::string base64Of(const Bytes& der) {
    // Encode hands over a heap buffer. HeapPtr releases it on return, after the std::string has
    // taken its copy of the characters.
    keystead::HeapPtr<char> text(CBase64Utils::Encode(der.data(), static_cast<int>(der.size())));
    return text.get();
}

// What the openssl command prints for the DER, as name=value lines.
struct OpensslView {
    std::string serial;
    std::string issuer;     // "C=TW\nO=...\n", as the loader keeps it
    std::string subject;    // the same
    std::string notBefore;  // YYYYMMDDHHMMSS
    std::string notAfter;
};

// Brings an ISO date into the loader's form by dropping its separators and zone letter: 2049-12-31
// 23:59:59Z becomes 20491231235959.
std::string digitsOnly(const std::string& isoDate) {
    std::string out;
    for (char c : isoDate) {
        if (c >= '0' && c <= '9') {
            out += c;
        }
    }
    return out;
}

// Writes the DER to a file, runs the openssl command on it and sorts the printed lines into the
// view. This gives the tests expected values that do not come from the loader.
OpensslView opensslView(const Bytes& der) {
    // Numbers the directories so that each call has its own and no certificate overwrites an
    // earlier one.
    static int counter = 0;
    const std::string dir = keystead::testing::TestEnvironment::instance().makeDirectory(
        "openssl" + std::to_string(counter++));
    const std::string path = dir + "/cert.der";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // sep_multiline prints each name component on its own indented line below the issuer= or
    // subject= heading, which the parsing loop depends on.
    const std::string command = "openssl x509 -inform DER -noout -in '" + path +
                                "' -serial -nameopt sep_multiline -issuer -subject "
                                "-dateopt iso_8601 -startdate -enddate";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 512> chunk;
    // A line longer than 511 characters arrives in several pieces; appending them restores it
    // before the text is split into lines.
    while (pipe != nullptr && std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        output += chunk.data();
    }
    // Records a failure if the pipe could not be opened or the command ended with an error. It has
    // to be EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(0, pipe != nullptr ? pclose(pipe) : -1) << command;

    OpensslView view;
    std::istringstream lines(output);
    std::string line;
    // Points to the name whose heading came last, or to nothing outside a name.
    std::string* name = nullptr;
    while (std::getline(lines, line)) {
        // Four leading spaces mark a component of the current name. They are cut off and a line
        // break is added, which gives the form the loader keeps.
        if (line.rfind("    ", 0) == 0 && name != nullptr) {
            *name += line.substr(4) + "\n";
            continue;
        }
        // A line without the indent ends the name, so later indented text can't be added to it by
        // mistake.
        name = nullptr;
        if (line.rfind("serial=", 0) == 0) {
            view.serial = line.substr(7);
        } else if (line == "issuer=") {
            name = &view.issuer;
        } else if (line == "subject=") {
            name = &view.subject;
        } else if (line.rfind("notBefore=", 0) == 0) {
            view.notBefore = digitsOnly(line.substr(10));
        } else if (line.rfind("notAfter=", 0) == 0) {
            view.notAfter = digitsOnly(line.substr(9));
        }
    }
    return view;
}

// A subject whose printed form (final line break included) is length
// characters: C=TW, four OU of 50 characters, one OU to fill, CN=Signer.
Name subjectPrintedAs(int length) {
    Name name = {{"C", "TW"}};
    for (int i = 0; i < 4; ++i) {
        name.push_back({"OU", std::string(50, static_cast<char>('a' + i))});
    }
    // Subtracts the fixed parts: 5 for the C line, 54 for each of the four OU lines, 4 for this
    // line's "OU=" and break, and 10 for the CN line. A length of 255 leaves 20 letters and 256
    // leaves 21. The length must be at least 235, or the cast turns a negative count into a huge
    // one.
    name.push_back({"OU", std::string(static_cast<size_t>(length - 5 - 4 * 54 - 4 - 10), 'z')});
    name.push_back({"CN", "Signer"});
    return name;
}

// A certificate to build and what the loader must report beyond the openssl values: the key usage
// letter, its text and the expiry flag. The name becomes part of the test's name.
struct LoadCase {
    const char* name;
    CertificateSpec spec = baseSpec();
    char keyUsage;
    const char* keyUsageText;
    bool expired;
};

class LoadsLikeOpenssl : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadsLikeOpenssl, MembersMatchTheOpensslCommand) {
    const LoadCase& c = GetParam();
    const Bytes der = buildCertificate(c.spec);
    const OpensslView expected = opensslView(der);
    // Stops when openssl gave no subject, since comparing with an empty view would say nothing
    // about the loader.
    ASSERT_FALSE(expected.subject.empty());

    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(der).c_str())) << cert.getErrMsg();

    EXPECT_STREQ(expected.issuer.c_str(), cert.m_pchIssuer.get());
    EXPECT_STREQ(expected.subject.c_str(), cert.m_pchSubject.get());
    // The loader keeps at most 32 characters of the serial number. A 20-byte serial prints as 40,
    // so the expected text is cut to the same length; shorter ones are unaffected.
    EXPECT_EQ(expected.serial.substr(0, 32), cert.m_pchSerialNum.get());
    EXPECT_EQ(expected.notBefore, cert.m_chNotBefore);
    EXPECT_EQ(expected.notAfter, cert.m_chNotAfter);
    EXPECT_EQ(c.keyUsage, cert.m_cCert.keyUsage);
    EXPECT_STREQ(c.keyUsageText, cert.m_pchKeyUsage);
    EXPECT_EQ(c.expired, cert.m_bExpired);

    // Has to hold before the comparison below, which reads der.size() bytes from the loader's
    // copy.
    ASSERT_EQ(static_cast<int>(der.size()), cert.m_iBinaryX509CertLen);
    EXPECT_EQ(0, std::memcmp(der.data(), cert.m_puchBinaryX590Cert.get(), der.size()));
    // All the cases keep the 2048-bit key of baseSpec(), hence 256 bytes of modulus.
    EXPECT_EQ(256, cert.m_iModulusLen);
    ASSERT_EQ(3, cert.m_iExponentLen);
    // The usual public exponent 65537, as big-endian bytes without a leading zero.
    EXPECT_EQ(0, std::memcmp("\x01\x00\x01", cert.m_puchExponent.get(), 3));
}

// Makes a variation of baseSpec() by letting edit change it. The parameter is a plain function
// pointer, so the lambdas passed in can't capture anything.
CertificateSpec with(void (*edit)(CertificateSpec&)) {
    CertificateSpec spec = baseSpec();
    edit(spec);
    return spec;
}

// The usage letters are B for signing and encryption together, S and E for one of them, U for an
// extension with neither, and a space when the extension is absent. The last two share the text
// "Unknown".
INSTANTIATE_TEST_SUITE_P(
    Certificates, LoadsLikeOpenssl,
    ::testing::Values(
        LoadCase{"NoKeyUsage", baseSpec(), ' ', "Unknown", false},
        LoadCase{"SignAndEncrypt", with([](CertificateSpec& s) {
                     s.keyUsage = key_usage::kDigitalSignature | key_usage::kKeyEncipherment;
                 }),
                 'B', "Sign_Encrypt", false},
        LoadCase{"SignOnly",
                 with([](CertificateSpec& s) { s.keyUsage = key_usage::kDigitalSignature; }), 'S',
                 "Sign", false},
        LoadCase{"EncryptOnly",
                 with([](CertificateSpec& s) { s.keyUsage = key_usage::kKeyEncipherment; }), 'E',
                 "Encrypt", false},
        LoadCase{"NonRepudiationOnly",
                 with([](CertificateSpec& s) { s.keyUsage = key_usage::kNonRepudiation; }), 'U',
                 "Unknown", false},
        LoadCase{"TwentyByteSerial", with([](CertificateSpec& s) {
                     s.serial.assign(20, 0x5A);
                     // A first byte below 0x80 keeps the number positive without an extra zero
                     // byte, so the serial stays at 20 bytes.
                     s.serial[0] = 0x7F;
                     s.serial[19] = 0x01;
                 }),
                 ' ', "Unknown", false},
        LoadCase{"SerialNeedingALeadingZero", with([](CertificateSpec& s) {
                     s.serial = {0x00, 0xA1};
                 }),
                 ' ', "Unknown", false},
        LoadCase{"UtcYears49And50", with([](CertificateSpec& s) {
                     // The two ends of the UTCTime range: two-digit year 50 means 1950 and 49
                     // means 2049.
                     s.notBefore = utcTime(1950, 1, 1);
                     s.notAfter = utcTime(2049, 12, 31, 23, 59, 59);
                 }),
                 ' ', "Unknown", false},
        LoadCase{"GeneralizedTime",
                 with([](CertificateSpec& s) { s.notAfter = utcTime(2061, 7, 4, 12); }), ' ',
                 "Unknown", false},
        LoadCase{"Expired", with([](CertificateSpec& s) {
                     // Both dates are in the past, which makes this the one case that expects the
                     // expiry flag.
                     s.notBefore = utcTime(2020, 1, 1);
                     s.notAfter = utcTime(2021, 1, 1);
                 }),
                 ' ', "Unknown", true},
        LoadCase{
            "ChineseAndLatin1Names", with([](CertificateSpec& s) {
                // The organisation has a letter within Latin-1 and the common name has characters
                // above it, so both ways of printing a name are compared with openssl.
                s.subject = {{"C", "TW"}, {"O", "Caf\xC3\xA9"}, {"CN", "\xE7\x8E\x8B\xE5\xB0\x8F"}};
            }),
            ' ', "Unknown", false},
        LoadCase{"SubjectOf255Characters",
                 with([](CertificateSpec& s) { s.subject = subjectPrintedAs(255); }), ' ',
                 "Unknown", false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(Certificate, ThreeComponentSubjectAndItsCommonName) {
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(baseSpec())).c_str()));
    // Each component in the stored subject ends with a line break, the last one too, while the
    // separate common name line has none.
    EXPECT_STREQ("C=TW\nO=Example\nCN=Signer\n", cert.m_pchSubject.get());
    EXPECT_STREQ("CN=Signer", cert.m_pchSubjectCN.get());
    EXPECT_STREQ("0102", cert.m_pchSerialNum.get());
    EXPECT_STREQ("20250101000000", cert.m_chNotBefore);
}

// The serial text is what i2a_ASN1_INTEGER (and so the openssl command)
// prints: the INTEGER's value, without the zero byte that DER puts in front
// of a high first bit.
TEST(Certificate, SerialIsPrintedAsItsValue) {
    CertificateSpec spec = baseSpec();
    spec.serial = {0x00, 0xA1};
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(spec)).c_str()));
    EXPECT_STREQ("A1", cert.m_pchSerialNum.get());
    // Twenty bytes of 0x11 would print as 40 ones; the stored text stops at 32. The same object is
    // loaded again, so the shorter "A1" must be replaced.
    spec.serial.assign(20, 0x11);
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(spec)).c_str()));
    EXPECT_EQ(std::string(32, '1'), cert.m_pchSerialNum.get());
}

TEST(Certificate, UtcYearsBelowFiftyAreThisCentury) {
    CertificateSpec spec = baseSpec();
    spec.notBefore = utcTime(1950, 1, 1);
    spec.notAfter = utcTime(2049, 12, 31, 23, 59, 59);
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(spec)).c_str()));
    EXPECT_STREQ("19500101000000", cert.m_chNotBefore);
    EXPECT_STREQ("20491231235959", cert.m_chNotAfter);
}

TEST(Certificate, NamesAboveLatin1AreWrittenAsEscapes) {
    CertificateSpec spec = baseSpec();
    spec.subject = {{"CN", "\xE4\xB8\xAD\xE6\x96\x87"}};  // U+4E2D U+6587
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(spec)).c_str()));
    // Each character above Latin-1 becomes a backslash, U and four hexadecimal digits, in the full
    // subject and in the common name alike.
    EXPECT_STREQ("CN=\\U4E2D\\U6587\n", cert.m_pchSubject.get());
    EXPECT_STREQ("CN=\\U4E2D\\U6587", cert.m_pchSubjectCN.get());
}

TEST(Certificate, CommonNameLineOf128CharactersOrMoreIsLeftEmpty) {
    struct Case {
        size_t cnLength;
        bool kept;
    };
    // The prefix "CN=" counts towards the limit: 3 + 124 = 127 characters are kept, 3 + 125 = 128
    // are not.
    for (const Case c : {Case{124, true}, Case{125, false}}) {
        CertificateSpec spec = baseSpec();
        spec.subject = {{"C", "TW"}, {"CN", std::string(c.cnLength, 'c')}};
        Certificate cert;
        // A common name line that is too long does not fail the load; it just leaves the separate
        // member empty.
        ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(spec)).c_str()));
        EXPECT_EQ(c.kept ? "CN=" + std::string(c.cnLength, 'c') : "", cert.m_pchSubjectCN.get())
            << c.cnLength;
    }
    CertificateSpec noCN = baseSpec();
    noCN.subject = {{"C", "TW"}, {"O", "Example"}};
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(noCN)).c_str()));
    // Without a CN the member is an empty string and not null, so it can be read as text after a
    // successful load.
    EXPECT_STREQ("", cert.m_pchSubjectCN.get());
}

TEST(Certificate, CrLfLineBreaksDoNotChangeTheResult) {
    const Bytes der = buildCertificate(baseSpec());
    // Removes the line breaks from the encoder's output, so that the same DER is loaded from both
    // forms of the text.
    std::string flat;
    for (char c : base64Of(der)) {
        if (c != '\r' && c != '\n') {
            flat += c;
        }
    }
    Certificate wrapped;
    Certificate unwrapped;
    ASSERT_EQ(0, wrapped.LoadX509Cert(base64Of(der).c_str()));
    ASSERT_EQ(0, unwrapped.LoadX509Cert(flat.c_str()));
    EXPECT_EQ(wrapped.m_iBinaryX509CertLen, unwrapped.m_iBinaryX509CertLen);
    EXPECT_EQ(0, std::memcmp(wrapped.m_puchModulus.get(), unwrapped.m_puchModulus.get(), 256));
    // The member holds the Base64 text as it was passed in, here without any line break.
    EXPECT_STREQ(flat.c_str(), unwrapped.m_pchB64X509Cert.get());
}

TEST(Certificate, LoadingAgainReplacesEveryMember) {
    CertificateSpec other = baseSpec();
    // The second certificate has a shorter subject and a key usage that the first lacks, so values
    // left over from the first load would show.
    other.subject = {{"CN", "Second"}};
    other.keyUsage = key_usage::kDigitalSignature;
    Certificate cert;
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(baseSpec())).c_str()));
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(other)).c_str()));
    EXPECT_STREQ("CN=Second\n", cert.m_pchSubject.get());
    EXPECT_STREQ("CN=Second", cert.m_pchSubjectCN.get());
    EXPECT_STREQ("Sign", cert.m_pchKeyUsage);
}

TEST(Certificate, BinaryLoadLeavesTheBase64AndDerMembersEmpty) {
    const Bytes der = buildCertificate(baseSpec());
    Certificate cert;
    ASSERT_EQ(0, cert.LoadBinaryX509Cert(der.data(), static_cast<int>(der.size())));
    // The Base64 text and the DER copy belong to LoadX509Cert. After a binary load a caller who
    // needs the DER must keep its own, while the key and name members are filled either way.
    EXPECT_EQ(nullptr, cert.m_pchB64X509Cert.get());
    EXPECT_EQ(nullptr, cert.m_puchBinaryX590Cert.get());
    EXPECT_EQ(0, cert.m_iBinaryX509CertLen);
    EXPECT_EQ(256, cert.m_iModulusLen);
    EXPECT_STREQ("CN=Signer", cert.m_pchSubjectCN.get());
}

TEST(Certificate, NullTextGivesOneAndWritesNoText) {
    Certificate cert;
    EXPECT_EQ(1, cert.LoadX509Cert(nullptr));
    // A null argument is reported by the code 1 alone, unlike the failures below, which give 17
    // and a text.
    EXPECT_STREQ("", cert.getErrMsg());
}

// Texts that do not load, after a certificate that did: the code and text of
// the failure, and no DER left behind.
struct BadInput {
    const char* name;
    std::string text;
    const char* errMsg;
};

class RefusesBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RefusesBadInput, GivesSeventeenAndEmptiesTheDer) {
    Certificate cert;
    // Fills the members first. On a fresh object the checks for null and 0 below would pass even
    // if a failed load cleaned up nothing.
    ASSERT_EQ(0, cert.LoadX509Cert(base64Of(buildCertificate(baseSpec())).c_str()));
    EXPECT_EQ(17, cert.LoadX509Cert(GetParam().text.c_str()));
    EXPECT_STREQ(GetParam().errMsg, cert.getErrMsg());
    EXPECT_EQ(0, cert.m_iBinaryX509CertLen);
    EXPECT_EQ(nullptr, cert.m_puchBinaryX590Cert.get());
    EXPECT_EQ(nullptr, cert.m_pchB64X509Cert.get());
}

std::string truncatedBase64() {
    CertificateSpec spec = baseSpec();
    // Too long for the loader to read whole.
    spec.subject.push_back({"OU", std::string(13000, 'p')});
    std::string text = base64Of(buildCertificate(spec));
    // Guards the case itself: were the text to fit, the load would no longer be testing the limit.
    EXPECT_GT(text.size(), 16384u);
    return text;
}

std::string ecCertificateBase64() {
    CertificateSpec spec = baseSpec();
    // The certificate is well formed but has no RSA modulus, so the failure comes with the longer
    // text about the public key.
    spec.key = KeyPair::ec();
    return base64Of(buildCertificate(spec));
}

std::string truncatedDerBase64() {
    Bytes der = buildCertificate(baseSpec());
    // Drops the last 40 bytes, which lie in the signature. The lengths written in the DER then
    // reach beyond the end of the data.
    der.resize(der.size() - 40);
    return base64Of(der);
}

// The code in brackets is hexadecimal, so 0x[11] is the 17 that LoadX509Cert returns.
const char kNotParsed[] = "LoadBinaryX509Cert() error, return code:0x[11].";

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusesBadInput,
    ::testing::Values(
        BadInput{"Empty", "", kNotParsed},
        BadInput{"DecodesToGarbage", "SGVsbG8sIHRoaXMgaXMgbm90IGEgY2VydGlmaWNhdGUu", kNotParsed},
        BadInput{"OnlyPunctuation", "!!!!====", kNotParsed},
        BadInput{"CutDer", truncatedDerBase64(), kNotParsed},
        BadInput{"LongerThan16384Characters", truncatedBase64(), kNotParsed},
        BadInput{"SubjectOf256Characters", base64Of(buildCertificate(with([](CertificateSpec& s) {
                     // One character more than the subject of 255 that loads above. Here the whole
                     // load fails, unlike an overlong common name.
                     s.subject = subjectPrintedAs(256);
                 }))),
                 kNotParsed},
        BadInput{"EcKey", ecCertificateBase64(),
                 "LoadBinaryX509Cert() error, return code:0x[11]. The public key is not a usable "
                 "RSA key."}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(Certificate, BinaryLoadNamesTheParseResult) {
    CertificateSpec spec = baseSpec();
    spec.key = KeyPair::ec();
    const Bytes ec = buildCertificate(spec);
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    Certificate cert;
    EXPECT_EQ(17, cert.LoadBinaryX509Cert(garbage, sizeof garbage));
    // The return value is 17 for each failure here, and the text carries the parser's own code as
    // 32-bit hexadecimal: FFFFFFFD is -3.
    EXPECT_STREQ("ParsingCertificate() error, return code:0x[FFFFFFFD].", cert.getErrMsg());
    EXPECT_EQ(17, cert.LoadBinaryX509Cert(garbage, 0));
    // An empty input has its own parse code: 23F3 is 9203 in decimal. The EC key below gives 23F4,
    // which is 9204.
    EXPECT_STREQ("ParsingCertificate() error, return code:0x[23F3].", cert.getErrMsg());
    EXPECT_EQ(17, cert.LoadBinaryX509Cert(ec.data(), static_cast<int>(ec.size())));
    EXPECT_STREQ(
        "ParsingCertificate() error, return code:0x[23F4]. The public key is not a usable RSA key.",
        cert.getErrMsg());
    // No modulus length remains after a refused key, so a caller does not take it for a usable RSA
    // key.
    EXPECT_EQ(0, cert.m_iModulusLen);
}

TEST(ParsingCertificate, KeepsTheSignatureAndACopyOfTheInput) {
    Bytes der = buildCertificate(baseSpec());
    // The buffer borrows the vector's storage. It must not go to freeDataBuffer, and der has to
    // outlive the call.
    DataBuffer input{static_cast<int>(der.size()), static_cast<int>(der.size()), der.data()};
    ParsedCert parsed;
    ASSERT_EQ(0, ParsingCertificate(parsed, &input));
    ASSERT_NE(nullptr, parsed.der);
    // The parser's copy has one byte more than the input, so its size is not the length of the
    // DER.
    EXPECT_EQ(static_cast<int>(der.size()) + 1, parsed.der->size);
    // The content is compared over the input's length alone, which leaves the extra byte out.
    EXPECT_EQ(0, std::memcmp(der.data(), parsed.der->data, der.size()));
    ASSERT_NE(nullptr, parsed.signature);
    EXPECT_EQ(256, parsed.signature->length);  // a 2048-bit RSA signature

    // The signature bit string is the last 256 bytes of the DER.
    EXPECT_EQ(0, std::memcmp(der.data() + der.size() - 256, parsed.signature->data, 256));
    EXPECT_EQ(x509::kNoInput, ParsingCertificate(parsed, nullptr));
}

}  // namespace
