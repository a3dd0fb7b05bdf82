// The certificate facility against certificates made with the OpenSSL API
// and read back by the openssl command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/crypt.h"
#include "platform/openssl_owners.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::Name;
using keystead::testing::NameString;
using keystead::testing::TestEnvironment;
namespace ku = keystead::testing::key_usage;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Both forms print key=value text and put a single blank between attributes that share one RDN.
// They differ in what stands between RDNs: ", " here and "; " in the semicolon form.
constexpr DWORD kCommaForm = 0x24000003;
constexpr DWORD kSemicolonForm = 0x60000003;

struct ContextDeleter {
    // Gives back one reference. A context that was also duplicated lives on until its other
    // references are freed. unique_ptr skips this call when it holds null, so a failed parse needs
    // no special care.
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextDeleter>;

// Returns null when the bytes are refused and leaves GetLastError as the parser set it. Many tests
// pass the der() of a temporary certificate and use the context afterwards, so they count on the
// context not pointing into the caller's bytes.
ContextPtr contextOf(const Bytes& der) {
    return ContextPtr(
        CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

IssuedCertificate makeCertificate(Name subject, std::optional<Name> issuer = std::nullopt) {
    CertificateSpec spec;
    spec.subject = std::move(subject);
    spec.issuer = std::move(issuer);
    return IssuedCertificate(spec);
}

// Asks for the size first and then converts into a buffer of just that size; both calls must
// report the same number. The size includes the terminator, which the last resize drops: "CN=A" is
// reported as 5 and returned with 4 characters. The size has to be at least 1, which holds for an
// unreadable name too, since that yields 1 and so an empty string here.
std::string nameText(CERT_NAME_BLOB* name, DWORD type) {
    const DWORD size = CertNameToStrA(kEncoding, name, type, nullptr, 0);
    std::string text(size, '\0');
    EXPECT_EQ(size, CertNameToStrA(kEncoding, name, type, text.data(), size));
    text.resize(size - 1);
    return text;
}

// Uses the same two-call protocol as nameText, with the terminator cut off at the end. With flags
// 0 the subject is read; CERT_NAME_ISSUER_FLAG switches to the issuer.
std::string displayName(PCCERT_CONTEXT context, DWORD flags = 0) {
    const DWORD size =
        CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    std::string text(size, '\0');
    CertGetNameStringA(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), size);
    text.resize(size - 1);
    return text;
}

// Runs the command through the shell, so callers must quote paths themselves. A command that
// cannot be started counts as status -1 and one that exits with an error as its nonzero status;
// both fail the test with the command as the message, yet the output gathered so far is still
// returned.
std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 512> chunk;
    // fgets stops at a newline or after 511 characters, so a long line arrives in several chunks
    // that are simply appended.
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe)) {
        output += chunk.data();
    }
    EXPECT_EQ(0, pipe ? pclose(pipe) : -1) << command;
    // Trailing newlines go, so that callers can compare with a plain one-line string.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

std::string freshDirectory(const std::string& name) {
    // One counter serves all the name prefixes, so two calls in one process never ask for the same
    // directory, even when a fixture or a parameterized test passes the same prefix again and
    // again.
    static int counter = 0;
    return TestEnvironment::instance().makeDirectory(name + std::to_string(counter++));
}

TEST(CertificateContext, KeepsTheDerAndTheSerialBytesAsEncoded) {
    CertificateSpec spec;
    // A1 has its top bit set, so DER needs the leading 00 to keep the INTEGER positive. That byte
    // belongs to the encoding and has to survive the round trip.
    spec.serial = {0x00, 0xA1, 0xB2};
    const IssuedCertificate certificate(spec);
    const Bytes der = certificate.der();
    ContextPtr context = contextOf(der);
    ASSERT_TRUE(context);
    EXPECT_EQ(der, Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
    const CRYPT_INTEGER_BLOB& serial = context->pCertInfo->SerialNumber;
    // The integer blob is little-endian: the encoded 00 A1 B2 comes back as B2 A1 00, with the
    // padding byte now at the end.
    EXPECT_EQ((Bytes{0xB2, 0xA1, 0x00}), Bytes(serial.pbData, serial.pbData + serial.cbData));
    // X.509 counts versions from zero, so 2 means version 3.
    EXPECT_EQ(2u, context->pCertInfo->dwVersion);
    EXPECT_EQ(certificate.subjectDer(),
              Bytes(context->pCertInfo->Subject.pbData,
                    context->pCertInfo->Subject.pbData + context->pCertInfo->Subject.cbData));
}

// Three ways to miss being exactly one certificate: a byte too many, a byte too few, and
// well-formed DER of another type. The last is a SEQUENCE holding the INTEGER 5, so a check of the
// outer tag and length alone would let it pass.
TEST(CertificateContext, RefusesWhatIsNotOneCertificate) {
    const Bytes der = makeCertificate({{"CN", "A"}}).der();
    Bytes trailing = der;
    trailing.push_back(0x00);
    Bytes cut(der.begin(), der.end() - 1);
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x05};
    for (const Bytes* bytes : std::initializer_list<const Bytes*>{&trailing, &cut, &garbage}) {
        // Cleared in each round, so that the code left by the round before cannot satisfy the
        // check below.
        SetLastError(0);
        EXPECT_EQ(nullptr, contextOf(*bytes));
        EXPECT_EQ(CRYPT_E_ASN1_BADTAG, GetLastError());
    }
    // A null pointer must be refused whatever length comes with it.
    EXPECT_EQ(nullptr, CertCreateCertificateContext(kEncoding, nullptr, 10));
}

TEST(CertificateContext, DuplicateIsAnotherReferenceToTheSameContext) {
    const Bytes der = makeCertificate({{"CN", "A"}}).der();
    // Held as a raw pointer, because the test releases the two references by hand and checks the
    // result of each release.
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, der.data(), der.size());
    ASSERT_NE(nullptr, context);
    PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(context);
    EXPECT_EQ(context, duplicate);
    EXPECT_TRUE(CertFreeCertificateContext(context));
    // Still alive through the duplicate (the sanitizer build checks the reads).
    EXPECT_EQ("A", displayName(duplicate));
    EXPECT_TRUE(CertFreeCertificateContext(duplicate));
    // Freeing null counts as success, so cleanup code may call it without a check.
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

