// An enveloped signature over a 10 MiB document: Sealbrook with the key on
// the token (SoftHSM2 behind the token simulator), libxmlsec1 in this
// process with the same key as an OpenSSL key, and the xmlsec1 command with
// the key as a PEM file, all on the same template; and the token's own RSA
// signature, which is what Sealbrook adds to the in-process reference.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_document.h"
#include "bench_token.h"
#include "sealbrook/sealbrook.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"
#include "xml_owners.h"
#include "xmlsec_library.h"

namespace {

using namespace keystead::testing;

// The enveloped-signature transform takes the signature element out of the digested data, so the
// values filled in while signing do not change the digest. DigestValue is left empty for the
// signer to fill.
const char* const kReference =
    "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
    "</ds:Reference>";

struct Setup {
    Setup() {
        certificate = keystead::bench::signerOnNewToken();
        token = std::make_unique<CPKCS11TokenUtil>(CPKCS11TokenUtil::Startup::SessionOnly);
        // The && chain initialises the XML security library only once the key is open, so ok
        // covers both. The files below are written whatever ok says; the command benchmark needs
        // only those.
        ok = keystead::bench::openSignerKey(*token, TokenSimControl::modulePath(),
                                            certificate->base64(), &key) &&
             sealbrook::ensureXmlSecLibrary();
        // 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes.
        xml = keystead::bench::batchToSign(10 << 20, kReference);
        base64 = certificate->base64();
        const std::string root = TestEnvironment::instance().root();
        templatePath = root + "/bench-template.xml";
        keyPath = root + "/bench-key.pem";
        certPath = root + "/bench-cert.pem";
        outputPath = root + "/bench-signed.xml";
        writeFile(templatePath, xml);
        writeFile(keyPath, certificate->key().privateKeyPem());
        certificate->writePem(certPath);
    }

    std::unique_ptr<IssuedCertificate> certificate;
    std::unique_ptr<CPKCS11TokenUtil> token;
    CK_OBJECT_HANDLE key = 0;
    std::string xml, base64, templatePath, keyPath, certPath, outputPath;
    bool ok = false;
};

// Built on the first call and shared by the benchmarks. Each one calls it ahead of its loop, so
// the set-up stays out of the timings.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_Sealbrook(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    std::string id = "sig1";
    for (auto _ : state) {
        wchar_t* out = nullptr;
        if (SignUseXsecP11(s.token->functionList(), s.key, s.token->session(), s.xml.data(),
                           s.xml.size(), &out, id.data(), s.base64.data()) != SEALBROOK_OK) {
            state.SkipWithError("SignUseXsecP11 failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        // The output is the caller's to free. Kept, it would cost about 40 MiB an iteration where
        // wchar_t takes four bytes.
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.xml.size()));
}

// The same work in process with the key in OpenSSL: parse, sign, write out.
void BM_XmlsecInProcess(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    for (auto _ : state) {
        // Parsed anew each time because signing writes into the tree. XML_PARSE_HUGE lifts
        // libxml2's built-in size limits, and XML_PARSE_NONET keeps the parser off the network.
        sealbrook::XmlDocPtr doc(xmlReadMemory(s.xml.data(), static_cast<int>(s.xml.size()),
                                               nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE));
        xmlNode* signature =
            doc ? xmlSecFindNode(xmlDocGetRootElement(doc.get()), xmlSecNodeSignature, xmlSecDSigNs)
                : nullptr;
        sealbrook::XmlSecDSigCtxPtr context(xmlSecDSigCtxCreate(nullptr));
        EVP_PKEY* key = s.certificate->key().get();
        // The adopting call below takes over one reference, which goes when the context destroys
        // its signKey. Without this extra one, the certificate's own key would be released after
        // the first iteration.
        EVP_PKEY_up_ref(key);
        xmlSecKeyDataPtr value = xmlSecOpenSSLEvpKeyAdopt(key);
        context->signKey = xmlSecKeyCreate();
        xmlSecKeySetValue(context->signKey, value);
        // A failed parse and a template without a signature both arrive here as a null node,
        // tested before the signing call can use it.
        if (signature == nullptr || xmlSecDSigCtxSign(context.get(), signature) < 0) {
            state.SkipWithError("xmlSecDSigCtxSign failed");
            break;
        }
        xmlChar* text = nullptr;
        int length = 0;
        xmlDocDumpMemory(doc.get(), &text, &length);
        benchmark::DoNotOptimize(text);
        xmlFree(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.xml.size()));
}

// The signing runs in a child process, so the wall time shows its cost and this process's CPU time
// does not. Start-up, reading the files and writing the result are all included.
void BM_Xmlsec1Command(benchmark::State& state) {
    Setup& s = setup();
    const std::string command = "xmlsec1 --sign --privkey-pem " + s.keyPath + "," + s.certPath +
                                " --output " + s.outputPath + " " + s.templatePath +
                                " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("xmlsec1 --sign failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.xml.size()));
}

// The token's part: one CKM_RSA_PKCS signature of a SHA-256 DigestInfo.
void BM_TokenRsaSignature(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no signing token");
        return;
    }
    CK_FUNCTION_LIST* f = s.token->functionList();
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    // 51 bytes is a 19-byte SHA-256 prefix plus a 32-byte digest. Filler will do, since
    // CKM_RSA_PKCS pads and signs the bytes without parsing them.
    std::vector<unsigned char> digestInfo(51, 0x5A);
    std::vector<unsigned char> signature(512);
    for (auto _ : state) {
        // C_Sign reads this as the buffer's capacity and overwrites it with the signature's
        // length, 256 for a 2048-bit key, so it is set afresh each time. C_Sign also ends the
        // operation, hence a C_SignInit per signature.
        CK_ULONG length = signature.size();
        if (f->C_SignInit(s.token->session(), &mechanism, s.key) != CKR_OK ||
            f->C_Sign(s.token->session(), digestInfo.data(), digestInfo.size(), signature.data(),
                      &length) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
}

BENCHMARK(BM_Sealbrook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlsecInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xmlsec1Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenRsaSignature)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = keystead::bench::runBenchmarks(argc, argv);
    // The shared Setup is static and would otherwise hold the token until after main returns. No
    // benchmark may run past this point, as token is then null while ok is unchanged.
    setup().token.reset();
    return status;
}
