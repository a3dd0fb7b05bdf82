// The RSA provider: key containers, key pairs and triple-DES session keys,
// checked against the openssl command line, which reads the container's key
// file, opens the SIMPLEBLOB and runs the same ciphers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypt.h"
#include "platform/home.h"
#include "shell.h"
#include "testing/certificate_factory.h"

namespace {

namespace shell = keystead::testing::shell;
using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;

// Runs the CryptoAPI calls of the provider and compares their results with openssl, started as a
// shell command that shares keys and data with the tests through files. The fixture acquires a
// verify context for each test, while tests that need a key pair on disk make the default
// container through a helper and get the path of its key file. Provider and Key release their
// handles when they leave scope, so a test that releases one by hand sets the field to zero
// afterwards. CryptoAPI keeps RSA numbers with the least significant byte first and openssl the
// other way round, hence the reversals before comparing.
std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A file that cannot be opened gives an empty result and no test failure, so callers have to check
// the size or compare the content.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// openssl enc over data with a key in hexadecimal; "" when it fails.
Bytes opensslEnc(const std::string& cipher, const std::string& keyHex, const Bytes& data,
                 const std::string& options) {
    const std::string in = shell::path("enc.in");
    const std::string out = shell::path("enc.out");
    keystead::testing::writeFile(in, data);
    // -K hands over the raw key, so openssl derives nothing from a password and writes no salt
    // header. Its PKCS padding stays on, which is what the provider's final call has to match.
    const shell::Result result = shell::run("openssl enc -" + cipher + " -K " + keyHex + " " +
                                            options + " -in " + in + " -out " + out);
    EXPECT_EQ(result.status, 0) << result.output;
    return readFile(out);
}

// Owns one context handle, with 0 meaning nothing to release. Pass it by reference, because a copy
// would release the same handle a second time.
struct Provider {
    HCRYPTPROV handle = 0;
    ~Provider() {
        if (handle) {
            CryptReleaseContext(handle, 0);
        }
    }
};

// The same ownership for a key handle. Calls fill it through &key.handle; writing over a live
// handle would lose the key it names, so each object is used for one key at a time.
struct Key {
    HCRYPTKEY handle = 0;
    ~Key() {
        if (handle) {
            CryptDestroyKey(handle);
        }
    }
};

// Works in two calls: a null buffer asks for the size, then the second call fills the buffer and
// reports the length it wrote, to which the blob is trimmed. The exchange argument is 0 for a
// public key blob and the wrapping pair for a SIMPLEBLOB. A failure is recorded but does not stop
// the caller.
Bytes exportBlob(HCRYPTKEY key, HCRYPTKEY exchange, DWORD type) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportKey(key, exchange, type, 0, nullptr, &size))
        << std::hex << GetLastError();
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key, exchange, type, 0, blob.data(), &size));
    blob.resize(size);
    return blob;
}

// Bytes 80 04 00 00 give 0x480, which is 1152. The top byte is cast before its shift because it
// would otherwise be promoted to a signed int, where a value of 0x80 or more reaches the sign bit.
// The caller makes sure that offset + 3 lies inside the blob.
DWORD le32(const Bytes& blob, std::size_t offset) {
    return blob[offset] | blob[offset + 1] << 8 | blob[offset + 2] << 16 |
           static_cast<DWORD>(blob[offset + 3]) << 24;
}

