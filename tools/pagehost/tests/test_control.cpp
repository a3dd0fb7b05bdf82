// The page host's test control: an ActiveX control whose members show what
// arrived through IDispatch (type and value), hand back each kind of value,
// fail with an HRESULT, report its page address, and show a PIN dialog, a
// list dialog and message boxes for the answers file.
#include <cstdio>
#include <string>

#include "platform/control.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "testing/test_control_members.h"

namespace {

namespace ui = keystead::platform::ui;
using keystead::com::Bstr;
using keystead::platform::ResourceLibrary;

// The class, interface and type library ids share all bytes but the last (01, 02, 03). COM tells
// the three apart by the whole GUID, so an id copied for another control must differ from each of
// them.
constexpr CLSID kClassId = {
    0x7C2E41A0, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x01}};
constexpr IID kInterfaceId = {
    0x7C2E41A0, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x02}};
constexpr GUID kTypeLibId = {
    0x7C2E41A0, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x03}};

// Dialog and control ids tie the templates below to the dialog classes: a template declares an
// edit or list under an id, and the handlers read it back by that same id. Change one only through
// its constant, or the two sides part.
constexpr UINT kPinDialog = 301;
constexpr UINT kListDialog = 302;
constexpr int kPinEdit = 1001;
constexpr int kNoteEdit = 1002;
constexpr int kList = 201;

// A static object, not a leaked pointer: the library is unloaded when the
// page ends.
class TestResources : public ResourceLibrary {
public:
    TestResources() : ResourceLibrary("pagehost-test") {
        ui::DialogTemplate pin;
        pin.id = kPinDialog;
        pin.width = 160;
        pin.height = 60;
        pin.caption = L"測試 PIN";
        // The note field stands above the PIN field although its id is the higher one (1002 over
        // 1001), so the position of a field doesn't give its id. Only the PIN field carries
        // kPassword.
        pin.controls = {
            {kNoteEdit, ui::ControlKind::Edit, {4, 4, 150, 12}, ui::kTabStop, L""},
            {kPinEdit, ui::ControlKind::Edit, {4, 20, 150, 12}, ui::kTabStop | ui::kPassword, L""},
            {IDOK,
             ui::ControlKind::PushButton,
             {30, 40, 40, 14},
             ui::kTabStop | ui::kDefaultButton,
             L"確定"},
            {IDCANCEL, ui::ControlKind::PushButton, {90, 40, 40, 14}, ui::kTabStop, L"取消"},
        };
        addDialog(keystead::platform::kLanguageTraditionalChinese, pin);
        ui::DialogTemplate list;
        list.id = kListDialog;
        list.width = 200;
        list.height = 120;
        list.caption = L"Choose";
        list.controls = {
            {kList, ui::ControlKind::ListView, {4, 4, 190, 90}, ui::kTabStop | ui::kBorder, L""},
            {IDOK,
             ui::ControlKind::PushButton,
             {40, 100, 40, 14},
             ui::kTabStop | ui::kDefaultButton,
             L"OK"},
            {IDCANCEL, ui::ControlKind::PushButton, {120, 100, 40, 14}, ui::kTabStop, L"Cancel"},
        };
        // Filed under the same language as the PIN dialog, though its caption and buttons are in
        // English.
        addDialog(keystead::platform::kLanguageTraditionalChinese, list);
    }
};

// Built when the first dialog is constructed, then shared by both dialog classes by reference, so
// it has to outlive each dialog.
const ResourceLibrary& testResources() {
    static TestResources library;
    return library;
}

// Carries the two texts out of the dialog. They are filled only by OnOK, so after a cancel both
// are still empty, and AskPin looks at DoModal's result before it uses them.
class PinDialog : public ui::Dialog {
public:
    PinDialog() : Dialog(testResources(), kPinDialog) {}
    std::wstring pin;
    std::wstring note;

protected:
    void OnOK() override {
        // The fields are copied before EndDialog because the caller reads the members after
        // DoModal has returned, when the dialog is over.
        pin = GetDlgItemTextW(kPinEdit);
        note = GetDlgItemTextW(kNoteEdit);
        EndDialog(IDOK);
    }
};

