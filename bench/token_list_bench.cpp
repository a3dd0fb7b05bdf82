// The token's certificate list (openCertStore over 1,000 certificate
// objects: one search, one value read per object, Base64 of each) next to
// the floor it is measured against: the same search and one
// C_GetAttributeValue per object into a block large enough, on the same
// session of the same module (the token simulator over SoftHSM2); and the
// certificate selection engine's token road over that list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_token.h"
#include "paired_ratio.h"
#include "pickwell/certificate_db_client.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"

namespace {

using keystead::bench::pairedRatio;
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

// The floor: the same search, then one C_GetAttributeValue per object into
// a block large enough for any of them. The bytes read, or -1 when a call
// failed.
long long readEveryValue(ListSetup& s) {
    CK_FUNCTION_LIST* f = s.util.functionList();
    const CK_SESSION_HANDLE session = s.util.session();
    static std::vector<CK_OBJECT_HANDLE> handles(1024);
    static std::vector<CK_BYTE> value(8192);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search{CKA_CLASS, &certificateClass, sizeof certificateClass};
    CK_ULONG found = 0;
    if (f->C_FindObjectsInit(session, &search, 1) != CKR_OK ||
        f->C_FindObjects(session, handles.data(), handles.size(), &found) != CKR_OK ||
        f->C_FindObjectsFinal(session) != CKR_OK) {
        return -1;
    }
    long long bytes = 0;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), value.size()};
        if (f->C_GetAttributeValue(session, handles[i], &attribute, 1) != CKR_OK) {
            return -1;
        }
        bytes += static_cast<long long>(attribute.ulValueLen);
    }
    return bytes;
}

void BM_OneReadPerObject(benchmark::State& state) {
    ListSetup& s = setup();
    for (auto _ : state) {
        const long long bytes = readEveryValue(s);
        if (bytes < 0) {
            state.SkipWithError("search or read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_OneReadPerObject)->Unit(benchmark::kMillisecond);

// The engine on the simulator's module, its first selection made (the list
// read and kept); a refusal is the benchmark's error.
bool openTokenRoad(CCertificateDBClient& engine, benchmark::State& state) {
    if (engine.setPKCS11LibName(TokenSimControl::modulePath().c_str()) != 0 ||
        engine.selectCertificateBySubject("CN=User 987", 0) != 0) {
        state.SkipWithError(engine.getErrMsg());
        return false;
    }
    return true;
}

// The engine's token road, whose list stays open between selections as in
// the control: the walk over the 1,000 certificates alone (the list keeps
// what the first walk parsed), against the listing above.
void BM_TokenRoadSelection(benchmark::State& state) {
    setup();
    CCertificateDBClient engine("MY");
    if (!openTokenRoad(engine, state)) {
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
    if (!openTokenRoad(engine, state)) {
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

// The listing against one read per object.
void BM_PairedListingAgainstOneReadPerObject(benchmark::State& state) {
    ListSetup& s = setup();
    state.counters["ratio"] = pairedRatio(
        state, [&] { return readEveryValue(s) >= 0; }, [&] { return s.util.openCertStore() == 0; });
}
BENCHMARK(BM_PairedListingAgainstOneReadPerObject)->Unit(benchmark::kMillisecond)->Iterations(400);

// The first token-road selection after a new listing against the listing.
void BM_PairedFirstSelectionAgainstTheListing(benchmark::State& state) {
    ListSetup& s = setup();
    CCertificateDBClient engine("MY");
    if (engine.setPKCS11LibName(TokenSimControl::modulePath().c_str()) != 0) {
        state.SkipWithError(engine.getErrMsg());
        return;
    }
    state.counters["ratio"] = pairedRatio(
        state, [&] { return s.util.openCertStore() == 0; },
        [&] {
            engine.closeCertStore();
            return engine.selectCertificateBySubject("CN=User 987", 0) == 0;
        });
}
BENCHMARK(BM_PairedFirstSelectionAgainstTheListing)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
    return keystead::bench::runBenchmarks(argc, argv, keystead::bench::UnknownArguments::Refused);
}
