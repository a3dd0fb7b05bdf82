// The token's certificate list (openCertStore over 1,000 certificate
// objects: one search, one value read per object, Base64 of each) next to
// the floor it is measured against: the same search and one
// C_GetAttributeValue per object into a block large enough, on the same
// session of the same module (the token simulator over SoftHSM2); and the
// certificate selection engine's token road over that list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pickwell/certificate_db_client.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"

namespace {

using namespace keystead::testing;

constexpr int kObjects = 1000;

struct ListSetup {
    ListSetup() : util(CPKCS11TokenUtil::Startup::SessionOnly) {
        SoftHsm::instance().createToken("Bench list", "1234");
        if (util.init(TokenSimControl::modulePath().c_str()) != 0) {
            std::fprintf(stderr, "start-up failed: %s\n", util.getErrMsg());
            std::abort();
        }
        // Session objects of a session kept open: every session of this
        // process sees them, and nothing is written to the token's files.
        CK_FUNCTION_LIST* f = util.functionList();
        if (f->C_OpenSession(util.slot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &keeper) != CKR_OK) {
            std::abort();
        }
        CertificateSpec spec;
        for (int i = 0; i < kObjects; ++i) {
            spec.subject = {{"C", "TW"}, {"O", "Bench Bank"}, {"CN", "User " + std::to_string(i)}};
            spec.serial = {static_cast<unsigned char>(0x10 + (i >> 8)),
                           static_cast<unsigned char>(i & 0xFF)};
            const IssuedCertificate certificate(spec);
            AttributeTemplate object = Token::certificateTemplate(certificate, {0x01}, "bench");
            object.setBool(CKA_TOKEN, false);
            std::vector<CK_ATTRIBUTE> attributes = object.attributes();
            CK_OBJECT_HANDLE handle = 0;
            if (f->C_CreateObject(keeper, attributes.data(), attributes.size(), &handle) !=
                CKR_OK) {
                std::abort();
            }
        }
    }

    CPKCS11TokenUtil util;
    CK_SESSION_HANDLE keeper = 0;
};

ListSetup& setup() {
    static ListSetup s;
    return s;
}

void BM_OpenCertStore(benchmark::State& state) {
    ListSetup& s = setup();
    for (auto _ : state) {
        if (s.util.openCertStore() != 0) {
            state.SkipWithError(s.util.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(s.util.certificateCount());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_OpenCertStore)->Unit(benchmark::kMillisecond);

// The list walked as Base64 texts, as nextCertificate's callers see it.
void BM_OpenCertStoreAndWalkTexts(benchmark::State& state) {
    ListSetup& s = setup();
    for (auto _ : state) {
        if (s.util.openCertStore() != 0) {
            state.SkipWithError(s.util.getErrMsg());
            break;
        }
        int entries = 0;
        for (char* text = s.util.nextCertificate(nullptr); text;
             text = s.util.nextCertificate(text)) {
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_OpenCertStoreAndWalkTexts)->Unit(benchmark::kMillisecond);

void BM_OneReadPerObject(benchmark::State& state) {
    ListSetup& s = setup();
    CK_FUNCTION_LIST* f = s.util.functionList();
    const CK_SESSION_HANDLE session = s.util.session();
    std::vector<CK_OBJECT_HANDLE> handles(1024);
    std::vector<CK_BYTE> value(8192);
    for (auto _ : state) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
        CK_ULONG found = 0;
        if (f->C_FindObjectsInit(session, &search, 1) != CKR_OK ||
            f->C_FindObjects(session, handles.data(), handles.size(), &found) != CKR_OK ||
            f->C_FindObjectsFinal(session) != CKR_OK) {
            state.SkipWithError("search failed");
            break;
        }
        std::size_t bytes = 0;
        for (CK_ULONG i = 0; i < found; ++i) {
            CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), value.size()};
            if (f->C_GetAttributeValue(session, handles[i], &attribute, 1) != CKR_OK) {
                state.SkipWithError("read failed");
                break;
            }
            bytes += attribute.ulValueLen;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_OneReadPerObject)->Unit(benchmark::kMillisecond);

// The engine's token road, whose list stays open between selections as in
// the control: the walk over the 1,000 certificates alone (the list keeps
// what the first walk parsed), against the listing above.
void BM_TokenRoadSelection(benchmark::State& state) {
    setup();
    CCertificateDBClient engine("MY");
    if (engine.setPKCS11LibName(TokenSimControl::modulePath().c_str()) != 0 ||
        engine.selectCertificateBySubject("CN=User 987", 0) != 0) {
        state.SkipWithError(engine.getErrMsg());
        return;
    }
    for (auto _ : state) {
        if (engine.selectCertificateBySubject("CN=User 987", 0) != 0) {
            state.SkipWithError(engine.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(engine.certificate());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_TokenRoadSelection)->Unit(benchmark::kMillisecond);

// The first selection after the list is read again: the engine's source
// closed and reopened (the module and session stay), so the walk parses
// every entry, against the listing alone.
void BM_TokenRoadFirstSelection(benchmark::State& state) {
    setup();
    CCertificateDBClient engine("MY");
    if (engine.setPKCS11LibName(TokenSimControl::modulePath().c_str()) != 0 ||
        engine.selectCertificateBySubject("CN=User 987", 0) != 0) {
        state.SkipWithError(engine.getErrMsg());
        return;
    }
    for (auto _ : state) {
        engine.closeCertStore();
        if (engine.selectCertificateBySubject("CN=User 987", 0) != 0) {
            state.SkipWithError(engine.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(engine.certificate());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_TokenRoadFirstSelection)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    TestEnvironment::instance();  // a private SoftHSM2 configuration, never the user's
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