// Shows three fixed rows with two columns and keeps the first column of the chosen row: selecting
// the second row leaves "beta" in chosen.
class ListDialog : public ui::Dialog {
public:
    ListDialog() : Dialog(testResources(), kListDialog) {}
    std::wstring chosen;

protected:
    BOOL OnInitDialog() override {
        ListViewInsertColumn(kList, 0, L"Name", 100);
        ListViewInsertColumn(kList, 1, L"Note", 100);
        const wchar_t* rows[][2] = {{L"alpha", L"first"}, {L"beta", L"二"}, {L"gamma", L"third"}};
        // The bound repeats the number of rows in the array above, so adding a row means raising
        // it. Each item is inserted with its first column before the second column's text is set,
        // since that text needs an existing row.
        for (int r = 0; r < 3; ++r) {
            ListViewInsertItem(kList, r, rows[r][0]);
            ListViewSetItemText(kList, r, 1, rows[r][1]);
        }
        return TRUE;
    }
    void OnOK() override {
        int row = ListViewGetSelectedItem(kList);
        // Without a selection the dialog reports it and returns without EndDialog, so it stays
        // open and the user can choose or cancel. An unattended run therefore has to answer the
        // message box and then the list again.
        if (row < 0) {
            MessageBox(L"Please choose a row!", L"Message", MB_OK | MB_ICONINFORMATION);
            return;
        }
        chosen = ListViewGetItemText(kList, row, 0);
        EndDialog(IDOK);
    }
};

// Turns an argument into text that shows both its type and its exact value, so a test can tell
// apart values that script would print alike. A true VT_BOOL gives "BOOL -1", a VT_I4 of 1 gives
// "I4 1".
std::string describe(const VARIANT& v) {
    char number[64];
    switch (v.vt) {
        case VT_EMPTY:
            return "EMPTY";
        case VT_NULL:
            return "NULL";
        case VT_BOOL:
            return "BOOL " + std::to_string(v.boolVal);
        case VT_I4:
            return "I4 " + std::to_string(v.lVal);
        case VT_R8:
            // 17 significant digits are enough to tell any two doubles apart: 0.1 gives "R8
            // 0.10000000000000001".
            std::snprintf(number, sizeof number, "R8 %.17g", v.dblVal);
            return number;
        case VT_BSTR: {
            // A null BSTR commonly counts as an empty string, but here the two are kept distinct:
            // null gives "BSTR null", an empty one "BSTR 0:".
            if (!v.bstrVal) {
                return "BSTR null";
            }
            // The length comes from the BSTR's own prefix, not from a search for a terminator, so
            // embedded zero characters are counted and listed. The text "A二" gives "BSTR 2: 41
            // 4E8C".
            std::wstring_view text(v.bstrVal, SysStringLen(v.bstrVal));
            std::string codes;
            for (wchar_t c : text) {
                std::snprintf(number, sizeof number, " %X", static_cast<unsigned>(c));
                codes += number;
            }
            return "BSTR " + std::to_string(text.size()) + ":" + codes;
        }
        case VT_DISPATCH:
            return v.pdispVal ? "DISPATCH" : "DISPATCH null";
        default:
            // Types without a case appear by number, for example "vt 2" for a VT_I2.
            return "vt " + std::to_string(v.vt);
    }
}