struct NameCase {
    const char* label;
    Name name;
    const char* commaForm;      // 0x24000003
    const char* semicolonForm;  // 0x60000003
    // Where this is set, commaForm is also compared with what the openssl command prints, which
    // gives the expected text a second, independent source. It stays false where the two print the
    // same name differently, for instance in key names or quoting.
    bool opensslAgrees;         // openssl's sname form prints the same text
};

class NameToString : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameToString, PrintsTheX500FormInEncodedOrder) {
    const NameCase& c = GetParam();
    const IssuedCertificate certificate = makeCertificate(c.name);
    ContextPtr context = contextOf(certificate.der());
    ASSERT_TRUE(context);
    EXPECT_EQ(c.commaForm, nameText(&context->pCertInfo->Subject, kCommaForm));
    EXPECT_EQ(c.semicolonForm, nameText(&context->pCertInfo->Subject, kSemicolonForm));
    if (c.opensslAgrees) {
        // The certificate goes through a file because openssl runs as a separate process.
        const std::string path = freshDirectory("name") + "/cert.der";
        certificate.writeDer(path);
        // These name options make openssl print short key names, ", " between RDNs, and UTF-8 text
        // whose bytes above 7F are left unescaped. Without -esc_msb the Chinese names would come
        // out as escape sequences and could not match.
        EXPECT_EQ(std::string("subject=") + c.commaForm,
                  run("openssl x509 -inform DER -noout -in '" + path +
                      "' -subject -nameopt sep_comma_plus_space,utf8,-esc_msb,sname"));
    }
}

// Text with a separator, a quote, an equals sign, a leading blank or a leading # is quoted, and an
// inner quote is doubled: a"b prints as "a""b". Quoting a leading # keeps such text apart from
// values printed as their encoding. For Good, NUL, Evil that encoding is 0C (UTF8String), 09 (nine
// bytes), then the bytes. The strings with a NUL are built with an explicit length, because a
// plain literal would end at the NUL.
const NameCase kNameCases[] = {
    {"PlainOrder",
     {{"C", "TW"}, {"O", "Bank A"}, {"OU", "Retail"}, {"CN", "User A"}},
     "C=TW, O=Bank A, OU=Retail, CN=User A",
     "C=TW; O=Bank A; OU=Retail; CN=User A",
     true},
    {"CommonNameFirst",
     {{"CN", "Issuing CA"}, {"O", "Example Bank"}, {"L", "Taipei"}, {"C", "TW"}},
     "CN=Issuing CA, O=Example Bank, L=Taipei, C=TW",
     "CN=Issuing CA; O=Example Bank; L=Taipei; C=TW",
     true},
    {"Chinese",
     {{"C", "TW"}, {"O", "台灣銀行"}, {"CN", "王小明"}},
     "C=TW, O=台灣銀行, CN=王小明",
     "C=TW; O=台灣銀行; CN=王小明",
     true},
    {"ChineseInBmpString",
     {{"C", "TW"}, {"CN", "陳大文", NameString::Bmp}},
     "C=TW, CN=陳大文",
     "C=TW; CN=陳大文",
     true},
    {"PlatformKeys",
     {{"ST", "Taiwan"},
      {"street", "1 Road"},
      {"title", "Clerk"},
      {"GN", "Ming"},
      {"initials", "M"},
      {"SN", "Wang"},
      {"DC", "example"},
      {"serialNumber", "A123"},
      {"emailAddress", "a@example.com"}},
     "S=Taiwan, STREET=1 Road, T=Clerk, G=Ming, I=M, SN=Wang, DC=example, SERIALNUMBER=A123, "
     "E=a@example.com",
     "S=Taiwan; STREET=1 Road; T=Clerk; G=Ming; I=M; SN=Wang; DC=example; SERIALNUMBER=A123; "
     "E=a@example.com",
     false},
    {"OtherAttributeByOid",
     {{"2.5.4.97", "VATTW-1234"}, {"CN", "B"}},
     "OID.2.5.4.97=VATTW-1234, CN=B",
     "OID.2.5.4.97=VATTW-1234; CN=B",
     false},
    {"QuotedValues",
     {{"O", "Bank, Inc."}, {"OU", "a\"b"}, {"L", " lead"}, {"CN", "x=y;z"}},
     "O=\"Bank, Inc.\", OU=\"a\"\"b\", L=\" lead\", CN=\"x=y;z\"",
     "O=\"Bank, Inc.\"; OU=\"a\"\"b\"; L=\" lead\"; CN=\"x=y;z\"",
     false},
    {"EmptyValueIsQuoted", {{"O", ""}, {"CN", "C"}}, "O=\"\", CN=C", "O=\"\"; CN=C", false},
    {"NoQuotesForInnerBlanks", {{"CN", "two  blanks"}}, "CN=two  blanks", "CN=two  blanks", true},
    // A NUL would cut the text to another name ("CN=Good"): the value is
    // printed as its encoding, as values that are no text are.
    {"NulInAValue",
     {{"C", "TW"}, {"CN", std::string("Good\0Evil", 9)}},
     "C=TW, CN=#0C09476F6F64004576696C",
     "C=TW; CN=#0C09476F6F64004576696C",
     false},
    {"NulInABmpValue",
     {{"CN", std::string("A\0", 2), NameString::Bmp}},
     "CN=#1E0400410000",
     "CN=#1E0400410000",
     false},
    {"HashAtTheStartIsQuoted", {{"CN", "#0C0141"}}, "CN=\"#0C0141\"", "CN=\"#0C0141\"", false},
};

