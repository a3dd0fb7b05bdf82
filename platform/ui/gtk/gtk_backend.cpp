/*
 * Runs dialogs and message boxes in nested main loops on the thread that started GTK. runModal
 * puts a DialogView at the end of views_, iterates the default main context until the window has
 * ended and then takes the view off, so the innermost dialog is last. Change notices look up the
 * window's view there and do nothing when it has none. One GLib source at a time serves the
 * framework's timers, and reschedule replaces it. Exceptions caught in callbacks wait in pending_
 * until the outermost runModal rethrows them.
 */
#include "gtk_backend.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace keystead::platform::ui::gtk {
namespace {

// Names the backend constructed last. The destructor clears it only if it still points to the
// object being destroyed.
GtkBackend* currentBackend = nullptr;

// The first id becomes the default button and takes the focus, so ids must not be empty.
struct ButtonSet {
    std::vector<int> ids;
    int onClose;  // the answer of Esc and the close box, 0: neither ends it
};

// Only the type bits count: MB_YESNO | MB_ICONWARNING masks down to MB_YESNO and gives Yes and No
// with onClose 0.
ButtonSet buttonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, IDCANCEL}, IDCANCEL};
        case MB_ABORTRETRYIGNORE:
            return {{IDABORT, IDRETRY, IDIGNORE}, 0};
        case MB_YESNOCANCEL:
            return {{IDYES, IDNO, IDCANCEL}, IDCANCEL};
        case MB_YESNO:
            return {{IDYES, IDNO}, 0};
        case MB_RETRYCANCEL:
            return {{IDRETRY, IDCANCEL}, IDCANCEL};
        default:
            return {{IDOK}, IDOK};
    }
}

// Button texts in the thread's language, as the system's own boxes show.
std::string buttonText(int id) {
    // Every language but English gets the Chinese texts. The underscore marks the mnemonic, which
    // gtk_dialog_add_button makes an Alt shortcut.
    const bool chinese = GetThreadUILanguage() != kLanguageEnglish;
    switch (id) {
        case IDOK:
            return chinese ? "確定" : "OK";
        case IDCANCEL:
            return chinese ? "取消" : "Cancel";
        case IDABORT:
            return chinese ? "中止(_A)" : "_Abort";
        case IDRETRY:
            return chinese ? "重試(_R)" : "_Retry";
        case IDIGNORE:
            return chinese ? "略過(_I)" : "_Ignore";
        case IDYES:
            return chinese ? "是(_Y)" : "_Yes";
        case IDNO:
            return chinese ? "否(_N)" : "_No";
        default:
            return "?";
    }
}

// For nullptr messageBox packs no image at all.
const char* iconNameOf(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            return "dialog-error";
        case MB_ICONQUESTION:
            return "dialog-question";
        case MB_ICONWARNING:
            return "dialog-warning";
        case MB_ICONINFORMATION:
            return "dialog-information";
        default:
            return nullptr;
    }
}

GtkMessageType messageTypeOf(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            return GTK_MESSAGE_ERROR;
        case MB_ICONQUESTION:
            return GTK_MESSAGE_QUESTION;
        case MB_ICONWARNING:
            return GTK_MESSAGE_WARNING;
        case MB_ICONINFORMATION:
            return GTK_MESSAGE_INFO;
        default:
            return GTK_MESSAGE_OTHER;
    }
}

// Borrows everything from the messageBox call that fills it and owns nothing.
struct MessageBoxRun {
    GtkBackend* backend;
    GtkWidget* dialog;
    const MessageBoxEvent* event;
    const std::function<int(GtkWidget*, const MessageBoxEvent&)>* hook;
};

}  // namespace

