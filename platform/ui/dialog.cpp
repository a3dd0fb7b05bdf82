#include <algorithm>
#include <utility>

#include "../core/blocking_sleep.h"
#include "internal.h"
#include "platform/clock.h"
#include "platform/scope_exit.h"
#include "platform/secret.h"
#include "platform/ui.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace detail {

// The stack of dialogs on this thread, innermost last. The pointers do not own: each DialogWindow
// adds itself in its constructor and removes itself in its destructor. Being thread-local, it
// needs no lock, and a dialog on one thread does not block input to one on another.
std::vector<DialogWindow*>& runningWindows() {
    thread_local std::vector<DialogWindow*> windows;
    return windows;
}

}  // namespace detail

namespace {

// Before a dialog's code blocks its thread in Sleep, what it wrote is shown.
void showDrawingBeforeSleep() {
    if (!detail::runningWindows().empty()) {
        uiBackend().showPendingDrawing();
    }
}

// Only a to z change, independent of the locale: L'b' becomes L'B', while an accented letter stays
// as it is. One character always maps to one, so upper-casing cannot push a text past its limit.
wchar_t upper(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

std::wstring upperCased(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), upper);
    return text;
}

// What a masked edit held is a secret: overwritten, its whole block.
void wipe(std::wstring& text) {
    // Capacity rather than size, because characters of an earlier, longer value can remain in the
    // block beyond the current end.
    keystead::wipeSecret(text.data(), text.capacity() * sizeof(wchar_t));
}

// A dialog's change to its window; outside a run (no window) it is dropped.
template <typename... Params, typename... Args>
void toWindow(DialogWindow* window, void (DialogWindow::*change)(Params...), Args&&... args) {
    if (window) {
        (window->*change)(std::forward<Args>(args)...);
    }
}

}  // namespace

// ---- Dialog ---------------------------------------------------------------

Dialog::Dialog(const ResourceLibrary& resources, UINT templateId)
    : resources_(resources), templateId_(templateId) {}

Dialog::~Dialog() = default;

INT_PTR Dialog::DoModal() {
    const DialogTemplate* dialogTemplate = resources_.findDialog(templateId_);
    if (!dialogTemplate) {
        return -1;
    }
    // A backend or a handler that throws ends the run as a dialog that could
    // not be shown; the exception never reaches the component's caller.
    try {
        DialogWindow window(*this, *dialogTemplate, resources_.dialogLanguage(templateId_));
        {
            window_ = &window;
            // Clears the dialog's pointer to its window however the run ends.
            keystead::ScopeExit clearWindow([this]() noexcept { window_ = nullptr; });
            window.start();
            if (!window.ended()) {
                uiBackend().runModal(window);
            }
            window.destroy();
        }
        return window.result();
    } catch (...) {
        return -1;
    }
}

// The default handling reacts to button clicks only; edit notifications such as EN_CHANGE arrive
// here too and are dropped.
void Dialog::OnCommand(int id, int code) {
    if (code != BN_CLICKED) {
        return;
    }
    if (id == IDOK) {
        OnOK();
    } else if (id == IDCANCEL) {
        OnCancel();
    }
}

// Closing the window is turned into a click on Cancel, so code that handles IDCANCEL covers both
// ways out.
void Dialog::OnClose() {
    OnCommand(IDCANCEL, BN_CLICKED);
}

void Dialog::SetWindowTextW(const std::wstring& title) {
    toWindow(window_, &DialogWindow::setCaption, title);
}

void Dialog::SetDlgItemTextW(int id, const std::wstring& text) {
    toWindow(window_, &DialogWindow::setText, id, text);
}

void Dialog::EnableWindow(int id, bool enable) {
    toWindow(window_, &DialogWindow::setEnabled, id, enable);
}

void Dialog::ShowWindow(int id, bool show) {
    toWindow(window_, &DialogWindow::setVisible, id, show);
}

