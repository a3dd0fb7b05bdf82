/*
 * Shows a dialog template as a GTK window of absolutely placed widgets and passes the user's input
 * back to the dialog object. That object, window_, holds the real state; the widgets are a mirror
 * that refresh() rewrites from it. The constructor checks the template, builds and places the
 * widgets and fills them, and show() then maps the window. Signal handlers find a control by the
 * id attached to its widget and call window_ through the backend's guarded(). The syncing_ flag is
 * up while code writes to widgets, so that the signals this raises are not taken for user input.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "gtk_backend.h"
#include "platform/secret.h"
#include "platform/text.h"

namespace keystead::platform::ui::gtk {
namespace {

using keystead::SecretText;
using keystead::SecretWideText;

// Keys of the data attached to widgets, integers packed into pointers. A widget without the key
// reads as 0, which find() treats as no control.
constexpr const char* kIdKey = "keystead-control-id";
constexpr const char* kIndexKey = "keystead-control-index";

// The screen-wide look of dialog windows: controls as small as their
// template rectangles, the font set per window (CSS fonts inherit).
void installStyle() {
    // The provider hangs on the screen, not on a window, so one load serves the dialogs opened
    // later too.
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    "window.keystead-dialog button {"
                                    "  padding: 0 2px; min-height: 0; min-width: 0; }"
                                    // The focused button's dotted ring in the
                                    // text colour, plain to see at this size.
                                    "window.keystead-dialog button {"
                                    "  outline-color: alpha(currentColor, 0.8);"
                                    "  outline-style: dotted; outline-offset: -3px; }"
                                    "window.keystead-dialog button.keystead-default {"
                                    "  box-shadow: inset 0 0 0 1px #1c71d8; }"
                                    "window.keystead-dialog entry {"
                                    "  padding: 0 3px; min-height: 0; min-width: 0; }"
                                    "window.keystead-dialog progressbar trough,"
                                    "window.keystead-dialog progressbar progress {"
                                    "  min-height: 0; min-width: 0; }"
                                    "window.keystead-dialog progressbar trough {"
                                    "  border-radius: 0; }"
                                    "window.keystead-dialog treeview.view header button {"
                                    "  padding: 0 3px; }"
                                    // Column headers in the text colour, as the
                                    // platform's list draws them, not dimmed.
                                    "window.keystead-dialog treeview.view header button,"
                                    "window.keystead-dialog treeview.view header button label {"
                                    "  color: @theme_fg_color; }"
                                    "window.keystead-dialog frame > border { border-radius: 0; }"
                                    // A read-only edit on the dialog's face, as
                                    // the platform draws it.
                                    "window.keystead-dialog entry.keystead-read-only,"
                                    "window.keystead-dialog textview.keystead-read-only text {"
                                    "  background: transparent; box-shadow: none; }"
                                    "window.keystead-dialog entry.keystead-read-only.flat {"
                                    "  border-color: transparent; }",
                                    -1, nullptr);
    // The screen takes its own reference to the provider, so the unref below gives up just the one
    // from creation and the style stays in force.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// A progress bar drawn over the whole height of its rectangle, as the
// platform's bar is, not as the theme's thin line along its bottom edge:
// the trough and the bar inside it (each within a 1-pixel border) take the
// height.
void fillHeight(GtkWidget* progressBar, int height) {
    // A height of 12 gives a trough of at least 10 pixels and a bar of at least 8. The max() stops
    // a very low rectangle from producing a negative min-height.
    std::ostringstream css;
    css << "progressbar trough { min-height: " << std::max(height - 2, 0)
        << "px; } progressbar progress { min-height: " << std::max(height - 4, 0) << "px; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.str().c_str(), -1, nullptr);
    // Attached to this one bar's style context, so bars of different heights do not disturb each
    // other. In GTK a provider's priority outranks selector detail, so the +2 is what beats the
    // "min-height: 0" rules of installStyle(), although their selectors are longer.
    gtk_style_context_add_provider(gtk_widget_get_style_context(progressBar),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
    g_object_unref(provider);
}

// A CSS class per dialog font: a provider for it, added once.
std::string fontClass(const DialogUnits& units) {
    // The name has to be a valid CSS class and differ per size and family: 13 pixels of DejaVu
    // Sans become "keystead-font-1300DejaVu-Sans". Multiplying by 100 keeps two decimals of the
    // size without putting a dot in the name.
    std::ostringstream name;
    name << "keystead-font-" << static_cast<int>(units.pixelSize * 100);
    for (char c : units.family) {
        // isalnum is undefined for negative values, which a plain char can have in UTF-8 text,
        // hence the cast.
        name << (std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
    }
    // Kept for the life of the process, as the providers on the screen are. Without this list each
    // dialog opened would add one more copy of the same rule.
    static std::vector<std::string> made;
    if (std::find(made.begin(), made.end(), name.str()) == made.end()) {
        made.push_back(name.str());
        std::ostringstream css;
        css << "window." << name.str() << " { font-family: \"" << units.family
            << "\"; font-size: " << units.pixelSize << "px; }";
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.str().c_str(), -1, nullptr);
        // One step above the priority of installStyle() and one below that of fillHeight().
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
        g_object_unref(provider);
    }
    return name.str();
}

// "&OK" -> "_OK"; "&&" -> "&"; "_" stays a plain underscore.
// The text of a text view's buffer (which may hold what a user typed).
SecretText bufferText(GtkTextBuffer* buffer) {
    // GTK hands out a fresh allocation of the text. It is copied into a SecretText that wipes
    // itself, and the allocation is then overwritten before g_free, which would otherwise return
    // the characters to the heap as they are. The wipe must come after the copy and before the
    // free.
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    SecretText copy{std::string_view(text)};
    keystead::wipeSecret(text, std::strlen(text));
    g_free(text);
    return copy;
}

// The text with every `from` replaced by `to`: the platform's edits break
// their lines at CR LF, a text view at LF.
SecretText lineBreaksAs(std::string_view text, std::string_view from, std::string_view to) {
    // One pass from left to right. With "\r\n" to "\n", "a\r\nb" copies the a, matches at index 1,
    // writes one LF, skips two characters and copies the b. A CR without an LF after it passes
    // through. What was written is not scanned again, so "\n" to "\r\n" does not loop on its own
    // output. The pattern must not be empty, since the index advances by its length.
    SecretText out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, from.size(), from) == 0) {
            for (char c : to) {
                out.push_back(c);
            }
            i += from.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Turns the template's mnemonic marks into GTK's. In "Save && E&xit_1" the pair becomes one "&",
// the single mark becomes "_" and the real underscore is doubled so that GTK does not read it as a
// mark: "Save & E_xit__1".
std::string mnemonicText(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&') {
            if (i + 1 < text.size() && text[i + 1] == L'&') {
                out += L'&';
                ++i;
            } else {
                out += L'_';
            }
        } else if (text[i] == L'_') {
            out += L"__";
        } else {
            out += text[i];
        }
    }
    return toUtf8(out);
}

// For places that show text without mnemonics, such as frame titles and accessible names. A mark
// is skipped and the character after it copied: "&Name" gives "Name", and "A && B" gives "A & B"
// because the second mark is the character copied. A mark at the very end has nothing after it and
// is kept.
std::string plainText(const std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'&' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return toUtf8(out);
}

// Converts pixel by pixel because the channel order differs: a COLORREF has red in its lowest
// byte, while cairo's RGB24 wants a native 32-bit word with red in bits 16 to 23. Red 0x12, green
// 0x34, blue 0x56 become 0x00123456. The caller owns the surface and must destroy it.
cairo_surface_t* surfaceOf(const Bitmap& bitmap) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, bitmap.width(), bitmap.height());
    // Cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards.
    // Otherwise it may go on using what it held before.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // The stride is in bytes and chosen by cairo, so a row's start is computed from it and not
    // from the width.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < bitmap.height(); ++y) {
        auto* row =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < bitmap.width(); ++x) {
            COLORREF c = bitmap.pixel(x, y);
            row[x] = (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
                     (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// A read-only edit is text to read, not a field: no caret, no focus ring
// (it never takes GTK's focus; the framework's focus rules stay its own),
// and without a frame where its template has no border.
void showAsReadOnly(GtkWidget* edit, const ControlTemplate& t) {
    // Turning off can-focus also makes moveFocus() pass this widget by, so the dialog's focus can
    // rest on such an edit while GTK's focus does not.
    gtk_widget_set_can_focus(edit, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(edit), "keystead-read-only");
    if (GTK_IS_TEXT_VIEW(edit)) {
        gtk_text_view_set_editable(GTK_TEXT_VIEW(edit), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(edit), FALSE);
        // A text view has no frame of its own to take away. buildMultilineEdit() adds one only
        // where the style has a border.
        return;
    }
    gtk_editable_set_editable(GTK_EDITABLE(edit), FALSE);
    if (!(t.style & kBorder)) {
        gtk_entry_set_has_frame(GTK_ENTRY(edit), FALSE);
    }
}

// Wording for the error that build() throws. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a kind added later; a value outside the enumeration
// falls through to "unknown".
const char* kindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
            return "push button";
        case ControlKind::Edit:
            return "edit";
        case ControlKind::StaticText:
            return "static text";
        case ControlKind::GroupBox:
            return "group box";
        case ControlKind::Picture:
            return "picture";
        case ControlKind::ListView:
            return "list view";
        case ControlKind::ProgressBar:
            return "progress bar";
    }
    return "unknown";
}

}  // namespace

// The units come from the template's font and the window's language and must exist before any
// rectangle is converted. The caption and control texts are read from window at this point, so
// whatever its init code changes beforehand is already in the widgets when they are built.
DialogView::DialogView(DialogWindow& window, GtkWindow* owner)
    : window_(window),
      units_(DialogUnits::forFont(window.dialogTemplate().fontFace,
                                  window.dialogTemplate().fontPoints, window.language())) {
    installStyle();
    const DialogTemplate& t = window.dialogTemplate();
    // Refuse the template before a window exists.
    for (const ControlTemplate& c : t.controls) {
        switch (c.kind) {
            case ControlKind::PushButton:
            case ControlKind::Edit:
            case ControlKind::StaticText:
            case ControlKind::GroupBox:
            case ControlKind::Picture:
            case ControlKind::ListView:
            case ControlKind::ProgressBar:
                // A known kind moves on to the next control, so only a value that matches no case
                // gets out of the switch and reaches the throw. A constructor that throws never
                // has its destructor run, and a window created earlier would then be left behind.
                continue;
        }
        std::ostringstream why;
        why << "dialog " << t.id << ": control " << c.id << " is of a kind ("
            << static_cast<int>(c.kind) << ") that the display backend cannot draw";
        throw std::runtime_error(why.str());
    }

    toplevel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps its own reference to a toplevel until it is destroyed. This extra one keeps the
    // pointer valid for as long as the view holds it, and the destructor gives it back.
    g_object_ref_sink(toplevel_);
    GtkStyleContext* style = gtk_widget_get_style_context(toplevel_);
    // The first class switches on the rules of installStyle() for this window only. The second
    // brings in the font, which the child widgets inherit.
    gtk_style_context_add_class(style, "keystead-dialog");
    gtk_style_context_add_class(style, fontClass(units_).c_str());
    // The caption as the dialog's code left it (its init handler runs first).
    refreshCaption();
    gtk_window_set_resizable(GTK_WINDOW(toplevel_), FALSE);
    gtk_window_set_modal(GTK_WINDOW(toplevel_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(toplevel_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_deletable(GTK_WINDOW(toplevel_), (t.style & kSystemMenu) ? TRUE : FALSE);
    if (owner) {
        gtk_window_set_transient_for(GTK_WINDOW(toplevel_), owner);
        gtk_window_set_position(GTK_WINDOW(toplevel_), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(GTK_WINDOW(toplevel_), GTK_WIN_POS_CENTER);
    }
    if (t.style & kSetForeground) {
        gtk_window_set_keep_above(GTK_WINDOW(toplevel_), TRUE);
    }
    // Connected on the toplevel, which receives a key before the focused widget does. Enter,
    // Escape and Tab are therefore handled by the dialog's rules and not by GTK's own activation
    // and focus chain.
    g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(toplevel_, "delete-event", G_CALLBACK(onDelete), this);

    fixed_ = gtk_fixed_new();
    // Template rectangles are in dialog units, which depend on the font, and x() and y() turn them
    // into pixels.
    gtk_widget_set_size_request(fixed_, units_.x(t.width), units_.y(t.height));
    gtk_container_add(GTK_CONTAINER(toplevel_), fixed_);

    // Both vectors get their full size before the loop and share the template's order, so one
    // index names the same control in all three. References taken into them stay valid as nothing
    // is appended later.
    controls_.resize(t.controls.size());
    placed_.resize(t.controls.size());
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        Control& c = controls_[i];
        // Points into the template's own vector, so the template must stay in place for as long as
        // the view is used.
        c.templ = &t.controls[i];
        // build() sets inner, the widget that takes input, and returns outer, the one that is
        // placed. They differ where a frame or scroller surrounds the input widget, as with a list
        // or a static text with a border.
        c.outer = build(c);
        g_object_set_data(G_OBJECT(c.outer), kIdKey, GINT_TO_POINTER(c.templ->id));
        g_object_set_data(G_OBJECT(c.outer), kIndexKey, GINT_TO_POINTER(static_cast<int>(i)));
        // Signals are connected to the inner widget, so it needs the id and index as well. With
        // the outer one tagged alone, handlers would read 0 for a list or a framed control.
        if (c.inner != c.outer) {
            g_object_set_data(G_OBJECT(c.inner), kIdKey, GINT_TO_POINTER(c.templ->id));
            g_object_set_data(G_OBJECT(c.inner), kIndexKey, GINT_TO_POINTER(static_cast<int>(i)));
        }
        const DialogRect& r = c.templ->rect;
        GdkRectangle rect{units_.x(r.x), units_.y(r.y), units_.x(r.width), units_.y(r.height)};
        gtk_widget_set_size_request(c.outer, rect.width, rect.height);
        gtk_fixed_put(GTK_FIXED(fixed_), c.outer, rect.x, rect.y);
        placed_[i] = Placement{c.templ, c.outer, rect};
        // build() leaves most texts and values empty; they come from here, as do visibility and
        // sensitivity.
        refresh(c);
    }
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        name(controls_[i], i);
    }
}

DialogView::~DialogView() {
    // These are the view's own references. A tree view holds its model by itself, so the store can
    // be released before the widgets go, and a surface is used only when a draw signal arrives,
    // which needs the widget still alive.
    for (Control& c : controls_) {
        if (c.store) {
            g_object_unref(c.store);
        }
        if (c.picture) {
            cairo_surface_destroy(c.picture);
        }
    }
    if (toplevel_) {
        // Destroying takes the window off the screen and out of GTK's list of toplevels. The unref
        // then drops the reference taken in the constructor, and it has to come second so that the
        // object still exists while it is destroyed.
        gtk_widget_destroy(toplevel_);
        g_object_unref(toplevel_);
    }
}

// A text view in the edit's border: its lines as the CR LF of the text
// break them, centred or wrapped as the style asks.
GtkWidget* DialogView::buildMultilineEdit(Control& c) {
    const ControlTemplate& t = *c.templ;
    c.inner = gtk_text_view_new();
    if (t.style & kReadOnly) {
        showAsReadOnly(c.inner, t);
    }
    gtk_text_view_set_justification(GTK_TEXT_VIEW(c.inner),
                                    (t.style & kCentred) ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
    // With automatic horizontal scrolling a long line runs on; without it the line wraps at words,
    // or inside a word too long for the width.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(c.inner),
                                (t.style & kAutoHScroll) ? GTK_WRAP_NONE : GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(c.inner), 2);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(c.inner), 2);
    // "changed" is emitted by the buffer, not by the view, so onTextChanged() looks for the id
    // here. The constructor tags widgets only.
    g_object_set_data(G_OBJECT(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.inner))), kIdKey,
                      GINT_TO_POINTER(t.id));
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.inner)), "changed",
                     G_CALLBACK(onTextChanged), this);
    g_signal_connect(c.inner, "focus-in-event", G_CALLBACK(onFocusIn), this);
    if (!(t.style & kBorder)) {
        return c.inner;
    }
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(frame), c.inner);
    return frame;
}

// Needs c.templ to be set. The widget returned is still floating, and gtk_fixed_put() in the
// constructor takes ownership of it.
GtkWidget* DialogView::build(Control& c) {
    const ControlTemplate& t = *c.templ;
    switch (t.kind) {
        case ControlKind::PushButton: {
            c.inner = gtk_button_new_with_mnemonic(mnemonicText(t.text).c_str());
            if (t.style & kDefaultButton) {
                gtk_style_context_add_class(gtk_widget_get_style_context(c.inner),
                                            "keystead-default");
            }
            gtk_widget_set_focus_on_click(c.inner, TRUE);
            g_signal_connect(c.inner, "clicked", G_CALLBACK(onClicked), this);
            g_signal_connect(c.inner, "focus-in-event", G_CALLBACK(onFocusIn), this);
            return c.inner;
        }
        case ControlKind::Edit: {
            if (t.style & kMultiline) {
                return buildMultilineEdit(c);
            }
            c.inner = gtk_entry_new();
            // An entry asks by default for a width of many characters, and a fixed container never
            // gives a child less than its minimum. Asking for one character lets a narrow template
            // rectangle hold.
            gtk_entry_set_width_chars(GTK_ENTRY(c.inner), 1);
            // Comes before the read-only step, which may take the frame off again.
            gtk_entry_set_has_frame(GTK_ENTRY(c.inner), TRUE);
            if (t.style & kReadOnly) {
                showAsReadOnly(c.inner, t);
            }
            if (t.style & kNumber) {
                // Only a hint to input methods and on-screen keyboards. Letters can still be
                // typed, and it is editChanged() that shows what the dialog made of them.
                gtk_entry_set_input_purpose(GTK_ENTRY(c.inner), GTK_INPUT_PURPOSE_DIGITS);
            }
            if (t.style & kCentred) {
                gtk_entry_set_alignment(GTK_ENTRY(c.inner), 0.5f);
            }
            g_signal_connect(c.inner, "changed", G_CALLBACK(onEntryChanged), this);
            g_signal_connect(c.inner, "focus-in-event", G_CALLBACK(onFocusIn), this);
            return c.inner;
        }
        case ControlKind::StaticText: {
            c.inner = gtk_label_new(nullptr);
            gtk_label_set_line_wrap(GTK_LABEL(c.inner), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(c.inner), PANGO_WRAP_WORD_CHAR);
            // The xalign places the block of text within the label, and the justification below
            // aligns wrapped lines with each other, so centred text over several lines needs both.
            // The yalign of 0 starts the text at the top of the rectangle, where GTK would centre
            // it vertically.
            gtk_label_set_xalign(GTK_LABEL(c.inner), (t.style & kCentred) ? 0.5f : 0.0f);
            gtk_label_set_yalign(GTK_LABEL(c.inner), 0.0f);
            gtk_label_set_justify(GTK_LABEL(c.inner),
                                  (t.style & kCentred) ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
            if (t.style & kBorder) {
                GtkWidget* frame = gtk_frame_new(nullptr);
                gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
                gtk_container_add(GTK_CONTAINER(frame), c.inner);
                return frame;
            }
            return c.inner;
        }
        case ControlKind::GroupBox: {
            c.inner = gtk_frame_new(nullptr);
            gtk_frame_set_label_align(GTK_FRAME(c.inner), 0.02f, 0.5f);
            return c.inner;
        }
        case ControlKind::Picture: {
            c.inner = gtk_drawing_area_new();
            g_signal_connect(c.inner, "draw", G_CALLBACK(onDrawPicture), this);
            return c.inner;
        }
        case ControlKind::ListView: {
            c.inner = gtk_tree_view_new();
            // GTK would otherwise open its search box as soon as a letter is typed in the list.
            gtk_tree_view_set_enable_search(GTK_TREE_VIEW(c.inner), FALSE);
            gtk_tree_view_set_headers_clickable(GTK_TREE_VIEW(c.inner), FALSE);
            // Multiple mode is what lets refreshList() select several rows one after another; in
            // single mode each would replace the one before.
            gtk_tree_selection_set_mode(
                gtk_tree_view_get_selection(GTK_TREE_VIEW(c.inner)),
                (t.style & kSingleSelection) ? GTK_SELECTION_SINGLE : GTK_SELECTION_MULTIPLE);
            // Both handlers run before the tree view's own and return TRUE for what they handle. A
            // row is thus selected by window_, and GTK's selection is only a copy that
            // refreshList() makes.
            g_signal_connect(c.inner, "button-press-event", G_CALLBACK(onListButton), this);
            g_signal_connect(c.inner, "key-press-event", G_CALLBACK(onListKey), this);
            g_signal_connect(c.inner, "focus-in-event", G_CALLBACK(onFocusIn), this);
            GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                           GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
            // Scroll bars drawn whenever the rows or columns do not fit, as
            // the platform's list shows them, not only while the pointer
            // moves over the list: columns beyond the right edge stay found.
            gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
            gtk_container_add(GTK_CONTAINER(scroller), c.inner);
            return scroller;
        }
        case ControlKind::ProgressBar: {
            c.inner = gtk_progress_bar_new();
            gtk_widget_set_valign(c.inner, GTK_ALIGN_FILL);
            fillHeight(c.inner, units_.y(t.rect.height));
            return c.inner;
        }
    }
    throw std::runtime_error(std::string("no widget for a ") + kindName(t.kind));
}

// Screen readers and GUI test tools find a control by its accessible name:
// its own text, or for an edit, list or picture the text of the static
// control before it in the template, which labels it.
void DialogView::name(Control& c, std::size_t index) {
    // Runs after each control has been refreshed, so the accessible object belongs to a finished
    // widget. Buttons, static texts and group boxes leave at the kind test and keep the name GTK
    // derives for them.
    AtkObject* accessible = gtk_widget_get_accessible(c.inner);
    if (!accessible) {
        return;
    }
    ControlKind kind = c.templ->kind;
    if (kind != ControlKind::Edit && kind != ControlKind::ListView &&
        kind != ControlKind::Picture && kind != ControlKind::ProgressBar) {
        return;
    }
    // The test compares before it decrements, so the walk starts just before index and stops after
    // 0 without the unsigned counter wrapping. For index 2 it visits 1 and then 0.
    for (std::size_t i = index; i-- > 0;) {
        const Control& before = controls_[i];
        // Group boxes are stepped over, and another kind of control ends the search. With a label
        // "&User" and two edits after it, the first edit is named "User" while the second meets
        // the first edit, stops and falls back to its own template text. A label with empty text
        // is passed and the search goes on.
        if (before.templ->kind != ControlKind::StaticText) {
            if (before.templ->kind == ControlKind::GroupBox) {
                continue;
            }
            break;
        }
        const ControlState* state = window_.control(before.templ->id);
        // The current text wins over the template's, since the dialog's code may have replaced it.
        std::wstring text = state ? state->text : before.templ->text;
        if (!text.empty()) {
            atk_object_set_name(accessible, plainText(text).c_str());
            if (GTK_IS_LABEL(before.inner)) {
                gtk_label_set_mnemonic_widget(GTK_LABEL(before.inner), c.inner);
            }
            return;
        }
    }
    if (!c.templ->text.empty()) {
        atk_object_set_name(accessible, plainText(c.templ->text).c_str());
    }
}

DialogView::Control* DialogView::find(int id) {
    // Shares the search with the const overload. Casting the const away is allowed because this
    // object is not const here.
    return const_cast<Control*>(std::as_const(*this).find(id));
}

const DialogView::Control* DialogView::find(int id) const {
    // Neither value singles out a control, and 0 is also what idOf() gives for an untagged widget.
    // Controls with such ids are still built and refreshed, because those loops go through
    // controls_ directly. Where an id occurs twice, the first in template order is found.
    if (id == -1 || id == 0) {
        return nullptr;
    }
    for (const Control& c : controls_) {
        if (c.templ->id == id) {
            return &c;
        }
    }
    return nullptr;
}

// The placed widget, frame or scroller included. Use inputWidget() for focus and text, as
// moveFocus() does. Both give null for an unknown id.
GtkWidget* DialogView::widget(int id) const {
    const Control* c = find(id);
    return c ? c->outer : nullptr;
}

GtkWidget* DialogView::inputWidget(int id) const {
    const Control* c = find(id);
    return c ? c->inner : nullptr;
}

int DialogView::idOf(GtkWidget* widget) const {
    // Answers for outer and inner widgets alike. A widget GTK made itself, such as a list's header
    // button, has no id and gives 0.
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kIdKey));
}

void DialogView::show() {
    gtk_widget_show(fixed_);
    for (Control& c : controls_) {
        // Children of the placed widget (a button's label, a list's tree).
        if (c.outer != c.inner) {
            gtk_widget_show_all(c.outer);
        } else if (GTK_IS_CONTAINER(c.outer)) {
            gtk_widget_show_all(c.outer);
        }
        // show_all above makes a widget visible whatever its state says, so refresh() must follow
        // it to hide again the controls that are to stay hidden. It also shows the plain widgets
        // that neither branch touched.
        refresh(c);
    }
    // The focus where the dialog's code left it before the window maps, so
    // that GTK picks no first widget of its own (an entry it picked would
    // look focused, its text selected, while the keys go elsewhere).
    moveFocus(window_.focus());
    gtk_window_present(GTK_WINDOW(toplevel_));
    // Presenting the window can still make GTK choose a widget, for example when the dialog's
    // focus is on a read-only edit, which cannot take GTK's focus. Clearing that choice does no
    // harm to the dialog's keys, since onKey() listens on the toplevel.
    if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel_));
        focus && idOf(focus) != window_.focus()) {
        gtk_window_set_focus(GTK_WINDOW(toplevel_), nullptr);
    }
    // The focused control marked from the start, as the platform's dialogs
    // show it, not only once a key has been pressed.
    gtk_window_set_focus_visible(GTK_WINDOW(toplevel_), TRUE);
}

void DialogView::refreshCaption() {
    gtk_window_set_title(GTK_WINDOW(toplevel_), toUtf8(window_.caption()).c_str());
}

void DialogView::refresh(int id) {
    if (Control* c = find(id)) {
        refresh(*c);
    }
}

// Copies state one way, from window_ to the widgets, and may be repeated freely: texts are
// rewritten in edits only when they differ, and pictures converted only when the bitmap is another
// one.
void DialogView::refresh(Control& c) {
    const ControlTemplate& t = *c.templ;
    const ControlState* state = window_.control(t.id);
    // A control the code never addresses keeps what its template says.
    ControlState fromTemplate;
    if (!state) {
        fromTemplate.templ = &t;
        fromTemplate.text = t.text;
        fromTemplate.visible = !(t.style & kHidden);
        fromTemplate.enabled = !(t.style & kDisabled);
        state = &fromTemplate;
    }
    // Setting an entry's text emits "changed" just as typing does. The flag makes onEntryChanged()
    // and onTextChanged() ignore it. It is a plain flag and not a counter, so a refresh must not
    // be nested inside another section that relies on it.
    syncing_ = true;
    gtk_widget_set_visible(c.outer, state->visible);
    gtk_widget_set_sensitive(c.outer, state->enabled);
    switch (t.kind) {
        case ControlKind::PushButton:
            gtk_button_set_label(GTK_BUTTON(c.inner), mnemonicText(state->text).c_str());
            gtk_button_set_use_underline(GTK_BUTTON(c.inner), TRUE);
            break;
        case ControlKind::Edit: {
            if (GTK_IS_TEXT_VIEW(c.inner)) {
                refreshMultilineEdit(c, *state);
                break;
            }
            GtkEntry* entry = GTK_ENTRY(c.inner);
            // For GTK 0 means no limit, so zero and negative limits are both passed as 0.
            gtk_entry_set_max_length(entry, state->limit > 0 ? state->limit : 0);
            gtk_entry_set_visibility(entry, state->passwordChar ? FALSE : TRUE);
            if (state->passwordChar) {
                gtk_entry_set_invisible_char(entry, static_cast<gunichar>(state->passwordChar));
                gtk_entry_set_input_purpose(entry, GTK_INPUT_PURPOSE_PASSWORD);
            }
            // Both copies may hold a PIN: secrets that wipe themselves.
            SecretText shown(gtk_entry_get_text(entry));
            SecretText wanted = SecretText::adopt(toUtf8(state->text));
            // editChanged() refreshes after each change the user makes. Writing back equal text
            // would throw away the caret position and the selection while typing, so only a real
            // difference is written.
            if (shown.view() != wanted.view()) {
                gtk_entry_set_text(entry, wanted.c_str());
                // Text the code sets shows its start, as the platform's edit
                // does; in the edit being typed into the caret follows the text.
                const bool typing = gtk_window_get_focus(GTK_WINDOW(toplevel_)) == c.inner;
                // GTK reads -1 as the end of the text.
                gtk_editable_set_position(GTK_EDITABLE(entry), typing ? -1 : 0);
            }
            break;
        }
        case ControlKind::StaticText:
            gtk_label_set_text(GTK_LABEL(c.inner), toUtf8(state->text).c_str());
            break;
        case ControlKind::GroupBox:
            // A null label removes the title from the frame altogether. The string made by
            // plainText() lives until the call has returned, so passing its c_str() here is valid.
            gtk_frame_set_label(GTK_FRAME(c.inner),
                                state->text.empty() ? nullptr : plainText(state->text).c_str());
            break;
        case ControlKind::Picture: {
            const Bitmap* bitmap = state->bitmap.get();
            // The converted surface is kept with the address of the bitmap it came from, so
            // repeated refreshes cost no conversion. A new picture is recognised by being another
            // Bitmap object, not by its pixels.
            if (bitmap != c.pictureOf) {
                if (c.picture) {
                    cairo_surface_destroy(c.picture);
                    c.picture = nullptr;
                }
                c.pictureOf = bitmap;
                if (bitmap) {
                    c.picture = surfaceOf(*bitmap);
                }
            }
            // The control takes the size of its bitmap.
            const DialogRect& r = t.rect;
            if (bitmap) {
                gtk_widget_set_size_request(c.outer, bitmap->width(), bitmap->height());
            } else {
                gtk_widget_set_size_request(c.outer, units_.x(r.width), units_.y(r.height));
            }
            gtk_widget_queue_draw(c.inner);
            break;
        }
        case ControlKind::ListView:
            refreshList(c, *state);
            break;
        case ControlKind::ProgressBar: {
            // A range of 0 to 200 with position 50 gives 0.25. The span is a double, so the
            // division is not cut to an integer. An empty or reversed range shows as 0 instead of
            // dividing by zero, and the clamp covers positions outside the range.
            double span = state->rangeHigh - state->rangeLow;
            double fraction = span > 0 ? (state->position - state->rangeLow) / span : 0.0;
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c.inner),
                                          std::clamp(fraction, 0.0, 1.0));
            break;
        }
    }
    syncing_ = false;
}

void DialogView::refreshMultilineEdit(Control& c, const ControlState& state) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c.inner));
    const SecretText text = SecretText::adopt(toUtf8(state.text));
    // The comparison needs the buffer's form of line break. With "a\r\nb" held against the
    // buffer's "a\nb" the two would differ on every refresh, and the text would be set again and
    // the caret lost after each key typed.
    const SecretText wanted = lineBreaksAs(text.view(), "\r\n", "\n");
    if (bufferText(buffer).view() != wanted.view()) {
        gtk_text_buffer_set_text(buffer, wanted.c_str(), -1);
    }
}

// Works in a fixed order: a store of the right width, then the column views, then the rows, then
// the selection, each relying on the one before. At least one column is made, so rows of a list
// without declared columns still show their first cell, with the headers hidden.
void DialogView::refreshList(Control& c, const ControlState& state) {
    GtkTreeView* tree = GTK_TREE_VIEW(c.inner);
    const std::size_t columns = std::max<std::size_t>(state.columns.size(), 1);
    // A list store's columns are fixed when it is created, so another number of them needs a new
    // store.
    if (!c.store || c.columnCount != columns) {
        std::vector<GType> types(columns, G_TYPE_STRING);
        if (c.store) {
            g_object_unref(c.store);
        }
        c.store = gtk_list_store_newv(static_cast<gint>(columns), types.data());
        c.columnCount = columns;
        gtk_tree_view_set_model(tree, GTK_TREE_MODEL(c.store));
    }
    // Columns as the code inserted them, widths in pixels; made anew only
    // when they changed, so that the headers stay as the user left them.
    bool same = gtk_tree_view_get_n_columns(tree) == columns &&
                c.columns.size() == state.columns.size() &&
                std::equal(c.columns.begin(), c.columns.end(), state.columns.begin(),
                           [](const ControlState::Column& a, const ControlState::Column& b) {
                               // Compares with the copy saved at the last rebuild, not with the
                               // widths on screen, so a column the user has dragged wider does not
                               // count as changed. For a list without columns the first pass finds
                               // no view column where one is needed and builds it; later passes
                               // find one and match.
                               return a.title == b.title && a.width == b.width;
                           });
    for (std::size_t i = 0; !same && i < columns; ++i) {
        if (i == 0) {
            // The old columns all go on the first step, before a new one is appended, and the new
            // description is saved for the next comparison.
            while (gtk_tree_view_get_n_columns(tree) > 0) {
                gtk_tree_view_remove_column(tree, gtk_tree_view_get_column(tree, 0));
            }
            c.columns = state.columns;
        }
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, "ypad", 0, nullptr);
        std::string title = i < state.columns.size() ? toUtf8(state.columns[i].title) : "";
        GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes(
            title.c_str(), renderer, "text", static_cast<gint>(i), nullptr);
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        int width = i < state.columns.size() ? state.columns[i].width : 0;
        // A column with no width, or a width of zero or less, gets 100 pixels.
        gtk_tree_view_column_set_fixed_width(column, width > 0 ? width : 100);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(tree, column);
        // Only after the last column, and only if the list is visible, because show_all would also
        // bring up a list that is meant to be hidden.
        if (i + 1 == columns && gtk_widget_get_visible(c.outer)) {
            gtk_widget_show_all(c.outer);  // the new headers
        }
    }
    gtk_tree_view_set_headers_visible(tree, state.columns.empty() ? FALSE : TRUE);
    // Rows are written afresh each time. Clearing the store also loses the selection and may move
    // the scroll position, which is why both are dealt with again once the rows are in.
    gtk_list_store_clear(c.store);
    for (const auto& row : state.rows) {
        GtkTreeIter iter;
        gtk_list_store_append(c.store, &iter);
        for (std::size_t i = 0; i < columns; ++i) {
            // Rows need not match the columns. With three columns a row of two cells gets an empty
            // third, and a fourth cell would be left out.
            std::string cell = i < row.size() ? toUtf8(row[i]) : "";
            gtk_list_store_set(c.store, &iter, static_cast<gint>(i), cell.c_str(), -1);
        }
    }
    GtkTreeSelection* selection = gtk_tree_view_get_selection(tree);
    gtk_tree_selection_unselect_all(selection);
    for (int row : state.selectedRows) {
        GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
        gtk_tree_selection_select_path(selection, path);
        gtk_tree_path_free(path);
    }
    // A negative row means there is no current one. Without alignment, GTK scrolls only as far as
    // needed to bring the row into view.
    if (state.selectedRow >= 0) {
        GtkTreePath* path = gtk_tree_path_new_from_indices(state.selectedRow, -1);
        gtk_tree_view_scroll_to_cell(tree, path, nullptr, FALSE, 0, 0);
        gtk_tree_path_free(path);
    }
}

void DialogView::moveFocus(int id) {
    GtkWidget* w = inputWidget(id);
    // Does nothing for an unknown id, for a widget that cannot take focus, such as a read-only
    // edit, or for one that already has it.
    if (w && gtk_widget_get_can_focus(w) && !gtk_widget_has_focus(w)) {
        // Grabbing the focus can raise focus-in at once. The flag keeps onFocusIn() from reporting
        // to window_ a focus that was set from the code's side.
        syncing_ = true;
        gtk_widget_grab_focus(w);
        syncing_ = false;
    }
}

void DialogView::paintNow() {
    GdkWindow* shown = gtk_widget_get_window(toplevel_);
    // A window not yet realized has no GdkWindow, and one that is not mapped has nothing to paint.
    if (!shown || !gdk_window_is_viewable(shown)) {
        return;
    }
    // The sizes first (a label's new text), then the invalid regions painted:
    // what the frame clock would do on its next frame, without running the
    // main loop, which would also deliver input and timers.
    gtk_container_check_resize(GTK_CONTAINER(toplevel_));
    // GTK marks the call between these macros as deprecated, and they silence the warning for it
    // alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(shown, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

bool DialogView::saveScreenshot(const std::string& path) const {
    return saveWindowPng(toplevel_, path);
}

bool saveWindowPng(GtkWidget* window, const std::string& path) {
    // Pending events come first so that the allocation read below reflects the latest layout. A
    // window that still has no size gives false and no file.
    drainEvents();
    GtkAllocation size;
    gtk_widget_get_allocation(window, &size);
    if (size.width <= 0 || size.height <= 0) {
        return false;
    }
    // What the X server shows, when the window is on the screen: drawing
    // the widgets offscreen leaves out those with windows of their own
    // (a list view's column headers).
    GdkWindow* shown = gtk_widget_get_window(window);
    if (shown && gdk_window_is_viewable(shown)) {
        // A window just mapped is painted on the next frames: let them come.
        for (int i = 0; i < 20; ++i) {
            gdk_display_sync(gdk_window_get_display(shown));
            drainEvents();
            g_usleep(10000);
        }
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(shown, 0, 0, size.width, size.height);
        // If the screen cannot be read, the code goes on to draw the widgets offscreen below. A
        // failed save, in contrast, is returned as false without a second try.
        if (pixels) {
            gboolean saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
            g_object_unref(pixels);
            return saved == TRUE;
        }
    }
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

// ---- input ----------------------------------------------------------------

gboolean DialogView::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    // Filled by each case that leaves the switch, while the default returns, so it holds a value
    // when it is dereferenced below.
    std::optional<Key> key;
    switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            key = Key::Enter;
            break;
        case GDK_KEY_Escape:
            key = Key::Escape;
            break;
        case GDK_KEY_Tab:
        case GDK_KEY_KP_Tab:
            key = (event->state & GDK_SHIFT_MASK) ? Key::ShiftTab : Key::Tab;
            break;
        // X keyboards commonly send this separate symbol for Shift+Tab, others send Tab with the
        // shift state. Both end up as ShiftTab.
        case GDK_KEY_ISO_Left_Tab:
            key = Key::ShiftTab;
            break;
        default:
            // Other keys go on to GTK, which passes them to mnemonics and to the focused widget;
            // the list's arrow keys reach onListKey() this way.
            return FALSE;
    }
    GtkBackend::current()->guarded(view->window_, [&] { view->window_.pressKey(*key); });
    return TRUE;
}

gboolean DialogView::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    GtkBackend::current()->guarded(view->window_, [&] { view->window_.close(); });
    return TRUE;  // the framework decides whether the window goes
}

void DialogView::onClicked(GtkButton* button, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    if (view->syncing_) {
        return;
    }
    int id = view->idOf(GTK_WIDGET(button));
    GtkBackend::current()->guarded(view->window_, [&] { view->window_.click(id); });
}

void DialogView::onEntryChanged(GtkEditable* editable, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    // Breaks the circle in which editChanged() refreshes the entry, the refresh sets its text and
    // the new text emits "changed" again.
    if (view->syncing_) {
        return;
    }
    view->editChanged(view->idOf(GTK_WIDGET(editable)),
                      SecretWideText::adopt(toWide(gtk_entry_get_text(GTK_ENTRY(editable)))));
}

void DialogView::onTextChanged(GtkTextBuffer* buffer, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    if (view->syncing_) {
        return;
    }
    // Back to the CR LF breaks that refreshMultilineEdit() took out, so "a\nb" is handed on as
    // "a\r\nb". The buffer's copy lives until the end of this statement, long enough for the view
    // into it.
    const SecretText text = lineBreaksAs(bufferText(buffer).view(), "\n", "\r\n");
    view->editChanged(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(buffer), kIdKey)),
                      SecretWideText::adopt(toWide(text.view())));
}

// Hands over the whole text, not the single key, then shows what was kept. If "12a" is typed and
// the dialog keeps "12", the refresh finds the difference and puts "12" back; if all was kept, the
// entry is left untouched.
void DialogView::editChanged(int id, const SecretWideText& typed) {
    GtkBackend::current()->guarded(window_, [&] { window_.replaceEditText(id, typed.view()); });
    // What the rules made of it (upper case, digits, the limit), or the
    // text as it was when the edit was not taken.
    refresh(id);
}

gboolean DialogView::onFocusIn(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    if (!view->syncing_) {
        int id = view->idOf(widget);
        GtkBackend::current()->guarded(view->window_, [&] { view->window_.focusControl(id); });
    }
    // FALSE lets GTK go on with its own handling, which draws the caret and the focus ring.
    return FALSE;
}

gboolean DialogView::onListButton(GtkWidget* widget, GdkEventButton* event, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    GtkTreeView* tree = GTK_TREE_VIEW(widget);
    // Other buttons, and clicks in windows of the tree other than the one with the rows, such as
    // the headers, stay with GTK so that columns can still be resized. The check also ensures that
    // x and y are relative to the row area, as the lookup below expects.
    if (event->button != GDK_BUTTON_PRIMARY ||
        event->window != gtk_tree_view_get_bin_window(tree)) {
        return FALSE;
    }
    GtkTreePath* path = nullptr;
    if (!gtk_tree_view_get_path_at_pos(tree, static_cast<gint>(event->x),
                                       static_cast<gint>(event->y), &path, nullptr, nullptr,
                                       nullptr)) {
        // A click below the last row is swallowed, so GTK does not change the selection on its
        // own.
        return TRUE;
    }
    // The model is a flat list, so a path has just one index, the row. It is read before the path
    // is freed.
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    int id = view->idOf(widget);
    GtkBackend::current()->guarded(view->window_, [&] {
        // GDK sends the ordinary presses of a double click first and this event after them, so the
        // row has already been through the single-click branch by then. A triple-click event
        // matches neither type and does nothing.
        if (event->type == GDK_2BUTTON_PRESS) {
            view->window_.doubleClickListItem(id, row);
        } else if (event->type == GDK_BUTTON_PRESS) {
            if (event->state & GDK_CONTROL_MASK) {
                view->window_.toggleListItem(id, row);
            } else {
                view->window_.selectListItem(id, row);
            }
        }
    });
    return TRUE;
}

gboolean DialogView::onListKey(GtkWidget* widget, GdkEventKey* event, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    int step = 0;
    switch (event->keyval) {
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up:
            step = -1;
            break;
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down:
            step = 1;
            break;
        default:
            return FALSE;
    }
    int id = view->idOf(widget);
    const ControlState* state = view->window_.control(id);
    // Still TRUE, so that GTK does not act on the arrow itself. Leaving here also guarantees that
    // the clamp below has an upper bound of at least 0.
    if (!state || state->rows.empty()) {
        return TRUE;
    }
    // With three rows and none selected, either arrow picks row 0. From row 2, Down gives 3, which
    // is clamped back to 2, so the selection stops at the ends and does not wrap round.
    int row = std::clamp(state->selectedRow < 0 ? 0 : state->selectedRow + step, 0,
                         static_cast<int>(state->rows.size()) - 1);
    GtkBackend::current()->guarded(view->window_, [&] { view->window_.selectListItem(id, row); });
    return TRUE;
}

gboolean DialogView::onDrawPicture(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* view = static_cast<DialogView*>(self);
    // Looks the control up by index and not by id, because find() refuses the ids 0 and -1, which
    // a picture may have.
    auto index =
        static_cast<std::size_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kIndexKey)));
    const Control* c = index < view->controls_.size() ? &view->controls_[index] : nullptr;
    // Without a bitmap there is no surface and the area stays unpainted. The surface is drawn at
    // its own size from the top left corner, matching the size refresh() requested for it.
    if (c && c->picture) {
        cairo_set_source_surface(cr, c->picture, 0, 0);
        cairo_paint(cr);
    }
    return FALSE;
}

}  // namespace keystead::platform::ui::gtk
