// The token check (CCheckTokenCert::check: module start-up, slot list,
// session, certificate search, value reads, decoding, login, join, release)
// over a token with 1000 certificate objects, of which the check examines
// the first 64 that C_FindObjects gives, next to two references on the same
// module (the token simulator over SoftHSM2): a bare C_FindObjects for the
// same 64 objects plus the two-call read of each CKA_VALUE in a session kept
// open, and the same with the module started, a session opened and logged
// in, and the module finalised around it, as every check does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/module.h"
#include "probewick/check_token_cert.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

namespace {

using namespace keystead::testing;

constexpr int kObjects = 1000;
// Taken from the checked class itself, so the bare passes read as many certificates as the check
// examines, and still do if that limit changes.
constexpr CK_ULONG kExamined = CCheckTokenCert::kMaxCertificates;
// BM_BareStartFindAndRead hands C_Login this PIN with a literal length of 4, so a PIN of another
// length needs both places changed.
constexpr const char* kPin = "1234";

std::string module() {
    return TokenSimControl::modulePath("libtokensim.so");
}

struct CheckSetup {
    CheckSetup() {
        Token& token = SoftHsm::instance().createToken("Bench", kPin);
        for (int i = 0; i < kObjects; ++i) {
            CertificateSpec spec;
            spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", "Holder " + std::to_string(i)}};
            // Splits i over two bytes so that no two serials are equal: i = 999 gives 1 + 3 = 4
            // and 231, that is {0x04, 0xE7}. The added 1 keeps the leading byte from being zero.
            spec.serial = {static_cast<unsigned char>(1 + i / 256), static_cast<unsigned char>(i)};
            spec.key = KeyPair::rsa(2048);
            token.importCertificate(
                IssuedCertificate(spec),
                {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)}, "");
        }
        library = LoadLibraryA(module().c_str());
        auto getList =
            reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(library, "C_GetFunctionList"));
        // C_GetFunctionList may be called before C_Initialize, so the module is loaded here but
        // not started; each benchmark starts and finalises it on its own. f is usable only when ok
        // is true.
        ok = library && getList && getList(&f) == CKR_OK;
    }

    // One bare pass: find the first 64 certificates, read each value.
    bool findAndRead(CK_SESSION_HANDLE session, std::vector<unsigned char>& value) const {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE byClass{CKA_CLASS, &certificateClass, sizeof certificateClass};
        CK_OBJECT_HANDLE handles[kExamined];
        CK_ULONG found = 0;
        // The search has to be ended with C_FindObjectsFinal because a session holds one active
        // search at a time, and 64 of 1000 objects leave this one unfinished. A pass that finds
        // fewer than kExamined counts as failed, so a shorter run is never reported as a result.
        if (f->C_FindObjectsInit(session, &byClass, 1) != CKR_OK ||
            f->C_FindObjects(session, handles, kExamined, &found) != CKR_OK ||
            f->C_FindObjectsFinal(session) != CKR_OK || found != kExamined) {
            return false;
        }
        for (CK_ULONG i = 0; i < found; ++i) {
            // A null pValue makes the first call report only the length, which sizes the buffer
            // for the second.
            CK_ATTRIBUTE attribute{CKA_VALUE, nullptr, 0};
            if (f->C_GetAttributeValue(session, handles[i], &attribute, 1) != CKR_OK) {
                return false;
            }
            // The caller's vector keeps its capacity between reads, so memory is allocated only
            // when a longer value turns up. pValue is set after assign because assign may move the
            // data.
            value.assign(attribute.ulValueLen, 0);
            attribute.pValue = value.data();
            if (f->C_GetAttributeValue(session, handles[i], &attribute, 1) != CKR_OK) {
                return false;
            }
            benchmark::DoNotOptimize(value.data());
        }
        return true;
    }

    CK_SESSION_HANDLE openSession() const {
        CK_SLOT_ID slot = 0;
        // On input this is the room in slot, one entry. Several slots with a token make the call
        // fail and none leaves count at 0, so a session is opened only when exactly one token is
        // present.
        CK_ULONG count = 1;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &session) != CKR_OK) {
            return CK_INVALID_HANDLE;
        }
        return session;
    }

    HMODULE library = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    bool ok = false;
};

CheckSetup& setup() {
    // Built on the first call and shared by the three benchmarks. Each calls setup() before its
    // loop, so issuing and importing the certificates is not timed.
    static CheckSetup s;
    return s;
}

void BM_TokenCheck(benchmark::State& state) {
    CheckSetup& s = setup();
    CCheckTokenCert engine;
    if (!s.ok || engine.setPKCS11LibName(module().c_str()) != 0) {
        state.SkipWithError("no token");
        return;
    }
    for (auto _ : state) {
        if (engine.check(kPin) != 0) {
            state.SkipWithError(engine.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(engine.matchedCN());
    }
}

void BM_BareFindAndRead(benchmark::State& state) {
    CheckSetup& s = setup();
    if (!s.ok || s.f->C_Initialize(nullptr) != CKR_OK) {
        state.SkipWithError("no token");
        return;
    }
    // One session serves all iterations, without a login, so the loop times nothing but the search
    // and the reads.
    const CK_SESSION_HANDLE session = s.openSession();
    std::vector<unsigned char> value;
    for (auto _ : state) {
        if (!s.findAndRead(session, value)) {
            state.SkipWithError("bare read failed");
            break;
        }
    }
    // Also closes the session. Were the module left started, the next plain C_Initialize in this
    // process would return CKR_CRYPTOKI_ALREADY_INITIALIZED instead of CKR_OK.
    s.f->C_Finalize(nullptr);
}

void BM_BareStartFindAndRead(benchmark::State& state) {
    CheckSetup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no token");
        return;
    }
    std::vector<unsigned char> value;
    for (auto _ : state) {
        bool done = s.f->C_Initialize(nullptr) == CKR_OK;
        const CK_SESSION_HANDLE session = done ? s.openSession() : CK_INVALID_HANDLE;
        // The chain stops at the first failure, so no login or read is tried without a started
        // module and an open session.
        done =
            done && session != CK_INVALID_HANDLE &&
            s.f->C_Login(session, CKU_USER,
                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4) == CKR_OK &&
            s.findAndRead(session, value);
        s.f->C_CloseSession(session);
        // Finalising inside the loop puts the shutdown in the measured time and lets the next
        // iteration's C_Initialize start afresh.
        s.f->C_Finalize(nullptr);
        if (!done) {
            state.SkipWithError("bare road failed");
            break;
        }
    }
}

BENCHMARK(BM_TokenCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFindAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStartFindAndRead)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