// Only the control's existence is checked here. The stricter test for enabled and visible belongs
// to focusControl, which serves user input.
void Dialog::SetFocus(int id) {
    if (window_ && window_->control(id)) {
        window_->moveFocus(id);
    }
}

void Dialog::SetPasswordChar(int id, wchar_t mask) {
    toWindow(window_, &DialogWindow::setPasswordChar, id, mask);
}

void Dialog::LimitText(int id, int maxCharacters) {
    toWindow(window_, &DialogWindow::setLimit, id, maxCharacters);
}

void Dialog::ClearEdit(int id) {
    toWindow(window_, &DialogWindow::setText, id, std::wstring());
}

void Dialog::SetBitmap(int id, std::shared_ptr<const Bitmap> bitmap) {
    toWindow(window_, &DialogWindow::setBitmap, id, std::move(bitmap));
}

void Dialog::ListViewInsertColumn(int id, int column, const std::wstring& title, int width) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (!c || c->templ->kind != ControlKind::ListView) {
        return;
    }
    // The negative case is removed before the cast, since -1 as an unsigned value would be huge
    // and land at the end. With three columns, -1 gives 0 and 7 gives 3, which appends.
    auto at = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(column, 0)), 0,
                                      c->columns.size());
    c->columns.insert(c->columns.begin() + static_cast<std::ptrdiff_t>(at), {title, width});
    for (auto& row : c->rows) {
        // Cells move with their columns: inserting at 2 turns A, B, C into A, B, empty, C. A row
        // with fewer cells than that has nothing to shift and is left short; missing cells read
        // back as empty.
        if (row.size() >= at) {
            row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), std::wstring());
        }
    }
    window_->changed(id);
}

// Returns the index actually used, which differs from the one asked for when that was out of
// range, or -1 if there is no such list. Callers should pass the returned index to
// ListViewSetItemText.
int Dialog::ListViewInsertItem(int id, int row, const std::wstring& text) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (!c || c->templ->kind != ControlKind::ListView) {
        return -1;
    }
    auto at =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(row, 0)), 0, c->rows.size());
    // At least one cell, so that the text has a place even before a column has been inserted.
    std::vector<std::wstring> cells(std::max<std::size_t>(c->columns.size(), 1));
    cells[0] = text;
    c->rows.insert(c->rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(cells));
    // The selection follows the rows, not the indices: with rows 1 and 3 selected, an insertion at
    // 2 gives 1 and 4. Ascending order is preserved, which toggleListItem relies on for its binary
    // search.
    for (int& selected : c->selectedRows) {
        if (selected >= static_cast<int>(at)) {
            ++selected;
        }
    }
    c->selectedRow = c->selectedRows.empty() ? -1 : c->selectedRows.front();
    window_->changed(id);
    return static_cast<int>(at);
}

void Dialog::ListViewSetItemText(int id, int row, int column, const std::wstring& text) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (!c || row < 0 || column < 0 || row >= static_cast<int>(c->rows.size())) {
        return;
    }
    auto& cells = c->rows[static_cast<std::size_t>(row)];
    // Rows grow on demand, so a column index beyond the current cells is accepted and the gap is
    // filled with empty strings.
    if (static_cast<std::size_t>(column) >= cells.size()) {
        cells.resize(static_cast<std::size_t>(column) + 1);
    }
    cells[static_cast<std::size_t>(column)] = text;
    window_->changed(id);
}

// The columns stay. The selection must go with the rows, or its indices would point at rows that
// no longer exist.
void Dialog::ListViewDeleteAllItems(int id) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (c) {
        c->rows.clear();
        c->selectedRow = -1;
        c->selectedRows.clear();
        window_->changed(id);
    }
}

// Replaces the whole selection with one row; an index out of range, such as -1, clears it. The
// backend is told, but the dialog gets no LVN_ITEMCHANGED, unlike a selection made by the user.
void Dialog::ListViewSetSelectedItem(int id, int row) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (c) {
        c->selectedRow = (row >= 0 && row < static_cast<int>(c->rows.size())) ? row : -1;
        c->selectedRows.clear();
        if (c->selectedRow >= 0) {
            c->selectedRows.push_back(c->selectedRow);
        }
        window_->changed(id);
    }
}

