// The enrollment control's certificate record and its PKCS#7 road, over
// bundles that OpenSSL builds here.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "seedwell/certificate.h"
#include "testing/certificate_factory.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::toBase64Lines;
using seedwell::Certificate;

// A null issuer leaves signedBy uncalled, which the tests use for a root or a lone self-signed
// certificate. The instance number selects the key, and each certificate here is given a different
// one.
IssuedCertificate makeCa(const std::string& cn, const IssuedCertificate* issuer, int instance) {
    CertificateSpec spec;
    spec.subject = {{"O", "Keystead Bank"}, {"CN", cn}};
    spec.ca = true;
    spec.key = KeyPair::rsa(2048, instance);
    if (issuer) {
        spec.signedBy(*issuer);
    }
    return IssuedCertificate(spec);
}

// The default serial byte 0x21 is what the record later shows as the text "21".
IssuedCertificate makeUser(const std::string& cn, const IssuedCertificate& issuer, int instance,
                           Bytes serial = {0x21}) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"CN", cn}};
    spec.key = KeyPair::rsa(1024, instance);
    spec.serial = std::move(serial);
    spec.signedBy(issuer);
    return IssuedCertificate(spec);
}

// A "certs-only" signed-data message (or one of another type) holding the
// certificates in this order, as DER.
Bytes bundle(const std::vector<const IssuedCertificate*>& certificates,
             int type = NID_pkcs7_signed) {
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> message(PKCS7_new(), PKCS7_free);
    EXPECT_EQ(PKCS7_set_type(message.get(), type), 1);
    if (type == NID_pkcs7_signed) {
        // Signed-data needs an inner content even when nothing is signed, so an empty data content
        // is set. No signer is added, which makes the message a mere carrier of certificates. For
        // another type the certificate list is ignored.
        EXPECT_EQ(PKCS7_content_new(message.get(), NID_pkcs7_data), 1);
        for (const IssuedCertificate* certificate : certificates) {
            // OpenSSL takes its own reference here, so the IssuedCertificate objects keep theirs
            // and the message can be freed separately.
            EXPECT_EQ(PKCS7_add_certificate(message.get(), certificate->get()), 1);
        }
    }
    // A null pointer makes i2d_PKCS7 allocate the buffer, which must then go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(message.get(), &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The members are built in the order they are declared, so each issuer must stand above the
// certificate it signs.
class Pkcs7Road : public ::testing::Test {
protected:
    IssuedCertificate root = makeCa("Keystead Root CA", nullptr, 10);
    IssuedCertificate intermediate = makeCa("Keystead Issuing CA", &root, 11);
    IssuedCertificate user = makeUser("Wang Xiaoming", intermediate, 12);
};

TEST_F(Pkcs7Road, PicksTheEndEntityOfAChainInAnyOrderAndKeepsItsNames) {
    // The third order leaves out the root: the user's direct issuer is enough, and the chain need
    // not reach a self-signed certificate.
    for (const auto& order :
         std::vector<std::vector<const IssuedCertificate*>>{{&root, &intermediate, &user},
                                                            {&user, &intermediate, &root},
                                                            {&intermediate, &user}}) {
        Certificate record;
        const Bytes der = bundle(order);
        ASSERT_EQ(record.loadPKCS7Cert(der.data(), static_cast<int>(der.size())), 0)
            << record.m_chErrMsg;
        EXPECT_EQ(Bytes(record.m_puchBinaryX590Cert.get(),
                        record.m_puchBinaryX590Cert.get() + record.m_iBinaryX509CertLen),
                  user.der());
        EXPECT_EQ(record.m_puchSubjectDER, user.subjectDer());
        EXPECT_EQ(record.m_puchIssuerDER, user.issuerDer());
        EXPECT_EQ(
            Bytes(record.m_puchModulus.get(), record.m_puchModulus.get() + record.m_iModulusLen),
            user.modulus());
        EXPECT_STREQ(record.m_pchSerialNum.get(), "21");
        EXPECT_STREQ(record.m_pchSubjectCN.get(), "CN=Wang Xiaoming");
        // Parsing alone sets no owner; Token::GetAllCertificates does that for the records it
        // lists.
        EXPECT_EQ(record.m_pOwner, nullptr);
    }
}

// A single certificate is accepted although its issuer is absent. Two users without their CA are
// refused further down, so the issuer check applies to bundles of several.
TEST_F(Pkcs7Road, ABundleOfOneCertificateNeedsNoIssuer) {
    Certificate record;
    const Bytes der = bundle({&user});
    EXPECT_EQ(record.loadPKCS7Cert(der.data(), static_cast<int>(der.size())), 0)
        << record.m_chErrMsg;
}

TEST_F(Pkcs7Road, Base64InAnyLineLayoutLoadsTheSame) {
    const Bytes der = bundle({&root, &intermediate, &user});
    const std::string lines = toBase64Lines(der, 64);
    // The same DER comes with trailing blank lines, with one line end, and in wider and narrower
    // lines, so the decoder may not depend on a fixed layout.
    for (const std::string& text :
         {lines + "\r\n\r\n", lines + "\n", toBase64Lines(der, 1000), toBase64Lines(der, 20)}) {
        Certificate record;
        ASSERT_EQ(record.loadB64CertData(text.c_str()), 0) << record.m_chErrMsg;
        EXPECT_EQ(record.m_iBinaryX509CertLen, static_cast<int>(user.der().size()));
    }
}

// The text field has two uses: the expected message in the bundle test, and the Base64 input in
// the test of garbage.
struct RefusalCase {
    const char* label;
    int result;
    std::string text;
};

TEST_F(Pkcs7Road, RefusesBundlesWithoutAKnownIssuerOrEndEntity) {
    const IssuedCertificate second = makeUser("李大同", intermediate, 13, {0x22});
    const IssuedCertificate selfSigned = makeCa("Lonely", nullptr, 14);
    // In the first two cases the intermediate that issued the users is missing, so the message
    // names it. In the third both certificates are self-signed, which leaves no end entity to
    // pick.
    const std::vector<std::pair<std::vector<const IssuedCertificate*>, RefusalCase>> cases = {
        {{&root, &user},
         {"IntermediateMissing", 515,
          "loadB64CertData -> no matched CAert with Subject commonName(Keystead Issuing CA)!"}},
        {{&user, &second},
         {"TwoUsersNoCa", 515,
          "loadB64CertData -> no matched CAert with Subject commonName(Keystead Issuing CA)!"}},
        {{&root, &selfSigned},
         {"OnlySelfSigned", 515, "loadCertB64 -> The Cert from PKCS7 format error!"}},
    };
    for (const auto& [certificates, expected] : cases) {
        Certificate record;
        const Bytes der = bundle(certificates);
        EXPECT_EQ(record.loadPKCS7Cert(der.data(), static_cast<int>(der.size())), expected.result)
            << expected.label;
        EXPECT_STREQ(record.m_chErrMsg, expected.text.c_str()) << expected.label;
        // After a refusal the record holds no certificate, so a caller cannot mistake a rejected
        // one for a loaded one.
        EXPECT_EQ(record.m_iBinaryX509CertLen, 0) << expected.label;
    }
}

TEST_F(Pkcs7Road, RefusesOtherMessagesGarbageAndNothing) {
    // This is a well-formed PKCS#7 message, but of the data type, so it can carry no certificates.
    const Bytes data = bundle({}, NID_pkcs7_data);
    // Input that decodes but is no signed-data message gives 515; input with nothing to decode
    // gives 516.
    const std::vector<RefusalCase> cases = {
        {"DataMessage", 515, toBase64Lines(data)},
        {"Garbage", 515, "VGhpcyBpcyBub3QgYSBQS0NTIzcgbWVzc2FnZQ=="},
        {"CertificateNotMessage", 515, user.base64Lines()},
        {"Empty", 516, ""},
        {"NoAlphabet", 516, "\r\n!!!\r\n"},
    };
    for (const RefusalCase& c : cases) {
        Certificate record;
        EXPECT_EQ(record.loadB64CertData(c.text.c_str()), c.result) << c.label;
        char expected[128];
        // The message shows the same result in hexadecimal: 515 appears as 0x[203] and 516 as
        // 0x[204].
        std::snprintf(expected, sizeof expected, "loadB64CertData -> sz2pkcs7 failed! rtn:0x[%X]",
                      c.result);
        EXPECT_STREQ(record.m_chErrMsg, expected) << c.label;
    }
    Certificate record;
    // Null input has its own code, 513, distinct from the 516 for an empty string.
    EXPECT_EQ(record.loadB64CertData(nullptr), 513);
    EXPECT_EQ(record.loadPKCS7Cert(nullptr, 0), 513);
    EXPECT_STREQ(record.GetErrMsg(),
                 "Certificate::loadPKCS7Cert -> loadPKCS7Cert can't be null or empty string");
}

TEST(CertificateRecord, LoadsDerAndRefusesWhatIsNotACertificate) {
    const IssuedCertificate certificate{CertificateSpec{}};
    const Bytes der = certificate.der();
    Certificate record;
    ASSERT_EQ(record.LoadX509Cert(der.data(), static_cast<int>(der.size())), 0);
    EXPECT_EQ(record.m_iBinaryX509CertLen, static_cast<int>(der.size()));
    std::string text = record.m_pchB64X509Cert.get();
    // The record's text breaks its lines after 76 characters, so the first break sits at offset
    // 76. The breaks are then removed to compare with the unbroken form.
    EXPECT_EQ(text.substr(76, 2), "\r\n");
    std::erase(text, '\r');
    std::erase(text, '\n');
    EXPECT_EQ(text, certificate.base64());
    EXPECT_TRUE(record.m_puchSubjectDER.empty());  // only the PKCS#7 road keeps the names

    // The record was loaded above, so this also shows that a refused load wipes the earlier
    // certificate and does not keep it.
    EXPECT_EQ(record.LoadX509Cert(der.data(), 0), 513);
    EXPECT_STREQ(record.m_chErrMsg, "LoadCertificate() error, BinaryCertLen:0x[0] is invalid.");
    EXPECT_EQ(record.m_iBinaryX509CertLen, 0);
    EXPECT_EQ(record.LoadX509Cert(nullptr, 10), 513);

    // 0x30 is the DER tag of a sequence, so the bytes begin like a certificate but do not parse as
    // one.
    const Bytes garbage(200, 0x30);
    EXPECT_EQ(record.LoadX509Cert(garbage.data(), static_cast<int>(garbage.size())), 515);
    EXPECT_STREQ(record.m_chErrMsg, "LoadBinaryX509Cert() error, return code:0x[203].");
    // GetErrMsg puts its prefix into the stored message on each call, so the second call below
    // shows it twice. Read it once per error, or use m_chErrMsg.
    EXPECT_STREQ(record.GetErrMsg(),
                 "Certificate::LoadBinaryX509Cert() error, return code:0x[203].");
    EXPECT_STREQ(record.GetErrMsg(),
                 "Certificate::Certificate::LoadBinaryX509Cert() error, return code:0x[203].");
}

}  // namespace
