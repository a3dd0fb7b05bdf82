// Token faults at every step of Inkstone's roads: the token pulled before
// the call, and CKR_DEVICE_REMOVED answered from the k-th PKCS#11 call on,
// for every k from the road's first call to its last (then the token is
// pulled and put back, as a token that went away comes back). Each run ends
// with a non-zero code and a text, or with a success that OpenSSL confirms;
// the next call on the re-inserted token signs.
#include "inkstone_page.h"
#include "testing/token_fixture.h"

namespace inkstone::testing {
namespace {

constexpr const char* kData = "轉帳 1000 TWD 至 012-345678";
const std::string kSecured =
    "USH+7+1'USA+1:::8:1'USC+0A1B+3:::::Keystead Bank::Alice'USA+6:::10:1'BGM+1'";

class TokenFaults;

struct Road {
    const char* label;
    Answer (TokenFaults::*run)();
    // True when a successful answer carries a result that OpenSSL confirms.
    bool (TokenFaults::*confirmed)(const Answer&);
    // initSecCtrl reports by its code alone (62, 63, 64) and writes no text.
    bool failsWithText = true;
};

class TokenFaults : public InkstonePage, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        InkstonePage::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(initSecCtrl().code(), 0);
        page_->put(L"EnableLoginAgency", -1);
        page_->put(L"LoginAgencyType", 4);
        // Every dialog is answered as a user would: the PIN, the captcha, or
        // the countdown left to run out.
        op_.everyDialog([](ui::DialogDriver& d) {
            if (d.templateId() == kPinDialog) {
                confirmPinDialog(wide(kPin))(d);
            } else if (d.templateId() >= 201 && d.templateId() <= 203) {
                confirmWardlight(wide(kPin))(d);
            } else {
                d.runToEnd();
            }
        });
    }

    std::size_t modulusBytes() const { return static_cast<std::size_t>(keyBits() / 8); }
    Bytes signature() const { return fromHex(page_->resultHex()); }

public:
    Answer runInit() { return initSecCtrl(); }
    bool initConfirmed(const Answer&) { return true; }  // nothing to sign: 0 is the result

    Answer runSign() { return sign(rawBlockHex(digestOf(EVP_sha256(), kData))); }
    bool signConfirmed(const Answer&) {
        return recoverRaw(*signer_, signature()) ==
               zeroPadded(digestOf(EVP_sha256(), kData), modulusBytes());
    }

    Answer runSignPkcs1() { return signPKCS1(wide(kData)); }
    bool signPkcs1Confirmed(const Answer& answer) { return signConfirmed(answer); }

    Answer runSignFedi() {
        return signFEDIMessage(L"UNH+1'USH+7+1'USA+X'BGM+1'UST+1'USR+X'UNT+2'");
    }
    bool signFediConfirmed(const Answer&) {
        const std::string message = Bstr(page_->resultHex()).utf8();
        const std::string start = "UNH+1'" + kSecured + "UST+1'USR+";
        if (message.rfind(start, 0) != 0 || message.size() < start.size() + 7) {
            return false;
        }
        const std::string hex = message.substr(start.size(), message.size() - 7 - start.size());
        return recoverRaw(*signer_, fromHex(hex)) ==
               zeroPadded(digestOf(EVP_sha1(), kSecured), modulusBytes());
    }

protected:
    Answer run() { return (this->*GetParam().run)(); }

    // A real success, or a refusal with a code and a text.
    void expectCleanEnd(const Answer& answer) {
        if (answer.code() == 0) {
            EXPECT_EQ(answer.hr, S_OK);
            EXPECT_TRUE((this->*GetParam().confirmed)(answer)) << "a success without its result";
        } else {
            expectRefused(answer);
        }
    }
    void expectRefused(const Answer& answer) {
        EXPECT_NE(answer.code(), 0);
        EXPECT_NE(answer.code(), -12345) << "no code came back";
        if (GetParam().failsWithText) {
            EXPECT_NE(page_->lastError(), L"") << "a failure without a text";
        } else {
            EXPECT_TRUE(answer.code() == 62 || answer.code() == 63 || answer.code() == 64)
                << answer.code();
        }
    }
    void expectItWorksAgain() {
        Answer again = run();
        ASSERT_EQ(again.code(), 0) << Bstr(page_->lastError()).utf8();
        EXPECT_TRUE((this->*GetParam().confirmed)(again));
    }
};

TEST_P(TokenFaults, ThePulledTokenIsRefusedAndTheReinsertedOneWorks) {
    keystead::testing::pulledAndBack(
        tokens_, [&] { expectRefused(run()); }, [&] { expectItWorksAgain(); });
}

TEST_P(TokenFaults, ADeviceRemovedAtAnyCallEndsCleanly) {
    keystead::testing::HeldModule held(module());
    std::vector<std::string> calls = keystead::testing::callsOf(tokens_, [&] {
        Answer answer = run();
        ASSERT_EQ(answer.code(), 0) << Bstr(page_->lastError()).utf8();
        ASSERT_TRUE((this->*GetParam().confirmed)(answer));
    });
    ASSERT_FALSE(calls.empty());
    // The token went away at that call: it comes back as a token does, its
    // old sessions gone.
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED, [&] { expectCleanEnd(run()); },
        [&] { expectItWorksAgain(); });
    EXPECT_EQ(op_.stalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TokenFaults,
    ::testing::Values(Road{"TokenWatch", &TokenFaults::runInit, &TokenFaults::initConfirmed, false},
                      Road{"RawSign", &TokenFaults::runSign, &TokenFaults::signConfirmed},
                      Road{"DigestSign", &TokenFaults::runSignPkcs1,
                           &TokenFaults::signPkcs1Confirmed},
                      Road{"FediSign", &TokenFaults::runSignFedi, &TokenFaults::signFediConfirmed}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace inkstone::testing
