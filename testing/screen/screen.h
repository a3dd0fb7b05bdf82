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
    // The same key sent while the dialog's thread is blocked: GTK does not
    // run, so the key waits in the X server's queue.
    static void pressKeyWhileBlocked(platform::ui::gtk::DialogView& view,
                                     const std::string& keyName);
    // What the control shows as text: a label's, an entry's or a button's.
    static std::string textOf(platform::ui::gtk::DialogView& view, int id);
    // The window's title as the X server holds it for a window manager to show.
    static std::string captionOf(platform::ui::gtk::DialogView& view);
    // The control that has the keyboard focus on the screen, 0 for none.
    static int focusedControl(platform::ui::gtk::DialogView& view);
    // Whether the window marks its focused control (a focus ring).
    static bool focusMarked(platform::ui::gtk::DialogView& view);
    // Whether an edit shows the start of its text, nothing of it selected.
    static bool showsItsStart(platform::ui::gtk::DialogView& view, int id);
    // Whether a person could take the edit for a field to type into: it can
    // take the focus (caret, focus ring) or is drawn with a frame.
    static bool looksTypable(platform::ui::gtk::DialogView& view, int id);
    // The control's pixels (0: the whole window) as the X server shows them
    // now, as a PNG; read without letting GTK run.
    static std::string pixelsOf(platform::ui::gtk::DialogView& view, int id);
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
