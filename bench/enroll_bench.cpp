// The enrollment engine next to bare Cryptoki calls on the same token (the
// token simulator over SoftHSM2), in the same run:
// - a request (TransSequenceBRTL::CreatePKCS10, 2048 bits: key pair,
//   read-back, request, raw signature, Base64) against a bare
//   C_GenerateKeyPair with the same templates plus one raw C_Sign;
// - an installation's reading of a token with 1000 certificate objects
//   (Token::LoadPKCS7Certificate of a certificate already there: every
//   object the listing takes read and parsed, the duplicate test, the key
//   search) against a bare C_FindObjects of the 1000 handles, and against
//   the same steps made with bare Cryptoki and OpenSSL: the PKCS#7 decoded
//   and its certificate read, the same search of up to 200 certificate
//   objects, each value read in two calls, parsed and its fields made (the
//   names' texts, common name, serial, key usage, validity, key, Base64),
//   the duplicate test, and, when none is a duplicate, the public-key
//   search by modulus.
//
//   build/bin/enroll_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <ctime>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/session.h"
#include "platform/openssl_owners.h"
#include "seedwell/trans_sequence.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

namespace {

using namespace keystead::testing;
using keystead::pkcs11::attributeOf;

struct Setup {
    Setup() {
        Token& onHsm = SoftHsm::instance().createToken("Bench", "1234");
        // 1000 certificate objects, the last of them an issued PKCS#7's.
        for (int i = 0; i < 1000; ++i) {
            CertificateSpec spec;
            spec.subject = {{"CN", "Holder " + std::to_string(i)}};
            spec.serial = {static_cast<unsigned char>(1 + i / 256),
                           static_cast<unsigned char>(i % 256)};
            spec.key = KeyPair::rsa(2048, i % 4);
            IssuedCertificate certificate(spec);
            onHsm.importCertificate(certificate, {0x02}, "holder");
            if (i == 999) {
                last = certificate.base64();
            }
        }
        std::snprintf(token.m_chLibraryName, sizeof token.m_chLibraryName, "%s",
                      TokenSimControl::modulePath().c_str());
        ok = token.Initial(nullptr) == 0 &&
             token.LoginAsUser(reinterpret_cast<const unsigned char*>("1234"), 4) == 0;
        // A PKCS#7 of the last certificate alone.
        const std::string pem = "/tmp/keystead-enroll-bench.pem";
        CertificateSpec spec;
        spec.subject = {{"CN", "Holder 999"}};
        spec.serial = {static_cast<unsigned char>(1 + 999 / 256),
                       static_cast<unsigned char>(999 % 256)};
        spec.key = KeyPair::rsa(2048, 999 % 4);
        IssuedCertificate(spec).writePem(pem);
        FILE* pipe = ::popen(
            ("openssl crl2pkcs7 -nocrl -certfile " + pem + " -outform DER | base64 -w 76").c_str(),
            "r");
        char buffer[4096];
        std::size_t got = 0;
        while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            pkcs7.append(buffer, got);
        }
        if (pipe) {
            ::pclose(pipe);
        }
        std::remove(pem.c_str());
    }

    TokenSimControl control;
    seedwell::Token token;
    std::string last;
    std::string pkcs7;
    bool ok = false;
};

Setup& setup() {
    static Setup s;
    return s;
}

// The bare road: the session of a second start-up on the same token.
struct Bare {
    Bare() {
        ok = !module.load(TokenSimControl::modulePath().c_str()) && !module.initialize() &&
             !module.openSession(0, session);
    }
    keystead::pkcs11::Module module;
    keystead::pkcs11::Session session;
    bool ok = false;
};

