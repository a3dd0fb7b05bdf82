// The display backend of the dialog framework over GTK 3: every dialog a
// real window built from its template, message boxes as GTK message
// dialogs, timers from the framework's TimerLoop on a GLib source. The
// dialog rules stay the framework's: the window feeds the user's input to
// DialogWindow and redraws what the dialog's code changed.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/secret.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui::gtk {

// Pixels per dialog unit, from the average character width and the height
// of the dialog's font, as the platform's dialog manager measures them.
struct DialogUnits {
    std::string family;    // the face drawn
    double pixelSize = 0;  // the font's size in pixels
    int baseX = 0;         // average character width, pixels
    int baseY = 0;         // character height, pixels

    static DialogUnits forFont(const std::wstring& face, int points, LANGID language);
    int x(int units) const;
    int y(int units) const;
};

// A control's place on the window, in pixels.
struct Placement {
    const ControlTemplate* templ = nullptr;
    GtkWidget* widget = nullptr;  // what is placed in the window
    GdkRectangle rect{};          // the template's rectangle, converted
};

// One dialog on the screen.
class DialogView {
public:
    // Builds the window; throws std::runtime_error when the template names a
    // control that this backend cannot draw.
    DialogView(DialogWindow& window, GtkWindow* owner);
    ~DialogView();
    DialogView(const DialogView&) = delete;
    DialogView& operator=(const DialogView&) = delete;

    DialogWindow& window() { return window_; }
    GtkWindow* toplevel() const { return GTK_WINDOW(toplevel_); }
    const DialogUnits& units() const { return units_; }
    const std::vector<Placement>& placements() const { return placed_; }
    // The widget that shows the control, nullptr for none.
    GtkWidget* widget(int id) const;
    // The widget that holds the control's input (an entry, a tree view).
    GtkWidget* inputWidget(int id) const;

    void show();
    // Redraws the control from the window's state.
    void refresh(int id);
    void refreshCaption();
    void moveFocus(int id);
    // Lays out and paints what changed, now, without handling any event.
    void paintNow();
    // Writes what the window shows as a PNG; false when it cannot.
    bool saveScreenshot(const std::string& path) const;

private:
    struct Control {
        const ControlTemplate* templ = nullptr;
        GtkWidget* outer = nullptr;  // placed in the window
        GtkWidget* inner = nullptr;  // the entry, label, tree view, ...
        GtkListStore* store = nullptr;
        std::size_t columnCount = 0;
        std::vector<ControlState::Column> columns;  // as shown
        cairo_surface_t* picture = nullptr;
        const Bitmap* pictureOf = nullptr;
    };

    GtkWidget* build(Control& control);
    GtkWidget* buildMultilineEdit(Control& control);
    void refresh(Control& control);
    void refreshList(Control& control, const ControlState& state);
    void refreshMultilineEdit(Control& control, const ControlState& state);
    void name(Control& control, std::size_t index);
    Control* find(int id);
    const Control* find(int id) const;
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void onClicked(GtkButton* button, gpointer self);
    static void onEntryChanged(GtkEditable* editable, gpointer self);
    static void onTextChanged(GtkTextBuffer* buffer, gpointer self);
    void editChanged(int id, const keystead::SecretWideText& typed);
    static gboolean onFocusIn(GtkWidget* widget, GdkEvent*, gpointer self);
    static gboolean onListButton(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean onListKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
    static gboolean onDrawPicture(GtkWidget* widget, cairo_t* cr, gpointer self);
    int idOf(GtkWidget* widget) const;

    DialogWindow& window_;
    DialogUnits units_;
    GtkWidget* toplevel_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    std::vector<Control> controls_;
    std::vector<Placement> placed_;
    bool syncing_ = false;
};

class GtkBackend final : public UiBackend {
public:
    GtkBackend();
    ~GtkBackend() override;

    void runModal(DialogWindow& window) override;
    int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                   UINT type) override;
    void controlChanged(DialogWindow& window, int id) override;
    void captionChanged(DialogWindow& window) override;
    void focusMoved(DialogWindow& window, int id) override;
    void timersChanged(DialogWindow& window) override;
    void showPendingDrawing() override;

    // The view of a running window, nullptr for none.
    DialogView* view(const DialogWindow& window) const;
    // Runs once a dialog's window is on the screen and laid out (tests look
    // at it, then give it input).
    void onShown(std::function<void(DialogView&)> hook) { shown_ = std::move(hook); }
    // Runs once a message box is on the screen; returning a button ends it
    // with that button, 0 leaves it to the user.
    void onMessageBox(std::function<int(GtkWidget*, const MessageBoxEvent&)> hook) {
        messageBoxShown_ = std::move(hook);
    }
    // Runs `call` inside a GLib callback, keeping an exception for runModal
    // to rethrow once the run has ended.
    void guarded(DialogWindow& window, const std::function<void()>& call);

    static GtkBackend* current();

private:
    void reschedule();
    static gboolean onTimer(gpointer self);

    std::vector<std::unique_ptr<DialogView>> views_;
    guint timerSource_ = 0;
    std::function<void(DialogView&)> shown_;
    std::function<int(GtkWidget*, const MessageBoxEvent&)> messageBoxShown_;
    std::exception_ptr pending_;
};

// Starts GTK on the calling thread (the thread that runs the dialogs).
// Returns false with the reason when there is no display.
bool startGtk(std::string* reason);

// Lets GTK handle what is pending (drawing, layout, input).
void drainEvents();

// Writes what a window shows as a PNG; false when it cannot.
bool saveWindowPng(GtkWidget* window, const std::string& path);

}  // namespace keystead::platform::ui::gtk