// The label becomes part of the test's name, so it has to be unique within the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Names, NameToString, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Reads two digits per byte, so "1401E9" gives 14 01 E9. A single digit left over at the end is
// dropped, and a pair that does not start with a hexadecimal digit makes stoul throw.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A name with one attribute CN (2.5.4.3) whose value element is given.
Bytes commonNameWith(const std::string& valueHex) {
    const Bytes value = fromHex(valueHex);
    Bytes attribute = {0x06, 0x03, 0x55, 0x04, 0x03};
    attribute.insert(attribute.end(), value.begin(), value.end());
    // Writes the length as a single byte, which is valid DER up to 127 bytes of content; the
    // values in the table stay far below that.
    auto wrap = [](unsigned char tag, Bytes content) {
        Bytes out = {tag, static_cast<unsigned char>(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    // From the inside out: the attribute SEQUENCE, the SET that forms one RDN, and the SEQUENCE of
    // RDNs. For the value 14 01 E9 the attribute has 8 bytes of content, so the three headers are
    // 30 08, 31 0A and 30 0C, and the whole name takes 14 bytes.
    return wrap(0x30, wrap(0x31, wrap(0x30, attribute)));
}

// d2i_X509_NAME moves p past what it has read and accepts a name that is followed by other bytes.
// Comparing p with the end turns "a name at the start" into "exactly one name", which the trailing
// byte case depends on.
bool opensslReadsName(const Bytes& der) {
    const unsigned char* p = der.data();
    const keystead::ossl::X509NamePtr name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
    return name && p == der.data() + der.size();
}

// text and opensslReads are separate because the two readers need not agree: a constructed string
// is taken by OpenSSL's decoder and refused by the conversion under test.
struct EncodedNameCase {
    const char* label;
    std::string der;    // hexadecimal: the CN's value element, or "name:" and a whole name
    const char* text;   // nullptr: refused as unreadable
    bool opensslReads;  // whether OpenSSL's name decoder takes it
};

class EncodedName : public ::testing::TestWithParam<EncodedNameCase> {};

// Names given as bytes: every value type the decoder allows, shown as text
// or as its encoding, and what it refuses, refused the same way.
TEST_P(EncodedName, IsReadAsOpenSslsNameDecoderReadsIt) {
    const EncodedNameCase& c = GetParam();
    // rfind with position 0 looks at the start of the string alone, so this is a prefix test.
    // Entries with "name:" carry all the bytes of the name; for the others the wrapping around the
    // value is built here.
    Bytes der = c.der.rfind("name:", 0) == 0 ? fromHex(c.der.substr(5)) : commonNameWith(c.der);
    EXPECT_EQ(c.opensslReads, opensslReadsName(der));
    // The blob points into der and owns nothing, so der has to stay in place until the conversions
    // below are done.
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    // Cleared first, so that a success can be seen to leave no error and a refusal to set its own.
    SetLastError(0);
    if (c.text) {
        EXPECT_EQ(c.text, nameText(&blob, CERT_X500_NAME_STR));
        EXPECT_EQ(0u, GetLastError());
    } else {
        // A refused name reports size 1, the terminator of an empty string. The size says nothing
        // about the reason, so the last error is checked as well.
        EXPECT_EQ(1u, CertNameToStrA(kEncoding, &blob, CERT_X500_NAME_STR, nullptr, 0));
        EXPECT_EQ(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG), GetLastError());
    }
}

// Text types are converted to UTF-8: the T61String byte E9 is read as Latin-1 and becomes C3 A9.
// Values that are no text appear as # and their encoding written out anew, so 0C 81 02 00 41 comes
// back with the short length as 0C020041, and a BIT STRING of FF with 3 unused bits comes back as
// F8. Among the refused, F4 90 80 80 would be U+110000, one past the last code point, and the
// padded OID has an arc that starts with 80.
const EncodedNameCase kEncodedNames[] = {
    {"T61StringIsLatin1", "1401E9", "CN=\xC3\xA9", true},
    {"UniversalString", "1C080000004100004E2D", "CN=A\xE4\xB8\xAD", true},
    {"BmpStringAboveAscii", "1E0200E9", "CN=\xC3\xA9", true},
    {"NumericStringEven", "12023132", "CN=12", true},
    // No text: the value's encoding, as the decoder writes it out again.
    {"BitStringWithItsUnusedBitsCleared", "030203FF", "CN=#030203F8", true},
    {"SequenceAsItStands", "3003020105", "CN=#3003020105", true},
    {"TypeTheDecoderDoesNotKnow", "090141", "CN=#090141", true},
    {"NulWithALongLengthForm", "0C81020041", "CN=#0C020041", true},
    {"EmptyUtf8IsQuoted", "0C00", "CN=\"\"", true},
    {"SetInPrimitiveForm", "name:300C110A300806035504030C0141", "CN=A", true},
    // Refused by both.
    {"OverlongUtf8", "0C02C081", nullptr, false},
    {"Utf8Surrogate", "0C03EDA080", nullptr, false},
    {"Utf8AboveTheLastCodePoint", "0C04F4908080", nullptr, false},
    {"BmpSurrogate", "1E02D800", nullptr, false},
    {"BmpOddLength", "1E0141", nullptr, false},
    {"UniversalStringBeyondUnicode", "1C0400110000", nullptr, false},
    {"OctetStringValue", "040141", nullptr, false},
    {"VisibleStringValue", "1A0141", nullptr, false},
    {"BitStringWithEightUnusedBits", "030208FF", nullptr, false},
    {"PrimitiveSequenceValue", "1003020105", nullptr, false},
    {"ApplicationClassValue", "4C0141", nullptr, false},
    {"EmptyContentWithALongLengthAtTheEnd", "0C8100", nullptr, false},
    {"PaddedOidArc", "name:300D310B30090604805504030C0141", nullptr, false},
    {"TrailingByteAfterTheName", "name:300C310A300806035504030C014100", nullptr, false},
    // BER's constructed string form, which the decoder would join, is no
    // DER name and is refused.
    {"ConstructedString", "33051303414243", nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Names, EncodedName, ::testing::ValuesIn(kEncodedNames),
                         [](const auto& info) { return std::string(info.param.label); });

// GoogleTest wants one fixture class per suite name. The parameterized tests are registered as
// Names/NameToString, so this plain TEST can use the bare name; the prefix given at instantiation
// keeps the two apart.
TEST(NameToString, SizeProtocolCountsTheTerminatorAndCutsToTheBuffer) {
    ContextPtr context = contextOf(makeCertificate({{"CN", "A"}, {"O", "B"}}).der());
    ASSERT_TRUE(context);
    CERT_NAME_BLOB* name = &context->pCertInfo->Subject;
    // "CN=A, O=B" has 9 characters, and the terminator makes 10.
    EXPECT_EQ(10u, CertNameToStrA(kEncoding, name, kCommaForm, nullptr, 0));
    char small[5];
    // A short buffer gets as much text as fits together with a terminator, and the return value
    // counts what was written, not what would have been needed: "CN=A" and its NUL fill the 5
    // bytes.
    EXPECT_EQ(5u, CertNameToStrA(kEncoding, name, kCommaForm, small, sizeof small));
    EXPECT_STREQ("CN=A", small);
    CERT_NAME_BLOB garbage{3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("abc"))};
    // Starts out non-empty, so the check below shows that an unreadable name overwrites the buffer
    // with an empty string.
    char text[8] = "x";
    EXPECT_EQ(1u, CertNameToStrA(kEncoding, &garbage, kCommaForm, text, sizeof text));
    EXPECT_STREQ("", text);
}

TEST(NameToString, AttributesOfOneRdnAreJoined) {
    // Built directly with OpenSSL, because the list of attributes that the other tests use has no
    // way to say that two of them share an RDN.
    const keystead::ossl::X509NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("TW"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("A"), -1, -1, 0);
    // Joins the RDN of the entry before it.
    X509_NAME_add_entry_by_txt(name.get(), "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("B"), -1, -1, -1);
    // With a null pointer to start from, i2d_X509_NAME allocates the buffer itself. owned takes it
    // over at once, before the assertion that may leave the test.
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name.get(), &der);
    const keystead::ossl::Bytes owned(der);
    ASSERT_GT(length, 0);
    CERT_NAME_BLOB blob{static_cast<DWORD>(length), der};
    EXPECT_EQ("C=TW, CN=A OU=B", nameText(&blob, kCommaForm));
    EXPECT_EQ("C=TW, CN=A + OU=B", nameText(&blob, CERT_X500_NAME_STR));
}

TEST(NameToString, ReverseFlagAndSimpleForm) {
    ContextPtr context = contextOf(makeCertificate({{"C", "TW"}, {"CN", "A"}}).der());
    ASSERT_TRUE(context);
    // The reverse flag turns the order of the RDNs around and leaves the separator as it is.
    EXPECT_EQ("CN=A, C=TW",
              nameText(&context->pCertInfo->Subject, kCommaForm | CERT_NAME_STR_REVERSE_FLAG));
    // The simple form prints the values without keys; the OID form puts the dotted number where
    // the key would be.
    EXPECT_EQ("TW, A", nameText(&context->pCertInfo->Subject, CERT_SIMPLE_NAME_STR));
    EXPECT_EQ("2.5.4.6=TW, 2.5.4.3=A", nameText(&context->pCertInfo->Subject, CERT_OID_NAME_STR));
}

struct DisplayCase {
    const char* label;
    Name name;
    const char* expected;
};

class SimpleDisplayName : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(SimpleDisplayName, FallsBackInThePlatformsOrder) {
    ContextPtr context = contextOf(makeCertificate(GetParam().name).der());
    ASSERT_TRUE(context);
    EXPECT_EQ(GetParam().expected, displayName(context.get()));
}

// The kind of attribute decides before its position does: OU is chosen although O comes first in
// the name, and an e-mail address is chosen over the C ahead of it. Position matters between
// attributes of the same kind, where the first wins, and when none of the preferred kinds is
// there, which leaves the first attribute.
const DisplayCase kDisplayCases[] = {
    {"CommonName", {{"C", "TW"}, {"O", "Bank"}, {"CN", "王小明"}}, "王小明"},
    {"FirstOfTwoCommonNames", {{"CN", "one"}, {"CN", "two"}}, "one"},
    {"UnitBeforeOrganisation", {{"C", "TW"}, {"O", "Bank"}, {"OU", "Unit"}}, "Unit"},
    {"Organisation", {{"C", "TW"}, {"L", "Taipei"}, {"O", "Bank"}}, "Bank"},
    {"EmailAttribute", {{"C", "TW"}, {"emailAddress", "a@b.tw"}}, "a@b.tw"},
    {"FirstAttributeLast", {{"C", "TW"}, {"L", "Taipei"}}, "TW"},
};

INSTANTIATE_TEST_SUITE_P(Names, SimpleDisplayName, ::testing::ValuesIn(kDisplayCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Subject and issuer differ here, so reading the wrong one of the two names cannot pass.
TEST(SimpleDisplayName, IssuerFlagReadsTheIssuer) {
    ContextPtr context =
        contextOf(makeCertificate({{"CN", "Subject"}}, Name{{"CN", "Issuer CA"}}).der());
    ASSERT_TRUE(context);
    EXPECT_EQ("Issuer CA", displayName(context.get(), CERT_NAME_ISSUER_FLAG));
    EXPECT_EQ("Subject", displayName(context.get()));
}

TEST(CertificateKey, IntendedUsageLengthAndValidity) {
    CertificateSpec spec;
    spec.keyUsage = ku::kDigitalSignature | ku::kKeyEncipherment;
    spec.key = keystead::testing::KeyPair::rsa(1024);
    ContextPtr withUsage = contextOf(IssuedCertificate(spec).der());
    ASSERT_TRUE(withUsage);
    // Filled with FF to show that both bytes are written, including the second, for which the
    // certificate has no bits.
    BYTE usage[2] = {0xFF, 0xFF};
    EXPECT_TRUE(CertGetIntendedKeyUsage(kEncoding, withUsage->pCertInfo, usage, 2));
    // Key usage bits count from the top of the first byte: digitalSignature is bit 0 (80) and
    // keyEncipherment is bit 2 (20), together A0.
    EXPECT_EQ(0xA0, usage[0]);
    EXPECT_EQ(0x00, usage[1]);
    EXPECT_EQ(1024u,
              CertGetPublicKeyLength(kEncoding, &withUsage->pCertInfo->SubjectPublicKeyInfo));

    // A key usage extension with no bit set holds an empty bit string.
    spec.keyUsage = 0;
    ContextPtr noBits = contextOf(IssuedCertificate(spec).der());
    ASSERT_TRUE(noBits);
    usage[0] = usage[1] = 0xFF;
    EXPECT_TRUE(CertGetIntendedKeyUsage(kEncoding, noBits->pCertInfo, usage, 2));
    EXPECT_EQ(0x00, usage[0]);
    EXPECT_EQ(0x00, usage[1]);

    // Takes the extension away altogether, unlike the value 0 above, which keeps it with no bit
    // set.
    spec.keyUsage.reset();
    spec.key = keystead::testing::KeyPair::ec();
    ContextPtr without = contextOf(IssuedCertificate(spec).der());
    ASSERT_TRUE(without);
    // A nonzero start value shows that the call resets the error. A FALSE result with last error 0
    // is how a certificate without the extension is told apart from a failure.
    SetLastError(5);
    EXPECT_FALSE(CertGetIntendedKeyUsage(kEncoding, without->pCertInfo, usage, 1));
    EXPECT_EQ(0u, GetLastError());
    // For an elliptic curve key the length is the size of the curve in bits, not the size of the
    // encoded point.
    EXPECT_EQ(256u, CertGetPublicKeyLength(kEncoding, &without->pCertInfo->SubjectPublicKeyInfo));
}

// The 1023-bit key is the telling one: its modulus fills 128 bytes, so a length worked out from
// whole bytes would give 1024.
TEST(CertificateKey, RsaLengthIsTheModulusSizeThatOpenSslReports) {
    for (const auto& key :
         {keystead::testing::KeyPair::generateRsa(1023), keystead::testing::KeyPair::rsa(2048),
          keystead::testing::KeyPair::rsa(4096)}) {
        CertificateSpec spec;
        spec.key = key;
        ContextPtr context = contextOf(IssuedCertificate(spec).der());
        ASSERT_TRUE(context);
        EXPECT_EQ(static_cast<DWORD>(EVP_PKEY_get_bits(key.get())),
                  CertGetPublicKeyLength(kEncoding, &context->pCertInfo->SubjectPublicKeyInfo));
    }
}

TEST(CertificateKey, TimeValidityAgainstBothEnds) {
    CertificateSpec spec;
    spec.notBefore = keystead::testing::utcTime(2010, 1, 1);
    spec.notAfter = keystead::testing::utcTime(2030, 1, 1);
    ContextPtr context = contextOf(IssuedCertificate(spec).der());
    ASSERT_TRUE(context);
    // FILETIME counts steps of 100 nanoseconds from 1601. 11644473600 is the number of seconds
    // from there to 1970, and one second is 10000000 steps. The 64-bit sum is then split into its
    // low and high halves.
    auto at = [](std::time_t t) {
        const std::uint64_t ticks = (static_cast<std::uint64_t>(t) + 11644473600ULL) * 10000000ULL;
        return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    };
    const FILETIME before = at(keystead::testing::utcTime(2009, 12, 31, 23, 59, 59));
    const FILETIME first = at(keystead::testing::utcTime(2010, 1, 1));
    const FILETIME last = at(keystead::testing::utcTime(2030, 1, 1));
    const FILETIME after = at(keystead::testing::utcTime(2030, 1, 1, 0, 0, 1));
    EXPECT_EQ(-1, CertVerifyTimeValidity(&before, context->pCertInfo));
    // Both ends belong to the validity period: the exact first and last second give 0, and one
    // second outside gives -1 or 1.
    EXPECT_EQ(0, CertVerifyTimeValidity(&first, context->pCertInfo));
    EXPECT_EQ(0, CertVerifyTimeValidity(&last, context->pCertInfo));
    EXPECT_EQ(1, CertVerifyTimeValidity(&after, context->pCertInfo));
    // A null time stands for the current one, so this result rests on the clock being within the
    // certificate's period.
    EXPECT_EQ(0, CertVerifyTimeValidity(nullptr, context->pCertInfo));
    EXPECT_EQ(-1, CompareFileTime(&before, &after));
    EXPECT_EQ(0, CompareFileTime(&first, &first));
}

struct ZoneCase {
    const char* zone;
    int year, month, day, hour, minute, second;  // UTC
    // The expected wall clock time in the zone, as one string, so that a mismatch shows the whole
    // date at once.
    const char* local;                           // YYYYMMDDHHMMSS
};

class LocalTime : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTime, AppliesTheZoneInForceAtThatInstant) {
    const ZoneCase& c = GetParam();
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // The same conversion from Unix seconds to FILETIME steps as in the validity test above.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(keystead::testing::utcTime(
                                     c.year, c.month, c.day, c.hour, c.minute, c.second)) +
                                 11644473600ULL) *
                                10000000ULL;
    const FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME st{};
    // FileTimeToSystemTime splits the value into its fields without applying a zone. The shift
    // from FileTimeToLocalFileTime is therefore the sole one in the printed text.
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    EXPECT_STREQ(c.local, text);
    ::unsetenv("TZ");
    ::tzset();
}