void Dialog::ProgressSetRange(int id, int low, int high) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (c) {
        c->rangeLow = low;
        // A high end below the low one collapses the range to the low value. std::clamp needs
        // ordered bounds, here and in ProgressSetPos, so this has to come before the position is
        // fitted: 80 in a new range of 0 to 50 becomes 50.
        c->rangeHigh = std::max(high, low);
        c->position = std::clamp(c->position, c->rangeLow, c->rangeHigh);
        window_->changed(id);
    }
}

void Dialog::ProgressSetPos(int id, int position) {
    ControlState* c = window_ ? window_->mutableControl(id) : nullptr;
    if (c) {
        c->position = std::clamp(position, c->rangeLow, c->rangeHigh);
        window_->changed(id);
    }
}

// Zero is refused as an id because it is also the return value for failure.
UINT_PTR Dialog::SetTimer(UINT_PTR timerId, UINT periodMs) {
    if (!window_ || timerId == 0) {
        return 0;
    }
    window_->setTimer(timerId, periodMs);
    return timerId;
}

BOOL Dialog::KillTimer(UINT_PTR timerId) {
    return window_ && window_->killTimer(timerId) ? TRUE : FALSE;
}

void Dialog::EndDialog(INT_PTR result) {
    toWindow(window_, &DialogWindow::end, result);
}

void Dialog::DestroyWindow() {
    toWindow(window_, &DialogWindow::destroy);
}

int Dialog::MessageBox(const std::wstring& text, const std::wstring& caption, UINT type) {
    return MessageBoxW(GetSafeHwnd(), text.c_str(), caption.c_str(), type);
}

// ---- DialogWindow ---------------------------------------------------------

DialogWindow::DialogWindow(Dialog& dialog, const DialogTemplate& dialogTemplate, LANGID language)
    : dialog_(dialog), templ_(dialogTemplate), language_(language), caption_(templ_.caption) {
    controls_.reserve(templ_.controls.size());
    for (const ControlTemplate& t : templ_.controls) {
        ControlState c;
        c.templ = &t;
        c.text =
            (t.kind == ControlKind::Edit && (t.style & kUpperCase)) ? upperCased(t.text) : t.text;
        c.enabled = !(t.style & kDisabled);
        c.visible = !(t.style & kHidden);
        c.passwordChar = (t.style & kPassword) ? L'*' : 0;
        controls_.push_back(std::move(c));
    }
    detail::runningWindows().push_back(this);
    platform::detail::setBeforeBlockingSleep(&showDrawingBeforeSleep);
}

DialogWindow::~DialogWindow() {
    // What was typed into a masked edit is a secret: overwrite it.
    for (ControlState& c : controls_) {
        if (c.templ->kind == ControlKind::Edit && c.passwordChar) {
            wipe(c.text);
        }
    }
    auto& windows = detail::runningWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
}

// Searches the calling thread's dialogs only; a handle that belongs to another thread's dialog
// gives null.
DialogWindow* DialogWindow::fromHwnd(HWND hwnd) {
    for (DialogWindow* w : detail::runningWindows()) {
        if (w->hwnd() == hwnd) {
            return w;
        }
    }
    return nullptr;
}

const ControlState* DialogWindow::control(int id) const {
    // By Windows convention -1 is the id of static labels and may be shared by several, so it
    // never identifies a control.
    if (id == -1) {
        return nullptr;
    }
    // If an id occurs twice, the first control in template order is the one found, for reading and
    // for changing alike.
    for (const ControlState& c : controls_) {
        if (c.templ->id == id) {
            return &c;
        }
    }
    return nullptr;
}

ControlState* DialogWindow::mutableControl(int id) {
    return const_cast<ControlState*>(control(id));
}

std::wstring DialogWindow::text(int id) const {
    const ControlState* c = control(id);
    return c ? c->text : std::wstring();
}

