// The dialog framework: modal dialogs built from templates, their controls,
// timers on the platform clock, and message boxes. Dialog code derives from
// Dialog and never learns which backend (scripted, or a display) runs it.
//
//   class PinDialog : public keystead::platform::ui::Dialog {
//   public:
//       PinDialog() : Dialog(myResources(), 301) {}
//   protected:
//       BOOL OnInitDialog() override { SetDlgItemTextW(1001, LoadString(105)); return TRUE; }
//       void OnCommand(int id, int code) override {
//           if (id == 1002 && code == BN_CLICKED) { EndDialog(IDOK); return; }
//           Dialog::OnCommand(id, code);  // IDOK -> OnOK, IDCANCEL -> OnCancel
//       }
//   };
//   INT_PTR result = PinDialog().DoModal();
#pragma once

#include "platform/export.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/dialog_template.h"
#include "platform/resources.h"
#include "platform/wintypes.h"

struct HWND__;
using HWND = HWND__*;
using INT_PTR = std::intptr_t;

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONERROR 0x00000010u
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONMASK 0x000000F0u

// Command notification codes.
#define BN_CLICKED 0
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
// List-view notification codes (OnNotify).
#define NM_CLICK (-2)
#define NM_DBLCLK (-3)
#define LVN_ITEMCHANGED (-101)

extern "C" {
// A message box; `owner` is a running dialog's window or NULL. Returns the
// button pressed (IDOK, IDCANCEL, IDYES, ...).
KEYSTEAD_PLATFORM_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}

namespace keystead::platform::ui {

class DialogWindow;
class TimerLoop;

// The base of every dialog class. The object outlives its runs: DoModal may
// be called again and builds the window anew from the template.
class KEYSTEAD_PLATFORM_API Dialog {
public:
    Dialog(const ResourceLibrary& resources, UINT templateId);
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    virtual ~Dialog();

    // Runs the dialog modally on the calling thread; returns what EndDialog
    // set, or -1 when the template is missing or the run threw (the backend
    // or a handler). Runs nest.
    INT_PTR DoModal();

    UINT templateId() const { return templateId_; }
    const ResourceLibrary& resources() const { return resources_; }
    // The running window (NULL between runs).
    HWND GetSafeHwnd() const;

protected:
    // Events. OnInitDialog returning TRUE gives the focus to the first tab stop.
    virtual BOOL OnInitDialog() { return TRUE; }
    // Button clicks (BN_CLICKED) and edit notifications (EN_SETFOCUS,
    // EN_KILLFOCUS, EN_CHANGE). The default sends IDOK to OnOK and IDCANCEL
    // to OnCancel.
    virtual void OnCommand(int id, int code);
    virtual void OnNotify(int id, int code) {}
    virtual void OnTimer(UINT_PTR timerId) {}
    virtual void OnShowWindow(bool shown) {}
    // Close on the system menu, Alt+F4: the default acts as IDCANCEL.
    virtual void OnClose();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }

    // The window's title (the template's caption until changed).
    void SetWindowTextW(const std::wstring& title);
    // Controls, by id; calls on a missing control do nothing.
    void SetDlgItemTextW(int id, const std::wstring& text);
    std::wstring GetDlgItemTextW(int id) const;
    void EnableWindow(int id, bool enable);
    bool IsWindowEnabled(int id) const;
    void ShowWindow(int id, bool show);
    bool IsWindowVisible(int id) const;
    // Moves the focus; an edit that gains it sends EN_SETFOCUS, one that
    // loses it EN_KILLFOCUS, before SetFocus returns.
    void SetFocus(int id);
    int GetFocus() const;  // the focused control's id, 0 for none
    // Edits: the mask character (0 for none), the length limit (0 for none),
    // and emptying (select all, clear).
    void SetPasswordChar(int id, wchar_t mask);
    void LimitText(int id, int maxCharacters);
    void ClearEdit(int id);
    // Pictures: the bitmap shown (the control takes its size); null clears.
    void SetBitmap(int id, std::shared_ptr<const Bitmap> bitmap);
    // List views.
    void ListViewInsertColumn(int id, int column, const std::wstring& title, int width);
    int ListViewInsertItem(int id, int row, const std::wstring& text);
    void ListViewSetItemText(int id, int row, int column, const std::wstring& text);
    std::wstring ListViewGetItemText(int id, int row, int column) const;
    int ListViewGetItemCount(int id) const;
    void ListViewDeleteAllItems(int id);
    int ListViewGetSelectedItem(int id) const;  // -1 for none
    void ListViewSetSelectedItem(int id, int row);
    // Every selected row, ascending (several in a list view without
    // kSingleSelection); ListViewGetSelectedItem gives the first of them.
    std::vector<int> ListViewGetSelectedItems(int id) const;
    int ListViewGetSelectedCount(int id) const;
    // Progress bars.
    void ProgressSetRange(int id, int low, int high);
    void ProgressSetPos(int id, int position);
    int ProgressGetPos(int id) const;