class RsaProvider : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. Acquiring this context must not
        // create the default container, since the refusal test expects to find none.
        ASSERT_TRUE(CryptAcquireContextW(&verify_.handle, nullptr, MS_ENHANCED_PROV_W,
                                         PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }

    // The default container, made for the test: its exchange pair is in a
    // file that openssl can read.
    std::string makeContainerWithExchangePair(Provider& provider) {
        // CRYPT_NEWKEYSET is refused once the container exists, so the helper can succeed only
        // once per data directory.
        EXPECT_TRUE(CryptAcquireContextW(&provider.handle, nullptr, MS_ENHANCED_PROV_W,
                                         PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
        // This handle goes away when the helper returns, but the pair stays in the container,
        // where callers get it again with CryptGetUserKey.
        Key pair;
        EXPECT_TRUE(CryptGenKey(provider.handle, AT_KEYEXCHANGE, 0, &pair.handle));
        // The first entry is taken whatever its name, which is right only while the crypto
        // directory holds a single container.
        for (const auto& entry :
             std::filesystem::directory_iterator(keystead::platform::dataDirectory() + "/crypto")) {
            return entry.path().string() + "/exchange.key";
        }
        return "";
    }

    Provider verify_;
};

TEST_F(RsaProvider, AcquireRefusesWhatItDoesNotProvide) {
    struct Case {
        const wchar_t* container;
        const wchar_t* name;
        DWORD type;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {nullptr, L"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT,
         NTE_KEYSET_NOT_DEF},
        {nullptr, MS_ENHANCED_PROV_W, 24, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
        {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0x10 /* delete */, NTE_BAD_FLAGS},
        {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0x40000000, NTE_BAD_FLAGS},
        {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET,
         NTE_BAD_FLAGS},
        {L"mine", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET_PARAM},
        {L"../escape", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {L"", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {L"..", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0, NTE_BAD_KEYSET_PARAM},
        {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},  // none made yet
    };
    // Each row is wrong in one respect, so the error shows which check refused it. The ".." row
    // asks to open a container that was never made, yet expects the error for a bad name: names
    // are checked before any lookup.
    for (const Case& c : cases) {
        // Starts nonzero so that the comparison with 0 below shows that a refused call clears the
        // output.
        HCRYPTPROV handle = 1234;
        EXPECT_FALSE(CryptAcquireContextW(&handle, c.container, c.name, c.type, c.flags));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.flags;
        EXPECT_EQ(handle, 0u);
    }
    // Joined unchecked to the crypto directory, "../escape" would end up here, one level above the
    // containers.
    EXPECT_FALSE(std::filesystem::exists(keystead::platform::dataDirectory() + "/escape"));
    // The narrow form and a NULL name (the same provider) work alike.
    Provider narrow;
    EXPECT_TRUE(
        CryptAcquireContextA(&narrow.handle, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    char name[128];
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(narrow.handle, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_STREQ(name, MS_ENHANCED_PROV_A);
}

TEST_F(RsaProvider, TheUsersContainerIsMadeOnceAndKeepsItsPairPrivately) {
    Provider first;
    const std::string keyFile = makeContainerWithExchangePair(first);
    ASSERT_FALSE(keyFile.empty());
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // st_mode also carries the file type, which the mask removes. What remains must give the owner
    // access and nobody else, for the file and for its directory.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(keyFile).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    Provider again;
    EXPECT_FALSE(CryptAcquireContextW(&again.handle, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                      CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);

    // Opened again, the container gives the same pair; openssl reads the
    // same modulus from the file.
    ASSERT_TRUE(CryptAcquireContextW(&again.handle, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
    Key pair;
    ASSERT_TRUE(CryptGetUserKey(again.handle, AT_KEYEXCHANGE, &pair.handle));
    const Bytes blob = exportBlob(pair.handle, 0, PUBLICKEYBLOB);
    // The blob is an 8-byte BLOBHEADER, a 12-byte RSAPUBKEY and the modulus. 128 bytes of modulus
    // mean that flags of 0 gave a 1024-bit pair.
    ASSERT_EQ(blob.size(), 20u + 128);
    Bytes modulus(blob.begin() + 20, blob.end());
    std::reverse(modulus.begin(), modulus.end());
    const shell::Result text =
        shell::run("openssl pkey -inform DER -in " + keyFile + " -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    std::string opensslModulus;
    const std::size_t start = text.output.find("modulus:");
    // Begins after the 8 characters of "modulus:" and keeps the hex digits, dropping colons,
    // spaces and line breaks. It must stop at "publicE", where compare returns 0, because letters
    // such as b, c and e in the text that follows would pass as digits.
    for (std::size_t i = start + 8; i < text.output.size() && text.output.compare(i, 7, "publicE");
         ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text.output[i]))) {
            opensslModulus += text.output[i];
        }
    }
    // openssl prints a leading 00 when the top bit of the number is set, as it is in a modulus
    // that uses all its 1024 bits.
    EXPECT_EQ(opensslModulus, "00" + hex(modulus));
    EXPECT_NE(text.output.find("publicExponent: 65537"), std::string::npos);
    Key signature;
    EXPECT_FALSE(CryptGetUserKey(again.handle, AT_SIGNATURE, &signature.handle));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST_F(RsaProvider, PublicKeyBlobHasTheStandardLayout) {
    const CertificateSpec spec = [] {
        CertificateSpec s;
        // 1152 bits make a 144-byte modulus, unlike the 128 bytes of a generated pair, so an
        // export that assumed a fixed size would fail here.
        s.key = KeyPair::rsa(1152);
        return s;
    }();
    const IssuedCertificate certificate(spec);
    const Bytes der = certificate.der();
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    Key imported;
    ASSERT_TRUE(CryptImportPublicKeyInfo(verify_.handle, X509_ASN_ENCODING,
                                         &context->pCertInfo->SubjectPublicKeyInfo,
                                         &imported.handle));
    // The key is used after its certificate is freed, so the import has to keep its own copy of
    // the modulus and exponent.
    CertFreeCertificateContext(context);

    // The size query, then a buffer one byte short, then the blob.
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(imported.handle, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(size, 20u + 144);
    Bytes blob(size);
    // With 163 bytes offered for a blob of 164, the call must fail and still report 164, so that a
    // caller can enlarge the buffer and try again.
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptExportKey(imported.handle, 0, PUBLICKEYBLOB, 0, blob.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    blob = exportBlob(imported.handle, 0, PUBLICKEYBLOB);
    EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 8)), "0602000000a40000");
    // After the 8 header bytes come the magic at offset 8, the bit length at 12 and the public
    // exponent at 16, then the modulus from 20 on.
    EXPECT_EQ(le32(blob, 8), RSA1_MAGIC);
    EXPECT_EQ(le32(blob, 12), 1152u);
    EXPECT_EQ(le32(blob, 16), 65537u);
    Bytes modulus(blob.begin() + 20, blob.end());
    std::reverse(modulus.begin(), modulus.end());
    EXPECT_EQ(modulus, certificate.modulus());
    // An imported public key cannot decrypt.
    DWORD length = 144;
    Bytes data(144);
    EXPECT_FALSE(CryptDecrypt(imported.handle, 0, TRUE, 0, data.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
}

TEST_F(RsaProvider, ImportRefusesKeysThatAreNotRsa) {
    CertificateSpec spec;
    spec.key = KeyPair::ec();
    const IssuedCertificate certificate(spec);
    const Bytes der = certificate.der();
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    Key imported;
    EXPECT_FALSE(CryptImportPublicKeyInfo(verify_.handle, X509_ASN_ENCODING,
                                          &context->pCertInfo->SubjectPublicKeyInfo,
                                          &imported.handle));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);

    // An RSA OID over bits that are no RSA key.
    CERT_PUBLIC_KEY_INFO info = context->pCertInfo->SubjectPublicKeyInfo;
    char rsaOid[] = szOID_RSA_RSA;
    info.Algorithm.pszObjId = rsaOid;
    EXPECT_FALSE(
        CryptImportPublicKeyInfo(verify_.handle, X509_ASN_ENCODING, &info, &imported.handle));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    CertFreeCertificateContext(context);
}

// The session key as the PIN block needs it: exported as a SIMPLEBLOB under
// the exchange pair, opened by openssl with the pair's file, and the same
// key bytes give openssl's ECB and CBC results.
TEST_F(RsaProvider, SessionKeyThroughSimpleBlobAgreesWithOpenssl) {
    Provider container;
    const std::string keyFile = makeContainerWithExchangePair(container);
    Key exchange;
    ASSERT_TRUE(CryptGetUserKey(container.handle, AT_KEYEXCHANGE, &exchange.handle));
    Key session;
    // CRYPT_EXPORTABLE is needed for the export below; without it the provider answers
    // NTE_BAD_KEY_STATE, as the next test shows.
    ASSERT_TRUE(CryptGenKey(container.handle, CALG_3DES_112, CRYPT_EXPORTABLE, &session.handle));

    const Bytes blob = exportBlob(session.handle, exchange.handle, SIMPLEBLOB);
    // The 8-byte header and a 4-byte algorithm identifier make 12, followed by one RSA block as
    // long as the 128-byte modulus.
    ASSERT_EQ(blob.size(), 12u + 128);
    EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 12)), "010200000966000000a40000");
    Bytes encrypted(blob.begin() + 12, blob.end());
    std::reverse(encrypted.begin(), encrypted.end());
    keystead::testing::writeFile(shell::path("blob.bin"), encrypted);
    // pkeyutl removes PKCS #1 v1.5 padding by default, so key.bin holds just the session key.
    const shell::Result opened =
        shell::run("openssl pkeyutl -decrypt -keyform DER -inkey " + keyFile + " -in " +
                   shell::path("blob.bin") + " -out " + shell::path("key.bin"));
    ASSERT_EQ(opened.status, 0) << opened.output;
    const Bytes keyBytes = readFile(shell::path("key.bin"));
    // Two-key triple DES has two 8-byte DES keys and uses the first again for the third pass.
    ASSERT_EQ(keyBytes.size(), 16u);
    for (unsigned char b : keyBytes) {
        EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "every key byte has odd parity";
    }

    // The provider's own decryption of the blob gives the same bytes.
    Bytes body(blob.begin() + 12, blob.end());
    // The provider takes the block in the blob's own byte order, so nothing is reversed here. It
    // decrypts in place and lowers length from 128 to the 16 key bytes.
    DWORD length = static_cast<DWORD>(body.size());
    ASSERT_TRUE(CryptDecrypt(exchange.handle, 0, TRUE, 0, body.data(), &length));
    EXPECT_EQ(Bytes(body.begin(), body.begin() + length), keyBytes);
    // The whole blob, header included, is no RSA block.
    Bytes whole = blob;
    // 12 + 128 is 140 bytes, which does not match the modulus size.
    length = static_cast<DWORD>(whole.size());
    EXPECT_FALSE(CryptDecrypt(exchange.handle, 0, TRUE, 0, whole.data(), &length));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);

    // 19 bytes fill two blocks and leave 3 over, so padding adds five bytes and the result is 24
    // long.
    const Bytes plain = {'0', '1', '2', '3', '4', '5', '6', '7', 'A', 'B',
                         'C', 'D', 'E', 'F', 'G', 'H', 'x', 'y', 'z'};
    for (DWORD mode : {CRYPT_MODE_ECB, CRYPT_MODE_CBC}) {
        ASSERT_TRUE(CryptSetKeyParam(session.handle, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
        DWORD size = static_cast<DWORD>(plain.size());
        // A null buffer only asks for the padded size. It must not advance the cipher state,
        // because the real encryption follows on the same key.
        ASSERT_TRUE(CryptEncrypt(session.handle, 0, TRUE, 0, nullptr, &size, 0));
        EXPECT_EQ(size, 24u);
        Bytes data = plain;
        data.resize(size);
        // The length goes in as the plaintext size and comes back as the ciphertext size, while
        // the last argument of the call gives the buffer's capacity.
        DWORD dataLength = static_cast<DWORD>(plain.size());
        ASSERT_TRUE(CryptEncrypt(session.handle, 0, TRUE, 0, data.data(), &dataLength, size));
        EXPECT_EQ(dataLength, 24u);
        const Bytes expected =
            mode == CRYPT_MODE_ECB
                ? opensslEnc("des-ede", hex(keyBytes), plain, "")
                : opensslEnc("des-ede-cbc", hex(keyBytes), plain, "-iv 0000000000000000");
        EXPECT_EQ(data, expected) << "mode " << mode;
        // And back, the padding taken off.
        ASSERT_TRUE(CryptDecrypt(session.handle, 0, TRUE, 0, data.data(), &dataLength));
        EXPECT_EQ(Bytes(data.begin(), data.begin() + dataLength), plain);
    }
}

TEST_F(RsaProvider, SessionKeyCipherStateAndRefusals) {
    Key exchange;
    ASSERT_TRUE(CryptGenKey(verify_.handle, AT_KEYEXCHANGE, 0, &exchange.handle));
    // A verify context keeps the pair it made.
    Key again;
    ASSERT_TRUE(CryptGetUserKey(verify_.handle, AT_KEYEXCHANGE, &again.handle));
    EXPECT_EQ(exportBlob(again.handle, 0, PUBLICKEYBLOB),
              exportBlob(exchange.handle, 0, PUBLICKEYBLOB));

    Key fixed;
    ASSERT_TRUE(CryptGenKey(verify_.handle, CALG_3DES_112, 0, &fixed.handle));
    DWORD size = 0;
    // Refused although the exchange pair is valid and only the size is asked for.
    EXPECT_FALSE(CryptExportKey(fixed.handle, exchange.handle, SIMPLEBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
    DWORD badMode = 3;
    EXPECT_FALSE(CryptSetKeyParam(fixed.handle, KP_MODE, reinterpret_cast<BYTE*>(&badMode), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    // The session key refused this value, whereas the RSA pair refuses the parameter itself, so
    // the kind of key is checked before the value.
    EXPECT_FALSE(CryptSetKeyParam(exchange.handle, KP_MODE, reinterpret_cast<BYTE*>(&badMode), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);

    // CBC in two calls (the first without final) equals one call.
    Bytes whole(24, 0x5A);
    // 16 bytes are already whole blocks, so the final call adds a full block of padding and needs
    // room for 24.
    DWORD length = 16;
    ASSERT_TRUE(CryptEncrypt(fixed.handle, 0, TRUE, 0, whole.data(), &length, 24));
    Bytes parts(24, 0x5A);
    DWORD first = 8;
    // Without final, 8 bytes go in and 8 come out with no padding, and the key remembers the last
    // cipher block. The next call chains from it and pads, turning its 8 bytes into 16.
    ASSERT_TRUE(CryptEncrypt(fixed.handle, 0, FALSE, 0, parts.data(), &first, 8));
    DWORD second = 8;
    ASSERT_TRUE(CryptEncrypt(fixed.handle, 0, TRUE, 0, parts.data() + 8, &second, 16));
    EXPECT_EQ(parts, whole);
    // Padding is added only by a final call, so any other call must be given whole blocks.
    DWORD odd = 5;
    EXPECT_FALSE(CryptEncrypt(fixed.handle, 0, FALSE, 0, parts.data(), &odd, 8));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
    DWORD tooSmall = 16;
    EXPECT_FALSE(CryptEncrypt(fixed.handle, 0, TRUE, 0, parts.data(), &tooSmall, 16));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(tooSmall, 24u);

    // A block whose padding does not check.
    Bytes garbage(8, 0x11);
    DWORD garbageLength = 8;
    EXPECT_FALSE(CryptDecrypt(fixed.handle, 0, TRUE, 0, garbage.data(), &garbageLength));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

    // Keys outlive their provider; handles are good once.
    ASSERT_TRUE(CryptReleaseContext(verify_.handle, 0));
    EXPECT_FALSE(CryptReleaseContext(verify_.handle, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    // The handle is already released, so it is cleared to keep the fixture's destructor from
    // releasing it again.
    verify_.handle = 0;
    length = 16;
    EXPECT_TRUE(CryptEncrypt(fixed.handle, 0, TRUE, 0, whole.data(), &length, 24));
    ASSERT_TRUE(CryptDestroyKey(fixed.handle));
    EXPECT_FALSE(CryptDestroyKey(fixed.handle));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptEncrypt(fixed.handle, 0, TRUE, 0, whole.data(), &length, 24));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    // Cleared for the same reason, and the field then serves as the output of a call that must
    // fail.
    fixed.handle = 0;
    EXPECT_FALSE(CryptGenKey(0xDEAD, CALG_3DES_112, 0, &fixed.handle));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

// A call on a key refuses an unknown handle first, then missing arguments,
// before the hash, flags or type that it would check next (all wrong here).
TEST_F(RsaProvider, KeyCallsRefuseAnUnknownHandleThenMissingArguments) {
    Key session;
    ASSERT_TRUE(CryptGenKey(verify_.handle, CALG_3DES, 0, &session.handle));
    // A plain handle instead of a Key, because it is destroyed at once and only its stale value is
    // used, as the unknown handle.
    HCRYPTKEY destroyed = 0;
    ASSERT_TRUE(CryptGenKey(verify_.handle, CALG_3DES, 0, &destroyed));
    ASSERT_TRUE(CryptDestroyKey(destroyed));
    struct Case {
        const char* call;
        // Lambdas without captures convert to a plain function pointer, so each row can hold its
        // call and run it on either key.
        BOOL (*run)(HCRYPTKEY key);
    };
    const Case cases[] = {
        {"CryptSetKeyParam, no data",
         [](HCRYPTKEY key) { return CryptSetKeyParam(key, 99, nullptr, 1); }},
        {"CryptEncrypt, no length",
         [](HCRYPTKEY key) { return CryptEncrypt(key, 1, TRUE, 1, nullptr, nullptr, 0); }},
        {"CryptDecrypt, no length",
         [](HCRYPTKEY key) { return CryptDecrypt(key, 1, TRUE, 1, nullptr, nullptr); }},
        {"CryptDecrypt, a length and no data",
         [](HCRYPTKEY key) {
             DWORD length = 8;
             return CryptDecrypt(key, 1, TRUE, 1, nullptr, &length);
         }},
        {"CryptExportKey, no length",
         [](HCRYPTKEY key) { return CryptExportKey(key, 1, 99, 1, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The same bad arguments run on both keys: the destroyed one must report the handle, the
        // live one the missing argument.
        EXPECT_FALSE(c.run(destroyed));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
        EXPECT_FALSE(c.run(session.handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // No data and a length of 0 is no missing argument to a decryption.
    DWORD none = 0;
    // A final decryption needs at least one block to take padding from, so an empty input fails on
    // its length.
    EXPECT_FALSE(CryptDecrypt(session.handle, 0, TRUE, 0, nullptr, &none));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
}

}  // namespace
