// The countdown dialogs through the three token exports, on the virtual
// clock, with the token pulled and put back by the test operator: the
// display sequence, the shared 90 seconds, the ends with 62, Esc and Enter,
// and the message boxes of the exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"
#include "token_fixture.h"
#include "wardlight/wardlight.h"

namespace {

using keystead::platform::DebugCapture;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
namespace ui = keystead::platform::ui;

constexpr int kStatus = 1054;
constexpr int kStatus2 = 1056;
const keystead::testing::SlotLook kRainbow{.description = "Rainbow iKey 3000"};

// The exports take a writable char*, so the text is copied into a static string. The pointer holds
// only until the next call of name, so one call's result must be used before another is made.
char* name(const char* text) {
    static std::string held;
    held = text;
    return held.data();
}

// The first run of three digits in the text, or -1.
int secondsShown(const std::wstring& text) {
    // For "請於 090 秒內" this gives 90: stoi reads decimal, so the leading zero does not make the
    // number octal.
    auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    // The bound is i + 3 <= size() because size() - 3 would wrap around for a text shorter than
    // three characters.
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        if (digit(text[i]) && digit(text[i + 1]) && digit(text[i + 2])) {
            return std::stoi(text.substr(i, 3));
        }
    }
    return -1;
}

// Each test starts with one matching token in slot 0 and the Chinese texts. A test that needs
// English switches the language itself, after SetUp has run.
class WardlightCountdown : public wardlight::testing::TokenFixture {
protected:
    void SetUp() override {
        SetThreadUILanguage(1028);
        addToken("a");
        control_.setSlot(0, kRainbow);
    }
    VirtualClock clock_;
    UiOperator op_;
};

// Samples the text at the opening and after every second, so shown[i] belongs to second i. The
// loop stops when wait returns false because the dialog has ended, here with 62, which
// P11TokenInOut turns into 1.
TEST_F(WardlightCountdown, PhaseZeroNeverPulledRunsOutAfter92Seconds) {
    std::vector<std::wstring> shown;
    op_.nextDialog([&](ui::DialogDriver& d) {
        shown.push_back(d.window().text(kStatus));
        while (d.wait(1000)) {
            shown.push_back(d.window().text(kStatus));
        }
        EXPECT_EQ(d.window().result(), 62);
    });
    std::uint64_t start = clock_.elapsedMs();
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 1);
    EXPECT_EQ(clock_.elapsedMs() - start, 92000u);
    ASSERT_EQ(shown.size(), 91u);
    EXPECT_EQ(shown[0], L"請於 090 秒內拔出再插入憑證載具");
    // The first tick still shows 090, which is why the value at second i is 91 - i and not 90 - i:
    // shown[1] is 90 and shown[90] is 1.
    EXPECT_EQ(shown[1], shown[0]);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_EQ(secondsShown(shown[i]), 91 - static_cast<int>(i)) << i;
    }
    EXPECT_EQ(op_.openedDialogs().size(), 1u);  // phase 1 never ran
}

// backAfterMs counts from the opening of the second dialog, not from the pull. result is what the
// export returns.
struct PullCase {
    std::uint64_t backAfterMs;
    int result;
};

class WardlightPullAndBack : public WardlightCountdown,
                             public ::testing::WithParamInterface<PullCase> {};

