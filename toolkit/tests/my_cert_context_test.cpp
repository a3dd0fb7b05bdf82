// CMyCertContext over factory-made certificates, read from Base64 and from
// the store directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/crypt.h"
#include "platform/debug.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "toolkit/my_cert_context.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::Name;
using keystead::testing::opensslDecode;
namespace ku = keystead::testing::key_usage;

std::string base64Of(const CertificateSpec& spec) {
    return IssuedCertificate(spec).base64Lines();
}

CertificateSpec withSubject(Name subject) {
    CertificateSpec spec;
    spec.subject = std::move(subject);
    return spec;
}

// Empty bits mean that the certificate has no key usage extension at all.
struct UsageCase {
    const char* label;
    std::optional<unsigned> bits;
    int expected;
};

class KeyUsageClass : public ::testing::TestWithParam<UsageCase> {};

TEST_P(KeyUsageClass, FollowsTheFirstByteOfTheBits) {
    CertificateSpec spec;
    spec.keyUsage = GetParam().bits;
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(base64Of(spec).c_str(), false)) << cert.getErrMsg();
    EXPECT_EQ(GetParam().expected, cert.keyUsage());
}

// The result is 1 for a digital signature alone or with non-repudiation or key encipherment. It is
// 2 for key encipherment alone, and also when data encipherment or key agreement joins it and the
// signature. The other rows give 0, among them data encipherment alone and no extension.
const UsageCase kUsageCases[] = {
    {"SignAndKeyEncipherment", ku::kDigitalSignature | ku::kKeyEncipherment, 1},
    {"KeyEnciphermentOnly", ku::kKeyEncipherment, 2},
    {"WithDataEncipherment", ku::kDigitalSignature | ku::kKeyEncipherment | ku::kDataEncipherment,
     2},
    {"WithKeyAgreement", ku::kDigitalSignature | ku::kKeyEncipherment | ku::kKeyAgreement, 2},
    {"SignatureOnly", ku::kDigitalSignature, 1},
    {"SignatureAndNonRepudiation", ku::kDigitalSignature | ku::kNonRepudiation, 1},
    {"NonRepudiationOnly", ku::kNonRepudiation, 0},
    {"DataEnciphermentOnly", ku::kDataEncipherment, 0},
    {"SecondByteOnly", ku::kDecipherOnly | ku::kKeyAgreement, 0},
    {"NoExtension", std::nullopt, 0},
};

INSTANTIATE_TEST_SUITE_P(Bits, KeyUsageClass, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MyCertContext, FieldsOfACertificateFromBase64) {
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    CertificateSpec spec = withSubject({{"C", "TW"}, {"O", "台灣銀行"}, {"CN", "王小明"}});
    spec.issuer = Name{{"CN", "Issuing CA"}, {"O", "Example Bank"}, {"C", "TW"}};
    // The first bit of 0xA1 is set, so the encoded number needs the zero byte in front to stay
    // positive. The text must keep that byte as "00".
    spec.serial = {0x00, 0xA1, 0xB2};
    spec.notBefore = keystead::testing::utcTime(2010, 1, 1);
    spec.notAfter = keystead::testing::utcTime(2030, 6, 30, 15, 59, 59);
    spec.key = keystead::testing::KeyPair::rsa(1024);
    const IssuedCertificate certificate(spec);

    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(certificate.base64Lines().c_str(), false));
    EXPECT_STREQ("00A1B2", cert.serialNumber());
    // The components keep the order of the certificate, here with CN first and in the subject
    // below with C first. The commas have no blank after them.
    EXPECT_STREQ("CN=Issuing CA,O=Example Bank,C=TW", cert.issuerDN());
    EXPECT_STREQ("Issuing CA", cert.issuerCN());
    EXPECT_STREQ("Example Bank", cert.issuerO());
    EXPECT_STREQ("C=TW,O=台灣銀行,CN=王小明", cert.subjectDN());
    EXPECT_STREQ("王小明", cert.subjectCN());
    // The times are given in local time, eight hours ahead of UTC in the zone set above: midnight
    // becomes 08:00:00, and 15:59:59 becomes 23:59:59.
    EXPECT_STREQ("20100101080000", cert.before());
    EXPECT_STREQ("20300630235959", cert.after());
    // X.509 counts versions from zero, so 2 stands for a version 3 certificate.
    EXPECT_EQ(2, cert.version());
    EXPECT_EQ(1024, cert.keyLength());
    // No provider was asked for, so the type stays 0 and the provider is an empty string, not
    // null.
    EXPECT_EQ(0, cert.tokenType());
    EXPECT_STREQ("", cert.provider());
    ASSERT_NE(nullptr, cert.certificateText());
    // Decoded with OpenSSL and not with the toolkit's own codec, so an error made in both
    // directions there could not hide.
    EXPECT_EQ(certificate.der(), opensslDecode(cert.certificateText()));
    EXPECT_NE(nullptr, std::strstr(cert.certificateText(), "\r\n"));
    ::unsetenv("TZ");
    ::tzset();
}

