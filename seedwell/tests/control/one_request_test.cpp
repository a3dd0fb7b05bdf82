// One request at a time in a process: a second control's request while the
// first one's worker holds the hand-over is refused; a worker that outlives
// the progress dialog's wait is reported and waited for.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

TEST_F(SeedwellPage, AWorkerThatOutlivesTheWaitIsReportedAndWaitedFor) {
    addToken("Token 0");
    ASSERT_EQ(start(), S_OK);
    answerLogin({L"1234"});
    {
        // On the virtual clock the 600000 ms wait runs out long before the
        // token has made a 2048-bit key pair.
        keystead::testing::VirtualClock clock;
        const Answer answer = request(L"Signer", 2048);
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_EQ(answer.text(), L"");
        EXPECT_GE(clock.elapsedMs(), 600000u);
    }
    EXPECT_EQ(lastCode(), 4095);
    EXPECT_EQ(lastError(), "QVEnroll::createPkcs10 -> the request did not end within 600000 ms");
    // The control goes while its worker may still run: it waits for it.
    control_.reset();
    EXPECT_NE(listObjects(kPin).find("CN=Signer"), std::string::npos);
}

}  // namespace
}  // namespace seedwell::testing