// New York appears in summer (UTC-4) and in winter (UTC-5), so the offset has to come from the
// date converted and not from today's. The winter case and the last Taipei case also cross into
// another year, and the 2049 date is past what 32-bit Unix seconds can hold.
const ZoneCase kZoneCases[] = {
    {"Asia/Taipei", 2010, 1, 1, 0, 0, 0, "20100101080000"},
    {"UTC", 2024, 2, 29, 23, 59, 59, "20240229235959"},
    {"America/New_York", 2024, 7, 1, 12, 0, 0, "20240701080000"},
    {"America/New_York", 2024, 1, 1, 3, 0, 0, "20231231220000"},
    {"Asia/Taipei", 2049, 12, 31, 20, 0, 0, "20500101040000"},
};

// No name generator here: zone names contain a slash and one zone occurs twice, so GoogleTest's
// running numbers are used.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTime, ::testing::ValuesIn(kZoneCases));

TEST(LocalTime, SystemTimeOfTheFirstDayAndBadValues) {
    const FILETIME zero{0, 0};
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&zero, &st));
    EXPECT_EQ(1601, st.wYear);
    EXPECT_EQ(1, st.wMonth);
    EXPECT_EQ(1, st.wDay);
    // Days of the week count from Sunday as 0.
    EXPECT_EQ(1, st.wDayOfWeek);  // a Monday
    // The top bit of the high half makes the 64-bit count 2^63 or more, which is refused as out of
    // range.
    const FILETIME tooLarge{0, 0x80000000u};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// A store directory that KEYSTEAD_CERT_STORE names for one test.
class StoreDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set for the length of one test and removed in TearDown, because the
        // SystemStore tests need it absent to reach the default location.
        directory_ = freshDirectory("store");
        ::setenv("KEYSTEAD_CERT_STORE", directory_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KEYSTEAD_CERT_STORE"); }

    // Adding a file name a second time replaces its certificate; the tests for changed files rely
    // on that.
    void add(const std::string& file, const std::string& commonName) {
        makeCertificate({{"CN", commonName}}).writeDer(directory_ + "/" + file);
    }
    // A key link is a text file named after the certificate file with ".key" appended, so a.cer
    // has a.cer.key. Within this fixture the plain name link means this method, which is why the
    // POSIX call is written ::link.
    void link(const std::string& file, const std::string& text) {
        keystead::testing::writeFile(directory_ + "/" + file + ".key", text);
    }
    std::vector<std::string> enumerate(HCERTSTORE store) {
        std::vector<std::string> names;
        // Each call releases the context passed to it and returns the next, so a loop that runs to
        // the end has nothing to free. Leaving such a loop early would leave one context for the
        // caller to release.
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
             c = CertEnumCertificatesInStore(store, c)) {
            names.push_back(displayName(c));
        }
        return names;
    }
    // Turns a failure into the text "error" and its code, so that tests can compare both outcomes
    // as strings in one map.
    std::string providerOf(PCCERT_CONTEXT context) {
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
        DWORD spec = 0;
        BOOL callerFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
                                               &provider, &spec, &callerFree)) {
            return "error " + std::to_string(GetLastError());
        }
        // TRUE makes the caller responsible for the provider handle, which is released below once
        // the name has been read.
        EXPECT_TRUE(callerFree);
        char name[128] = {};
        // Goes in as the room in the buffer and comes back as the length of the name with its
        // terminator.
        DWORD length = sizeof name;
        EXPECT_TRUE(
            CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name), &length, 0));
        EXPECT_EQ(std::strlen(name) + 1, length);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        return name;
    }

    std::string directory_;
};