struct IssuerCase {
    const char* label;
    Name issuer;
    const char* issuerDN;
    const char* issuerO;  // nullptr: none
};

class IssuerOrganisation : public ::testing::TestWithParam<IssuerCase> {};

TEST_P(IssuerOrganisation, IsTheFirstOComponentFollowedByAnother) {
    CertificateSpec spec;
    spec.issuer = GetParam().issuer;
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(base64Of(spec).c_str(), false)) << cert.getErrMsg();
    EXPECT_STREQ(GetParam().issuerDN, cert.issuerDN());
    if (GetParam().issuerO) {
        EXPECT_STREQ(GetParam().issuerO, cert.issuerO());
    } else {
        EXPECT_EQ(nullptr, cert.issuerO());
    }
}

// The organisation counts only when another component follows it, so the row "Last" gives null
// although the name has one. The value "CO O=X" contains "O=" and is quoted because of its equals
// sign; the search must pass over it and find "Bank".
const IssuerCase kIssuerCases[] = {
    {"Middle",
     {{"C", "TW"}, {"O", "Bank A"}, {"OU", "CA"}, {"CN", "Root"}},
     "C=TW,O=Bank A,OU=CA,CN=Root",
     "Bank A"},
    {"Last", {{"CN", "Root"}, {"C", "TW"}, {"O", "Bank A"}}, "CN=Root,C=TW,O=Bank A", nullptr},
    {"Absent", {{"CN", "Root"}, {"C", "TW"}}, "CN=Root,C=TW", nullptr},
    {"FirstOfTwo", {{"O", "One"}, {"O", "Two"}, {"CN", "x"}}, "O=One,O=Two,CN=x", "One"},
    {"UnitIsNoOrganisation",
     {{"OU", "Unit"}, {"O", "Bank"}, {"C", "TW"}},
     "OU=Unit,O=Bank,C=TW",
     "Bank"},
    {"OInsideAValueDoesNotCount",
     {{"CN", "CO O=X"}, {"O", "Bank"}, {"C", "TW"}},
     "CN=\"CO O=X\",O=Bank,C=TW",
     "Bank"},
    {"Chinese",
     {{"C", "TW"}, {"O", "行政院"}, {"CN", "政府憑證總管理中心"}},
     "C=TW,O=行政院,CN=政府憑證總管理中心",
     "行政院"},
};

INSTANTIATE_TEST_SUITE_P(Names, IssuerOrganisation, ::testing::ValuesIn(kIssuerCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MyCertContext, CommaFormMatchesOpensslWithoutTheBlanks) {
    const IssuedCertificate certificate(
        withSubject({{"C", "TW"}, {"O", "Bank A"}, {"OU", "Retail Banking"}, {"CN", "User A"}}));
    const std::string dir = keystead::testing::TestEnvironment::instance().makeDirectory("comma");
    certificate.writeDer(dir + "/c.der");
    // The openssl program must be on the path. It prints the same subject with a comma and a blank
    // between the components.
    FILE* pipe = popen(("openssl x509 -inform DER -noout -in '" + dir +
                        "/c.der' -subject -nameopt sep_comma_plus_space,utf8,-esc_msb,sname")
                           .c_str(),
                       "r");
    ASSERT_NE(nullptr, pipe);
    char line[512] = {};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, pipe));
    pclose(pipe);
    // Cuts off the label that the program prints in front of the name.
    std::string expected = line + std::strlen("subject=");
    expected.erase(expected.find_last_not_of('\n') + 1);
    // Each pass removes the blank behind one comma, so the loop ends when none is left. The blanks
    // in "Bank A" and "Retail Banking" follow no comma and stay.
    for (std::size_t at; (at = expected.find(", ")) != std::string::npos;) {
        expected.erase(at + 1, 1);
    }
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(certificate.base64().c_str(), false));
    EXPECT_EQ(expected, cert.subjectDN());
}