// What may be shown on screen: a masked edit holding four characters gives four mask characters.
// Backends should draw this and not text(), which returns the real content.
std::wstring DialogWindow::displayedText(int id) const {
    const ControlState* c = control(id);
    if (!c) {
        return {};
    }
    if (c->templ->kind == ControlKind::Edit && c->passwordChar) {
        return std::wstring(c->text.size(), c->passwordChar);
    }
    return c->text;
}

bool DialogWindow::isEnabled(int id) const {
    const ControlState* c = control(id);
    return c && c->enabled;
}

bool DialogWindow::isVisible(int id) const {
    const ControlState* c = control(id);
    return c && c->visible;
}

// The gate for user input: only the innermost running dialog of the thread accepts it, and only
// until it has ended. Input methods ask again after each call that may run a handler, because a
// handler can change the answer.
bool DialogWindow::acceptsInput() const {
    const auto& windows = detail::runningWindows();
    return !ended_ && !destroyed_ && !windows.empty() && windows.back() == this;
}

bool DialogWindow::isEdit(int id) const {
    const ControlState* c = control(id);
    return c && c->templ->kind == ControlKind::Edit;
}

bool DialogWindow::canFocus(const ControlState& c) const {
    ControlKind kind = c.templ->kind;
    return c.enabled && c.visible &&
           (kind == ControlKind::PushButton || kind == ControlKind::Edit ||
            kind == ControlKind::ListView);
}

// Finds the next control in template order that is a tab stop and can take the focus, going
// forward for step 1 and backward for -1. Returns 0 if there is none.
int DialogWindow::nextTabStop(int from, int step) const {
    const int n = static_cast<int>(controls_.size());
    int start = -1;
    for (int i = 0; i < n; ++i) {
        if (controls_[static_cast<std::size_t>(i)].templ->id == from && from != 0) {
            start = i;
        }
    }
    for (int k = 1; k <= n; ++k) {
        // With no starting control, the search begins at the first entry going forward or the last
        // going backward. Otherwise it wraps: with five controls, one step back from index 0 is
        // (-1 % 5 + 5) % 5 = 4; the added n is needed because % keeps the negative sign. At k = n
        // it reaches the start again, so a sole tab stop finds itself.
        int i = start < 0 ? (step > 0 ? k - 1 : n - k) : ((start + step * k) % n + n) % n;
        const ControlState& c = controls_[static_cast<std::size_t>(i)];
        if ((c.templ->style & kTabStop) && canFocus(c)) {
            return c.templ->id;
        }
    }
    return 0;
}

// Only destruction silences notifications; a dialog that has merely ended still receives them.
void DialogWindow::command(int id, int code) {
    if (!destroyed_) {
        dialog_.OnCommand(id, code);
    }
}

void DialogWindow::start() {
    // A false return means the handler has placed the focus itself, so it is not moved to the
    // first tab stop.
    if (dialog_.OnInitDialog()) {
        int first = nextTabStop(0, 1);
        if (first != 0) {
            moveFocus(first);
        }
    }
    if (!destroyed_) {
        dialog_.OnShowWindow(true);
    }
}

void DialogWindow::changed(int id) {
    if (!destroyed_) {
        uiBackend().controlChanged(*this, id);
    }
}

void DialogWindow::setCaption(const std::wstring& caption) {
    caption_ = caption;
    if (!destroyed_) {
        uiBackend().captionChanged(*this);
    }
}

// Number and limit rules apply to user input, not here. An edit sends EN_CHANGE even if the text
// is the same, so a handler that sets its own edit needs a condition to stop the recursion.
void DialogWindow::setText(int id, const std::wstring& text) {
    ControlState* c = mutableControl(id);
    if (!c) {
        return;
    }
    bool edit = c->templ->kind == ControlKind::Edit;
    c->text = (edit && (c->templ->style & kUpperCase)) ? upperCased(text) : text;
    changed(id);
    if (edit) {
        command(id, EN_CHANGE);
    }
}