TEST_F(StoreDirectory, EnumeratesCertificateFilesByNameAndPassesOverTheRest) {
    add("b.cer", "second");
    add("a.der", "first");
    // Has no extension and is listed all the same, while notes.txt is passed over: the content
    // decides here. The capital C sorts ahead of a and b because names are compared by byte value.
    add("C-upper", "before lower case");
    add(".hidden.cer", "hidden");
    keystead::testing::writeFile(directory_ + "/notes.txt", std::string("not a certificate"));
    add("z.cer", "last");
    link("z.cer", "Some Provider\n");
    // A directory whose name looks like a certificate file must be passed over too.
    std::filesystem::create_directory(directory_ + "/sub.cer");

    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    EXPECT_EQ((std::vector<std::string>{"before lower case", "first", "second", "last"}),
              enumerate(store));
    // The null that ends an enumeration comes with this code, which marks the end of the list.
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
    EXPECT_TRUE(CertCloseStore(store, 0));
}

TEST_F(StoreDirectory, KeyLinkNamesTheProvider) {
    add("soft.cer", "soft");
    // The first line alone is the provider's name; its carriage return and whatever follows must
    // not end up in it.
    link("soft.cer", "Microsoft Enhanced Cryptographic Provider v1.0\r\nsecond line\n");
    add("token.cer", "token");
    link("token.cer", "HiPKI Token CSP");
    add("none.cer", "none");
    add("empty.cer", "empty");
    // An empty key link counts as none, so this certificate gives the same error as the one
    // without a link file.
    link("empty.cer", "");

    HCERTSTORE store = CertOpenSystemStoreA(0, "my");
    ASSERT_NE(nullptr, store);
    std::map<std::string, std::string> providers;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c)) {
        // A context from an enumeration carries the handle of the store it came from.
        EXPECT_EQ(store, c->hCertStore);
        providers[displayName(c)] = providerOf(c);
    }
    const std::string noKey = "error " + std::to_string(CRYPT_E_NO_KEY_PROPERTY);
    EXPECT_EQ("Microsoft Enhanced Cryptographic Provider v1.0", providers["soft"]);
    EXPECT_EQ("HiPKI Token CSP", providers["token"]);
    EXPECT_EQ(noKey, providers["none"]);
    EXPECT_EQ(noKey, providers["empty"]);
    EXPECT_TRUE(CertCloseStore(store, 0));

    // A context made from bytes has no key link.
    ContextPtr made = contextOf(makeCertificate({{"CN", "x"}}).der());
    EXPECT_EQ(noKey, providerOf(made.get()));
}

