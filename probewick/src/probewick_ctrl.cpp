// CProbewickCtrl: the token certificate check control, a scriptable object
// (no ActiveX control interfaces) that its container sites through
// IObjectWithSite. Ten dispatch members drive one CCheckTokenCert: the
// module name, the common-name and subject filters, the expiry and
// private-key switches, the check with the PIN, the matched names, and the
// common members FullPath and getRegistryValueStr.
//
// Members that reach the token or the registry (check, getRegistryValueStr)
// first check the hosting page's address, as the signing controls do, and
// refuse a page that is not on an allowed host with 61.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/control.h"
#include "platform/secret.h"
#include "probewick/check_token_cert.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/page_address.h"

#ifndef KEYSTEAD_PROBEWICK_CLSID
#error "KEYSTEAD_PROBEWICK_CLSID must be defined by the build"
#endif

namespace {

using keystead::com::narrowText;

const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Probewick", KEYSTEAD_PROBEWICK_CLSID, KEYSTEAD_PROBEWICK_IID, KEYSTEAD_PROBEWICK_LIBID);
    return id;
}

constexpr int kInvalidParameter = 1;
constexpr int kPageRefused = 61;
constexpr int kUnknownError = 99;
// The longest module name the engine is given.
constexpr std::size_t kMaxModuleName = 255;
constexpr const char kEtokenName[] = "ETOKEN.DLL";
constexpr const char kLongNameText[] = "pkcs11LibName longer than 255 characters";

// A switch passed as VARIANT is on only for VARIANT_TRUE in its 16-bit value.
bool switchOn(const VARIANT& value) {
    return value.iVal == VARIANT_TRUE;
}

// The letters a to z turned into A to Z; every other byte (those of
// multi-byte characters included) stays.
std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