    // Timers on the platform clock, delivered to OnTimer while the dialog runs.
    UINT_PTR SetTimer(UINT_PTR timerId, UINT periodMs);
    BOOL KillTimer(UINT_PTR timerId);
    // Sets the result; the handler that calls it runs on, then the run ends.
    void EndDialog(INT_PTR result);
    // Destroys the window at once; a run not ended yet ends with IDCANCEL.
    void DestroyWindow();

    // A message box owned by this dialog.
    int MessageBox(const std::wstring& text, const std::wstring& caption, UINT type);
    // Resources of the dialog's library in the thread's language.
    std::wstring LoadString(UINT id) const { return resources_.loadString(id); }
    std::shared_ptr<const Bitmap> LoadBitmap(UINT id) const { return resources_.loadBitmap(id); }

private:
    friend class DialogWindow;
    const ResourceLibrary& resources_;
    UINT templateId_;
    DialogWindow* window_ = nullptr;
};

// What the user sees of one control.
struct ControlState {
    const ControlTemplate* templ = nullptr;
    std::wstring text;
    bool enabled = true;
    bool visible = true;
    wchar_t passwordChar = 0;
    int limit = 0;
    std::shared_ptr<const Bitmap> bitmap;
    // List view.
    struct Column {
        std::wstring title;
        int width = 0;
    };
    std::vector<Column> columns;
    std::vector<std::vector<std::wstring>> rows;
    int selectedRow = -1;           // the first selected row, -1 for none
    std::vector<int> selectedRows;  // every selected row, ascending
    // Progress bar.
    int rangeLow = 0;
    int rangeHigh = 100;
    int position = 0;
};

enum class Key { Enter, Escape, Tab, ShiftTab, Space, Backspace };

// One running dialog: its controls' state, focus, timers and result, and the
// user's input, which backends and test operators feed in. Input reaches
// only a window that is running, not ended, and not behind a nested modal
// run; it returns false when it was not taken. The state itself changes
// only through the dialog's own code (Dialog's members) and its timers
// only through TimerLoop, so every backend sees the same rules.
class DialogWindow {
public:
    DialogWindow(Dialog& dialog, const DialogTemplate& dialogTemplate, LANGID language);
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;
    ~DialogWindow();

    HWND hwnd() const { return reinterpret_cast<HWND>(const_cast<DialogWindow*>(this)); }
    KEYSTEAD_PLATFORM_API static DialogWindow* fromHwnd(
        HWND hwnd);  // nullptr for no running window
    UINT templateId() const { return templ_.id; }
    const DialogTemplate& dialogTemplate() const { return templ_; }
    LANGID language() const { return language_; }
    Dialog& dialog() { return dialog_; }

    // Reading.
    const std::wstring& caption() const { return caption_; }
    KEYSTEAD_PLATFORM_API const ControlState* control(int id) const;
    KEYSTEAD_PLATFORM_API std::wstring text(int id) const;
    // The text as shown: masked by the password character.
    KEYSTEAD_PLATFORM_API std::wstring displayedText(int id) const;
    KEYSTEAD_PLATFORM_API bool isEnabled(int id) const;
    KEYSTEAD_PLATFORM_API bool isVisible(int id) const;
    int focus() const { return focus_; }
    bool ended() const { return ended_; }
    INT_PTR result() const { return result_; }
    KEYSTEAD_PLATFORM_API bool acceptsInput() const;
    bool destroyed() const { return destroyed_; }