void DialogWindow::setEnabled(int id, bool enabled) {
    ControlState* c = mutableControl(id);
    if (c && c->enabled != enabled) {
        c->enabled = enabled;
        changed(id);
    }
}

void DialogWindow::setVisible(int id, bool visible) {
    ControlState* c = mutableControl(id);
    if (c && c->visible != visible) {
        c->visible = visible;
        changed(id);
    }
}

// Tells the backend first, then the edit that loses the focus, then the one that gains it. Moving
// to the control that already has the focus sends nothing.
void DialogWindow::moveFocus(int id) {
    int old = focus_;
    if (old == id) {
        return;
    }
    // Set before the handlers run, so GetFocus within them already reports the new control.
    focus_ = id;
    if (!destroyed_) {
        uiBackend().focusMoved(*this, id);
    }
    if (isEdit(old)) {
        command(old, EN_KILLFOCUS);
    }
    // The EN_KILLFOCUS handler may have moved the focus elsewhere, for instance back to a field it
    // rejects; EN_SETFOCUS would then be untrue.
    if (isEdit(id) && focus_ == id) {
        command(id, EN_SETFOCUS);
    }
}

void DialogWindow::setPasswordChar(int id, wchar_t mask) {
    ControlState* c = mutableControl(id);
    if (c && c->templ->kind == ControlKind::Edit) {
        c->passwordChar = mask;
        changed(id);
    }
}

// Zero or less means no limit. Text already longer is not cut; the limit counts when characters
// are entered.
void DialogWindow::setLimit(int id, int limit) {
    ControlState* c = mutableControl(id);
    if (c && c->templ->kind == ControlKind::Edit) {
        c->limit = std::max(limit, 0);
        changed(id);
    }
}

void DialogWindow::setBitmap(int id, std::shared_ptr<const Bitmap> bitmap) {
    ControlState* c = mutableControl(id);
    if (c && c->templ->kind == ControlKind::Picture) {
        c->bitmap = std::move(bitmap);
        changed(id);
    }
}

void DialogWindow::setTimer(UINT_PTR id, UINT periodMs) {
    std::uint64_t due = platformClock().monotonicMs() + periodMs;
    // Setting an id that is already running restarts that timer with the new period instead of
    // adding a second one, which keeps ids unique.
    for (Timer& t : timers_) {
        if (t.id == id) {
            t.period = periodMs;
            t.due = due;
            uiBackend().timersChanged(*this);
            return;
        }
    }
    timers_.push_back({id, periodMs, due});
    uiBackend().timersChanged(*this);
}

bool DialogWindow::killTimer(UINT_PTR id) {
    auto before = timers_.size();
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
    if (timers_.size() == before) {
        return false;
    }
    uiBackend().timersChanged(*this);
    return true;
}

// Gives the backend the earliest due time on the monotonic clock. On false, *due is left
// untouched.
bool DialogWindow::nextTimerDue(std::uint64_t* due) const {
    if (ended_ || destroyed_ || timers_.empty()) {
        return false;
    }
    std::uint64_t earliest = timers_.front().due;
    for (const Timer& t : timers_) {
        earliest = std::min(earliest, t.due);
    }
    *due = earliest;
    return true;
}

void DialogWindow::fireDueTimers(std::uint64_t now) {
    // The ids are collected first because OnTimer may set or kill timers, which would invalidate
    // an iterator over timers_. Each is looked up again before it fires, so one killed by an
    // earlier handler is skipped.
    std::vector<UINT_PTR> due;
    for (const Timer& t : timers_) {
        if (t.due <= now) {
            due.push_back(t.id);
        }
    }
    for (UINT_PTR id : due) {
        if (ended_ || destroyed_) {
            return;
        }
        auto it = std::find_if(timers_.begin(), timers_.end(),
                               [id](const Timer& t) { return t.id == id; });
        if (it == timers_.end()) {
            continue;
        }
        // Counted from now, so missed periods are dropped: a timer due at 1000 with period 500,
        // served at 1700, fires once and is next due at 2200. Set before the handler, so a
        // SetTimer inside it has the last word.
        it->due = now + it->period;
        dialog_.OnTimer(id);
    }
}

