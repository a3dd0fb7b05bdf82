// Token faults at every step of Pickwell's token roads, the selection on the
// token and the PIN change: the token pulled before the call, and
// CKR_DEVICE_REMOVED answered from the k-th PKCS#11 call on, for every k of
// the road (then the token is pulled and put back, as a token that went
// away comes back). Each run ends with a non-zero code and a text, or with a
// success that an outside reader confirms (openssl reads the delivered
// certificate; pkcs11-tool logs in with the new PIN); the next call on the
// re-inserted token works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pickwell_page.h"
#include "testing/token_fixture.h"

namespace pickwell::testing {
namespace {

constexpr const char* kNewPin = "5678";

class TokenFaults;

struct Road {
    const char* label;
    Answer (TokenFaults::*run)();
    bool (TokenFaults::*confirmed)();
    // Puts the token back as the road found it (the PIN, for the change).
    void (TokenFaults::*reset)();
};

class TokenFaults : public PickwellPage, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        PickwellPage::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(page_->put(L"PKCS11LibName", L"dkck201.dll"), S_OK);
        token_ = &hsm_.createToken("Token 0", kPin);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Alice"}};
        spec.keyUsage = key_usage::kDigitalSignature;
        spec.key = KeyPair::rsa(2048, 1);
        alice_ = std::make_unique<IssuedCertificate>(spec);
        token_->importKeyAndCertificate(*alice_, Bytes{0x4B, 0x01}, "Alice");
    }

    static bool pkcs11ToolLogsIn(const std::string& pin) {
        const std::string command = std::string("pkcs11-tool --module ") + SoftHsm::modulePath() +
                                    " --login --pin " + pin +
                                    " --list-objects --type privkey >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

public:
    Answer runSelect() { return page_->call(L"selectCertificate"); }
    bool selectConfirmed() {
        // openssl reads the delivered text as the certificate on the token.
        const std::string pem = TestEnvironment::instance().root() + "/chosen.pem";
        keystead::testing::writeFile(pem, "-----BEGIN CERTIFICATE-----\n" +
                                              utf8(page_->text(L"certificate")) +
                                              "\n-----END CERTIFICATE-----\n");
        const std::string der = TestEnvironment::instance().root() + "/chosen.der";
        int status = -1;
        runAndRead("openssl x509 -in " + pem + " -outform DER -out " + der, &status);
        std::ifstream in(der, std::ios::binary);
        const Bytes read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return status == 0 && read == alice_->der();
    }
    void resetNothing() {}

    Answer runChangePin() {
        return page_->call(L"changeTokenPIN", {L"dkck201.dll", wide(kPin), wide(kNewPin)});
    }
    bool changeConfirmed() { return pkcs11ToolLogsIn(kNewPin); }
    // Back to the old PIN where the change went through (the SoftHSM2 login
    // of this process stays with the control, so the change goes back the
    // same way).
    void resetPin() {
        if (pkcs11ToolLogsIn(kNewPin)) {
            ASSERT_EQ(
                page_->call(L"changeTokenPIN", {L"dkck201.dll", wide(kNewPin), wide(kPin)}).code(),
                0)
                << utf8(page_->lastError());
        }
        ASSERT_TRUE(pkcs11ToolLogsIn(kPin));
    }

protected:
    Answer run() { return (this->*GetParam().run)(); }
    bool confirmed() { return (this->*GetParam().confirmed)(); }
    void reset() { (this->*GetParam().reset)(); }

    void expectCleanEnd(const Answer& answer) {
        if (answer.code() == 0) {
            EXPECT_TRUE(confirmed()) << "a success without its result";
        } else {
            EXPECT_NE(answer.code(), -12345) << "no code came back";
            EXPECT_NE(page_->lastError(), L"") << "a failure without a text";
        }
    }
    void expectItWorksAgain() {
        Answer again = run();
        ASSERT_EQ(again.code(), 0) << utf8(page_->lastError());
        EXPECT_TRUE(confirmed());
        reset();
    }

    Token* token_ = nullptr;
    std::unique_ptr<IssuedCertificate> alice_;
};

TEST_P(TokenFaults, ThePulledTokenIsRefusedAndTheReinsertedOneWorks) {
    keystead::testing::pulledAndBack(
        tokens_,
        [&] {
            Answer answer = run();
            EXPECT_NE(answer.code(), 0);
            EXPECT_NE(page_->lastError(), L"");
        },
        [&] { expectItWorksAgain(); });
}

TEST_P(TokenFaults, ADeviceRemovedAtAnyCallEndsCleanly) {
    keystead::testing::HeldModule held(module());
    std::vector<std::string> calls = keystead::testing::callsOf(tokens_, [&] {
        Answer answer = run();
        ASSERT_EQ(answer.code(), 0) << utf8(page_->lastError());
        ASSERT_TRUE(confirmed());
    });
    reset();
    ASSERT_FALSE(calls.empty());
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED, [&] { expectCleanEnd(run()); },
        [&] {
            reset();
            expectItWorksAgain();
        });
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TokenFaults,
    ::testing::Values(Road{"TokenSelection", &TokenFaults::runSelect, &TokenFaults::selectConfirmed,
                           &TokenFaults::resetNothing},
                      Road{"PinChange", &TokenFaults::runChangePin, &TokenFaults::changeConfirmed,
                           &TokenFaults::resetPin}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pickwell::testing
