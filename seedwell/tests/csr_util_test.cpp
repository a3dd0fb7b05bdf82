// CSRUtil and buildX509Name: requests for keys made and signed by OpenSSL
// here, verified by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "seedwell/csr_util.h"
#include "testing/certificate_factory.h"
#include "toolkit/codec.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::KeyPair;
using seedwell::CSRUtil;

// Generates RSA keys with OpenSSL, lets CSRUtil lay out a certificate request for them, signs the
// block it hands out with a raw private operation, and has OpenSSL parse and verify the result.
// The helper requestFor walks the whole road in order: subject, public key, block to sign,
// signature with its length, then GenerateCSR and GetCSR. Other tests give CSRUtil made-up or
// short signatures to see how they are encoded or refused. The table tests at the end feed lines
// of text to buildX509Name and read the entries back from the X509_NAME.
struct ReqDeleter {
    void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqDeleter>;

// The raw RSA private operation over the block, as a token's CKM_RSA_X_509.
Bytes rawSign(const KeyPair& key, const unsigned char* block, int length) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // Without padding OpenSSL takes the block as it stands, so CSRUtil must already have padded it
    // to the length of the modulus: 128 bytes for a 1024-bit key. A shorter block makes the
    // signing call fail.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    std::size_t size = 0;
    // A null output only asks for the size of the signature; the second call signs.
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &size, block, static_cast<std::size_t>(length)), 1);
    Bytes out(size);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &size, block, static_cast<std::size_t>(length)),
              1);
    out.resize(size);
    return out;
}

ReqPtr decode(const char* base64) {
    // The length goes in as the number of Base64 characters and is used afterwards as the number
    // of DER bytes, so it must not be read as the text's length after Decode.
    int length = static_cast<int>(std::strlen(base64));
    std::unique_ptr<unsigned char, decltype(&std::free)> der(CBase64Utils::Decode(base64, &length),
                                                             std::free);
    // d2i_X509_REQ moves the pointer it is given past what it read. A separate cursor keeps the
    // start of the buffer in `der`, which has to be freed from there.
    const unsigned char* cursor = der.get();
    return ReqPtr(d2i_X509_REQ(nullptr, &cursor, length));
}

// A request for `key` with the subject's common name, signed raw.
std::string requestFor(const KeyPair& key, const char* cn, CSRUtil& csr) {
    const Bytes modulus = key.modulus();
    const Bytes exponent = key.publicExponent();
    // These checks are EXPECT and not ASSERT because ASSERT can only be used in a function that
    // returns void. A failed step is therefore reported, but the following steps still run.
    EXPECT_EQ(csr.SetSubject(cn), 0);
    // Success is a positive number here, while SetSubject and GenerateCSR answer 0.
    EXPECT_GT(csr.SetPublicKey(modulus.data(), static_cast<int>(modulus.size()), exponent.data(),
                               static_cast<int>(exponent.size())),
              0);
    EXPECT_EQ(csr.GetToBeSignedLen(), static_cast<int>(modulus.size()));
    // SetSignature gets a bare pointer and the length follows in a call of its own, so the vector
    // has to stay alive until GenerateCSR has run.
    const Bytes signature = rawSign(key, csr.GetToBeSigned(), csr.GetToBeSignedLen());
    csr.SetSignature(signature.data());
    csr.SetSignatureLen(static_cast<int>(signature.size()));
    EXPECT_EQ(csr.GenerateCSR(), 0);
    return csr.GetCSR() ? csr.GetCSR() : "";
}

// One row: the key size, and the signature algorithm and signature bytes expected for it. The
// length is bits / 8, so 1024 gives 128 and 2048 gives 256.
struct KeyCase {
    int bits;
    int signatureNid;
    int signatureLength;
};

class RequestPerKeySize : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RequestPerKeySize, VerifiesUnderTheDigestOfItsKeySize) {
    const KeyPair key = KeyPair::rsa(GetParam().bits);
    CSRUtil csr;
    const std::string text = requestFor(key, "Signer", csr);
    ReqPtr req = decode(text.c_str());
    ASSERT_TRUE(req);
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
    ASSERT_NE(publicKey, nullptr);
    EXPECT_EQ(X509_REQ_verify(req.get(), publicKey), 1);
    // Verifying with the key inside the request only shows that the request agrees with itself.
    // This comparison ties it to the key pair generated above.
    EXPECT_EQ(EVP_PKEY_eq(publicKey, key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), GetParam().signatureNid);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_REQ_get0_signature(req.get(), &signature, nullptr);
    EXPECT_EQ(ASN1_STRING_length(signature), GetParam().signatureLength);
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);

    // The subject: one CN as a PrintableString; Base64 lines of 76, CR LF.
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))), "Signer");
    EXPECT_EQ(text.find("-----BEGIN"), std::string::npos);
    // Characters 0 to 75 are the first line, so its CR LF stands at offsets 76 and 77.
    EXPECT_EQ(text.substr(76, 2), "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, RequestPerKeySize,
                         ::testing::Values(KeyCase{1024, NID_sha1WithRSAEncryption, 128},
                                           KeyCase{2048, NID_sha256WithRSAEncryption, 256}));

