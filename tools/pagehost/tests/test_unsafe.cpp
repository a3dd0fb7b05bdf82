// A scriptable object that refuses to be marked safe for scripting: the
// host must not run it.
#include "platform/control.h"

namespace {

// These ids differ from those of the other test object in the first field and in the last two
// bytes, so both classes can be registered side by side.
constexpr CLSID kClassId = {
    0x7C2E41A2, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x72, 0x01}};
constexpr IID kInterfaceId = {
    0x7C2E41A2, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x72, 0x02}};
constexpr GUID kTypeLibId = {
    0x7C2E41A2, 0x5D3B, 0x4E8F, {0xA1, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x72, 0x03}};

struct IPagehostTestUnsafe : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Touch(LONG* pVal) = 0;
};

class CPagehostTestUnsafe
    : public keystead::com::DispatchObject<CPagehostTestUnsafe, IPagehostTestUnsafe> {
public:
    static const keystead::com::Registration& registration() {
        static const keystead::com::Registration table{
            .classId = kClassId,
            .typeLibId = kTypeLibId,
            .description = "PagehostTestUnsafe Class",
            .progId = "PagehostTest.Unsafe.1",
            .versionIndependentProgId = "PagehostTest.Unsafe",
        };
        return table;
    }
    static const IID& interfaceId() { return kInterfaceId; }
    static const keystead::com::DispatchTable& dispatchTable() {
        static const keystead::com::DispatchTable table({
            Members::method<&CPagehostTestUnsafe::Touch>(1, "Touch", {"[out, retval] pVal"}),
        });
        return table;
    }

    // Answers E_FAIL for every interface, mask and option set, which is why the parameters have no
    // names. A host that asks for safety through this method gets a failure before it has called
    // Touch.
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID, DWORD, DWORD) override {
        return E_FAIL;
    }
    // Succeeds with the fixed value 1, so if a script does get through, the call leaves a visible
    // result and cannot be mistaken for a refusal.
    HRESULT STDMETHODCALLTYPE Touch(LONG* pVal) override {
        *pVal = 1;
        return S_OK;
    }
};

}  // namespace

KEYSTEAD_COM_SERVER(CPagehostTestUnsafe)
