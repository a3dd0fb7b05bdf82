// What the benchmarks on a SoftHSM2 token behind the token simulator share:
// the run inside the test environment, and a signer's key on a new token.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "toolkit/pkcs11_token_util.h"
#include "toolkit/x509_loader.h"

namespace keystead::bench {

constexpr const char* kTokenPin = "1234";

// Whether an argument that Google Benchmark does not know ends the run.
enum class UnknownArguments { Ignored, Refused };

// The benchmarks the command line names, in the test environment's private
// SoftHSM2 configuration and TEMP, never the user's. The process's status:
// 1 where an unknown argument was refused.
inline int runBenchmarks(int argc, char** argv,
                         UnknownArguments unknown = UnknownArguments::Ignored) {
    keystead::testing::TestEnvironment::instance();
    benchmark::Initialize(&argc, argv);
    if (unknown == UnknownArguments::Refused &&
        benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// A 2048-bit RSA key and its certificate on a new token "Bench" (PIN
// kTokenPin), under CKA_ID 0x42 and the label "bench".
inline std::unique_ptr<keystead::testing::IssuedCertificate> signerOnNewToken() {
    using namespace keystead::testing;
    Token& onHsm = SoftHsm::instance().createToken("Bench", kTokenPin);
    CertificateSpec spec;
    spec.key = KeyPair::rsa(2048);
    auto certificate = std::make_unique<IssuedCertificate>(spec);
    onHsm.importKeyAndCertificate(*certificate, {0x42}, "bench");
    return certificate;
}

// `token` started on `module` and logged in, and the private key of the
// certificate `base64` found into `key`; false where a step failed.
inline bool openSignerKey(CPKCS11TokenUtil& token, const std::string& module,
                          const std::string& base64, CK_OBJECT_HANDLE* key) {
    Certificate loaded;
    loaded.LoadX509Cert(base64.c_str());
    return token.init(module.c_str()) == 0 && token.Login(kTokenPin) == 0 &&
           token.findPrivateKeyByCertEx(loaded, "", key) == 0;
}

}  // namespace keystead::bench
