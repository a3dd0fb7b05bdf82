// The raw signing road (signPKCS7: hexadecimal in and out, key search by
// CKA_ID, CKM_RSA_X_509) next to a bare C_SignInit + C_Sign on the same key,
// the same session and the same module (the token simulator over SoftHSM2).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_token.h"
#include "testing/certificate_factory.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"

namespace {

using namespace keystead::testing;

struct SigningSetup {
    SigningSetup() {
        certificate = keystead::bench::signerOnNewToken();
        token = std::make_unique<CPKCS11TokenUtil>();
        ok = token->init(TokenSimControl::modulePath().c_str()) == 0 &&
             token->Login(keystead::bench::kTokenPin) == 0 &&
             token->findPrivateKeyByCert(certificate->base64().c_str()) == 0;
        block.assign(256, 0x5A);
        block[0] = 0;
        static const char* digits = "0123456789ABCDEF";
        for (unsigned char b : block) {
            hexBlock += digits[b >> 4];
            hexBlock += digits[b & 15];
        }
        // The key handle for the bare calls, found once.
        CK_FUNCTION_LIST* f = token->functionList();
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_BYTE id = 0x42;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
        CK_ULONG count = 0;
        ok = ok && f->C_FindObjectsInit(token->session(), search, 2) == CKR_OK &&
             f->C_FindObjects(token->session(), &key, 1, &count) == CKR_OK && count == 1 &&
             f->C_FindObjectsFinal(token->session()) == CKR_OK;
    }

    // No control file: the simulator passes every call straight through.
    std::unique_ptr<IssuedCertificate> certificate;
    std::unique_ptr<CPKCS11TokenUtil> token;
    std::vector<unsigned char> block;
    std::string hexBlock;
    CK_OBJECT_HANDLE key = 0;
    bool ok = false;
};

SigningSetup& setup() {
    static SigningSetup s;
    return s;
}

void BM_SignPKCS7(benchmark::State& state) {
    SigningSetup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    std::vector<char> out(2 * 8192 + 1);
    for (auto _ : state) {
        if (s.token->signPKCS7(s.hexBlock.c_str(), out.data()) != 0) {
            state.SkipWithError(s.token->getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_DirectCSign(benchmark::State& state) {
    SigningSetup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    CK_FUNCTION_LIST* f = s.token->functionList();
    CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
    std::vector<unsigned char> signature(8192);
    for (auto _ : state) {
        CK_ULONG length = signature.size();
        if (f->C_SignInit(s.token->session(), &mechanism, s.key) != CKR_OK ||
            f->C_Sign(s.token->session(), s.block.data(), s.block.size(), signature.data(),
                      &length) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
}

// What signPKCS7 adds to the bare calls: the key search by CKA_ID.
void BM_FindPrivateKeyByID(benchmark::State& state) {
    SigningSetup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    for (auto _ : state) {
        if (s.token->findPrivateKeyByID() != 0) {
            state.SkipWithError(s.token->getErrMsg());
            break;
        }
    }
}

BENCHMARK(BM_SignPKCS7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPrivateKeyByID)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectCSign)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = keystead::bench::runBenchmarks(argc, argv);
    setup().token.reset();  // finalise the module before the fixtures go
    return status;
}
