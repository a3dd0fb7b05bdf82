// The toolkit's token PIN dialog on the screen, as the controls that show it
// (each with its own template and PIN edit) meet it in their screen tests:
// what it shows read back from its widgets, its picture saved, then the PIN
// typed through the X server at once (the edit has the focus) and OK clicked.
//
//   TokenPinDialogOnScreen dialog(kPinDialog, kPinEdit, "mine-1033", kPin);
//   ASSERT_EQ(sign().code(), 0);  // the dialog opens and is answered
//   EXPECT_EQ(dialog.shown(), 1);
//   EXPECT_EQ(dialog.look(), expectedLook);
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "screen.h"

namespace keystead::testing {

struct TokenPinDialogLook {
    std::string caption;
    std::string certInfo;  // the signer's common name, its issuer's below
    std::string pinLabel;
    std::string ok;
    std::string cancel;

    bool operator==(const TokenPinDialogLook&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const TokenPinDialogLook& look) {
        return out << "caption \"" << look.caption << "\", cert info \"" << look.certInfo
                   << "\", label \"" << look.pinLabel << "\", buttons \"" << look.ok << "\" \""
                   << look.cancel << "\"";
    }
};

// One case of a screen test: the thread's UI language and the dialog's look
// in it.
struct TokenPinDialogLanguage {
    LANGID id;
    TokenPinDialogLook look;
};

inline TokenPinDialogLook answerTokenPinDialog(platform::ui::gtk::DialogView& view, int pinEdit,
                                               const std::string& picture, const std::string& pin) {
    constexpr int kCertInfo = 202;
    constexpr int kPinLabel = 203;
    TokenPinDialogLook look{Screen::captionOf(view), Screen::textOf(view, kCertInfo),
                            Screen::textOf(view, kPinLabel), Screen::textOf(view, IDOK),
                            Screen::textOf(view, IDCANCEL)};
    EXPECT_TRUE(view.saveScreenshot(picture)) << picture;
    // The PIN edit has the focus from the start: the PIN is typed at once.
    EXPECT_EQ(Screen::focusedControl(view), pinEdit);
    EXPECT_TRUE(Screen::focusMarked(view));
    Screen::typeKeys(view, pin);
    Screen::click(view, IDOK);
    return look;
}

// The screen installed while it lives, and every dialog that opens on it
// expected to be the token PIN dialog `templateId`: read back, photographed
// as <screenshots>/<picture>-shown.png and answered with `pin`.
class TokenPinDialogOnScreen {
public:
    TokenPinDialogOnScreen(UINT templateId, int pinEdit, const std::string& picture,
                           const std::string& pin) {
        const std::string path = screenshotDirectory() + "/" + picture + "-shown.png";
        screen_.backend().onShown(
            [this, templateId, pinEdit, path, pin](platform::ui::gtk::DialogView& view) {
                ++shown_;
                EXPECT_EQ(view.window().templateId(), templateId);
                look_ = answerTokenPinDialog(view, pinEdit, path, pin);
            });
    }

    // How many dialogs opened, and the last one's look.
    int shown() const { return shown_; }
    const TokenPinDialogLook& look() const { return look_; }

private:
    Screen screen_;
    int shown_ = 0;
    TokenPinDialogLook look_;
};

// A screen test's case name: the language's number.
inline std::string languageName(const ::testing::TestParamInfo<TokenPinDialogLanguage>& info) {
    return std::to_string(info.param.id);
}

}  // namespace keystead::testing