TEST_F(StoreDirectory, ProviderNameSizeProtocol) {
    add("a.cer", "a");
    link("a.cer", "Provider");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, context);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(context, 0, nullptr, &provider, &spec, &callerFree));
    DWORD length = 0;
    EXPECT_TRUE(CryptGetProvParam(provider, PP_NAME, nullptr, &length, 0));
    // "Provider" has 8 characters, and the terminator makes 9.
    EXPECT_EQ(9u, length);
    BYTE small[4];
    length = sizeof small;
    // Unlike the name conversion, which cuts its text, this call fails when the buffer is too
    // small and puts the needed size into length, so a caller can allocate and ask again.
    EXPECT_FALSE(CryptGetProvParam(provider, PP_NAME, small, &length, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(9u, length);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

// A store whose directory has not changed for a while takes the listing's
// word on which key links are there, until the directory changes.
TEST_F(StoreDirectory, KeyLinksAreFoundAsListedAndAsChangedSince) {
    add("linked.cer", "linked");
    link("linked.cer", "Provider A");
    add("plain.cer", "plain");
    const std::string noKey = "error " + std::to_string(CRYPT_E_NO_KEY_PROPERTY);
    const auto providers = [&](HCERTSTORE store) {
        std::map<std::string, std::string> found;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
             c = CertEnumCertificatesInStore(store, c)) {
            found[displayName(c)] = providerOf(c);
        }
        return found;
    };
    // Sets the directory's modification time an hour back and leaves the access time alone. It has
    // to come after the files are added, since creating or removing an entry moves the time to now
    // again.
    const auto age = [&] {
        const timespec anHourAgo[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, directory_.c_str(), anHourAgo, 0));
    };

    age();
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    EXPECT_EQ((std::map<std::string, std::string>{{"linked", "Provider A"}, {"plain", noKey}}),
              providers(store));
    EXPECT_TRUE(CertCloseStore(store, 0));

    // Key links added and removed after the listing, before the first
    // enumeration.
    age();
    store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    // Taking one link away and adding another moves the directory's time, so what was listed at
    // opening no longer holds. Both directions are tested: a link that is gone must not be
    // reported, and a new one must be found.
    std::filesystem::remove(directory_ + "/linked.cer.key");
    link("plain.cer", "Provider B");
    EXPECT_EQ((std::map<std::string, std::string>{{"linked", noKey}, {"plain", "Provider B"}}),
              providers(store));
    EXPECT_TRUE(CertCloseStore(store, 0));
}

// A FIFO put in a listed file's place is passed over, not waited on.
TEST_F(StoreDirectory, AFifoInAFilesPlaceIsPassedOver) {
    add("a.cer", "a");
    add("b.cer", "b");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    // The swap comes after the store was opened, so the name was listed while it was still a
    // regular file. A plain open of a FIFO for reading blocks until a writer appears, so a failure
    // here would show as a test that hangs.
    std::filesystem::remove(directory_ + "/a.cer");
    ASSERT_EQ(0, ::mkfifo((directory_ + "/a.cer").c_str(), 0600));
    EXPECT_EQ((std::vector<std::string>{"b"}), enumerate(store));
    EXPECT_TRUE(CertCloseStore(store, 0));
}

// One enumeration's contexts by display name; each is held, so that no
// address can be reused by a context made later.
class HeldRound {
public:
    explicit HeldRound(HCERTSTORE store) {
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
             c = CertEnumCertificatesInStore(store, c)) {
            // The enumeration releases c on its next step; the duplicate is the reference that
            // this object keeps and the destructor frees.
            contexts_.emplace_back(displayName(c), CertDuplicateCertificateContext(c));
        }
    }
    ~HeldRound() {
        for (auto& [name, context] : contexts_) {
            CertFreeCertificateContext(context);
        }
    }
    // A copy would free the same references a second time.
    HeldRound(const HeldRound&) = delete;
    HeldRound& operator=(const HeldRound&) = delete;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : contexts_) {
            out.push_back(entry.first);
        }
        return out;
    }
    // Returns the first context of that name, or null when there is none. Two missing names would
    // compare as equal, so the tests check names() before they compare contexts.
    PCCERT_CONTEXT operator[](const std::string& name) const {
        for (const auto& [held, context] : contexts_) {
            if (held == name) {
                return context;
            }
        }
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, PCCERT_CONTEXT>> contexts_;
};

TEST_F(StoreDirectory, AnOpenStoreReadsAgainOnlyTheFilesThatChanged) {
    add("a.cer", "kept");
    add("b.cer", "grows");
    add("c.cer", "same1");
    add("d.cer", "removed");
    add("e.cer", "linked");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    // Lives until the end of the test, so an address that differs in a later round means a new
    // context and not reused memory.
    const HeldRound first(store);
    ASSERT_EQ((std::vector<std::string>{"kept", "grows", "same1", "removed", "linked"}),
              first.names());
    {
        // Nothing changed: every context is the one parsed before.
        const HeldRound again(store);
        for (const std::string& name : first.names()) {
            EXPECT_EQ(first[name], again[name]) << name;
        }
    }

    const auto size = [&](const std::string& file) {
        return std::filesystem::file_size(directory_ + "/" + file);
    };
    add("b.cer", "grows longer");  // another size
    const auto before = size("c.cer");
    add("c.cer", "same2");  // the same size, written again
    // Makes sure that the size cannot give the change away, so the new content has to be noticed
    // by other means.
    ASSERT_EQ(before, size("c.cer"));
    // A minute ahead, so that the file's time differs from the first one even if both writes fall
    // within one step of the file system's clock.
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (directory_ + "/c.cer").c_str(), later, 0));
    std::filesystem::remove(directory_ + "/d.cer");
    // The certificate file itself stays as it was; a key link that appears is enough to require a
    // new context, which the inequality below checks.
    link("e.cer", "Linked Provider");
    add("f.cer", "new");

    const HeldRound second(store);
    // f.cer is missing because an open store keeps to the files it listed when it was opened: they
    // may change or vanish, but new ones do not join.
    EXPECT_EQ((std::vector<std::string>{"kept", "grows longer", "same2", "linked"}),
              second.names());
    EXPECT_EQ(first["kept"], second["kept"]);
    EXPECT_NE(first["linked"], second["linked"]);
    EXPECT_EQ("Linked Provider", providerOf(second["linked"]));
    {
        // What was read again is kept in its turn.
        const HeldRound third(store);
        for (const std::string& name : second.names()) {
            EXPECT_EQ(second[name], third[name]) << name;
        }
    }
    // FALSE, because the rounds still hold contexts of this store; those are released later by
    // their destructors.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));

    // A new file is listed when the store is opened again.
    HCERTSTORE reopened = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, reopened);
    EXPECT_EQ((std::vector<std::string>{"kept", "grows longer", "same2", "linked", "new"}),
              enumerate(reopened));
    EXPECT_TRUE(CertCloseStore(reopened, 0));
}

