// What every control class repeats around its own members: its identifiers
// and registration (and the static members that give them to the COM
// server), the writer of its last-error text, the text properties, the
// library's message boxes and the captcha member.
//
//   const keystead::control::ControlIdentity& identity() {
//       static const keystead::control::ControlIdentity id(
//           "Inkstone", KEYSTEAD_INKSTONE_CLSID, KEYSTEAD_INKSTONE_IID, KEYSTEAD_INKSTONE_LIBID);
//       return id;
//   }
//   ...
//   char m_chLastErrorStr[kLastErrorStrSize] = {};
//   keystead::control::ErrorTextWriter setLastError{m_chLastErrorStr};
#pragma once

#include <string>
#include <string_view>

#include "codes/pin_codes.h"
#include "platform/control.h"
#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/wintypes.h"
#include "toolkit/control_members.h"
#include "toolkit/error_text.h"

namespace keystead::control {

// A control's class, interface and type-library identifiers, read once from
// its build settings, and the names its registration is made of: the stem
// "Inkstone" gives "InkstoneCtrl Class", "Inkstone.InkstoneCtrl.1" and
// "Inkstone.InkstoneCtrl".
class ControlIdentity {
public:
    // The settings are GUIDs in the braced form; anything else throws
    // std::invalid_argument.
    ControlIdentity(std::string_view stem, std::string_view classIdSetting,
                    std::string_view interfaceIdSetting, std::string_view typeLibIdSetting);
    ControlIdentity(const ControlIdentity&) = delete;
    ControlIdentity& operator=(const ControlIdentity&) = delete;

    const CLSID& classId() const { return classId_; }
    const IID& interfaceId() const { return interfaceId_; }
    const GUID& typeLibId() const { return typeLibId_; }

    // What an ActiveX control registers beyond a scriptable object.
    struct ActiveX {
        DWORD miscStatus = 0;
        int toolboxBitmap = 0;
        bool insertable = false;
        const com::AppIdRegistration* appId = nullptr;
    };

    // The registration of a scriptable object (no ActiveX control keys).
    // Its texts point into this object, which must outlive it.
    com::Registration registration() const;
    // The registration of an ActiveX control.
    com::Registration registration(const ActiveX& control) const;

private:
    CLSID classId_;
    IID interfaceId_;
    GUID typeLibId_;
    std::string description_;
    std::string progId_;
    std::string versionIndependentProgId_;
};

// The two static members the COM server asks a control class for,
// registration() and interfaceId(), answered from the control's identity;
// the registration is made once, as an ActiveX control's when activeX is
// given. A control class has them by deriving from this as well:
//
//   constexpr ControlIdentity::ActiveX kActiveX{.miscStatus = 132497, ...};
//   class CInkstoneCtrl : public com::ActiveXControl<CInkstoneCtrl, IInkstoneCtrl>,
//                         public keystead::control::IdentifiedBy<&identity, &kActiveX> {
template <const ControlIdentity& (*identity)(), const ControlIdentity::ActiveX* activeX = nullptr>
struct IdentifiedBy {
    static const com::Registration& registration() {
        static const com::Registration table = [] {
            if constexpr (activeX != nullptr) {
                return identity().registration(*activeX);
            } else {
                return identity().registration();
            }
        }();
        return table;
    }

    static const IID& interfaceId() { return identity().interfaceId(); }
};

// A text property: a new BSTR of the narrow text in pVal, NULL for a NULL
// text. S_OK; E_POINTER for a NULL pVal; E_OUTOFMEMORY or E_FAIL after an
// exception.
HRESULT textProperty(BSTR* pVal, const char* text);

// A message box of one of the library's strings, without an owner, with the
// icon given; titled with the library's name (its string captionId) unless
// captionId is 0.
void showLibraryMessage(const platform::ResourceLibrary& library, UINT textId, UINT captionId,
                        UINT icon = MB_ICONWARNING);

// ShowGR of the signing controls: the captcha dialog's result as the
// control's code in retVal. A dialog that could not be shown (-1) is passed
// on as it is: reporting 0 would tell the page the captcha passed. An
// exception gives 99 and S_FALSE.
template <class Dialog>
HRESULT captchaMember(LONG* retVal, Dialog showDialog) {
    if (retVal == nullptr) {
        return E_POINTER;
    }
    return com::guard(
        [&] {
            *retVal = pin::controlCodeOfDialogResult(showDialog());
            return S_OK;
        },
        [&] {
            *retVal = 99;
            return S_FALSE;
        });
}

// The token detection of initSecCtrl that the signing controls share. The
// module name: empty gives 63; "etoken.dll" is taken from ownDirectory (the
// control's library directory); a name that does not fit tokenLibName gives
// 63 and "<control>::initSecCtrl -> TokenLibName longer than 127 bytes".
// detect (Wardlight's DetectP11Token) answering 24 gives 63 with
// moduleRefused. Otherwise the name goes to tokenLibName and the count
// decides: none 62, two or more 64, both with detectNoToken 0; one gives 0
// with detectNoToken 1 when the token had to be inserted.
struct TokenDetection {
    int code = 0;
    bool moduleRefused = false;
};
constexpr std::size_t kTokenLibNameSize = 128;
using DetectTokens = int (*)(char* libName, int* tokenCount, bool& flag);
TokenDetection detectSigningToken(std::string name, const std::string& ownDirectory,
                                  const char* control, DetectTokens detect,
                                  char (&tokenLibName)[kTokenLibNameSize], int& detectNoToken,
                                  const ErrorTextWriter& setLastError);

}  // namespace keystead::control