// The first dialog uses up 30 of the 90 seconds, so the second opens with at most 60 left instead
// of a fresh 90. Putting the token back after 5 s is then in time and gives 0, while 70 s is past
// the end and gives 1.
TEST_P(WardlightPullAndBack, BothPhasesShareNinetySeconds) {
    int phaseOneStart = -1;
    std::wstring phaseOneText;
    op_.nextDialog([&](ui::DialogDriver& d) {
        d.wait(30000);
        control_.pull(0);
        d.runToEnd();
        EXPECT_EQ(d.window().result(), 0);
    });
    op_.nextDialog([&](ui::DialogDriver& d) {
        phaseOneText = d.window().text(kStatus);
        phaseOneStart = secondsShown(phaseOneText);
        // wait returns false when the dialog ends before the time is up. In the 70000 case the
        // token is therefore never put back.
        if (d.wait(GetParam().backAfterMs)) {
            control_.insert(0);
            d.runToEnd();
        }
    });
    DebugCapture capture;
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), GetParam().result);
    EXPECT_GE(phaseOneStart, 55);
    EXPECT_LE(phaseOneStart, 60);
    EXPECT_NE(phaseOneText.find(L"秒內插入憑證載具"), std::wstring::npos);
    if (GetParam().result == 0) {
        EXPECT_NE(capture.text().find("TokenInOutDlg::OnTimer -> CheckFindOK rtn=0, nObjCn =1"),
                  std::string::npos);
        EXPECT_NE(capture.text().find("TokenInOutDlg::OnTimer -> 偵測憑證載具憑證服務完成"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WardlightPullAndBack,
                         ::testing::Values(PullCase{5000, 0}, PullCase{70000, 1}));

// Measures the whole confirmation on the virtual clock, 11000 ms in all, so a change to any pause
// or to the polling interval in phase one fails here.
TEST_F(WardlightCountdown, TokenInOutConfirmsAfterThePausesAndOnePoll) {
    std::uint64_t phaseOneOpened = 0;
    std::uint64_t insertedAt = 0;
    std::wstring last;
    op_.nextDialog([&](ui::DialogDriver& d) {
        control_.pull(0);
        d.runToEnd();
    });
    op_.nextDialog([&](ui::DialogDriver& d) {
        phaseOneOpened = clock_.elapsedMs();
        // Half a second places the insertion between two ticks, so the tick at 1 s is the first
        // that can see it. The total is counted from the dialog's opening, not from the insertion.
        d.wait(500);
        control_.insert(0);
        insertedAt = clock_.elapsedMs();
        d.runToEnd();
        last = d.window().text(kStatus);
    });
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 0);
    // The next tick (at 1 s), then 2 s, 5 s, one poll of 1 s and 2 s.
    EXPECT_EQ(clock_.elapsedMs() - phaseOneOpened, 1000u + 2000u + 5000u + 1000u + 2000u);
    EXPECT_EQ(last, L"偵測憑證載具憑證服務");
    EXPECT_GT(insertedAt, phaseOneOpened);
}

// A token that comes back without a certificate keeps the dialog polling, with nObjCn =0 in the
// debug text each time. When the time is used up the export still answers 0, because the token
// itself did return.
TEST_F(WardlightCountdown, ATokenWithoutCertificatesIsPolledOnlyWhileTimeIsLeft) {
    addToken("b", false);  // slot 1, no certificate
    // Slot 0 keeps its token but loses the matching description, so only the token in slot 1
    // counts for the countdown.
    control_.setSlot(0, {.description = "Other"});
    control_.setSlot(1, kRainbow);
    op_.nextDialog([&](ui::DialogDriver& d) {
        control_.pull(1);
        d.runToEnd();
    });
    op_.nextDialog([&](ui::DialogDriver& d) {
        d.wait(80000);  // 10 seconds left
        control_.insert(1);
        d.runToEnd();
    });
    DebugCapture capture;
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 0);
    std::size_t polls = 0;
    // Counts the polls by their debug line. Each search starts one past the last hit, as starting
    // at the hit itself would find it again forever.
    for (std::size_t at = capture.text().find("CheckFindOK rtn=0, nObjCn =0");
         at != std::string::npos;
         at = capture.text().find("CheckFindOK rtn=0, nObjCn =0", at + 1)) {
        ++polls;
    }
    EXPECT_GE(polls, 1u);
    // About 10 seconds are left at the insertion and a poll takes 1 s, so more than ten polls
    // would mean that the polling outlived the shared time.
    EXPECT_LE(polls, 10u);
}

