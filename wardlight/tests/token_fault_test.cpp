// Token faults at every step of the remove-and-reinsert countdowns of the
// login agencies (both designs), on the virtual clock: the token pulled
// before the call, and CKR_DEVICE_REMOVED answered from the k-th PKCS#11
// call on, for every k of a countdown that sees the token go and come back.
// Each run ends with one of the exports' documented results, never the
// exception's 999, and never with 0 when the fault began before the token
// was back in (the countdown cannot have seen it return); the next countdown
// on the re-inserted token completes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/token_fixture.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"
#include "token_fixture.h"
#include "wardlight/wardlight.h"

namespace {

using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
namespace ui = keystead::platform::ui;

struct Countdown {
    const char* label;
    int (*run)(char*);
    // The results the export documents for a countdown that did not complete.
    std::set<int> refusals;
};

class CountdownFaults : public wardlight::testing::TokenFixture,
                        public ::testing::WithParamInterface<Countdown> {
protected:
    void SetUp() override {
        SetThreadUILanguage(1033);
        addToken("a");
        control_.setSlot(0, {.description = "Rainbow iKey 3000"});
        // The user pulls the token in the first dialog of a countdown and
        // puts it back two seconds into the second.
        op_.everyDialog([this](ui::DialogDriver& d) {
            if (phase_ == 0) {
                phase_ = 1;
                control_.pull(0);
                d.runToEnd();
                return;
            }
            d.wait(2000);
            if (tracing_) {
                insertedAfter_ = control_.tracedCalls().size();
            }
            control_.insert(0);
            d.runToEnd();
        });
    }

    int run() {
        phase_ = 0;
        std::string name = "dkck201.dll";
        return GetParam().run(name.data());
    }

    VirtualClock clock_;
    UiOperator op_;
    int phase_ = 0;
    bool tracing_ = false;
    std::size_t insertedAfter_ = 0;
};

TEST_P(CountdownFaults, APulledTokenIsRefusedAndTheReinsertedOneCompletes) {
    control_.pull(0);
    EXPECT_EQ(run(), 14);
    EXPECT_TRUE(op_.openedDialogs().empty());
    control_.insert(0);
    EXPECT_EQ(run(), 0);
}

TEST_P(CountdownFaults, ADeviceRemovedAtAnyCallEndsCleanly) {
    // The token watch unloads the module after a failed start-up; held, the
    // copy keeps counting, as a token that stays away keeps answering.
    keystead::testing::HeldModule held(module());
    tracing_ = true;
    int first = -1;
    const auto calls = keystead::testing::callsOf(control_, [&] { first = run(); });
    tracing_ = false;
    ASSERT_EQ(first, 0);
    ASSERT_GT(insertedAfter_, 0u);
    ASSERT_LT(insertedAfter_, calls.size());
    std::size_t k = 0;
    keystead::testing::atEveryCall(
        control_, calls, CKR_DEVICE_REMOVED,
        [&] {
            const int result = run();
            if (result != 0) {
                EXPECT_TRUE(GetParam().refusals.count(result)) << result;
            }
            // Every call from the insertion on failed: the token was never
            // seen back, so no countdown may report it as completed.
            if (k <= insertedAfter_) {
                EXPECT_NE(result, 0) << "completed without seeing the token come back";
            }
            ++k;
        },
        [&] { EXPECT_EQ(run(), 0); });
    EXPECT_EQ(op_.stalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Designs, CountdownFaults,
    ::testing::Values(Countdown{"TokenInOut", &P11TokenInOut, {1, 14, 24}},
                      Countdown{"TokenInOutZern", &P11TokenInOut_ZERN, {14, 24, 62}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