// The order of these declarations is the vtable order, which callers that bypass IDispatch depend
// on. Calls by name go through the ids in dispatchTable() instead.
struct IPagehostTestCtrl : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Describe(VARIANT value, BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Half(DOUBLE value, DOUBLE* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SwitchVariant(VARIANT value, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE SwitchLong(LONG value, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Split(BSTR text, BSTR* head, LONG* length, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Flag(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Flag(VARIANT_BOOL newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PageAddress(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fail(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE AskPin(BSTR* pin, BSTR* note, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE ChooseRow(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Alert(BSTR text, LONG type, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Self(IDispatch** pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsSelf(IDispatch* other, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE Nothing() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Count(LONG newVal) = 0;
};

// Implements the interface's members except Add, Flag and PageAddress, which it inherits from the
// TestControlMembers base. Name and Count are state of the single control object, so two controls
// on one page don't share them.
class CPagehostTestCtrl
    : public keystead::com::ActiveXControl<
          CPagehostTestCtrl, keystead::testing::TestControlMembers<
                                 CPagehostTestCtrl, IPagehostTestCtrl, kInterfaceId>> {
public:
    static const keystead::com::Registration& registration() {
        // Script creates the control by either program id, with or without the trailing ".1".
        static const keystead::com::Registration table{
            .classId = kClassId,
            .typeLibId = kTypeLibId,
            .description = "PagehostTestCtrl Class",
            .progId = "PagehostTest.Ctrl.1",
            .versionIndependentProgId = "PagehostTest.Ctrl",
            .activeXControl = true,
            .miscStatus = 132497,
            .toolboxBitmap = 102,
        };
        return table;
    }

    static const keystead::com::DispatchTable& dispatchTable() {
        // Each entry binds a name and id to a method, with parameter names in the method's own
        // order. A property's getter and setter share one id (8, 9 and 18). Split and AskPin mark
        // pVal as plain [out], not [out, retval], so their status is one more out parameter and
        // not the call's result. Flag needs its [bool] mark because VARIANT_BOOL is a typedef of
        // short, which the C++ type alone can't reveal.
        static const keystead::com::DispatchTable table({
            Members::method<&CPagehostTestCtrl::Describe>(1, "Describe",
                                                          {"value", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Echo>(2, "Echo", {"text", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Add>(3, "Add", {"a", "b", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Half>(4, "Half", {"value", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::SwitchVariant>(5, "SwitchVariant",
                                                               {"value", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::SwitchLong>(6, "SwitchLong",
                                                            {"value", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Split>(
                7, "Split", {"text", "[out] head", "[out] length", "[out] pVal"}),
            Members::get<&CPagehostTestCtrl::get_Name>(8, "Name"),
            Members::put<&CPagehostTestCtrl::put_Name>(8, "Name"),
            Members::get<&CPagehostTestCtrl::get_Flag>(9, "Flag", {"[bool] pVal"}),
            Members::put<&CPagehostTestCtrl::put_Flag>(9, "Flag", {"[bool] newVal"}),
            Members::get<&CPagehostTestCtrl::get_PageAddress>(10, "PageAddress"),
            Members::method<&CPagehostTestCtrl::Fail>(11, "Fail", {"[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::AskPin>(12, "AskPin",
                                                        {"[out] pin", "[out] note", "[out] pVal"}),
            Members::method<&CPagehostTestCtrl::ChooseRow>(13, "ChooseRow", {"[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Alert>(14, "Alert",
                                                       {"text", "type", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Self>(15, "Self", {"[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::IsSelf>(16, "IsSelf",
                                                        {"other", "[out, retval] pVal"}),
            Members::method<&CPagehostTestCtrl::Nothing>(17, "Nothing"),
            Members::get<&CPagehostTestCtrl::get_Count>(18, "Count"),
            Members::put<&CPagehostTestCtrl::put_Count>(18, "Count"),
        });
        return table;
    }

    HRESULT STDMETHODCALLTYPE Describe(VARIANT value, BSTR* pVal) override {
        // Building the text can throw, and an exception must not leave a COM method, so the body
        // runs inside guard. detach() passes the string to the caller, who frees it.
        return keystead::com::guard([&] {
            *pVal = Bstr::fromUtf8(describe(value)).detach();
            return S_OK;
        });
    }
    // Copies by length, so embedded zeros come back too. A null text returns an allocated empty
    // string, which leaves null to mean that the allocation failed.
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* pVal) override {
        *pVal = text ? SysAllocStringLen(text, SysStringLen(text)) : SysAllocString(L"");
        return *pVal ? S_OK : E_OUTOFMEMORY;
    }
    // Works in floating point, so 5 gives 2.5.
    HRESULT STDMETHODCALLTYPE Half(DOUBLE value, DOUBLE* pVal) override {
        *pVal = value / 2;
        return S_OK;
    }
    // A switch is on only at -1, judged by its 16-bit value.
    HRESULT STDMETHODCALLTYPE SwitchVariant(VARIANT value, LONG* pVal) override {
        *pVal = static_cast<SHORT>(value.iVal) == -1 ? 1 : 0;
        return S_OK;
    }
    // Compares all 32 bits: 65535 gives 0 here, though its low 16 bits read as a SHORT are -1.
    HRESULT STDMETHODCALLTYPE SwitchLong(LONG value, LONG* pVal) override {
        *pVal = value == -1 ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Split(BSTR text, BSTR* head, LONG* length, LONG* pVal) override {
        // Null and empty text take the same path: status 1 with S_FALSE, which is a success code,
        // and head and length are not written. The text "abc" gives head "a", length 3 and status
        // 0.
        if (!text || !SysStringLen(text)) {
            *pVal = 1;
            return S_FALSE;
        }
        *head = SysAllocStringLen(text, 1);
        *length = static_cast<LONG>(SysStringLen(text));
        *pVal = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override {
        *pVal = SysAllocStringLen(name_.view().data(), name_.length());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR newVal) override {
        // SysStringLen gives 0 for null, so a null value stores an empty name.
        name_ = Bstr(std::wstring_view(newVal ? newVal : L"", SysStringLen(newVal)));
        return S_OK;
    }
    // Sets the out value and fails all the same: a caller that overlooked the HRESULT would show
    // 99.
    HRESULT STDMETHODCALLTYPE Fail(LONG* pVal) override {
        *pVal = 99;
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE AskPin(BSTR* pin, BSTR* note, LONG* pVal) override {
        return keystead::com::guard([&] {
            PinDialog dialog;
            // Any end other than OK reports 28 with S_FALSE and leaves pin and note unwritten.
            if (dialog.DoModal() != IDOK) {
                *pVal = 28;
                return S_FALSE;
            }
            *pin = Bstr(std::wstring_view(dialog.pin)).detach();
            *note = Bstr(std::wstring_view(dialog.note)).detach();
            *pVal = 0;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE ChooseRow(BSTR* pVal) override {
        return keystead::com::guard([&] {
            ListDialog dialog;
            // A cancelled dialog yields an empty string and still S_OK, so script tells a choice
            // from a cancel by the text alone.
            INT_PTR result = dialog.DoModal();
            *pVal = Bstr(std::wstring_view(result == IDOK ? dialog.chosen : L"")).detach();
            return S_OK;
        });
    }
    // Passes type on as the message box flags and returns the id of the button pressed: with
    // MB_YESNO (4), Yes gives 6.
    HRESULT STDMETHODCALLTYPE Alert(BSTR text, LONG type, LONG* pVal) override {
        *pVal = MessageBoxW(nullptr, text ? text : L"", L"Test", static_cast<UINT>(type));
        return S_OK;
    }
    // The caller receives a reference of its own and must release it, hence the AddRef.
    HRESULT STDMETHODCALLTYPE Self(IDispatch** pVal) override {
        *pVal = static_cast<IDispatch*>(this);
        (*pVal)->AddRef();
        return S_OK;
    }
    // COM promises a stable pointer only for IUnknown, so both sides are queried for it before
    // comparing; two IDispatch pointers to one object may differ. The test of mine keeps two nulls
    // from counting as equal, and a null other gives 0. Each successful query added a reference,
    // which is released below.
    HRESULT STDMETHODCALLTYPE IsSelf(IDispatch* other, LONG* pVal) override {
        IUnknown* mine = nullptr;
        IUnknown* theirs = nullptr;
        static_cast<IDispatch*>(this)->QueryInterface(IID_IUnknown,
                                                      reinterpret_cast<void**>(&mine));
        if (other) {
            other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
        }
        *pVal = mine && mine == theirs ? 1 : 0;
        if (mine) {
            mine->Release();
        }
        if (theirs) {
            theirs->Release();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Nothing() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* pVal) override {
        *pVal = count_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Count(LONG newVal) override {
        count_ = newVal;
        return S_OK;
    }

private:
    Bstr name_{std::wstring_view(L"")};
    LONG count_ = 0;
};

}  // namespace

KEYSTEAD_COM_SERVER(CPagehostTestCtrl)