// Phase one waits for exactly one matching token. Pulling both ends phase zero, but with both back
// the count is two, so the dialog runs out with 62 and the export answers 1.
TEST_F(WardlightCountdown, TwoMatchingTokensNeverEndPhaseOne) {
    addToken("b");
    control_.setSlot(1, kRainbow);
    op_.nextDialog([&](ui::DialogDriver& d) {
        control_.pull(0);
        control_.pull(1);
        d.runToEnd();
    });
    op_.nextDialog([&](ui::DialogDriver& d) {
        control_.insert(0);
        control_.insert(1);
        d.runToEnd();
        EXPECT_EQ(d.window().result(), 62);
    });
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 1);
}

// With close set the window is closed instead of a key being pressed, and key is not used.
struct KeyCase {
    ui::Key key;
    bool close;
};

class WardlightCountdownKeys : public WardlightCountdown,
                               public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WardlightCountdownKeys, EscEnterAndCloseEndTheCountdownNotCompleted) {
    INT_PTR end = 0;
    op_.nextDialog([&](ui::DialogDriver& d) {
        d.wait(3000);
        if (GetParam().close) {
            d.window().close();
        } else {
            d.window().pressKey(GetParam().key);
        }
        end = d.window().result();
    });
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 1);
    // Only Enter without close gives IDOK. Neither IDOK (1) nor IDCANCEL (2) is the 0 of a
    // completed phase, so the export answers 1 for both.
    EXPECT_EQ(end, GetParam().key == ui::Key::Enter && !GetParam().close ? IDOK : IDCANCEL);
}

INSTANTIATE_TEST_SUITE_P(Cases, WardlightCountdownKeys,
                         ::testing::Values(KeyCase{ui::Key::Escape, false},
                                           KeyCase{ui::Key::Enter, false},
                                           KeyCase{ui::Key::Escape, true}));

TEST_F(WardlightCountdown, TheExportsAnswerWithoutADialogWhenTheyCannot) {
    // The odd start value shows that a failing DetectP11Token leaves the count alone.
    int count = -5;
    bool flag = true;
    EXPECT_EQ(P11TokenInOut(nullptr), 999);
    EXPECT_EQ(DetectP11Token(nullptr, &count, flag), 999);
    EXPECT_EQ(P11TokenInOut_ZERN(nullptr), 999);
    EXPECT_EQ(P11TokenInOut(name("nosuch.dll")), 24);
    EXPECT_EQ(DetectP11Token(name("nosuch.dll"), &count, flag), 24);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(P11TokenInOut_ZERN(name("nosuch.dll")), 24);
    // A name of 300 characters is answered like a library that cannot be loaded, with 24 and the
    // same message box, not with the 999 of a null name.
    std::string tooLong(300, 'a');
    EXPECT_EQ(P11TokenInOut(tooLong.data()), 24);
    control_.pull(0);
    EXPECT_EQ(P11TokenInOut(name("dkck201.dll")), 14);
    EXPECT_EQ(P11TokenInOut_ZERN(name("dkck201.dll")), 14);
    EXPECT_TRUE(op_.openedDialogs().empty());

    const std::wstring loadFailed =
        L"載入憑證載具函式庫發生錯誤，請確認憑證載具驅動程式安裝是否完成.";
    const std::wstring insert = L"1.請先插入憑證.\r\n2.再按下[確定]的按鈕.";
    std::vector<std::wstring> texts;
    for (const auto& box : op_.messageBoxes()) {
        texts.push_back(box.text);
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.caption, L"");
        EXPECT_EQ(box.icon(), MB_ICONINFORMATION);
    }
    // The boxes come in call order: three for nosuch.dll, one for the long name, then two for the
    // pulled token. The null names add none.
    EXPECT_EQ(texts, (std::vector<std::wstring>{loadFailed, loadFailed, loadFailed, loadFailed,
                                                insert, insert}));
}

