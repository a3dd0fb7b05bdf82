// One request at a time in a process: a second control's request while the
// first one's worker holds the hand-over is refused; a worker that outlives
// the progress dialog's wait is reported, has the token to itself until it
// is done with it, loses the key pair of its given-up request, and is waited
// for by the control's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "seedwell_page.h"
#include "testing/virtual_clock.h"

namespace seedwell::testing {
namespace {

using keystead::testing::ControlPage;

TEST_F(SeedwellPage, ASecondRequestWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    auto other = create();
    ASSERT_TRUE(other);
    keystead::testing::sitePage(other.get(), L"https://localhost/ebank/enrol.html");
    ControlPage second(other.get());
    ASSERT_EQ(second.put(L"PKCS11LibName", L"dkck201.dll"), S_OK);
    // The second control logs in on an installation that fails.
    answerLogin({L"1234"});
    ASSERT_EQ(second.call(L"installCert", {std::wstring(200, L'A')}).code(), 515);

    // While the first request's progress dialog holds the page, before its
    // worker runs, the second control asks for a request of its own.
    answerLogin({L"1234"});
    std::unique_ptr<Answer> refusedAnswer;
    op_.nextDialog([&](ui::DialogDriver& d) {
        EXPECT_EQ(d.templateId(), 202u);
        refusedAnswer = std::make_unique<Answer>(second.call(L"createPkcs10", {L"Other", 1024}));
    });
    const Answer first = request(L"Signer", 1024);
    ASSERT_TRUE(refusedAnswer);
    const Answer& refused = *refusedAnswer;
    EXPECT_EQ(refused.hr, S_FALSE);
    EXPECT_EQ(refused.text(), L"");
    EXPECT_EQ(second.get(L"LastErrorCode").code(), 4095);
    EXPECT_EQ(keystead::platform::toUtf8(second.lastError()),
              "QVEnroll::createPkcs10 -> another request is running");
    EXPECT_EQ(lastCode(), 0);
    EXPECT_TRUE(opensslVerifiesRequest(requestText(first)));

    // Once it has ended, the second control's request runs.
    const Answer after = second.call(L"createPkcs10", {L"Other", 1024});
    EXPECT_EQ(second.get(L"LastErrorCode").code(), 0)
        << keystead::platform::toUtf8(second.lastError());
    EXPECT_TRUE(opensslVerifiesRequest(requestText(after)));
}

// The token is held inside the worker's key generation for as long as the
// test needs, here on the virtual clock, where the progress dialog's
// 600000 ms wait runs out at once.
class HeldRequest : public SeedwellPage {
protected:
    void TearDown() override {
        // Let go on every path: the control's end waits for its worker.
        tokens_.release("C_GenerateKeyPair");
        SeedwellPage::TearDown();
    }

    // Waits, in real time, until the token has seen `function`.
    void awaitCall(const std::string& function) {
        for (int i = 0; i < 3000; ++i) {
            const auto calls = tokens_.tracedCalls();
            if (std::find(calls.begin(), calls.end(), function) != calls.end()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << function << " never reached the token";
    }

    void expectRefused(HRESULT hr, const std::string& member) {
        EXPECT_EQ(hr, S_FALSE) << member;
        EXPECT_EQ(lastCode(), 4095) << member;
        EXPECT_EQ(lastError(), member + " -> another request is running");
    }
};

TEST_F(HeldRequest, AWorkerThatOutlivesTheWaitKeepsTheTokenToItselfAndLosesItsKeyPair) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    tokens_.startTracing();
    tokens_.hold("C_GenerateKeyPair");
    {
        keystead::testing::VirtualClock clock;
        const Answer answer = request(L"Signer", 2048);
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(answer.text(), L"");
        EXPECT_GE(clock.elapsedMs(), 600000u);
    }
    EXPECT_EQ(lastCode(), 4095);
    EXPECT_EQ(lastError(), "QVEnroll::createPkcs10 -> the request did not end within 600000 ms");
    ASSERT_NO_FATAL_FAILURE(awaitCall("C_GenerateKeyPair"));
    const std::size_t workerCalls = tokens_.tracedCalls().size();

    // While the worker may use the token, no member of the page's does.
    const Answer installed = install(std::string(200, 'A'));
    expectRefused(installed.hr, "QVEnroll::installCert");
    EXPECT_EQ(installed.code(), 4095);
    const Answer requested = request(L"Other", 1024);
    expectRefused(requested.hr, "QVEnroll::createPkcs10");
    EXPECT_EQ(requested.text(), L"");
    expectRefused(start(), "QVEnroll::put_PKCS11LibName");
    EXPECT_EQ(tokens_.tracedCalls().size(), workerCalls) << "a member reached the worker's token";
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{201, 202}));

    // Once it has made its key pair, which no request certifies, and
    // destroyed it, the token is the page's again, still logged in.
    tokens_.release("C_GenerateKeyPair");
    HRESULT started = S_FALSE;
    for (int i = 0; i < 3000 && started != S_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started = start();
    }
    ASSERT_EQ(started, S_OK) << lastError();
    EXPECT_EQ(install(std::string(200, 'A')).code(), 515) << lastError();
    EXPECT_EQ(op_.openedDialogs(), (std::vector<UINT>{201, 202}));
    control_.reset();
    const std::string objects = listObjects(kPin);
    EXPECT_EQ(occurrences(objects, "Private Key Object"), 0u) << objects;
    EXPECT_EQ(occurrences(objects, "Public Key Object"), 0u) << objects;
}

}  // namespace
}  // namespace seedwell::testing
