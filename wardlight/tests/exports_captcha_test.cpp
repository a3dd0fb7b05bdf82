// ShowWardlight and ShowZERNGR: the design chosen by the second, the results,
// and the PIN that crosses into the caller's buffer only when it fits.
#include <gtest/gtest.h>

#include <cstring>

#include "wardlight/testsupport/captcha_operator.h"
#include "wardlight/wardlight.h"

namespace {

using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
using wardlight::testing::confirmKey;
using wardlight::testing::currentCode;
using wardlight::testing::fillIn;
using wardlight::testing::idsOf;
using wardlight::testing::startChoosing;
using wardlight::testing::wrongKey;
namespace ui = keystead::platform::ui;

// Types the PIN and confirms it in whichever design opened.
keystead::testing::DialogScript confirmWith(std::wstring pin) {
    // The PIN is captured by value because the script runs later, when the export opens its
    // dialog. The ids come from the template that opened, so one script serves all three designs.
    return [pin](ui::DialogDriver& d) {
        auto ids = idsOf(d.templateId());
        fillIn(d.window(), ids, currentCode(), pin);
        d.window().click(confirmKey(d.window(), ids));
    };
}

// The parameter is the template id expected to open. The clock is set to a second that chooses it
// before the test body runs, and both calls of a test see that design as long as the second does
// not change.
class WardlightShow : public ::testing::TestWithParam<UINT> {
protected:
    void SetUp() override { SetThreadUILanguage(1028); }
    VirtualClock clock{startChoosing(GetParam())};
    UiOperator op;
    char pinOut[32];
    // Filling the whole buffer without a terminator lets untouched() notice even a single zero
    // byte written by a refused call.
    void fillBuffer() { std::memset(pinOut, 'z', sizeof pinOut); }
    bool untouched() const {
        for (char c : pinOut) {
            if (c != 'z') {
                return false;
            }
        }
        return true;
    }
};

TEST_P(WardlightShow, TheConfirmedPinCrossesAndTheDesignFollowsTheSecond) {
    fillBuffer();
    op.nextDialog(confirmWith(L"1234"));
    op.nextDialog(confirmWith(L"5678"));
    EXPECT_EQ(ShowWardlight(pinOut), 0);
    EXPECT_STREQ(pinOut, "1234");
    EXPECT_EQ(ShowWardlight(pinOut), 0);  // within the same second
    EXPECT_STREQ(pinOut, "5678");
    EXPECT_EQ(op.openedDialogs(), (std::vector<UINT>{GetParam(), GetParam()}));
}

// Cancel gives 99, four wrong captchas 17 and four wrong keys 18. The buffer is filled once and
// checked after all three, so a write by any of them is caught.
TEST_P(WardlightShow, CancelAndFourWrongCaptchasLeaveThePinBufferAlone) {
    fillBuffer();
    op.nextDialog([](ui::DialogDriver& d) { d.window().pressKey(ui::Key::Escape); });
    EXPECT_EQ(ShowWardlight(pinOut), 99);
    op.nextDialog([](ui::DialogDriver& d) {
        auto ids = idsOf(d.templateId());
        for (int i = 0; i < 4 && !d.window().ended(); ++i) {
            fillIn(d.window(), ids, L"WRONG", L"1234");
            d.window().click(confirmKey(d.window(), ids));
        }
    });
    EXPECT_EQ(ShowWardlight(pinOut), 17);
    op.nextDialog([](ui::DialogDriver& d) {
        auto ids = idsOf(d.templateId());
        // The captcha and the PIN are right this time, so the wrong keys alone lead to 18.
        fillIn(d.window(), ids, currentCode(), L"1234");
        for (int i = 0; i < 4 && !d.window().ended(); ++i) {
            d.window().click(wrongKey(d.window(), ids));
        }
    });
    EXPECT_EQ(ShowWardlight(pinOut), 18);
    EXPECT_TRUE(untouched());
    // No PIN text ever reaches a message box.
    for (const auto& box : op.messageBoxes()) {
        EXPECT_EQ(box.text.find(L"1234"), std::wstring::npos);
    }
}

struct PinCase {
    std::wstring pin;
    int result;
    const char* delivered;  // nullptr: the buffer stays untouched
};

class WardlightPinLength : public ::testing::TestWithParam<PinCase> {};

// The limit counts UTF-8 bytes, not characters: 23 digits pass and 24 are refused. The Chinese
// characters here take three bytes each, so seven make 21 and pass, while eight make 24 and give
// 70.
TEST_P(WardlightPinLength, APinOver23BytesIsRefusedWith70) {
    SetThreadUILanguage(1028);
    VirtualClock clock;
    UiOperator op;
    op.nextDialog(confirmWith(GetParam().pin));
    char pinOut[32];
    std::memset(pinOut, 'z', sizeof pinOut);
    EXPECT_EQ(ShowWardlight(pinOut), GetParam().result);
    if (GetParam().delivered) {
        EXPECT_STREQ(pinOut, GetParam().delivered);
    } else {
        // The length is given explicitly because an untouched buffer has no terminator for a
        // string comparison to stop at.
        EXPECT_EQ(std::string(pinOut, sizeof pinOut), std::string(32, 'z'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WardlightPinLength,
    ::testing::Values(PinCase{L"12345678901234567890123", 0, "12345678901234567890123"},
                      PinCase{L"123456789012345678901234", 70, nullptr},
                      PinCase{L"密碼密碼密碼密", 0, "密碼密碼密碼密"},  // 21 bytes
                      PinCase{L"密碼密碼密碼密碼", 70, nullptr},        // 24 bytes
                      PinCase{std::wstring(200, L'9'), 70, nullptr}));

INSTANTIATE_TEST_SUITE_P(Designs, WardlightShow, ::testing::Values(201u, 202u));

// This dialog takes no PIN and its export has no buffer, so the shared script gets an empty one.
// The results match the other designs: 0 confirmed, 99 cancelled, 17 after four wrong captchas.
TEST(WardlightShowZERNGR, ResultsOfTheCaptchaOnlyDialog) {
    SetThreadUILanguage(1033);
    VirtualClock clock;
    UiOperator op;
    op.nextDialog(confirmWith(L""));
    EXPECT_EQ(ShowZERNGR(), 0);
    op.nextDialog([](ui::DialogDriver& d) { d.window().click(idsOf(203).cancel); });
    EXPECT_EQ(ShowZERNGR(), 99);
    op.nextDialog([](ui::DialogDriver& d) {
        auto ids = idsOf(203);
        for (int i = 0; i < 4 && !d.window().ended(); ++i) {
            fillIn(d.window(), ids, L"NOPE", L"");
            d.window().click(confirmKey(d.window(), ids));
        }
    });
    EXPECT_EQ(ShowZERNGR(), 17);
    // Only the last box is compared, the one that announces the fourth failure.
    EXPECT_EQ(op.messageBoxes().back().text,
              L"Wrong Captcha Code for 4 times, please input again.");
    EXPECT_EQ(op.openedDialogs(), (std::vector<UINT>{203, 203, 203}));
}

}  // namespace