void BM_CreatePkcs10(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no token");
        return;
    }
    char out[seedwell::kEnrollResultSize];
    for (auto _ : state) {
        if (seedwell::TransSequenceBRTL::CreatePKCS10(&s.token, "Bench Enrollee", 2048, out) != 0) {
            state.SkipWithError(s.token.GetErrMsg());
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void BM_BareGenerateKeyPairAndSign(benchmark::State& state) {
    if (!setup().ok) {
        state.SkipWithError("no token");
        return;
    }
    Bare bare;
    const std::string label = "CN=Bench Enrollee";
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE id = 1;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTemplate[] = {attributeOf(CKA_TOKEN, yes),
                                     attributeOf(CKA_PRIVATE, no),
                                     attributeOf(CKA_LABEL, label.data(), label.size()),
                                     attributeOf(CKA_ID, id),
                                     attributeOf(CKA_ENCRYPT, yes),
                                     attributeOf(CKA_VERIFY, yes),
                                     attributeOf(CKA_WRAP, yes),
                                     attributeOf(CKA_VERIFY_RECOVER, yes),
                                     attributeOf(CKA_MODULUS_BITS, bits),
                                     attributeOf(CKA_PUBLIC_EXPONENT, exponent)};
    CK_ATTRIBUTE privateTemplate[] = {attributeOf(CKA_TOKEN, yes),
                                      attributeOf(CKA_PRIVATE, yes),
                                      attributeOf(CKA_LABEL, label.data(), label.size()),
                                      attributeOf(CKA_ID, id),
                                      attributeOf(CKA_SENSITIVE, yes),
                                      attributeOf(CKA_DECRYPT, yes),
                                      attributeOf(CKA_SIGN, yes),
                                      attributeOf(CKA_UNWRAP, yes),
                                      attributeOf(CKA_SIGN_RECOVER, yes)};
    std::vector<CK_BYTE> block(256, 0x5A);
    block[0] = 0;
    std::vector<CK_BYTE> signature(256);
    for (auto _ : state) {
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        CK_ULONG length = signature.size();
        if (bare.session.generateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, 10,
                                         privateTemplate, 9, &publicKey, &privateKey) ||
            bare.session.signInit(CKM_RSA_X_509, privateKey) ||
            bare.session.sign(block.data(), block.size(), signature.data(), &length)) {
            state.SkipWithError("bare calls failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

void BM_InstallCertReadsTheToken(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok || s.pkcs7.empty()) {
        state.SkipWithError("no token");
        return;
    }
    for (auto _ : state) {
        // The certificate's key is not on the token: the listing (the first
        // 200 objects read and parsed), the duplicate test and the key
        // search run, and nothing is written.
        const int rc = s.token.LoadPKCS7Certificate(s.pkcs7.c_str());
        if (rc != 528 && rc != static_cast<int>(seedwell::kObjectNotFound)) {
            state.SkipWithError(s.token.GetErrMsg());
            break;
        }
    }
}

void BM_BareFindCertificateObjects(benchmark::State& state) {
    if (!setup().ok) {
        state.SkipWithError("no token");
        return;
    }
    Bare bare;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {attributeOf(CKA_CLASS, certificateClass)};
    for (auto _ : state) {
        auto found = bare.session.findObjects(query, 1, 1000);
        if (found.error || found.value.size() != 1000) {
            state.SkipWithError("bare search failed");
            break;
        }
        benchmark::DoNotOptimize(found.value.data());
    }
}

// What the duplicate test and the installation need of one certificate,
// made the way a reader of the whole certificate makes them.
struct CertificateFields {
    std::string issuer;
    std::string subject;
    std::string commonName;
    std::string serial;
    std::uint32_t keyUsage = 0;
    std::string notBefore;
    std::string notAfter;
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    std::vector<unsigned char> der;
    std::string base64;
};

std::string nameText(const X509_NAME* name) {
    keystead::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    ASN1_TIME_to_tm(time, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::vector<unsigned char> keyNumber(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    keystead::ossl::BignumPtr number(raw);
    std::vector<unsigned char> bytes(number ? static_cast<std::size_t>(BN_num_bytes(raw)) : 0);
    if (number) {
        BN_bn2bin(raw, bytes.data());
    }
    return bytes;
}

bool readFields(const unsigned char* der, std::size_t length, CertificateFields& fields) {
    const unsigned char* cursor = der;
    keystead::ossl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    const EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (!key) {
        return false;
    }
    fields.issuer = nameText(X509_get_issuer_name(certificate.get()));
    fields.subject = nameText(X509_get_subject_name(certificate.get()));
    char commonName[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, commonName,
                              sizeof commonName);
    fields.commonName = commonName;
    keystead::ossl::BignumPtr serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr));
    char* serialHex = BN_bn2hex(serial.get());
    fields.serial = serialHex ? serialHex : "";
    OPENSSL_free(serialHex);
    fields.keyUsage = X509_get_key_usage(certificate.get());
    fields.notBefore = timeText(X509_get0_notBefore(certificate.get()));
    fields.notAfter = timeText(X509_get0_notAfter(certificate.get()));
    fields.modulus = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
    fields.exponent = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
    fields.der.assign(der, der + length);
    fields.base64.assign(4 * ((length + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(fields.base64.data()), der,
                    static_cast<int>(length));
    return true;
}

// The PKCS#7's first certificate, from its Base64 text with line breaks.
bool readIssued(const std::string& base64, CertificateFields& fields) {
    std::string text;
    for (char c : base64) {
        if (c != '\r' && c != '\n') {
            text += c;
        }
    }
    std::vector<unsigned char> der(text.size());
    // The zero bytes of the padding stay after the message's DER.
    const int length =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (length <= 0) {
        return false;
    }
    const unsigned char* cursor = der.data();
    keystead::ossl::Pkcs7Ptr message(d2i_PKCS7(nullptr, &cursor, length));
    if (!message || !PKCS7_type_is_signed(message.get()) || !message->d.sign->cert ||
        sk_X509_num(message->d.sign->cert) < 1) {
        return false;
    }
    X509* first = sk_X509_value(message->d.sign->cert, 0);
    unsigned char* firstDer = nullptr;
    const int firstLength = i2d_X509(first, &firstDer);
    const bool read =
        firstLength > 0 && readFields(firstDer, static_cast<std::size_t>(firstLength), fields);
    OPENSSL_free(firstDer);
    return read;
}

void BM_BareInstallationReading(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok || s.pkcs7.empty()) {
        state.SkipWithError("no token");
        return;
    }
    Bare bare;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE query[] = {attributeOf(CKA_CLASS, certificateClass),
                            attributeOf(CKA_TOKEN, onToken),
                            attributeOf(CKA_CERTIFICATE_TYPE, x509)};
    CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
    for (auto _ : state) {
        CertificateFields issued;
        auto found = bare.session.findObjects(query, 3, 200);
        if (!readIssued(s.pkcs7, issued) || found.error) {
            state.SkipWithError("bare reading failed");
            break;
        }
        std::vector<CertificateFields> entries(found.value.size());
        std::vector<CK_BYTE> value;
        bool read = true;
        for (std::size_t i = 0; read && i < found.value.size(); ++i) {
            CK_ATTRIBUTE length = {CKA_VALUE, nullptr, 0};
            read = !bare.session.getAttributes(found.value[i], &length, 1);
            value.assign(length.ulValueLen, 0);
            CK_ATTRIBUTE bytes = {CKA_VALUE, value.data(), length.ulValueLen};
            read = read && !bare.session.getAttributes(found.value[i], &bytes, 1) &&
                   readFields(value.data(), bytes.ulValueLen, entries[i]);
        }
        // The duplicate test ends at the first certificate of the same key,
        // or of the same serial number and issuer; only then is the key looked for.
        bool duplicate = false;
        for (std::size_t i = 0; read && !duplicate && i < entries.size(); ++i) {
            duplicate =
                (entries[i].modulus == issued.modulus && entries[i].exponent == issued.exponent) ||
                (entries[i].serial == issued.serial && entries[i].issuer == issued.issuer);
        }
        if (read && !duplicate) {
            CK_ATTRIBUTE keyQuery[] = {
                attributeOf(CKA_MODULUS, issued.modulus.data(), issued.modulus.size()),
                attributeOf(CKA_CLASS, publicKeyClass)};
            read = !bare.session.findFirst(keyQuery, 2).error;
        }
        if (!read) {
            state.SkipWithError("bare reading failed");
            break;
        }
        benchmark::DoNotOptimize(duplicate);
    }
}

BENCHMARK(BM_CreatePkcs10)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareGenerateKeyPairAndSign)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_InstallCertReadsTheToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFindCertificateObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInstallationReading)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
