/*
 * Drives dialogs from the test's own thread: xdotool, run as a child process, puts input into the
 * X server, and GTK picks it up when its main loop next turns in this thread. Because waiting for
 * xdotool blocks that thread, the input methods mostly end with runFor, which turns the loop until
 * the events are handled. What a dialog shows is read back by three routes: from its widgets, from
 * a window property held by the X server, and from the window's pixels. Methods that depend on
 * current layout or focus drain GTK's pending events first, while pixelsOf and
 * pressKeyWhileBlocked deliberately leave them waiting.
 */
#include "screen.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "testing/environment.h"

namespace keystead::testing {
namespace {

// Runs xdotool with the arguments (no shell between), waiting for it.
void xdotool(std::vector<std::string> args) {
    // The program name must go in before any pointer is taken: inserting moves the strings, and
    // pointers collected earlier would dangle. The vector is taken by value, so data() gives the
    // writable char* that execvp's argument type asks for.
    args.insert(args.begin(), "xdotool");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The child does nothing but exec. If that fails it leaves through _exit, so the test's exit
    // handlers and buffered output are not run a second time, and the status 127 reaches the
    // parent as a failure.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp("xdotool", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait, death by a signal and a non-zero exit all end in the same
    // exception, so a caller that gets past xdotool() knows the command succeeded.
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("xdotool failed (is the xdotool package installed?)");
    }
}

// The X window id in decimal, as xdotool takes it. The toplevel must already be realized, since it
// has no GdkWindow before that. With letGtkRun false, nothing pending is handled on the way.
std::string windowId(platform::ui::gtk::DialogView& view, bool letGtkRun = true) {
    if (letGtkRun) {
        platform::ui::gtk::drainEvents();
    }
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view.toplevel()));
    return std::to_string(gdk_x11_window_get_xid(window));
}

}  // namespace

// backend_ is declared before previous_ and so is fully built when its address is handed over
// here.
Screen::Screen() : previous_(platform::ui::setUiBackend(&backend_)) {}

Screen::~Screen() {
    // Putting back a pointer to backend_ would leave the program with a member that is about to be
    // destroyed, so in that case no backend is set. Nested Screens must end in reverse order of
    // their making.
    platform::ui::setUiBackend(previous_ == &backend_ ? nullptr : previous_);
}

bool Screen::available(std::string* reason) {
    return platform::ui::gtk::startGtk(reason);
}

// An id without a widget gives an all-zero rectangle. Otherwise the widget's place within the
// toplevel is added to the toplevel's origin on the screen: a window at (100, 50) with an 80x24
// button at (20, 30) gives {120, 80, 80, 24}, whose middle, where click() goes, is (160, 92).
GdkRectangle Screen::onScreen(platform::ui::gtk::DialogView& view, int id) {
    GtkWidget* widget = view.widget(id);
    GdkRectangle rect{};
    if (!widget) {
        return rect;
    }
    platform::ui::gtk::drainEvents();
    GtkWidget* top = GTK_WIDGET(view.toplevel());
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    int originX = 0;
    int originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    GtkAllocation size;
    gtk_widget_get_allocation(widget, &size);
    return GdkRectangle{originX + x, originY + y, size.width, size.height};
}

void Screen::clickAt(int x, int y, bool withCtrl) {
    // A move --sync to where the pointer already is waits for a motion
    // that never comes: click there straight away.
    int nowX = -1;
    int nowY = -1;
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_device_get_position(pointer, nullptr, &nowX, &nowY);
    if (nowX == x && nowY == y) {
        if (withCtrl) {
            // Ctrl goes down and up within one xdotool run, so it is not left held for later
            // input.
            xdotool({"keydown", "Control_L", "click", "1", "keyup", "Control_L"});
        } else {
            xdotool({"click", "1"});
        }
    } else if (withCtrl) {
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "keydown",
                 "Control_L", "click", "1", "keyup", "Control_L"});
    } else {
        xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    }
    // When xdotool returns, the X server has the click but GTK has not yet seen it; this time lets
    // the press and release be delivered and their handlers run.
    runFor(150);
}

void Screen::click(platform::ui::gtk::DialogView& view, int id) {
    GdkRectangle r = onScreen(view, id);
    clickAt(r.x + r.width / 2, r.y + r.height / 2);
}

void Screen::typeKeys(platform::ui::gtk::DialogView& view, const std::string& text) {
    // One xdotool run does both steps: --sync waits until the window has the focus, and only then
    // are the keys sent, 20 ms apart. Without the wait the first keys could go to another window.
    xdotool({"windowfocus", "--sync", windowId(view), "type", "--delay", "20", text});
    runFor(150);
}

void Screen::pressKey(platform::ui::gtk::DialogView& view, const std::string& keyName) {
    xdotool({"windowfocus", "--sync", windowId(view), "key", keyName});
    runFor(150);
}

void Screen::pressKeyWhileBlocked(platform::ui::gtk::DialogView& view, const std::string& keyName) {
    // There is no runFor afterwards either: the key is handled when the blocked thread returns to
    // GTK's loop.
    xdotool({"windowfocus", "--sync", windowId(view, false), "key", keyName});
}

