// The base of the signing controls: an ActiveX control that keeps the
// last-error text and offers the members every signing control has alike,
// LastErrorStr, EnableLoginAgency, LoginAgencyType, ShowGR,
// getRegistryValueStr, FullPath and setLanguage. The control's dual
// interface declares them; the control names them in its dispatch table as
// its own (&CInkstoneCtrl::ShowGR).
//
// The control class T gives this base (as a friend) signingClient(), the
// client whose login agency the two puts set. The captcha dialog of ShowGR
// is Wardlight's, which the toolkit does not link: the control hands it in.
//
//   class CInkstoneCtrl
//       : public keystead::control::SigningControl<CInkstoneCtrl, IInkstoneCtrl, &ShowZERNGR>,
//         public keystead::control::IdentifiedBy<&identity, &kActiveX> {
//       friend SigningControl;
//       CRSASignatureClientUI& signingClient() { return m_cClient; }
//       ...
//   };
#pragma once

#include "platform/control.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/error_text.h"

namespace keystead::control {

template <class T, class Itf, int (*captchaDialog)()>
class SigningControl : public com::ActiveXControl<T, Itf> {
public:
    HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) override {
        return textProperty(pVal, m_chLastErrorStr);
    }

    // -1 turns the login agency on, any other value off.
    HRESULT STDMETHODCALLTYPE put_EnableLoginAgency(LONG newVal) override {
        client().m_bEnableLoginAgency = newVal == -1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE put_LoginAgencyType(LONG newVal) override {
        client().m_iLoginAgencyType = newVal;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ShowGR(LONG* retVal) override {
        return captchaMember(retVal, captchaDialog);
    }

    HRESULT STDMETHODCALLTYPE getRegistryValueStr(ULONG regRootKey, BSTR regDir, BSTR regKeyName,
                                                  BSTR* regValue) override {
        return ::getRegistryValueStr(this->clientSite(), regRootKey, regDir, regKeyName, regValue,
                                     m_chLastErrorStr);
    }

    HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) override { return FullPath(pVal); }

    HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) override {
        return ::setLanguage(language, pVal, m_chLastErrorStr);
    }

protected:
    char m_chLastErrorStr[kLastErrorStrSize] = {};
    ErrorTextWriter setLastError{m_chLastErrorStr};

private:
    auto& client() { return static_cast<T*>(this)->signingClient(); }
};

}  // namespace keystead::control