    // The user's input.
    KEYSTEAD_PLATFORM_API bool click(int id);
    KEYSTEAD_PLATFORM_API bool focusControl(int id);
    KEYSTEAD_PLATFORM_API bool type(std::wstring_view text);
    // An edit that leaves the control holding `text` at once (a paste over
    // its whole text, a deletion in the middle): upper-cased, filtered and
    // cut to the limit as typing is, then one EN_CHANGE.
    KEYSTEAD_PLATFORM_API bool replaceEditText(int id, std::wstring_view text);
    KEYSTEAD_PLATFORM_API bool pressKey(Key key);
    KEYSTEAD_PLATFORM_API bool close();
    KEYSTEAD_PLATFORM_API bool selectListItem(int id, int row);
    // Ctrl+click: adds the row to the selection or takes it out again (a
    // list view with kSingleSelection selects it alone, as a click does).
    KEYSTEAD_PLATFORM_API bool toggleListItem(int id, int row);
    KEYSTEAD_PLATFORM_API bool doubleClickListItem(int id, int row);

    // Gives up a run that nothing can end any more (no timer runs, no input
    // will come): the window ends with -1 unless it has ended already.
    KEYSTEAD_PLATFORM_API void abandon();

private:
    friend class Dialog;
    friend class TimerLoop;

    // State changes, made by the dialog's own code through Dialog.
    void start();
    void setCaption(const std::wstring& caption);
    void setText(int id, const std::wstring& text);
    void setEnabled(int id, bool enabled);
    void setVisible(int id, bool visible);
    void moveFocus(int id);
    void setPasswordChar(int id, wchar_t mask);
    void setLimit(int id, int limit);
    void setBitmap(int id, std::shared_ptr<const Bitmap> bitmap);
    ControlState* mutableControl(int id);
    void changed(int id);
    void setTimer(UINT_PTR id, UINT periodMs);
    bool killTimer(UINT_PTR id);
    void end(INT_PTR result);
    void destroy();

    // Timers, driven by TimerLoop: the earliest due time of a running timer
    // (platform clock, milliseconds), and firing the timers due at `now`.
    bool nextTimerDue(std::uint64_t* due) const;
    void fireDueTimers(std::uint64_t now);

    struct Timer {
        UINT_PTR id;
        UINT period;
        std::uint64_t due;
    };
    bool isEdit(int id) const;
    bool canFocus(const ControlState& c) const;
    // A click on a row of the list view `id`: false where the list or the row
    // cannot take one; else the focus moves to the list and, where the window
    // still takes input, `pick` changes the selection and the dialog hears
    // LVN_ITEMCHANGED, then NM_CLICK.
    bool clickListRow(int id, int row, void (*pick)(ControlState& list, int row));
    int nextTabStop(int from, int step) const;
    void command(int id, int code);

    Dialog& dialog_;
    const DialogTemplate& templ_;
    LANGID language_;
    std::wstring caption_;
    std::vector<ControlState> controls_;
    int focus_ = 0;
    bool ended_ = false;
    bool destroyed_ = false;
    INT_PTR result_ = -1;
    std::vector<Timer> timers_;
};

// Dialog's readers, on the window's exported accessors.
inline HWND Dialog::GetSafeHwnd() const {
    return window_ ? window_->hwnd() : nullptr;
}

inline std::wstring Dialog::GetDlgItemTextW(int id) const {
    return window_ ? window_->text(id) : std::wstring();
}

inline bool Dialog::IsWindowEnabled(int id) const {
    return window_ && window_->isEnabled(id);
}

inline bool Dialog::IsWindowVisible(int id) const {
    return window_ && window_->isVisible(id);
}

inline int Dialog::GetFocus() const {
    return window_ ? window_->focus() : 0;
}

inline std::wstring Dialog::ListViewGetItemText(int id, int row, int column) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    if (!c || row < 0 || column < 0 || row >= static_cast<int>(c->rows.size())) {
        return {};
    }
    const auto& cells = c->rows[static_cast<std::size_t>(row)];
    return static_cast<std::size_t>(column) < cells.size() ? cells[static_cast<std::size_t>(column)]
                                                           : std::wstring();
}

inline int Dialog::ListViewGetItemCount(int id) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    return c ? static_cast<int>(c->rows.size()) : 0;
}

inline int Dialog::ListViewGetSelectedItem(int id) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    return c ? c->selectedRow : -1;
}

inline std::vector<int> Dialog::ListViewGetSelectedItems(int id) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    return c ? c->selectedRows : std::vector<int>();
}

inline int Dialog::ListViewGetSelectedCount(int id) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    return c ? static_cast<int>(c->selectedRows.size()) : 0;
}

inline int Dialog::ProgressGetPos(int id) const {
    const ControlState* c = window_ ? window_->control(id) : nullptr;
    return c ? c->position : 0;
}

}  // namespace keystead::platform::ui