bool startGtk(std::string* reason) {
    // -1 is not tried yet, 0 failed, 1 started. The first outcome is kept for the process, so
    // setting DISPLAY after a failure changes nothing.
    static int started = -1;
    if (started < 0) {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
            started = 0;
        } else {
            // Unlike gtk_init, this returns FALSE instead of ending the process, which lets the
            // caller report the reason.
            started = gtk_init_check(nullptr, nullptr) ? 1 : 0;
        }
    }
    if (started == 0) {
        *reason =
            "no display to show the dialogs on (DISPLAY is not set or the X server cannot be "
            "reached)";
        return false;
    }
    return true;
}

void drainEvents() {
    // The bound keeps a source that is always ready from holding the caller here forever.
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) {
        gtk_main_iteration_do(FALSE);
    }
}

GtkBackend::GtkBackend() {
    currentBackend = this;
}

GtkBackend::~GtkBackend() {
    // The source carries a raw pointer to this object and must not outlive it.
    if (timerSource_) {
        g_source_remove(timerSource_);
    }
    if (currentBackend == this) {
        currentBackend = nullptr;
    }
}

GtkBackend* GtkBackend::current() {
    return currentBackend;
}

DialogView* GtkBackend::view(const DialogWindow& window) const {
    for (const auto& v : views_) {
        if (&v->window() == &window) {
            return v.get();
        }
    }
    return nullptr;
}

void GtkBackend::guarded(DialogWindow& window, const std::function<void()>& call) {
    try {
        // Only the first exception is kept; a later one ends its window but is dropped.
        call();
    } catch (...) {
        // Nothing may unwind through GTK's C frames: end the run and let
        // DoModal's caller see the exception.
        if (!pending_) {
            pending_ = std::current_exception();
        }
        window.abandon();
    }
}

void GtkBackend::runModal(DialogWindow& window) {
    // A nested dialog is owned by the innermost one already running, the first by none.
    GtkWindow* owner = views_.empty() ? nullptr : views_.back()->toplevel();
    std::unique_ptr<DialogView> built;
    try {
        built = std::make_unique<DialogView>(window, owner);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keystead: %s\n", e.what());
        OutputDebugStringA(e.what());
        // A window that cannot be built never enters views_. The caller gets an abandoned dialog,
        // not this exception.
        window.abandon();
        return;
    }
    // The reference stays valid when nested dialogs grow views_, because the vector moves only the
    // pointers.
    DialogView& shown = *views_.emplace_back(std::move(built));
    shown.show();
    reschedule();
    if (shown_) {
        // The hook expects a window that is mapped and laid out, so the pending events go first.
        drainEvents();
        guarded(window, [&] { shown_(shown); });
    }
    // Each iteration blocks until a source is ready. A dialog opened from a callback runs its own
    // loop inside this one.
    while (!window.ended()) {
        g_main_context_iteration(nullptr, TRUE);
    }
    views_.erase(std::find_if(views_.begin(), views_.end(),
                              [&](const auto& v) { return v.get() == &shown; }));
    drainEvents();
    reschedule();
    // With an outer dialog still running, a throw here could unwind through the GTK callback that
    // opened this one. The exception therefore waits until the last view is gone, and the exchange
    // leaves pending_ empty for the next run.
    if (pending_ && views_.empty()) {
        std::exception_ptr failure = std::exchange(pending_, nullptr);
        std::rethrow_exception(failure);
    }
}

