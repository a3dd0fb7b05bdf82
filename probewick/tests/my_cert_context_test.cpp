// Probewick's certificate wrapper on factory certificates: the fields it
// fills, the modulus against OpenSSL's, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "probewick/my_cert_context.h"
#include "testing/certificate_factory.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using probewick::CMyCertContext;

// Takes the pointer-and-length overload and hands back its code unchanged. The DER bytes die when
// this returns, so every field a test reads afterwards has to come from what the wrapper itself
// holds.
int load(CMyCertContext& cert, const IssuedCertificate& issued, bool publicKey) {
    const Bytes der = issued.der();
    return cert.setCertContext(der.data(), static_cast<int>(der.size()), publicKey);
}

TEST(ProbewickCertContext, FillsTheNamesSerialAndValidity) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", "王小明 Wang"}};
    // A serial of 30 bytes, beyond the toolkit's 256-character work buffer
    // of old: every byte is converted.
    spec.serial = Bytes(30, 0x5A);
    // A first byte unlike the rest makes the byte order visible: the text has to open with "01"
    // and go on with 29 times "5A", 60 characters in all. A reversed serial would end in "01".
    spec.serial[0] = 0x01;
    IssuedCertificate issued(spec);
    CMyCertContext cert;
    ASSERT_EQ(load(cert, issued, false), 0) << cert.getErrMsg();
    EXPECT_STREQ(cert.subjectCN(), "王小明 Wang");
    EXPECT_STREQ(cert.subjectDN(), "C=TW,O=Bank A,CN=王小明 Wang");
    std::string serial = "01";
    for (int i = 0; i < 29; ++i) {
        serial += "5A";
    }
    EXPECT_EQ(cert.serialNumber(), serial);
    EXPECT_EQ(std::string(cert.before()).size(), 14u);
    // 128 is also the length of a 1024-bit modulus, so this value alone does not show that a key
    // was read. A refused key is told apart by its length of 0.
    EXPECT_EQ(cert.modulusLength(), 128);  // not read without the switch
    EXPECT_EQ(cert.IsCertExpired(), 0);
}

TEST(ProbewickCertContext, TheModulusIsOpenSslsWithoutALeadingZero) {
    // The 2048-bit round is the telling one for the length, 2048 / 8 = 256, because 128 is
    // reported even when no key was read.
    for (int bits : {1024, 2048}) {
        CertificateSpec spec;
        spec.key = KeyPair::rsa(bits);
        IssuedCertificate issued(spec);
        CMyCertContext cert;
        ASSERT_EQ(load(cert, issued, true), 0) << cert.getErrMsg();
        const Bytes expected = issued.modulus();
        ASSERT_EQ(cert.modulusLength(), bits / 8);
        // DER puts a zero byte before a modulus whose top bit is set. Keeping it would give 129 or
        // 257 bytes, or shift the comparison by one. The length is asserted first, so the range
        // built here has the expected size.
        EXPECT_EQ(Bytes(cert.modulus(), cert.modulus() + cert.modulusLength()), expected) << bits;
    }
}

TEST(ProbewickCertContext, OtherKeysAreRefusedWithTheirLength) {
    struct Case {
        KeyPair key;
        const char* text;
    };
    // One size above the supported pair, one between them, and an EC key. The EC key gets the same
    // RSA text with its own 256 bits, so the text does not tell the kind of key.
    for (const Case& c : {
             Case{KeyPair::rsa(4096),
                  "CMyCertContext::setPublicKey -> only support 1024/2048 bits RSA key length "
                  "(0d4096)"},
             Case{KeyPair::rsa(1536),
                  "CMyCertContext::setPublicKey -> only support 1024/2048 bits RSA key length "
                  "(0d1536)"},
             Case{KeyPair::ec(),
                  "CMyCertContext::setPublicKey -> only support 1024/2048 bits RSA key length "
                  "(0d256)"},
         }) {
        CertificateSpec spec;
        spec.key = c.key;
        IssuedCertificate issued(spec);
        CMyCertContext cert;
        EXPECT_EQ(load(cert, issued, true), 3);
        EXPECT_STREQ(cert.getErrMsg(), c.text);
        EXPECT_EQ(cert.modulusLength(), 0);
    }
}

TEST(ProbewickCertContext, ValidityAnswers9OutsideAnd3WithoutACertificate) {
    CMyCertContext empty;
    EXPECT_EQ(empty.IsCertExpired(), 3);
    EXPECT_STREQ(empty.getErrMsg(),
                 "CMyCertContext::IsCertExpired -> please call setCertContext first");

    // Expired yesterday; valid from in five days.
    for (auto [from, to] : {std::pair{-30L, -1L}, std::pair{5L, 15L}}) {
        // Today lies after the first window and before the second, and both sides give the same 9.
        // Loading still answers 0, because validity is judged only when IsCertExpired is called.
        CertificateSpec spec;
        spec.notBefore = keystead::testing::daysFromNow(from);
        spec.notAfter = keystead::testing::daysFromNow(to);
        IssuedCertificate issued(spec);
        CMyCertContext cert;
        ASSERT_EQ(load(cert, issued, false), 0);
        EXPECT_EQ(cert.IsCertExpired(), 9) << from;
        EXPECT_STREQ(cert.getErrMsg(), "");  // no text for 9
    }
}

TEST(ProbewickCertContext, BytesThatAreNoCertificateGive3) {
    const IssuedCertificate issued{CertificateSpec{}};
    const Bytes der = issued.der();
    // One byte short, so the length stated in the outer DER header runs past the end of the data.
    const Bytes truncated(der.begin(), der.end() - 1);
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    struct Case {
        const unsigned char* bytes;
        int length;
    };
    for (const Case& c : {Case{nullptr, 10}, Case{junk, 0}, Case{junk, -5},
                          Case{junk, static_cast<int>(sizeof junk)},
                          Case{truncated.data(), static_cast<int>(truncated.size())}}) {
        // A new wrapper for each case, so the text checked below cannot be left over from the case
        // before.
        CMyCertContext cert;
        EXPECT_EQ(cert.setCertContext(c.bytes, c.length, true), 3);
        // rfind with position 0 matches only at the start, which makes it a prefix test. The error
        // number between the two checked parts is left open.
        EXPECT_EQ(
            std::string(cert.getErrMsg()).rfind("CMyCertContext::setCertContext -> error ", 0), 0u);
        EXPECT_NE(std::string(cert.getErrMsg()).find(" durning CertCreateCertificateContext"),
                  std::string::npos);
    }
    CMyCertContext cert;
    // The cast selects the overload that takes a context. A null there is a parameter error, 1,
    // while null bytes in the other overload give 3.
    EXPECT_EQ(cert.setCertContext(static_cast<PCCERT_CONTEXT>(nullptr), false), 1);
    EXPECT_STREQ(cert.getErrMsg(), "CMyCertContext::setCertContext -> parameter error");
}

TEST(ProbewickCertContext, AReusedWrapperHoldsTheNewCertificate) {
    CertificateSpec first;
    first.subject = {{"CN", "FIRST"}};
    CertificateSpec second;
    second.subject = {{"CN", "SECOND"}};
    second.key = KeyPair::rsa(1024);
    CMyCertContext cert;
    ASSERT_EQ(load(cert, IssuedCertificate(first), true), 0);
    // The second load goes into a wrapper that is already filled, so name and key must both be
    // replaced.
    ASSERT_EQ(load(cert, IssuedCertificate(second), true), 0);
    EXPECT_STREQ(cert.subjectCN(), "SECOND");
    EXPECT_EQ(cert.modulusLength(), 128);
}

}  // namespace
