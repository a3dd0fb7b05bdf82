// The toolkit's token PIN dialog on the screen, as the controls that show it
// (each with its own template and PIN edit) meet it in their screen tests:
// what it shows read back from its widgets, its picture saved, then the PIN
// typed through the X server at once (the edit has the focus) and OK clicked.
#pragma once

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

}  // namespace keystead::testing