// The dual interface, slots in DISPID order.
struct IProbewickCtrl : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setSearchCN(BSTR cn, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setSearchSubject(BSTR subject, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setPKCS11LibName(BSTR pkcs11LibName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CheckPrivateKey(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE check(BSTR tokenLoginPin, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getMatchedCN(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getRegistryValueStr(ULONG regRootKey, BSTR regDir,
                                                          BSTR regKeyName, BSTR* regValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CheckCertExpired(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) = 0;
};

class CProbewickCtrl : public keystead::com::SitedDispatchObject<CProbewickCtrl, IProbewickCtrl>,
                       public keystead::control::IdentifiedBy<&identity> {
public:
    static const keystead::com::DispatchTable& dispatchTable() {
        using C = CProbewickCtrl;
        static const keystead::com::DispatchTable table({
            Members::get<&C::get_LastErrorStr>(1, "LastErrorStr"),
            Members::method<&C::setSearchCN>(2, "setSearchCN", {"cn", "[out, retval] pVal"}),
            Members::method<&C::setSearchSubject>(3, "setSearchSubject",
                                                  {"subject", "[out, retval] pVal"}),
            Members::method<&C::setPKCS11LibName>(4, "setPKCS11LibName",
                                                  {"pkcs11LibName", "[out, retval] pVal"}),
            Members::put<&C::put_CheckPrivateKey>(5, "CheckPrivateKey"),
            Members::method<&C::check>(6, "check", {"tokenLoginPin", "[out, retval] pVal"}),
            Members::method<&C::getMatchedCN>(7, "getMatchedCN", {"[out, retval] pVal"}),
            Members::method<&C::getRegistryValueStr>(
                8, "getRegistryValueStr",
                {"regRootKey", "regDir", "regKeyName", "[out, retval] regValue"}),
            Members::put<&C::put_CheckCertExpired>(9, "CheckCertExpired"),
            Members::get<&C::get_FullPath>(10, "FullPath"),
        });
        return table;
    }

    // ---------------------------------------------------------------------
    // The four members with a code

    HRESULT STDMETHODCALLTYPE setSearchCN(BSTR cn, LONG* pVal) override {
        return withCode(pVal, "setSearchCN", "cn", cn, [&](const std::string& text) {
            return m_cCheck.setSearchCN(text.c_str());
        });
    }

    HRESULT STDMETHODCALLTYPE setSearchSubject(BSTR subject, LONG* pVal) override {
        return withCode(
            pVal, "setSearchSubject", "setSearchSubject", subject,
            [&](const std::string& text) { return m_cCheck.setSearchSubject(text.c_str()); });
    }

    HRESULT STDMETHODCALLTYPE setPKCS11LibName(BSTR pkcs11LibName, LONG* pVal) override {
        return withCode(pVal, "setPKCS11LibName", "pkcs11LibName", pkcs11LibName,
                        [&](const std::string& text) { return setModuleName(text); });
    }

    HRESULT STDMETHODCALLTYPE check(BSTR tokenLoginPin, LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                if (!pageAllowed("check")) {
                    *pVal = kPageRefused;
                    return S_FALSE;
                }
                // The PIN's only narrow copy, wiped when the check is over.
                const keystead::SecretText pin =
                    keystead::SecretText::adopt(narrowText(tokenLoginPin));
                if (pin.empty()) {
                    setLastError(
                        "CCheckTokenCert::check -> error during invalid parameter(tokenLoginPin)!");
                    *pVal = kInvalidParameter;
                    return S_FALSE;
                }
                return finish(pVal, "check", m_cCheck.check(pin.c_str()));
            },
            [&] {
                setLastError("CCheckTokenCert::check -> Unknown error");
                *pVal = kUnknownError;
                return S_FALSE;
            });
    }

    // ---------------------------------------------------------------------
    // Switches and results

    HRESULT STDMETHODCALLTYPE put_CheckPrivateKey(VARIANT newVal) override {
        m_cCheck.m_bCheckPrivateKey = switchOn(newVal);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_CheckCertExpired(VARIANT newVal) override {
        m_cCheck.m_bCheckCertExpired = switchOn(newVal);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE getMatchedCN(BSTR* pVal) override {
        return keystead::control::textProperty(pVal, m_cCheck.matchedCN());
    }

    HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) override {
        return keystead::control::textProperty(pVal, m_chLastErrorStr);
    }

    // ---------------------------------------------------------------------
    // Common members

    HRESULT STDMETHODCALLTYPE getRegistryValueStr(ULONG regRootKey, BSTR regDir, BSTR regKeyName,
                                                  BSTR* regValue) override {
        if (regValue == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                if (!pageAllowed("getRegistryValueStr")) {
                    return S_FALSE;
                }
                if (narrowText(regDir).empty()) {
                    setLastError(
                        "CCheckTokenCert::getRegistryValueStr -> error during invalid "
                        "parameter(regDir)!");
                    return S_FALSE;
                }
                if (narrowText(regKeyName).empty()) {
                    setLastError(
                        "CCheckTokenCert::getRegistryValueStr -> error during invalid "
                        "parameter(regKeyName)!");
                    return S_FALSE;
                }
                return ::getRegistryValueStr(regRootKey, regDir, regKeyName, regValue,
                                             m_chLastErrorStr);
            },
            [] { return S_FALSE; });
    }

    HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) override { return FullPath(pVal); }

private:
    // False, with 61's text, when the hosting page is not on an allowed host
    // (or has no address).
    bool pageAllowed(const char* member) {
        if (IsWebCtl(clientSite()) == kPageAllowed) {
            return true;
        }
        setLastError("CCheckTokenCert::%s -> %s", member, kRefusedPageText);
        return false;
    }

    // The engine's code: 0 leaves the text as it was; any other writes the
    // member's embedding of the engine's text.
    HRESULT finish(LONG* pVal, const char* member, int code) {
        const char* detail = m_pchDetail ? m_pchDetail : m_cCheck.getErrMsg();
        m_pchDetail = nullptr;
        *pVal = code;
        if (code == 0) {
            return S_OK;
        }
        setLastError("CCheckTokenCert::%s -> %s", member, detail);
        return S_FALSE;
    }

    // A member with one text argument and a code: an empty or missing text
    // gives 1 and the argument's text; otherwise body gives the engine's code.
    template <class Body>
    HRESULT withCode(LONG* pVal, const char* member, const char* argument, BSTR value, Body body) {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                const std::string text = narrowText(value);
                if (text.empty()) {
                    setLastError("CCheckTokenCert::%s -> error during invalid parameter(%s)!",
                                 member, argument);
                    *pVal = kInvalidParameter;
                    return S_FALSE;
                }
                return finish(pVal, member, body(text));
            },
            [&] {
                setLastError("CCheckTokenCert::%s -> Unknown error", member);
                *pVal = kUnknownError;
                return S_FALSE;
            });
    }

    // The module name in upper case; the eToken module is taken from the
    // control's own directory. A name longer than 255 characters is refused
    // and the engine keeps its name.
    int setModuleName(const std::string& name) {
        std::string moduleName = upperCase(name);
        if (moduleName == kEtokenName) {
            moduleName = libraryDirectory() + kEtokenName;
        }
        if (moduleName.size() > kMaxModuleName) {
            m_pchDetail = kLongNameText;
            return kInvalidParameter;
        }
        return m_cCheck.setPKCS11LibName(moduleName.c_str());
    }

    CCheckTokenCert m_cCheck;
    char m_chLastErrorStr[kLastErrorStrSize] = {};
    keystead::control::ErrorTextWriter setLastError{m_chLastErrorStr};
    // A detail of the control's own in place of the engine's text, for the
    // next failure finish reports.
    const char* m_pchDetail = nullptr;
};

KEYSTEAD_COM_SERVER(CProbewickCtrl)
