// The enrollment engine next to bare Cryptoki calls on the same token (the
// token simulator over SoftHSM2), in the same run:
// - a request (TransSequenceBRTL::CreatePKCS10, 2048 bits: key pair,
//   read-back, request, raw signature, Base64) against a bare
//   C_GenerateKeyPair with the same templates plus one raw C_Sign;
// - an installation's reading of a token with 1000 certificate objects
//   (Token::LoadPKCS7Certificate of a certificate already there: every
//   object the listing takes read and parsed, the duplicate test, the key
//   search) against a bare C_FindObjects of the 1000 handles.
//
//   build/bin/enroll_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/session.h"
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

BENCHMARK(BM_CreatePkcs10)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareGenerateKeyPairAndSign)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_InstallCertReadsTheToken)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFindCertificateObjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
