// The dialogs' results as the controls report them.
#include "codes/pin_codes.h"

#include <gtest/gtest.h>

namespace {

TEST(PinCodes, DialogResultsAsControlCodes) {
    using keystead::pin::controlCodeOfDialogResult;
    struct Case {
        int dialog;
        int control;
    };
    // The last three cases, 0, -1 and 70, take the default branch and come back unchanged.
    for (const Case& c :
         {Case{99, 28}, Case{17, 53}, Case{18, 54}, Case{0, 0}, Case{-1, -1}, Case{70, 70}}) {
        EXPECT_EQ(controlCodeOfDialogResult(c.dialog), c.control) << c.dialog;
    }
    EXPECT_TRUE(keystead::pin::endsWithoutPin(53));
    // 70 reports a PIN of the wrong length, which is not one of the three ends 28, 53 and 54.
    EXPECT_FALSE(keystead::pin::endsWithoutPin(70));
    EXPECT_EQ(keystead::pin::kMaxBytes, 23u);
}

}  // namespace
