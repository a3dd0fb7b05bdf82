// The certificate factory, read back by the openssl command line.
#include "testing/certificate_factory.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <sstream>

#include "shell.h"

namespace keystead::testing {
namespace {

// The counter gives each call its own file. A failing openssl is reported here, and its output is
// still returned for the caller's checks.
std::string opensslX509(const IssuedCertificate& certificate, const std::string& options) {
    static int counter = 0;
    std::string file = shell::path("x509-" + std::to_string(++counter) + ".pem");
    certificate.writePem(file);
    shell::Result result =
        shell::run("openssl x509 -in " + shell::quote(file) + " -noout " + options);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

// The file name is fixed, so each call overwrites the last one's DER; the output is complete
// before that can happen.
std::string asn1parse(const IssuedCertificate& certificate) {
    std::string file = shell::path("asn1parse.der");
    certificate.writeDer(file);
    shell::Result result = shell::run("openssl asn1parse -inform DER -in " + shell::quote(file));
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

// The content octets of the first INTEGER right inside tbsCertificate (the
// serial), cut from the DER at the place openssl asn1parse reports.
Bytes serialOctets(const IssuedCertificate& certificate) {
    std::istringstream parsed(asn1parse(certificate));
    std::string line;
    while (std::getline(parsed, line)) {
        std::size_t offset = 0, header = 0, length = 0;
        // A line such as "13:d=2 hl=2 l=1 prim: INTEGER" puts the content at octets 15 up to 16.
        // The version number is also an INTEGER but sits one level deeper, at d=3, so it does not
        // match. sscanf returns 3 even when the text after the last number differs, hence the
        // separate search for INTEGER.
        if (std::sscanf(line.c_str(), "%zu:d=2 hl=%zu l=%zu prim: INTEGER", &offset, &header,
                        &length) == 3 &&
            line.find("INTEGER") != std::string::npos) {
            Bytes der = certificate.der();
            return Bytes(der.begin() + static_cast<long>(offset + header),
                         der.begin() + static_cast<long>(offset + header + length));
        }
    }
    ADD_FAILURE() << "no serial in the asn1parse output";
    return {};
}

// The key comes from the per-size cache, so certificates built from this share one key and differ
// only in what each test sets.
CertificateSpec smallSpec() {
    CertificateSpec spec;
    spec.key = KeyPair::rsa(1024);
    return spec;
}

TEST(CertificateFactory, NamesKeepTheirOrderAndUtf8) {
    CertificateSpec spec = smallSpec();
    spec.subject = {{"C", "RU"}, {"O", "Банк «Восток»"}, {"CN", "Иванов Иван Иванович"}};
    // The issuer runs from CN to C, the reverse of the subject, so a factory that sorted the
    // fields would fail one of the two checks. The -esc_msb option makes openssl print UTF-8 bytes
    // as they are instead of escaping them.
    spec.issuer = Name{{"CN", "Test CA"}, {"OU", "Отдел"}, {"C", "RU"}};
    std::string text =
        opensslX509(IssuedCertificate(spec), "-subject -issuer -nameopt RFC2253,-esc_msb");
    // RFC 2253 prints the last RDN first.
    EXPECT_NE(text.find("subject=CN=Иванов Иван Иванович,O=Банк «Восток»,C=RU\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("issuer=C=RU,OU=Отдел,CN=Test CA\n"), std::string::npos) << text;
}

TEST(CertificateFactory, SelfIssuedWhenNoIssuerIsGiven) {
    IssuedCertificate certificate(smallSpec());
    EXPECT_EQ(certificate.subjectDer(), certificate.issuerDer());
    std::string file = shell::path("self.pem");
    certificate.writePem(file);
    // With the same file as trust anchor and as certificate, verification succeeds only if the
    // certificate is signed by its own key.
    shell::Result verified =
        shell::run("openssl verify -CAfile " + shell::quote(file) + " " + shell::quote(file));
    EXPECT_EQ(verified.status, 0) << verified.output;
}

// Fields without a given string type get the one their attribute calls for: PrintableString for a
// country, IA5String for an e-mail address, UTF8String for the common name. That last field is
// named by its OID and must still come out as commonName.
TEST(CertificateFactory, NameStringTypes) {
    CertificateSpec spec = smallSpec();
    spec.subject = {{"C", "DE"},
                    {"emailAddress", "a@example.org"},
                    {"O", "Bmp", NameString::Bmp},
                    {"OU", "Printable", NameString::Printable},
                    {"2.5.4.3", "by OID"}};
    std::string parsed = asn1parse(IssuedCertificate(spec));
    EXPECT_NE(parsed.find("PRINTABLESTRING   :DE"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("IA5STRING         :a@example.org"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("BMPSTRING"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("PRINTABLESTRING   :Printable"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":commonName"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("UTF8STRING        :by OID"), std::string::npos) << parsed;

    // Both a character outside the PrintableString set and an unknown field name must throw
    // instead of being replaced or dropped.
    CertificateSpec bad = smallSpec();
    bad.subject = {{"OU", "not printable: é", NameString::Printable}};
    EXPECT_THROW(IssuedCertificate{bad}, std::runtime_error);
    bad.subject = {{"noSuchField", "x"}};
    EXPECT_THROW(IssuedCertificate{bad}, std::runtime_error);
}

TEST(CertificateFactory, LongAndThreePartNames) {
    // Past the X.520 bound of 64 for a common name; 256 characters in all.
    std::string common(241, 'x');
    CertificateSpec spec = smallSpec();
    spec.subject = {{"C", "RU"}, {"O", "Bank"}, {"CN", common}};
    std::string text = opensslX509(IssuedCertificate(spec), "-subject -nameopt RFC2253");
    // "CN=" and 241 characters make 244, ",O=Bank" adds 7 and ",C=RU" adds 5, which gives 256.
    const std::string expected = "CN=" + common + ",O=Bank,C=RU";
    EXPECT_EQ(expected.size(), 256u);
    EXPECT_EQ(text, "subject=" + expected + "\n");
}

// serial holds the content octets with any leading zero, while printed lacks that zero because
// openssl shows the number.
struct SerialCase {
    Bytes serial;
    std::string printed;  // as openssl x509 -serial prints it
};

class CertificateSerialTest : public ::testing::TestWithParam<SerialCase> {};

// Checks the serial in three places: the octets in the encoded certificate, the accessor and
// openssl's printed number. The first two must keep a leading zero.
TEST_P(CertificateSerialTest, RawBytesAreEncodedAsGiven) {
    CertificateSpec spec = smallSpec();
    spec.serial = GetParam().serial;
    IssuedCertificate certificate(spec);
    EXPECT_EQ(serialOctets(certificate), GetParam().serial);
    EXPECT_EQ(certificate.serial(), GetParam().serial);
    EXPECT_EQ(opensslX509(certificate, "-serial"), "serial=" + GetParam().printed + "\n");
}

// 0xA1 has its top bit set, so DER needs the 0x00 before it to keep the number positive. The last
// case has 20 octets, the longest serial X.509 allows, and starts with 0x7F, the highest first
// octet that needs no zero.
INSTANTIATE_TEST_SUITE_P(
    Factory, CertificateSerialTest,
    ::testing::Values(SerialCase{{0x01}, "01"}, SerialCase{{0x00, 0xA1, 0xB2}, "A1B2"},
                      SerialCase{{0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                  0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13},
                                 "7F0102030405060708090A0B0C0D0E0F10111213"}));

TEST(CertificateFactory, SerialThatIsNotMinimalDerIsRefused) {
    CertificateSpec spec = smallSpec();
    // The zero is redundant here, because 0x01 has its top bit clear.
    spec.serial = {0x00, 0x01};
    EXPECT_THROW(IssuedCertificate{spec}, std::invalid_argument);
    // A DER INTEGER has at least one content octet, so an empty serial cannot be encoded.
    spec.serial = {};
    EXPECT_THROW(IssuedCertificate{spec}, std::invalid_argument);
}

struct ValidityCase {
    std::time_t when;
    bool generalized;
    std::string asn1;   // as openssl asn1parse shows the encoding
    std::string dated;  // as openssl x509 -dates prints it
};

class CertificateValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// The end lies an hour after the start, which in the 1949 and 2049 cases falls in the next year
// and so across the encoding boundary. The expected text therefore carries the full start time,
// and only the start date is compared.
TEST_P(CertificateValidityTest, TimeEncoding) {
    CertificateSpec spec = smallSpec();
    spec.notBefore = GetParam().when;
    spec.notAfter = GetParam().when + 3600;
    spec.generalizedTime = GetParam().generalized;
    IssuedCertificate certificate(spec);
    std::string parsed = asn1parse(certificate);
    EXPECT_NE(parsed.find(GetParam().asn1), std::string::npos) << parsed;
    std::string dates = opensslX509(certificate, "-startdate");
    EXPECT_EQ(dates, "notBefore=" + GetParam().dated + "\n");
}

// X.509 uses UTCTime for the years 1950 to 2049, where the two digits 50 to 99 mean 19xx and 00 to
// 49 mean 20xx, and GeneralizedTime outside them. The first four cases stand on either side of
// both limits. The last sets the flag to force GeneralizedTime in 2030, a year that would
// otherwise get UTCTime.
INSTANTIATE_TEST_SUITE_P(
    Factory, CertificateValidityTest,
    ::testing::Values(ValidityCase{utcTime(1949, 12, 31, 23, 59, 59), false,
                                   "GENERALIZEDTIME   :19491231235959Z",
                                   "Dec 31 23:59:59 1949 GMT"},
                      ValidityCase{utcTime(1950, 1, 1), false, "UTCTIME           :500101000000Z",
                                   "Jan  1 00:00:00 1950 GMT"},
                      ValidityCase{utcTime(2049, 12, 31, 23, 59, 59), false,
                                   "UTCTIME           :491231235959Z", "Dec 31 23:59:59 2049 GMT"},
                      ValidityCase{utcTime(2050, 1, 1), false, "GENERALIZEDTIME   :20500101000000Z",
                                   "Jan  1 00:00:00 2050 GMT"},
                      ValidityCase{utcTime(2030, 6, 15, 12), true,
                                   "GENERALIZEDTIME   :20300615120000Z",
                                   "Jun 15 12:00:00 2030 GMT"}));

// Each certificate is its own trust anchor, so the dates alone decide the result. An empty error
// means that verification must succeed; otherwise openssl must fail for the named reason, not for
// some other one.
TEST(CertificateFactory, ExpiredAndNotYetValid) {
    struct Case {
        std::time_t notBefore, notAfter;
        std::string error;
    };
    for (const Case& c : {Case{daysFromNow(-30), daysFromNow(-1), "certificate has expired"},
                          Case{daysFromNow(10), daysFromNow(40), "certificate is not yet valid"},
                          Case{daysFromNow(-1), daysFromNow(1), ""}}) {
        CertificateSpec spec = smallSpec();
        spec.notBefore = c.notBefore;
        spec.notAfter = c.notAfter;
        std::string file = shell::path("validity.pem");
        IssuedCertificate(spec).writePem(file);
        shell::Result verified =
            shell::run("openssl verify -CAfile " + shell::quote(file) + " " + shell::quote(file));
        if (c.error.empty()) {
            EXPECT_EQ(verified.status, 0) << verified.output;
        } else {
            EXPECT_NE(verified.status, 0);
            EXPECT_NE(verified.output.find(c.error), std::string::npos) << verified.output;
        }
    }
}

struct UsageCase {
    // nullopt means no extension at all, which is not the same as an extension with no bits set.
    std::optional<unsigned> bits;
    std::string printed;  // the line openssl prints under "X509v3 Key Usage", or empty: absent
};

class CertificateKeyUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CertificateKeyUsageTest, PresentOrAbsent) {
    using namespace key_usage;
    CertificateSpec spec = smallSpec();
    spec.keyUsage = GetParam().bits;
    IssuedCertificate certificate(spec);
    std::string text = opensslX509(certificate, "-text");
    // The search text includes "critical", so an extension present but not marked critical fails
    // the ASSERT below.
    std::size_t at = text.find("X509v3 Key Usage: critical\n");
    if (GetParam().printed.empty()) {
        EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
        // The flag is asked instead of the usage value, because X509_get_key_usage returns all
        // bits set when the extension is absent.
        EXPECT_EQ(X509_get_extension_flags(certificate.get()) & EXFLAG_KUSAGE, 0u);
        return;
    }
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream rest(text.substr(at));
    std::string header, line;
    // The first line is the heading just found; the usages stand on the next one, indented, so
    // leading spaces are cut before comparing.
    std::getline(rest, header);
    std::getline(rest, line);
    EXPECT_EQ(line.substr(line.find_first_not_of(' ')), GetParam().printed);
    EXPECT_EQ(X509_get_key_usage(certificate.get()), *GetParam().bits);
}

// Decipher Only is the ninth usage bit, so its case needs a second octet in the BIT STRING.
INSTANTIATE_TEST_SUITE_P(
    Factory, CertificateKeyUsageTest,
    ::testing::Values(
        UsageCase{std::nullopt, ""},
        UsageCase{key_usage::kDigitalSignature | key_usage::kNonRepudiation,
                  "Digital Signature, Non Repudiation"},
        UsageCase{key_usage::kKeyEncipherment | key_usage::kDataEncipherment,
                  "Key Encipherment, Data Encipherment"},
        UsageCase{key_usage::kKeyAgreement | key_usage::kEncipherOnly | key_usage::kDecipherOnly,
                  "Key Agreement, Encipher Only, Decipher Only"},
        UsageCase{key_usage::kKeyCertSign | key_usage::kCrlSign, "Certificate Sign, CRL Sign"}));

TEST(CertificateFactory, ExtendedKeyUsageIsOptional) {
    CertificateSpec spec = smallSpec();
    EXPECT_EQ(opensslX509(IssuedCertificate(spec), "-text").find("Extended Key Usage"),
              std::string::npos);
    // One usage is given by short name and one by OID (e-mail protection); both forms must be
    // accepted in the same list.
    spec.extendedKeyUsage = {"clientAuth", "1.3.6.1.5.5.7.3.4"};
    std::string text = opensslX509(IssuedCertificate(spec), "-text");
    EXPECT_NE(text.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos)
        << text;
    // The mask follows OpenSSL's layout, where eight usages fill 0x01 to 0x80 and Decipher Only is
    // 0x8000, so 0x0100 falls in the gap between them.
    spec.keyUsage = 0x0100;  // no such bit
    EXPECT_THROW(IssuedCertificate{spec}, std::invalid_argument);
}

class CertificateRsaSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(CertificateRsaSizeTest, KeyAndModulus) {
    CertificateSpec spec;
    spec.key = KeyPair::rsa(GetParam());
    IssuedCertificate certificate(spec);
    std::string text = opensslX509(certificate, "-text");
    EXPECT_NE(text.find("Public-Key: (" + std::to_string(GetParam()) + " bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
    std::string modulus;
    for (unsigned char byte : certificate.modulus()) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        modulus += hex;
    }
    // 2048 bits must give exactly 256 bytes, so the modulus comes without the sign octet that its
    // DER INTEGER carries.
    EXPECT_EQ(certificate.modulus().size(), static_cast<std::size_t>(GetParam() / 8));
    EXPECT_EQ(opensslX509(certificate, "-modulus"), "Modulus=" + modulus + "\n");
}

INSTANTIATE_TEST_SUITE_P(Factory, CertificateRsaSizeTest, ::testing::Values(1024, 2048, 4096));

TEST(CertificateFactory, KeysAreCachedPerSizeAndInstance) {
    EXPECT_EQ(EVP_PKEY_eq(KeyPair::rsa(1024).get(), KeyPair::rsa(1024).get()), 1);
    // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative value otherwise, so keys that
    // differ are tested as "not 1".
    EXPECT_NE(EVP_PKEY_eq(KeyPair::rsa(1024).get(), KeyPair::rsa(1024, 1).get()), 1);
    EXPECT_NE(EVP_PKEY_eq(KeyPair::rsa(1024).get(), KeyPair::generateRsa(1024).get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(KeyPair::ec().get(), KeyPair::ec().get()), 1);
    EXPECT_EQ(KeyPair::rsa(1024, 1).bits(), 1024);
}

TEST(CertificateFactory, EcKey) {
    CertificateSpec spec;
    spec.key = KeyPair::ec();
    IssuedCertificate certificate(spec);
    std::string text = opensslX509(certificate, "-text");
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    // An EC key has no modulus, and asking for one throws rather than returning an empty value.
    EXPECT_THROW(certificate.modulus(), std::logic_error);
    // An uncompressed P-256 point is the marker 0x04 followed by two coordinates of 32 bytes: 1 +
    // 32 + 32 = 65.
    EXPECT_EQ(certificate.key().ecPoint().size(), 65u);
    EXPECT_EQ(certificate.key().ecPoint()[0], 0x04);
}

TEST(CertificateFactory, SmallCaIssuesCertificatesThatVerify) {
    CertificateSpec caSpec;
    caSpec.subject = {{"C", "RU"}, {"O", "Keystead"}, {"CN", "Keystead Test CA"}};
    // Key instances 1 and 2 give the two authorities different keys of the same size.
    caSpec.key = KeyPair::rsa(2048, 1);
    caSpec.ca = true;
    // openssl accepts an issuer that has a key usage extension only if it includes certificate
    // signing.
    caSpec.keyUsage = key_usage::kKeyCertSign | key_usage::kCrlSign;
    caSpec.notBefore = daysFromNow(-10);
    caSpec.notAfter = daysFromNow(3650);
    IssuedCertificate ca(caSpec);

    CertificateSpec userSpec;
    userSpec.subject = {{"C", "RU"}, {"CN", "Пользователь"}};
    userSpec.serial = {0x00, 0xA1, 0xB2};
    userSpec.keyUsage = key_usage::kDigitalSignature;
    userSpec.signedBy(ca);
    IssuedCertificate user(userSpec);
    EXPECT_EQ(user.issuerDer(), ca.subjectDer());

    // Copying the spec keeps the name, the CA flag and the dates, so openssl finds this authority
    // as the user's issuer by name. The refusal below then has to come from the signature.
    CertificateSpec strangerSpec = caSpec;
    strangerSpec.key = KeyPair::rsa(2048, 2);
    IssuedCertificate stranger(strangerSpec);  // same name, another key

    const std::string caFile = shell::path("ca.pem"), userFile = shell::path("user.pem"),
                      strangerFile = shell::path("stranger.pem");
    ca.writePem(caFile);
    user.writePem(userFile);
    stranger.writePem(strangerFile);
    shell::Result verified =
        shell::run("openssl verify -CAfile " + shell::quote(caFile) + " " + shell::quote(userFile));
    EXPECT_EQ(verified.status, 0) << verified.output;
    shell::Result refused = shell::run("openssl verify -CAfile " + shell::quote(strangerFile) +
                                       " " + shell::quote(userFile));
    EXPECT_NE(refused.status, 0) << refused.output;
}

TEST(CertificateFactory, DerPemAndBase64) {
    IssuedCertificate certificate(smallSpec());
    const Bytes der = certificate.der();

    const std::string derFile = shell::path("c.der"), pemFile = shell::path("c.pem");
    certificate.writeDer(derFile);
    certificate.writePem(pemFile);
    shell::Result fromDer = shell::run("openssl x509 -inform DER -in " + shell::quote(derFile) +
                                       " -noout -fingerprint -sha1");
    shell::Result fromPem =
        shell::run("openssl x509 -in " + shell::quote(pemFile) + " -noout -fingerprint -sha1");
    EXPECT_EQ(fromDer.status, 0) << fromDer.output;
    EXPECT_EQ(fromDer.output, fromPem.output);
    std::string thumbprint;
    for (unsigned char byte : certificate.fingerprint()) {
        char hex[4];
        // The first byte goes without a colon and the rest have one in front, as openssl prints a
        // fingerprint. The longest piece is a colon, two digits and the closing zero, which fills
        // the four characters.
        std::snprintf(hex, sizeof hex, thumbprint.empty() ? "%02X" : ":%02X", byte);
        thumbprint += hex;
    }
    EXPECT_EQ(fromDer.output, "sha1 Fingerprint=" + thumbprint + "\n");

    // One line: nothing but Base64, which openssl decodes to the DER.
    const std::string flat = certificate.base64();
    EXPECT_EQ(
        flat.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    writeFile(shell::path("flat.b64"), flat);
    // -A makes openssl read the Base64 as one line. The status of the pipe is that of cmp, so it
    // is 0 only when the decoded bytes equal the DER file.
    shell::Result decoded =
        shell::run("openssl base64 -d -A -in " + shell::quote(shell::path("flat.b64")) +
                   " | cmp - " + shell::quote(derFile));
    EXPECT_EQ(decoded.status, 0) << decoded.output;

    // Lines of 76 joined by CR LF, none after the last.
    const std::string lines = certificate.base64Lines();
    std::string joined;
    std::size_t start = 0;
    // Walks the text from break to break. Each line before a CR LF must be exactly 76 long, and
    // the last one, which has no break after it, from 1 to 76. The pieces are joined so that they
    // can be compared with the one-line form.
    while (true) {
        std::size_t end = lines.find("\r\n", start);
        std::string line = lines.substr(start, end == std::string::npos ? end : end - start);
        joined += line;
        if (end == std::string::npos) {
            EXPECT_GT(line.size(), 0u);
            EXPECT_LE(line.size(), 76u);
            break;
        }
        EXPECT_EQ(line.size(), 76u);
        start = end + 2;
    }
    EXPECT_EQ(joined, flat);
    // 76 characters fill positions 0 to 75, CR stands at 76 and LF at 77.
    EXPECT_EQ(lines.find('\n', 0), 77u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'),
              std::count(lines.begin(), lines.end(), '\r'));
    // "abcd" encodes to "YWJjZA==", cut here every 2 characters. The padding counts towards the
    // width and can fill a line alone, and a text that divides evenly still gets no final break.
    EXPECT_EQ(toBase64Lines({'a', 'b', 'c', 'd'}, 2), "YW\r\nJj\r\nZA\r\n==");
}

}  // namespace
}  // namespace keystead::testing