TEST(MyCertContext, SerialOfAnyLengthKeepsEveryByte) {
    CertificateSpec spec;
    // More than 127 bytes need the long form of the DER length. The first bit of 0x5A is clear, so
    // no zero byte is put in front and the text has exactly 260 digits.
    spec.serial = Bytes(130, 0x5A);
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(base64Of(spec).c_str(), false)) << cert.getErrMsg();
    std::string expected;
    for (int i = 0; i < 130; ++i) {
        expected += "5A";
    }
    EXPECT_EQ(expected, cert.serialNumber());
}

TEST(MyCertContext, RefusesWhatIsNotACertificate) {
    CMyCertContext cert;
    // 3 means that no certificate could be made from the text, while 1 below means a null
    // argument. The messages are compared letter by letter, so their spelling is fixed here too.
    EXPECT_EQ(3, cert.setCertContext("SGVsbG8sIHdvcmxkIQ==", false));
    EXPECT_STREQ(
        "CMyCertContext::setCertContext -> error 8009310b durning "
        "CertCreateCertificateContext",
        cert.getErrMsg());
    // Empty text also gives 3, but with another error number in the message.
    EXPECT_EQ(3, cert.setCertContext("", false));
    EXPECT_STREQ(
        "CMyCertContext::setCertContext -> error 80070057 durning "
        "CertCreateCertificateContext",
        cert.getErrMsg());
    // The cast picks one of the two overloads, since a bare nullptr would fit both.
    EXPECT_EQ(1, cert.setCertContext(static_cast<PCCERT_CONTEXT>(nullptr), false));
    EXPECT_STREQ("CMyCertContext::setCertContext -> parameter error", cert.getErrMsg());
    EXPECT_EQ(1, cert.setCertContext(static_cast<const char*>(nullptr), false));
    // No call has succeeded on this object, so there is no serial number and the result is null.
    EXPECT_EQ(nullptr, cert.serialNumber());
}

TEST(MyCertContext, WithoutTheCspAskedWritesTheDebuggerNote) {
    // The capture must exist before the call that writes the note.
    keystead::platform::DebugCapture capture;
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(base64Of(CertificateSpec{}).c_str(), false));
    EXPECT_NE(std::string::npos, capture.text().find("bGetCSP = false"));
    EXPECT_EQ(0, cert.tokenType());
}

TEST(MyCertContext, CommaFormConversionSizeProtocol) {
    CMyCertContext cert;
    const char* x500 = "CN=A, O=B";
    int size = 0;
    // A null buffer asks for the size. The 10 characters given include the NUL, so the 9 returned
    // are the 8 of "CN=A,O=B" and that NUL; one less is refused below.
    EXPECT_EQ(0, cert.covX500ToMyNameType(x500, 10, nullptr, &size));
    EXPECT_EQ(9, size);
    char out[16] = {};
    size = 8;
    EXPECT_EQ(1, cert.covX500ToMyNameType(x500, 10, out, &size));
    EXPECT_STREQ(
        "CMyCertContext::covX500ToMyNameType -> destination buffer size 8 < 9 is not "
        "enough ",
        cert.getErrMsg());
    size = 9;
    EXPECT_EQ(0, cert.covX500ToMyNameType(x500, 10, out, &size));
    EXPECT_STREQ("CN=A,O=B", out);
    // Only the given characters are read.
    size = sizeof out;
    // The comma that ends the range is kept. The buffer still holds the longer text of the call
    // before, so the result also shows that the shorter one is terminated.
    EXPECT_EQ(0, cert.covX500ToMyNameType("CN=A, O=B, C=TW", 5, out, &size));
    EXPECT_STREQ("CN=A,", out);
}

