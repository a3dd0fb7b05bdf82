// Quillmark's whole sign (the template's lookups and edits, the byte export,
// the login kept by PWDCatch, Sealbrook, the reload of the signed text) of a
// 1 MiB and a 10 MiB document, against Sealbrook's call alone on the same
// exported template, key and session, in one run (SoftHSM2 behind the token
// simulator). The difference is the control's own work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_document.h"
#include "bench_token.h"
#include "platform/text.h"
#include "quillmark/xml_signature_client.h"
#include "sealbrook/sealbrook.h"
#include "testing/certificate_factory.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"
#include "toolkit/x509_loader.h"

namespace {

using namespace keystead::testing;

using keystead::bench::kTokenPin;

const char* const kReference =
    "<Reference URI=\"\"><Transforms><Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/>"
    "</Reference>";

// The client with the PIN given, as the control's dialog would give it.
class BenchClient : public CXMLSignatureClient {
public:
    int setUILoginSmartCard(const char*, char* pin, int) override {
        std::strcpy(pin, kTokenPin);
        return 0;
    }
};

struct Setup {
    Setup() {
        certificate = keystead::bench::signerOnNewToken();
        base64 = certificate->base64();
        module = TokenSimControl::modulePath();
        token = std::make_unique<CPKCS11TokenUtil>(CPKCS11TokenUtil::Startup::SessionOnly);
        ok = keystead::bench::openSignerKey(*token, module, base64, &key);
        client.m_bPWDCatch = true;
    }

    std::unique_ptr<IssuedCertificate> certificate;
    std::unique_ptr<CPKCS11TokenUtil> token;
    CK_OBJECT_HANDLE key = 0;
    std::string base64, module;
    BenchClient client;
    bool ok = false;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The template loaded and its reference added, outside the timing.
bool prepare(CXMLSignatureClient& client, const std::wstring& text) {
    return client.createTemplateByString(text.c_str(), "sig1") == 0 &&
           client.addReference(kReference) == 0;
}

void ControlSign(benchmark::State& state) {
    Setup& s = setup();
    const std::wstring text = keystead::platform::toWide(
        keystead::bench::batchToSign(static_cast<std::size_t>(state.range(0)) << 20, ""));
    if (!s.ok) {
        state.SkipWithError("no token");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepare(s.client, text)) {
            state.SkipWithError(s.client.getErrMsg());
            return;
        }
        state.ResumeTiming();
        if (s.client.sign(s.base64.c_str(), s.module.c_str()) != 0) {
            state.SkipWithError(s.client.getErrMsg());
            return;
        }
    }
}

void SealbrookAlone(benchmark::State& state) {
    Setup& s = setup();
    BenchClient exporter;
    const std::wstring text = keystead::platform::toWide(
        keystead::bench::batchToSign(static_cast<std::size_t>(state.range(0)) << 20, ""));
    if (!s.ok || !prepare(exporter, text) || exporter.getSignedDocumentByString() != 0) {
        state.SkipWithError("no token or no template");
        return;
    }
    std::string xml = exporter.result();
    std::string id = "sig1";
    std::string certificate = s.base64;
    // The client's start-up may have opened the module's sessions anew: the
    // reference takes its own logged-in session and key again.
    Certificate loaded;
    loaded.LoadX509Cert(s.base64.c_str());
    s.token->init(s.module.c_str());
    s.token->Login(kTokenPin);
    s.token->findPrivateKeyByCertEx(loaded, "", &s.key);
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE session = 0;
    s.token->getFunctionListAndSession(&functions, &session);
    for (auto _ : state) {
        wchar_t* signedXml = nullptr;
        const int rc = SignUseXsecP11(functions, s.key, session, xml.data(),
                                      static_cast<unsigned long>(xml.size()), &signedXml, id.data(),
                                      certificate.data());
        if (rc != 0) {
            state.SkipWithError(("SignUseXsecP11 gave " + std::to_string(rc)).c_str());
            return;
        }
        std::free(signedXml);
    }
}

BENCHMARK(ControlSign)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(SealbrookAlone)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = keystead::bench::runBenchmarks(argc, argv);
    setup().token.reset();
    return status;
}
