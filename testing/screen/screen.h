// Tests of dialogs on a real X server (Xvfb in CI): the GTK backend
// installed while a Screen lives, and input sent through the X server as a
// person's would be (xdotool, XTEST). Without a display the tests skip,
// unless KEYSTEAD_REQUIRE_DISPLAY is set (CI), where they fail.
//
//   TEST(MyDialog, OnScreen) {
//       KEYSTEAD_REQUIRE_SCREEN();
//       keystead::testing::Screen screen;
//       screen.backend().onShown([&](DialogView& v) { screen.click(v, IDOK); });
//       EXPECT_EQ(MyDialog().DoModal(), IDOK);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gtk_backend.h"

namespace keystead::testing {

class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // False with the reason when no display can be reached.
    static bool available(std::string* reason);
    platform::ui::gtk::GtkBackend& backend() { return backend_; }

    // The control's rectangle in screen coordinates.
    static GdkRectangle onScreen(platform::ui::gtk::DialogView& view, int id);
    // Moves the pointer to (x, y) on the screen and clicks there (with Ctrl
    // held when asked), through the X server; returns once GTK has handled it.
    static void clickAt(int x, int y, bool withCtrl = false);
    static void click(platform::ui::gtk::DialogView& view, int id);
    // Keys through the X server to the dialog's window, which gets the
    // keyboard focus first (key names as xdotool spells them).
    static void typeKeys(platform::ui::gtk::DialogView& view, const std::string& text);
    static void pressKey(platform::ui::gtk::DialogView& view, const std::string& keyName);
    // What the control shows as text: a label's, an entry's or a button's.
    static std::string textOf(platform::ui::gtk::DialogView& view, int id);
    static std::string captionOf(platform::ui::gtk::DialogView& view);
    // Lets GTK run (draw, deliver timers) for `ms` milliseconds of real time.
    static void runFor(std::uint64_t ms);

private:
    platform::ui::gtk::GtkBackend backend_;
    platform::ui::UiBackend* previous_;
};

// Where screenshots go: <build>/screenshots.
std::string screenshotDirectory();

}  // namespace keystead::testing

#define KEYSTEAD_REQUIRE_SCREEN()                             \
    do {                                                      \
        std::string why_;                                     \
        if (!::keystead::testing::Screen::available(&why_)) { \
            if (std::getenv("KEYSTEAD_REQUIRE_DISPLAY")) {    \
                FAIL() << why_;                               \
            }                                                 \
            GTEST_SKIP() << why_;                             \
        }                                                     \
    } while (false)