int GtkBackend::messageBox(HWND owner, const std::wstring& text, const std::wstring& caption,
                           UINT type) {
    MessageBoxEvent event;
    event.owner = owner;
    event.text = text;
    event.caption = caption;
    event.type = type;
    GtkWindow* parent = nullptr;
    if (DialogWindow* w = owner ? DialogWindow::fromHwnd(owner) : nullptr) {
        event.ownerTemplate = w->templateId();
        if (DialogView* v = view(*w)) {
            parent = v->toplevel();
        }
    }
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, messageTypeOf(type),
                                               GTK_BUTTONS_NONE, "%s", toUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), toUtf8(caption).c_str());
    // The icon beside the text, as the box's type names it.
    if (const char* icon = iconNameOf(type)) {
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        // The message area's parent is the row that holds icon and text. If it is not a box, the
        // icon is left out.
        GtkWidget* row = gtk_widget_get_parent(area);
        if (GTK_IS_BOX(row)) {
            GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
            gtk_widget_set_valign(image, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
            gtk_box_reorder_child(GTK_BOX(row), image, 0);
            gtk_widget_show(image);
        }
    }
    if (!parent) {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    }
    ButtonSet buttons = buttonsOf(type);
    for (int id : buttons.ids) {
        // The button ids serve as response ids. They are positive while GTK's own responses are
        // negative, which is how the loop below tells them apart.
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttonText(id).c_str(), id);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.ids.front());
    gtk_widget_grab_focus(
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), buttons.ids.front()));

    MessageBoxRun run{this, dialog, &event, &messageBoxShown_};
    if (messageBoxShown_) {
        // Queued before the dialog runs, so the hook is called from the loop inside
        // gtk_dialog_run, where a response can end it.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* r = static_cast<MessageBoxRun*>(data);
                drainEvents();
                int answer = (*r->hook)(r->dialog, *r->event);
                if (answer != 0) {
                    gtk_dialog_response(GTK_DIALOG(r->dialog), answer);
                }
                return G_SOURCE_REMOVE;
            },
            &run);
    }
    int answer = 0;
    // Esc gives a negative response: with MB_OKCANCEL the answer becomes IDCANCEL, with MB_YESNO
    // onClose is 0 and the dialog runs again.
    while (answer == 0) {
        gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response > 0) {
            answer = response;
        } else if (buttons.onClose != 0) {
            answer = buttons.onClose;
        }
    }
    gtk_widget_destroy(dialog);
    drainEvents();
    return answer;
}

void GtkBackend::controlChanged(DialogWindow& window, int id) {
    if (DialogView* v = view(window)) {
        v->refresh(id);
    }
}

void GtkBackend::captionChanged(DialogWindow& window) {
    if (DialogView* v = view(window)) {
        v->refreshCaption();
    }
}

void GtkBackend::focusMoved(DialogWindow& window, int id) {
    if (DialogView* v = view(window)) {
        v->moveFocus(id);
    }
}

void GtkBackend::timersChanged(DialogWindow&) {
    reschedule();
}

void GtkBackend::showPendingDrawing() {
    for (const auto& v : views_) {
        v->paintNow();
    }
    // Sends the drawing requests to the display without handling any event.
    gdk_display_flush(gdk_display_get_default());
}

// Removes the old source first, so at most one is ever pending, and leaves none when no timer is
// set.
void GtkBackend::reschedule() {
    if (timerSource_) {
        g_source_remove(timerSource_);
        timerSource_ = 0;
    }
    std::uint64_t due = 0;
    if (!TimerLoop::nextDue(&due)) {
        return;
    }
    std::uint64_t now = platformClock().monotonicMs();
    // Both values are unsigned, so an overdue timer needs the test: due 500 at 380 waits 120 ms,
    // due 100 at 130 waits 0 instead of wrapping to a huge number.
    std::uint64_t wait = due > now ? due - now : 0;
    timerSource_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT,
        static_cast<guint>(std::min<std::uint64_t>(wait, std::numeric_limits<guint>::max())),
        &GtkBackend::onTimer, this, nullptr);
}

gboolean GtkBackend::onTimer(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // Cleared before the timers fire, because their code may open a dialog or change timers and so
    // reach reschedule, which must not remove the source now being dispatched.
    backend->timerSource_ = 0;
    try {
        TimerLoop::fireDue();
    } catch (...) {
        if (!backend->pending_) {
            backend->pending_ = std::current_exception();
        }
        // The exception is not tied to one window here, so every running dialog is ended and the
        // outermost runModal can rethrow.
        for (const auto& v : backend->views_) {
            v->window().abandon();
        }
    }
    backend->reschedule();
    return G_SOURCE_REMOVE;
}

}  // namespace keystead::platform::ui::gtk