// Keeps a result that was already given; only a dialog still open gets -1, the same value DoModal
// returns on failure.
void DialogWindow::abandon() {
    if (!ended_) {
        end(-1);
    }
}

// A later call replaces an earlier result until the window is destroyed; after that the result is
// fixed.
void DialogWindow::end(INT_PTR result) {
    if (destroyed_) {
        return;
    }
    ended_ = true;
    result_ = result;
}

void DialogWindow::destroy() {
    if (destroyed_) {
        return;
    }
    if (!ended_) {
        ended_ = true;
        result_ = IDCANCEL;
    }
    destroyed_ = true;
    // Texts and rows stay readable after destruction, but no timer may fire any more.
    timers_.clear();
}

// ---- input ----------------------------------------------------------------

bool DialogWindow::click(int id) {
    const ControlState* c = control(id);
    if (!acceptsInput() || !c || c->templ->kind != ControlKind::PushButton || !c->enabled ||
        !c->visible) {
        return false;
    }
    moveFocus(id);  // a push button takes the focus when it is clicked
    // Leaving an edit runs its EN_KILLFOCUS handler, which can end the dialog or open another. The
    // click then counts as handled but is not delivered.
    if (!acceptsInput()) {
        return true;
    }
    command(id, BN_CLICKED);
    return true;
}

bool DialogWindow::focusControl(int id) {
    const ControlState* c = control(id);
    if (!acceptsInput() || !c || !canFocus(*c)) {
        return false;
    }
    moveFocus(id);
    return true;
}

// Enters the text character by character, with one EN_CHANGE for each accepted character. Returns
// true once the edit takes input, even if every character was rejected.
bool DialogWindow::type(std::wstring_view text) {
    ControlState* c = mutableControl(focus_);
    if (!acceptsInput() || !c || c->templ->kind != ControlKind::Edit ||
        (c->templ->style & kReadOnly)) {
        return false;
    }
    const int id = focus_;
    for (wchar_t ch : text) {
        // Looked up and checked each time round, because the previous character's EN_CHANGE
        // handler may have ended the dialog or moved the focus; the rest of the text is then
        // discarded.
        c = mutableControl(id);
        if (!acceptsInput() || focus_ != id || !c) {
            break;
        }
        if ((c->templ->style & kNumber) && (ch < L'0' || ch > L'9')) {
            continue;
        }
        if (c->limit > 0 && static_cast<int>(c->text.size()) >= c->limit) {
            continue;
        }
        c->text += (c->templ->style & kUpperCase) ? upper(ch) : ch;
        changed(id);
        command(id, EN_CHANGE);
    }
    return true;
}

// Replaces the whole content in one step with a single EN_CHANGE, and needs no focus. Unlike
// setText it obeys the number, limit and read-only rules.
bool DialogWindow::replaceEditText(int id, std::wstring_view text) {
    ControlState* c = mutableControl(id);
    if (!acceptsInput() || !c || c->templ->kind != ControlKind::Edit || !c->enabled ||
        !c->visible || (c->templ->style & kReadOnly)) {
        return false;
    }
    std::wstring accepted;
    for (wchar_t ch : text) {
        if ((c->templ->style & kNumber) && (ch < L'0' || ch > L'9')) {
            continue;
        }
        // Counts accepted characters only: a number field limited to 4 turns 12-34-56 into 1234.
        if (c->limit > 0 && static_cast<int>(accepted.size()) >= c->limit) {
            break;
        }
        accepted += (c->templ->style & kUpperCase) ? upper(ch) : ch;
    }
    if (accepted == c->text) {
        return true;
    }
    c->text.swap(accepted);
    // After the swap this string holds the old content, which may have been a password.
    wipe(accepted);
    changed(id);
    command(id, EN_CHANGE);
    return true;
}

