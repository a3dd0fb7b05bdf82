// The X.509 loader against a bare d2i_X509 of the same certificate, and the
// digest road's signature against a direct C_Sign with the same mechanism
// on the same key (a SoftHSM2 token behind the token simulator).
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_token.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"
#include "toolkit/x509_loader.h"

namespace {

using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;

// The RSA key and certificate are made on the first call and kept for the whole run, so every
// benchmark and the token work with the same pair. Callers fetch it before their timed loops.
const IssuedCertificate& signer() {
    static const IssuedCertificate certificate = [] {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Signer"}};
        spec.key = KeyPair::rsa(2048);
        return IssuedCertificate(spec);
    }();
    return certificate;
}

// A new Certificate is built and destroyed in each pass, so its set-up and release count towards
// the time, as X509Ptr's do in the reference. The Base64 text is made once, before the loop.
void BM_LoadX509Cert(benchmark::State& state) {
    const std::string text = signer().base64Lines();
    for (auto _ : state) {
        Certificate certificate;
        benchmark::DoNotOptimize(certificate.LoadX509Cert(text.c_str()));
    }
}
BENCHMARK(BM_LoadX509Cert);

void BM_D2iX509(benchmark::State& state) {
    const Bytes der = signer().der();
    for (auto _ : state) {
        // d2i_X509 moves the pointer it is given past the bytes it read. Without a fresh cursor
        // the second pass would start at the end of the DER.
        const unsigned char* cursor = der.data();
        keystead::ossl::X509Ptr certificate(
            d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        benchmark::DoNotOptimize(certificate.get());
    }
}
BENCHMARK(BM_D2iX509);

// One started, logged-in token object with the signer's key and certificate.
class SigningToken {
public:
    // The order matters: the key and certificate are imported first, then the module is started
    // and logged in, and only then is the private key searched for by its certificate. A failed
    // start-up or search ends the process, so no benchmark runs without a key handle.
    SigningToken() {
        keystead::testing::Token& token =
            keystead::testing::SoftHsm::instance().createToken("Bench token", "1234");
        token.importKeyAndCertificate(signer(), Bytes{0x01}, "signer");
        const std::string module = keystead::testing::TokenSimControl::modulePath("dkck201.dll");
        if (util.init(module.c_str()) != 0 || util.Login("1234") != 0) {
            std::fprintf(stderr, "token start-up failed: %s\n", util.getErrMsg());
            std::abort();
        }
        Certificate certificate;
        certificate.LoadX509Cert(signer().base64().c_str());
        if (util.findPrivateKeyByCertEx(certificate, "", &key) != 0) {
            std::fprintf(stderr, "key search failed: %s\n", util.getErrMsg());
            std::abort();
        }
    }

    CPKCS11TokenUtil util;
    CK_OBJECT_HANDLE key = 0;
};

// Built on first use, so a run filtered to the certificate benchmarks creates no token. Both
// signing benchmarks share its one session and login.
SigningToken& signingToken() {
    static SigningToken token;
    return token;
}

// What the signing client hands in on a token that is not "Model 400": the
// bare SHA-256 digest, signed under CKM_RSA_X_509 in a modulus-length block.
const Bytes kDigest(32, 0x5A);

void BM_SignPKCSWithHashX509(benchmark::State& state) {
    SigningToken& token = signingToken();
    const std::string text = signer().base64Lines();
    unsigned char signature[512];
    for (auto _ : state) {
        CK_ULONG length = sizeof signature;
        // The certificate text goes in on every pass, so whatever the call does with it is timed
        // too; the direct benchmark starts from a key handle found beforehand.
        if (token.util.signPKCSWithHash(text.c_str(), "X509", kDigest.data(), kDigest.size(),
                                        signature, &length) != 0) {
            state.SkipWithError(token.util.getErrMsg());
            break;
        }
    }
}
BENCHMARK(BM_SignPKCSWithHashX509);

void BM_DirectCSignX509(benchmark::State& state) {
    SigningToken& token = signingToken();
    CK_FUNCTION_LIST* p11 = token.util.functionList();
    // 256 bytes is the 2048-bit modulus length. The digest fills bytes 224 to 255 and the zeros
    // before it keep the number below the modulus, as raw RSA requires.
    Bytes block(256, 0);
    std::copy(kDigest.begin(), kDigest.end(), block.end() - static_cast<long>(kDigest.size()));
    CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
    unsigned char signature[512];
    for (auto _ : state) {
        // C_Sign takes the buffer's room here and overwrites it with the signature's length, so it
        // is set again each pass.
        CK_ULONG length = sizeof signature;
        // A completed C_Sign ends the operation, so each signature needs its own C_SignInit.
        if (p11->C_SignInit(token.util.session(), &mechanism, token.key) != CKR_OK ||
            p11->C_Sign(token.util.session(), block.data(), block.size(), signature, &length) !=
                CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
}
BENCHMARK(BM_DirectCSignX509);

}  // namespace

int main(int argc, char** argv) {
    return keystead::bench::runBenchmarks(argc, argv, keystead::bench::UnknownArguments::Refused);
}