// Reads the inner input widget. An unknown id passes none of the type checks, which are false for
// null, and gives an empty string. An entry gives its real contents even when it draws them
// hidden, as a PIN edit does.
std::string Screen::textOf(platform::ui::gtk::DialogView& view, int id) {
    GtkWidget* widget = view.inputWidget(id);
    const char* text = nullptr;
    if (GTK_IS_LABEL(widget)) {
        text = gtk_label_get_text(GTK_LABEL(widget));
    } else if (GTK_IS_ENTRY(widget)) {
        text = gtk_entry_get_text(GTK_ENTRY(widget));
    } else if (GTK_IS_BUTTON(widget)) {
        text = gtk_button_get_label(GTK_BUTTON(widget));
    } else if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        // The buffer hands out a newly allocated copy, which must be freed here; the other
        // branches borrow text that the widget owns.
        gchar* lines = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string shown = lines;
        g_free(lines);
        return shown;
    }
    return text ? text : "";
}

std::string Screen::captionOf(platform::ui::gtk::DialogView& view) {
    platform::ui::gtk::drainEvents();
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view.toplevel()));
    Display* display = GDK_WINDOW_XDISPLAY(window);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length is counted in 32-bit units, so up to 16384 bytes of title are read. A property
    // that is not there leaves data null and the caption empty.
    if (XGetWindowProperty(display, GDK_WINDOW_XID(window),
                           XInternAtom(display, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                           &left, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) {
        XFree(data);
    }
    return title;
}

int Screen::focusedControl(platform::ui::gtk::DialogView& view) {
    platform::ui::gtk::drainEvents();
    GtkWidget* focus = gtk_window_get_focus(view.toplevel());
    for (const platform::ui::gtk::Placement& p : view.placements()) {
        // Compared with the input widget, since that is what takes the focus, which may sit inside
        // the widget placed for the control. Focus on a widget that belongs to no placement counts
        // as none.
        if (focus && view.inputWidget(p.templ->id) == focus) {
            return p.templ->id;
        }
    }
    return 0;
}

bool Screen::focusMarked(platform::ui::gtk::DialogView& view) {
    return gtk_window_get_focus_visible(view.toplevel()) == TRUE;
}

bool Screen::showsItsStart(platform::ui::gtk::DialogView& view, int id) {
    platform::ui::gtk::drainEvents();
    GtkWidget* widget = view.inputWidget(id);
    if (!GTK_IS_ENTRY(widget)) {
        return false;
    }
    // Starting at -1 keeps an offset that was not filled in from passing for 0, the unscrolled
    // position.
    gint offset = -1;
    g_object_get(widget, "scroll-offset", &offset, nullptr);
    return offset == 0 &&
           !gtk_editable_get_selection_bounds(GTK_EDITABLE(widget), nullptr, nullptr);
}

bool Screen::looksTypable(platform::ui::gtk::DialogView& view, int id) {
    GtkWidget* widget = view.inputWidget(id);
    if (!widget) {
        return false;
    }
    // An entry draws its own frame, while for other edits the frame is the outer widget around the
    // input. A text view without a frame and with its cursor hidden is therefore not typable, even
    // if it can take the focus.
    bool framed = GTK_IS_ENTRY(widget) ? gtk_entry_get_has_frame(GTK_ENTRY(widget)) == TRUE
                                       : GTK_IS_FRAME(view.widget(id));
    bool caret = GTK_IS_TEXT_VIEW(widget)
                     ? gtk_text_view_get_cursor_visible(GTK_TEXT_VIEW(widget)) == TRUE
                     : true;
    return framed || (gtk_widget_get_can_focus(widget) && caret);
}

// The id must be 0 or that of an existing control. For 0 the toplevel is translated to itself,
// which gives (0, 0) and its full size.
std::string Screen::pixelsOf(platform::ui::gtk::DialogView& view, int id) {
    GtkWidget* top = GTK_WIDGET(view.toplevel());
    GtkWidget* widget = id == 0 ? top : view.widget(id);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    GtkAllocation size;
    gtk_widget_get_allocation(widget, &size);
    GdkWindow* window = gtk_widget_get_window(top);
    // Waits until the X server has carried out the drawing requests already sent; no GTK handler
    // runs, so a redraw still pending in GTK does not show.
    gdk_display_sync(gdk_window_get_display(window));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, x, y, size.width, size.height);
    if (!pixels) {
        return {};
    }
    gchar* png = nullptr;
    gsize length = 0;
    std::string bytes;
    if (gdk_pixbuf_save_to_buffer(pixels, &png, &length, "png", nullptr, nullptr)) {
        bytes.assign(png, length);
        g_free(png);
    }
    g_object_unref(pixels);
    return bytes;
}

// Measured on the steady clock, so a virtual platform clock does not shorten it. Each round
// empties the pending events without blocking, then sleeps 5 ms to spare the processor; a slow
// handler can make the call last longer than asked.
void Screen::runFor(std::uint64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_pending(nullptr)) {
            g_main_context_iteration(nullptr, FALSE);
        }
        g_usleep(5000);
    }
}

std::string screenshotDirectory() {
    std::string dir = TestEnvironment::buildDir() + "/screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace keystead::testing