// OpenSSL drops trailing zero bits when it encodes a BIT STRING whose unused-bits count was not
// set explicitly. A signature ending in two zero bytes would then come back as 126 bytes. The
// signature is invented, so only its encoding is tested, not its validity.
TEST(CSRUtil, ASignatureEndingInZeroIsEncodedWhole) {
    const KeyPair key = KeyPair::rsa(1024);
    const Bytes modulus = key.modulus();
    const Bytes exponent = key.publicExponent();
    CSRUtil csr;
    ASSERT_EQ(csr.SetSubject("Signer"), 0);
    ASSERT_GT(csr.SetPublicKey(modulus.data(), 128, exponent.data(), 3), 0);
    Bytes signature(128, 0xA5);
    signature[126] = 0x00;
    signature[127] = 0x00;
    csr.SetSignature(signature.data());
    csr.SetSignatureLen(128);
    ASSERT_EQ(csr.GenerateCSR(), 0);
    ReqPtr req = decode(csr.GetCSR());
    ASSERT_TRUE(req);
    const ASN1_BIT_STRING* bits = nullptr;
    X509_REQ_get0_signature(req.get(), &bits, nullptr);
    ASSERT_EQ(ASN1_STRING_length(bits), 128);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + 128), signature);
    // The encoding's unused-bits byte, right after the BIT STRING's header.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_BIT_STRING(const_cast<ASN1_BIT_STRING*>(bits), &der);
    ASSERT_GT(length, 4);
    // The encoding ends with the 128 signature bytes, so the byte before them is at length - 129.
    // Here that is 132 - 129 = 3, after one tag byte and two length bytes.
    EXPECT_EQ(der[length - 129], 0x00);
    OPENSSL_free(der);
}

TEST(CSRUtil, RefusesWhatCannotMakeAWholeRequest) {
    const KeyPair key = KeyPair::rsa(1024);
    const Bytes modulus = key.modulus();
    const Bytes exponent = key.publicExponent();
    CSRUtil csr;
    EXPECT_EQ(csr.SetSubject(std::string(62, 'a').c_str()), CSRUtil::kFailed);
    EXPECT_EQ(csr.SetSubject(nullptr), CSRUtil::kFailed);
    EXPECT_EQ(csr.GenerateCSR(), CSRUtil::kFailed);  // no key, no signature
    // The same object goes on after its refusals; 61 characters is the longest common name
    // accepted, 62 was refused above.
    ASSERT_EQ(csr.SetSubject(std::string(61, 'a').c_str()), 0);
    ASSERT_GT(csr.SetPublicKey(modulus.data(), 128, exponent.data(), 3), 0);
    // One byte less than the 128 of the modulus, with everything else in order, so the length
    // alone causes the refusal.
    const Bytes shortSignature(127, 1);
    csr.SetSignature(shortSignature.data());
    csr.SetSignatureLen(127);
    EXPECT_EQ(csr.GenerateCSR(), CSRUtil::kFailed);
    EXPECT_EQ(csr.GetCSR(), nullptr);
}

struct NameCase {
    const char* label;
    std::string text;
    int result;
    std::vector<std::pair<std::string, std::string>> entries;
};

class BuildName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BuildName, AddsEachLineOrRefuses) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    std::string text = GetParam().text;
    // The first number counts the terminating NUL and the second does not: "CN=Signer" gives 10
    // and 9. The text is a local copy because the buffer takes a writable pointer and the
    // parameter is const.
    TextBuffer buffer{static_cast<int>(text.size() + 1), static_cast<int>(text.size()),
                      text.data()};
    EXPECT_EQ(seedwell::buildX509Name(name.get(), &buffer), GetParam().result);
    // After a refusal the entries already added to the name are not examined, so the tests promise
    // nothing about them.
    if (GetParam().result != 0) {
        return;
    }
    ASSERT_EQ(X509_NAME_entry_count(name.get()), static_cast<int>(GetParam().entries.size()));
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
        char field[64] = {};
        OBJ_obj2txt(field, sizeof field, X509_NAME_ENTRY_get_object(entry), 0);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(field, GetParam().entries[i].first);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              ASN1_STRING_length(value)),
                  GetParam().entries[i].second);
        // The type is the same for every accepted row, even for Chinese text and "@", which lie
        // outside the PrintableString character set. It is thus not chosen from the content.
        EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
    }
}

// The limit counts the whole line, key and equals sign included: 3 + 252 = 255 characters pass, 3
// + 253 = 256 give 9202. A missing "=", an unknown key and a key of 23 characters all share 9204.
INSTANTIATE_TEST_SUITE_P(
    Lines, BuildName,
    ::testing::Values(
        NameCase{"OneCommonName", "CN=Signer", 0, {{"commonName", "Signer"}}},
        NameCase{"LineFeedStartsAnEntry",
                 "CN=Signer\nO=Example",
                 0,
                 {{"commonName", "Signer"}, {"organizationName", "Example"}}},
        NameCase{"BytesKeptUnchanged", "CN=王小明", 0, {{"commonName", "王小明"}}},
        NameCase{"EIsTheMailAddress",
                 "CN=a\nE=a@b.example",
                 0,
                 {{"commonName", "a"}, {"emailAddress", "a@b.example"}}},
        NameCase{"LeadingBlanksOfTheValueGo", "CN=  Signer", 0, {{"commonName", "Signer"}}},
        NameCase{"NoEquals", "CN=a\nOExample", 9204, {}},
        NameCase{"UnknownKey", "CN=a\nXYZ=1", 9204, {}},
        NameCase{"KeyOver15", "organizationalUnitNameX=1", 9204, {}},
        NameCase{"Line256Characters", "CN=" + std::string(253, 'a'), 9202, {}},
        NameCase{"Line255Characters",
                 "CN=" + std::string(252, 'a'),
                 0,
                 {{"commonName", std::string(252, 'a')}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BuildName, MissingArgumentsAreRefused) {
    char text[] = "CN=a";
    TextBuffer buffer{5, 4, text};
    EXPECT_EQ(seedwell::buildX509Name(nullptr, &buffer), 9201);
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    EXPECT_EQ(seedwell::buildX509Name(name.get(), nullptr), 9201);
}

}  // namespace
