// A scriptable object without IOleObject, as Pickwell is: the host creates
// it without a site.
#include <string>

#include "platform/control.h"

namespace {

using keystead::com::Bstr;

// The class, interface and type library ids differ only in their last byte: 01, 02 and 03.
constexpr CLSID kClassId = {
    0x7C2E41A1, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x71, 0x01}};
constexpr IID kInterfaceId = {
    0x7C2E41A1, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x71, 0x02}};
constexpr GUID kTypeLibId = {
    0x7C2E41A1, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x71, 0x03}};

struct IPagehostTestObject : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Hello(BSTR name, BSTR* pVal) = 0;
};

class CPagehostTestObject
    : public keystead::com::DispatchObject<CPagehostTestObject, IPagehostTestObject> {
public:
    static const keystead::com::Registration& registration() {
        // A local static is built on the first call and lives until the process ends, so the
        // returned reference stays valid.
        static const keystead::com::Registration table{
            .classId = kClassId,
            .typeLibId = kTypeLibId,
            .description = "PagehostTestObject Class",
            .progId = "PagehostTest.Object.1",
            .versionIndependentProgId = "PagehostTest.Object",
        };
        return table;
    }
    static const IID& interfaceId() { return kInterfaceId; }
    static const keystead::com::DispatchTable& dispatchTable() {
        // Hello is bound to dispatch id 1, and the strings follow its parameter order, so a change
        // to the signature has to be repeated here.
        static const keystead::com::DispatchTable table({
            Members::method<&CPagehostTestObject::Hello>(1, "Hello",
                                                         {"name", "[out, retval] pVal"}),
        });
        return table;
    }

    // A null name counts as empty: SysStringLen(nullptr) is 0 and the result is "hello, ", while
    // "Ann" gives "hello, Ann". detach releases the string from the temporary Bstr, so it survives
    // the return and the caller must free it.
    HRESULT STDMETHODCALLTYPE Hello(BSTR name, BSTR* pVal) override {
        return keystead::com::guard([&] {
            std::wstring text = L"hello, ";
            text.append(name ? name : L"", SysStringLen(name));
            *pVal = Bstr(std::wstring_view(text)).detach();
            return S_OK;
        });
    }
};

}  // namespace

KEYSTEAD_COM_SERVER(CPagehostTestObject)