bool DialogWindow::pressKey(Key key) {
    if (!acceptsInput()) {
        return false;
    }
    const ControlState* focused = control(focus_);
    bool onButton = focused && focused->templ->kind == ControlKind::PushButton && focused->enabled;
    switch (key) {
        case Key::Enter: {
            if (onButton) {
                command(focus_, BN_CLICKED);
                return true;
            }
            for (const ControlState& c : controls_) {
                // A disabled default button swallows Enter; IDOK is sent only if the template has
                // no default button at all.
                if (c.templ->kind == ControlKind::PushButton && (c.templ->style & kDefaultButton)) {
                    if (c.enabled) {
                        command(c.templ->id, BN_CLICKED);
                    }
                    return true;
                }
            }
            command(IDOK, BN_CLICKED);
            return true;
        }
        case Key::Escape:
            command(IDCANCEL, BN_CLICKED);
            return true;
        case Key::Tab:
        case Key::ShiftTab: {
            int next = nextTabStop(focus_, key == Key::Tab ? 1 : -1);
            if (next != 0) {
                moveFocus(next);
            }
            return true;
        }
        // Space only presses a focused button here; it adds no character to an edit.
        case Key::Space:
            if (onButton) {
                command(focus_, BN_CLICKED);
            }
            return true;
        case Key::Backspace: {
            ControlState* c = mutableControl(focus_);
            if (c && c->templ->kind == ControlKind::Edit && !c->text.empty() &&
                !(c->templ->style & kReadOnly)) {
                c->text.pop_back();
                changed(focus_);
                command(focus_, EN_CHANGE);
            }
            return true;
        }
    }
    return false;
}

// True means the request was delivered, not that the dialog closed: an OnClose handler may keep it
// open.
bool DialogWindow::close() {
    if (!acceptsInput()) {
        return false;
    }
    dialog_.OnClose();
    return true;
}

bool DialogWindow::clickListRow(int id, int row, void (*pick)(ControlState& list, int row)) {
    ControlState* c = mutableControl(id);
    if (!acceptsInput() || !c || c->templ->kind != ControlKind::ListView || !c->enabled ||
        !c->visible || row < 0 || row >= static_cast<int>(c->rows.size())) {
        return false;
    }
    moveFocus(id);
    c = mutableControl(id);
    if (!acceptsInput() || !c) {
        return true;
    }
    pick(*c, row);
    changed(id);
    if (!destroyed_) {
        dialog_.OnNotify(id, LVN_ITEMCHANGED);
    }
    if (!destroyed_ && !ended_) {
        dialog_.OnNotify(id, NM_CLICK);
    }
    return true;
}

bool DialogWindow::selectListItem(int id, int row) {
    return clickListRow(id, row, [](ControlState& list, int picked) {
        list.selectedRow = picked;
        list.selectedRows.assign(1, picked);
    });
}

bool DialogWindow::toggleListItem(int id, int row) {
    const ControlState* list = control(id);
    if (list && list->templ->kind == ControlKind::ListView &&
        (list->templ->style & kSingleSelection)) {
        return selectListItem(id, row);
    }
    return clickListRow(id, row, [](ControlState& list, int picked) {
        auto& rows = list.selectedRows;
        auto at = std::lower_bound(rows.begin(), rows.end(), picked);
        if (at != rows.end() && *at == picked) {
            rows.erase(at);
        } else {
            rows.insert(at, picked);
        }
        list.selectedRow = rows.empty() ? -1 : rows.front();
    });
}

// The handlers see the selection change and a click before NM_DBLCLK, and either may have ended
// the dialog.
bool DialogWindow::doubleClickListItem(int id, int row) {
    if (!selectListItem(id, row)) {
        return false;
    }
    if (!destroyed_ && !ended_) {
        dialog_.OnNotify(id, NM_DBLCLK);
    }
    return true;
}

}  // namespace keystead::platform::ui