// Unlike phase one of a countdown, detection accepts several matching tokens and reports their
// number. The flag stays true because no dialog was needed; after one it comes back false.
TEST_F(WardlightCountdown, DetectWithTokensPresentCountsWithoutADialog) {
    int count = 0;
    bool flag = true;
    EXPECT_EQ(DetectP11Token(name("dkck201.dll"), &count, flag), 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(flag);
    addToken("b");
    control_.setSlot(1, kRainbow);
    EXPECT_EQ(DetectP11Token(name("dkck201.dll"), &count, flag), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(op_.openedDialogs().empty());
    EXPECT_TRUE(op_.messageBoxes().empty());
}

// The only dialog here starts at the insertion text with the full 90 seconds, as there is no token
// to pull first. Success after it also shows a box asking the user to try again.
TEST_F(WardlightCountdown, DetectWithoutATokenAsksForOne) {
    control_.pull(0);
    std::wstring first;
    op_.nextDialog([&](ui::DialogDriver& d) {
        first = d.window().text(kStatus);
        d.wait(10000);
        control_.insert(0);
        d.runToEnd();
    });
    int count = 0;
    bool flag = true;
    EXPECT_EQ(DetectP11Token(name("dkck201.dll"), &count, flag), 0);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(flag);
    EXPECT_EQ(first, L"請於 090 秒內插入憑證載具");
    ASSERT_EQ(op_.messageBoxes().size(), 1u);
    EXPECT_EQ(op_.messageBoxes()[0].text, L"請插入憑證載具後再試一次");

    // Letting it run out gives 14 and leaves the caller's values.
    control_.pull(0);
    // These values differ from the 1 and false written by the first call, so a write on the
    // failing path would show. No script is queued for this dialog, so nothing puts the token
    // back.
    count = 7;
    flag = true;
    EXPECT_EQ(DetectP11Token(name("dkck201.dll"), &count, flag), 14);
    EXPECT_EQ(count, 7);
    EXPECT_TRUE(flag);
}

// This export passes the dialog's 62 on to the caller, where P11TokenInOut would answer 1. The
// picture is visible while the countdown runs and hidden once the time-out text is shown.
TEST_F(WardlightCountdown, SecondDesignRunsOutWith62AndShowsItsTimeOut) {
    bool pictureShown = false;
    std::wstring last;
    op_.nextDialog([&](ui::DialogDriver& d) {
        pictureShown = d.window().isVisible(1055) && d.window().control(1055)->bitmap;
        d.runToEnd();
        last = d.window().text(kStatus2);
        EXPECT_FALSE(d.window().isVisible(1055));
    });
    EXPECT_EQ(P11TokenInOut_ZERN(name("dkck201.dll")), 62);
    EXPECT_TRUE(pictureShown);
    EXPECT_EQ(last, L"操作逾時，請重新確認交易資料");
}

TEST_F(WardlightCountdown, SecondDesignInEnglishEndsWhenOneTokenIsBack) {
    SetThreadUILanguage(1033);
    std::wstring phaseOne;
    std::wstring last;
    op_.nextDialog([&](ui::DialogDriver& d) {
        EXPECT_EQ(d.window().text(kStatus2),
                  L"Please pull token out then insert it in 090 seconds.");
        control_.pull(0);
        d.runToEnd();
    });
    op_.nextDialog([&](ui::DialogDriver& d) {
        phaseOne = d.window().text(kStatus2);
        control_.insert(0);
        d.runToEnd();
        last = d.window().text(kStatus2);
    });
    EXPECT_EQ(P11TokenInOut_ZERN(name("dkck201.dll")), 0);
    // This design repeats the pull-and-insert sentence in phase one. The comparison stops after
    // the first digit because the seconds left depend on how long phase zero took.
    EXPECT_NE(phaseOne.find(L"Please pull token out then insert it in 0"), std::wstring::npos);
    EXPECT_EQ(last, L"Token connected.");
}

}  // namespace