// An open store learns of changes to its directory's files without looking
// at each of them; what changes elsewhere (the target of a symbolic link, a
// file or key link that has another hard link) is still seen.
TEST_F(StoreDirectory, ChangesMadeThroughAnotherNameAreSeenToo) {
    const std::string outside = freshDirectory("outside");
    makeCertificate({{"CN", "hard 1"}}).writeDer(outside + "/hard.der");
    makeCertificate({{"CN", "target 1"}}).writeDer(outside + "/target.der");
    keystead::testing::writeFile(outside + "/provider.txt", std::string("Provider 1"));
    // A hard link gives the same file a second name, so a write through the outside name changes
    // a.cer without touching the store directory's entries. The symbolic link below leads to a
    // file that lies outside altogether.
    ASSERT_EQ(0, ::link((outside + "/hard.der").c_str(), (directory_ + "/a.cer").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/target.der").c_str(), (directory_ + "/b.cer").c_str()));
    add("c.cer", "keyed");
    ASSERT_EQ(0, ::link((outside + "/provider.txt").c_str(), (directory_ + "/c.cer.key").c_str()));
    add("d.cer", "plain");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    {
        const HeldRound first(store);
        ASSERT_EQ((std::vector<std::string>{"hard 1", "target 1", "keyed", "plain"}),
                  first.names());
        EXPECT_EQ("Provider 1", providerOf(first["keyed"]));
    }
    // These writes have to go into the existing files. Replacing a file with a new one under the
    // outside name would cut the hard link and leave the store's side unchanged.
    makeCertificate({{"CN", "hard 2"}}).writeDer(outside + "/hard.der");
    makeCertificate({{"CN", "target 2"}}).writeDer(outside + "/target.der");
    keystead::testing::writeFile(outside + "/provider.txt", std::string("Provider 2"));
    // Changed by its own name within the directory, so the ordinary route is tested in the same
    // round as the indirect ones.
    add("d.cer", "plain 2");
    const HeldRound second(store);
    EXPECT_EQ((std::vector<std::string>{"hard 2", "target 2", "keyed", "plain 2"}), second.names());
    EXPECT_EQ("Provider 2", providerOf(second["keyed"]));
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(StoreDirectory, ContextsOutliveTheirClosedStore) {
    add("a.cer", "a");
    add("b.cer", "b");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, first);
    // The check flag reports that a context is still out. The close has taken place even so, and
    // the store's data stays for as long as a context refers to it.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(CRYPT_E_PENDING_CLOSE, GetLastError());
    // Continues through the closed store on the strength of the reference that first holds. The
    // call takes over first, which leaves second as the one context to free.
    PCCERT_CONTEXT second = CertEnumCertificatesInStore(store, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("b", displayName(second));
    EXPECT_TRUE(CertFreeCertificateContext(second));
}

TEST_F(StoreDirectory, OpenFailuresSayWhy) {
    ::setenv("KEYSTEAD_CERT_STORE", (directory_ + "/missing").c_str(), 1);
    EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    keystead::testing::writeFile(directory_ + "/file", std::string("x"));
    ::setenv("KEYSTEAD_CERT_STORE", (directory_ + "/file").c_str(), 1);
    EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIRECTORY), GetLastError());

    // The variable still names a regular file here, which by itself gives ERROR_DIRECTORY. Getting
    // ERROR_INVALID_PARAMETER instead shows that the store name is checked before the directory is
    // looked at.
    for (const char* name : {"", "../MY", "a/b", ".MY"}) {
        EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, name)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, nullptr));

    // Root may read a directory whatever its mode, so the refusal can be tested for other users
    // alone.
    if (::geteuid() != 0) {
        const std::string locked = freshDirectory("locked");
        ::chmod(locked.c_str(), 0);
        ::setenv("KEYSTEAD_CERT_STORE", locked.c_str(), 1);
        EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        ::chmod(locked.c_str(), 0700);
    }
}

TEST(SystemStore, DefaultsToTheStoreUnderKeysteadHome) {
    ::unsetenv("KEYSTEAD_CERT_STORE");
    // KEYSTEAD_HOME has to be set before this test runs, since a std::string cannot be made from a
    // null pointer.
    const std::string home = std::getenv("KEYSTEAD_HOME");
    std::filesystem::create_directories(home + "/store/MY");
    // The other SystemStore test writes the same one.cer, so whichever runs later replaces it.
    // This keeps a single certificate in the store and makes the first one enumerated the expected
    // one.
    makeCertificate({{"CN", "home store"}}).writeDer(home + "/store/MY/one.cer");
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(nullptr, context);
    EXPECT_EQ("home store", displayName(context));
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

TEST(SystemStore, AStoreUnderADataDirectoryOthersCanWriteIsNotOpened) {
    ::unsetenv("KEYSTEAD_CERT_STORE");
    const std::string home = std::getenv("KEYSTEAD_HOME");
    std::filesystem::create_directories(home + "/store/MY");
    ::chmod((home + "/store").c_str(), 0700);
    ::chmod((home + "/store/MY").c_str(), 0700);
    makeCertificate({{"CN", "planted"}}).writeDer(home + "/store/MY/one.cer");
    // Opens up one level at a time, from the home directory down to the store itself. The mode is
    // put back before the next round, so a refusal there is due to that round's path.
    for (const std::string& path : {home, home + "/store", home + "/store/MY"}) {
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "MY")) << path;
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    }
    // With the modes restored the same store opens, which ties the refusals above to the
    // permissions and not to the store's content.
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, store);
    CertCloseStore(store, 0);
}

}  // namespace
