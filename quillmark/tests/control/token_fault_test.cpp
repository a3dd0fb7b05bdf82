// Token faults at every step of an XML signature: the token pulled before
// `sign`, and CKR_DEVICE_REMOVED answered from the k-th PKCS#11 call on, for
// every k from the signature's first call (session start-up, login, key
// search, Sealbrook's sign; with login agency type 2 the remove-and-reinsert
// countdown before the PIN too) to its last. Each run ends with one of the
// codes `sign` documents and a text, or with a signed document that xmlsec1
// accepts; the next signature on the re-inserted token is accepted too.
#include <set>
#include <string>

#include "quillmark_page.h"
#include "testing/virtual_clock.h"

namespace quillmark::testing {
namespace {

struct Road {
    const char* label;
    // With PWDCatch on, the road is the second signature of a kept login.
    bool keptLogin;
    // 4: the control's PIN dialog alone; 2: the countdown first (the token
    // was present at initSecCtrl).
    LONG loginAgencyType = 4;
};

constexpr UINT kCountdownDialog = 105;

class SignatureFaults : public SigningPage, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        SigningPage::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        page_->put(L"LoginAgencyType", GetParam().loginAgencyType);
        // The PIN typed; in a countdown the token pulled in its first dialog
        // and put back two seconds into the second.
        op_.everyDialog([this](ui::DialogDriver& d) {
            if (d.templateId() != kCountdownDialog) {
                confirmPinDialog(wide(kPin))(d);
            } else if (countdownDialogs_++ == 0) {
                tokens_.pull(0);
                d.runToEnd();
            } else {
                d.wait(2000);
                tokens_.insert(0);
                d.runToEnd();
            }
        });
        if (GetParam().keptLogin) {
            page_->putSwitch(L"PWDCatch", true);
            expectSigned(run());
        }
    }

    // The template refused first, so that the engine holds a text of its own
    // that no failure of the signature may report as its own.
    Answer run() {
        countdownDialogs_ = 0;
        pinDialogsBefore_ = opened(kPinDialog);
        EXPECT_EQ(page_->call(L"createTemplateByString", {L"<a>", kSignatureId}).code(), 18);
        buildTransfer();
        return sign();
    }

    void expectSigned(const Answer& answer) {
        ASSERT_EQ(answer.code(), 0) << error();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_TRUE(xmlsecAccepts(signedDocument())) << "a success without a valid signature";
    }

    // A signature that xmlsec1 accepts, or a refusal with a code that `sign`
    // documents for a token that went away, and its text.
    void expectCleanEnd(const Answer& answer) {
        if (answer.code() == 0) {
            expectSigned(answer);
            return;
        }
        // 13 no token at start-up, 23 a failed login, key search or sign;
        // 4 the certificate not found on a token that no longer answers;
        // 3 a countdown that did not see the token come back, which writes
        // no text of its own.
        static const std::set<LONG> tokenGone{3, 4, 13, 23};
        EXPECT_TRUE(tokenGone.count(answer.code())) << answer.code() << " " << error();
        EXPECT_EQ(answer.hr, S_FALSE);
        if (answer.code() == 3) {
            EXPECT_EQ(opened(kPinDialog), pinDialogsBefore_)
                << "a PIN asked after the countdown failed";
            return;
        }
        EXPECT_EQ(error().rfind("CQuillmarkCtrl::sign -> ", 0), 0u) << error();
        EXPECT_GT(error().size(), std::string("CQuillmarkCtrl::sign -> ").size()) << error();
        EXPECT_EQ(error().find("createTemplateByString"), std::string::npos)
            << "a failure reported with an earlier failure's text: " << error();
        // The document is not the signed one: nothing to read back as signed.
        EXPECT_FALSE(xmlsecAccepts(signedDocument()));
    }

    keystead::testing::VirtualClock clock_;
    int countdownDialogs_ = 0;
    std::size_t pinDialogsBefore_ = 0;
};

TEST_P(SignatureFaults, ThePulledTokenIsRefusedAndTheReinsertedOneSigns) {
    keystead::testing::pulledAndBack(
        tokens_, [&] { expectCleanEnd(run()); }, [&] { expectSigned(run()); });
}

TEST_P(SignatureFaults, ADeviceRemovedAtAnyCallEndsCleanly) {
    // Wardlight's countdown frees the module after a failed start-up; held,
    // the simulator's copy keeps the fault in force when it is loaded again.
    keystead::testing::HeldModule held(module());
    // Recorded as every faulted run starts: after a signature on a token
    // that was pulled and put back.
    tokens_.pull(0);
    tokens_.insert(0);
    expectSigned(run());
    const auto calls = keystead::testing::callsOf(tokens_, [&] { expectSigned(run()); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(calls.size(), 3u);
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED, [&] { expectCleanEnd(run()); },
        [&] { expectSigned(run()); });
    EXPECT_EQ(op_.stalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, SignatureFaults,
                         ::testing::Values(Road{"FreshLogin", false}, Road{"KeptLogin", true},
                                           Road{"CountdownLogin", false, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// initSecCtrl with CKR_DEVICE_REMOVED from the k-th call of its token
// detection on, for every k: each run gives 0, 62 (no token seen, after the
// insert countdown) or 63 (the module did not start), and the next
// initSecCtrl on the re-inserted token passes and its signature is accepted
// by xmlsec1.
class InitSecCtrlFaults : public QuillmarkPage {
protected:
    keystead::testing::VirtualClock clock_;  // the countdowns run out at once
};

TEST_F(InitSecCtrlFaults, ADeviceRemovedAtAnyCallOfTheDetectionEndsCleanly) {
    keystead::testing::HeldModule held(module());
    op_.everyDialog([](ui::DialogDriver& d) {
        if (d.templateId() == kCountdownDialog) {
            d.runToEnd();
        } else {
            confirmPinDialog(wide(kPin))(d);
        }
    });
    const auto calls =
        keystead::testing::callsOf(tokens_, [&] { ASSERT_EQ(initSecCtrl().code(), 0); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(calls.size(), 3u);
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED,
        [&] {
            const Answer answer = initSecCtrl();
            EXPECT_TRUE(answer.code() == 0 || answer.code() == 62 || answer.code() == 63)
                << answer.code() << " " << error();
            EXPECT_EQ(answer.hr, answer.code() == 63 ? S_FALSE : S_OK);
        },
        [&] {
            ASSERT_EQ(initSecCtrl().code(), 0) << error();
            page_->put(L"LoginAgencyType", 4);
            buildTransfer();
            ASSERT_EQ(sign().code(), 0) << error();
            EXPECT_TRUE(xmlsecAccepts(signedDocument()));
        });
}

}  // namespace
}  // namespace quillmark::testing