// Certificates read from the store directory with their key links.
class StoreCertificates : public ::testing::Test {
protected:
    // Each test gets a directory of its own, so no certificate or key link from another test is
    // found. The variable has to be set before the store is opened.
    void SetUp() override {
        static int counter = 0;
        directory_ = keystead::testing::TestEnvironment::instance().makeDirectory(
            "mystore" + std::to_string(counter++));
        ::setenv("KEYSTEAD_CERT_STORE", directory_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KEYSTEAD_CERT_STORE"); }

    // The token type and provider of the single certificate, with its key link.
    std::pair<int, std::string> tokenTypeWith(const char* provider, std::string* error = nullptr) {
        // A second call in the same test overwrites both files, so the store still holds a single
        // certificate.
        IssuedCertificate(CertificateSpec{}).writeDer(directory_ + "/one.cer");
        // Without a provider no key file is written, which stands for a certificate without a key.
        if (provider) {
            keystead::testing::writeFile(directory_ + "/one.cer.key", std::string(provider));
        }
        HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
        EXPECT_NE(nullptr, store);
        PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
        EXPECT_NE(nullptr, context);
        CMyCertContext cert;
        // Expected to be 0 in all cases: a key or provider that cannot be found changes the token
        // type and the error text but does not make the call fail.
        EXPECT_EQ(0, cert.setCertContext(context, true));
        if (error) {
            *error = cert.getErrMsg();
        }
        // The enumeration stops after the first certificate, so the context has to be freed here,
        // before the store is closed.
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
        // Read after the context and the store are gone, so the object must not depend on either
        // of them.
        return {cert.tokenType(), cert.provider()};
    }

    std::string directory_;
};

TEST_F(StoreCertificates, SoftwareProviderGivesTokenTypeTwo) {
    EXPECT_EQ(std::make_pair(2, std::string("Microsoft Enhanced Cryptographic Provider v1.0")),
              tokenTypeWith("Microsoft Enhanced Cryptographic Provider v1.0"));
}

TEST_F(StoreCertificates, TokenProviderGivesTokenTypeOne) {
    EXPECT_EQ(std::make_pair(1, std::string("HiPKI Smart Card CSP")),
              tokenTypeWith("HiPKI Smart Card CSP"));
    // The case of the letters matters: a name that starts with a small "microsoft" does not count
    // as the software provider.
    EXPECT_EQ(1, tokenTypeWith("microsoft lower case").first);
}

TEST_F(StoreCertificates, NoKeyGivesTokenTypeOneAndExplains) {
    std::string error;
    // No key and a foreign provider both give 1; only the empty provider and the error text tell
    // them apart.
    EXPECT_EQ(std::make_pair(1, std::string()), tokenTypeWith(nullptr, &error));
    EXPECT_EQ(
        "CMyCertContext::setTokenType -> error 0x8009200b during "
        "CryptAcquireCertificatePrivateKey",
        error);
}

TEST_F(StoreCertificates, ProviderNameTooLongForItsFieldGivesTokenTypeOne) {
    // The name starts with "Microsoft" and would give 2 if it could be read. At 210 characters it
    // does not fit, and the call falls back to 1. The 0xea in the text is the Windows error for
    // more data than the buffer takes.
    const std::string longName = "Microsoft " + std::string(200, 'x');
    std::string error;
    EXPECT_EQ(std::make_pair(1, std::string()), tokenTypeWith(longName.c_str(), &error));
    EXPECT_EQ("CMyCertContext::setTokenType -> error 0xea during CryptGetProvParam", error);
}

// Both ends are days counted from now, negative for the past, so the cases do not age. Whole days
// keep the limits well away from the moment of the test.
struct ExpiryCase {
    const char* label;
    long fromDays;
    long toDays;
    int expected;
};

class ExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(ExpiryTest, OutsideTheValidityPeriodIsEight) {
    CertificateSpec spec;
    spec.notBefore = keystead::testing::daysFromNow(GetParam().fromDays);
    spec.notAfter = keystead::testing::daysFromNow(GetParam().toDays);
    CMyCertContext cert;
    ASSERT_EQ(0, cert.setCertContext(base64Of(spec).c_str(), false));
    EXPECT_EQ(GetParam().expected, cert.IsCertExpired());
}

// The result is the same 8 for a certificate that is not valid yet and for one that has ended.
const ExpiryCase kExpiryCases[] = {
    {"Valid", -1, 1, 0},
    {"StartsTomorrow", 1, 10, 8},
    {"EndedYesterday", -10, -1, 8},
};

INSTANTIATE_TEST_SUITE_P(Validity, ExpiryTest, ::testing::ValuesIn(kExpiryCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MyCertContext, ExpiryWithoutACertificate) {
    CMyCertContext cert;
    // Without a loaded certificate the answer is 3, so a caller cannot take the missing
    // certificate for a valid one, 0, or an expired one, 8.
    EXPECT_EQ(3, cert.IsCertExpired());
    EXPECT_STREQ("CMyCertContext::IsCertExpired -> please call setCertContext first",
                 cert.getErrMsg());
}

struct CriterionCase {
    const char* label;
    const char* criterion;
    const char* x500;
    DWORD strType;
};

class CriterionToX500 : public ::testing::TestWithParam<CriterionCase> {};

TEST_P(CriterionToX500, PutsABlankAfterEverySeparator) {
    const CriterionCase& c = GetParam();
    CMyCertContext cert;
    const int length = static_cast<int>(std::strlen(c.criterion));
    int size = 0;
    DWORD type = 0;
    // The first call only asks for the size. The count given leaves out the NUL, so the size
    // returned leaves it out too, unlike the comma form test above, which passes the NUL along.
    ASSERT_EQ(0, cert.covMyNameTypeToX500(c.criterion, length, nullptr, &size, &type));
    EXPECT_EQ(static_cast<int>(std::strlen(c.x500)), size);
    // One byte more than reported, set to zero, so the text is terminated even if the call writes
    // only the characters it counted.
    std::vector<char> out(size + 1, '\0');
    ASSERT_EQ(0, cert.covMyNameTypeToX500(c.criterion, length, out.data(), &size, &type));
    EXPECT_STREQ(c.x500, out.data());
    EXPECT_EQ(c.strType, type);
}

// A semicolon anywhere makes semicolons the separators: the comma in "O=A,B" is then part of the
// value and gets no blank, and the type differs. A separator that already has its blank does not
// get a second one, as "Mixed" shows.
const CriterionCase kCriterionCases[] = {
    {"Semicolon", "CN=User A;O=Bank A", "CN=User A; O=Bank A", 0x60000003},
    {"AlreadyX500", "CN=User A, O=Bank A", "CN=User A, O=Bank A", 0x24000003},
    {"Mixed", "C=TW,O=Bank A, CN=User A", "C=TW, O=Bank A, CN=User A", 0x24000003},
    {"SemicolonLeavesCommas", "O=A,B;CN=C", "O=A,B; CN=C", 0x60000003},
    {"NoSeparator", "CN=User A", "CN=User A", 0x24000003},
    {"Chinese", "C=TW,O=台灣銀行,CN=王小明", "C=TW, O=台灣銀行, CN=王小明", 0x24000003},
};

INSTANTIATE_TEST_SUITE_P(Criteria, CriterionToX500, ::testing::ValuesIn(kCriterionCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CriterionToX500, TooSmallABufferIsRefused) {
    CMyCertContext cert;
    char out[8] = {};
    int size = 4;
    DWORD type = 0;
    // The 8 characters grow to 9 by the blank after the comma, so a size of 4 is refused.
    EXPECT_EQ(1, cert.covMyNameTypeToX500("CN=A,O=B", 8, out, &size, &type));
    EXPECT_STREQ(
        "CMyCertContext::covMyNameTypeToX500 -> destination buffer size 4 < 9 is not "
        "enough ",
        cert.getErrMsg());
    // Nothing is written on refusal, not even the part that would have fitted.
    EXPECT_STREQ("", out);
}

}  // namespace
