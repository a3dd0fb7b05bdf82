// CInkstoneCtrl: the RSA signature control. It checks the hosting page's
// address, detects the token through Wardlight, keeps the PIN policy in its
// one signing client and offers the three signing roads to the page.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codes/pin_codes.h"
#include "inkstone/inkstone_resources.h"
#include "inkstone/rsa_signature_client_ui.h"
#include "platform/control.h"
#include "platform/debug.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "toolkit/codec.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/heap.h"
#include "toolkit/page_address.h"
#include "toolkit/signing_control.h"
#include "wardlight/wardlight.h"

#ifndef KEYSTEAD_INKSTONE_CLSID
#error "KEYSTEAD_INKSTONE_CLSID must be defined by the build"
#endif

namespace {

// Exposes token signing to a web page as a COM control. The page must call initSecCtrl first:
// URLCheck starts as refused, and the signing methods go no further until the page check has set
// it to 0. Token detection then supplies the module name and the token state. Each signing method
// passes through signingCall, which copies that state into the one client and runs the method's
// road. A road's signature or message is copied into m_pchResult for the result properties, its
// code goes to *pVal, and failure texts gather in m_chLastErrorStr.
const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Inkstone", KEYSTEAD_INKSTONE_CLSID, KEYSTEAD_INKSTONE_IID, KEYSTEAD_INKSTONE_LIBID);
    return id;
}

// What the control registers beyond a scriptable object.
constexpr keystead::control::ControlIdentity::ActiveX kActiveX{
    .miscStatus = 132497, .toolboxBitmap = 102, .insertable = true};

using keystead::com::narrowText;

// The result of a page the address check refuses.
constexpr int kUrlRefused = 61;

// The token util's signature capacity is 8192 bytes: as hexadecimal with a
// NUL, no signature it can make overruns this.
constexpr std::size_t kSignatureTextSize = 2 * 8192 + 1;

}  // namespace

// The dual interface, slots in DISPID order.
struct IInkstoneCtrl : IDispatch {
    // The order of these declarations is the vtable that early-bound callers use. Moving,
    // inserting or removing one shifts the slots behind it, so a new member belongs at the end,
    // with the next DISPID in dispatchTable.
    virtual HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PWDCatch(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_EnableLoginAgency(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_resultHex(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE sign(BSTR signerCertB64, BSTR digestHex, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE signPKCS1(BSTR signerCertB64, BSTR digestMethod,
                                                BSTR dataContent, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE signFEDIMessage(BSTR signerCertB64, BSTR fediMessage,
                                                      LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_result(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE initSecCtrl(BSTR TokenLibName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_LoginAgencyType(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getRegistryValueStr(ULONG regRootKey, BSTR regDir,
                                                          BSTR regKeyName, BSTR* regValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShowGR(LONG* retVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) = 0;
};

class CInkstoneCtrl
    : public keystead::control::SigningControl<CInkstoneCtrl, IInkstoneCtrl, &ShowZERNGR>,
      public keystead::control::IdentifiedBy<&identity, &kActiveX> {
public:
    static const keystead::com::DispatchTable& dispatchTable() {
        // Ties each DISPID and script name to its method. Callers may hold the numbers as well as
        // the names, so an existing pair has to stay as it is. The parameter lists must follow the
        // method signatures, with the return value last.
        static const keystead::com::DispatchTable table({
            Members::put<&CInkstoneCtrl::put_PKCS11LibName>(1, "PKCS11LibName"),
            Members::get<&CInkstoneCtrl::get_LastErrorStr>(2, "LastErrorStr"),
            Members::put<&CInkstoneCtrl::put_PWDCatch>(3, "PWDCatch"),
            Members::put<&CInkstoneCtrl::put_EnableLoginAgency>(4, "EnableLoginAgency"),
            Members::get<&CInkstoneCtrl::get_resultHex>(5, "resultHex"),
            Members::method<&CInkstoneCtrl::sign>(
                6, "sign", {"signerCertB64", "digestHex", "[out, retval] pVal"}),
            Members::method<&CInkstoneCtrl::signPKCS1>(
                7, "signPKCS1",
                {"signerCertB64", "digestMethod", "dataContent", "[out, retval] pVal"}),
            Members::method<&CInkstoneCtrl::signFEDIMessage>(
                8, "signFEDIMessage", {"signerCertB64", "fediMessage", "[out, retval] pVal"}),
            Members::get<&CInkstoneCtrl::get_result>(9, "result"),
            Members::method<&CInkstoneCtrl::initSecCtrl>(10, "initSecCtrl",
                                                         {"TokenLibName", "[out, retval] pVal"}),
            Members::put<&CInkstoneCtrl::put_LoginAgencyType>(11, "LoginAgencyType"),
            Members::method<&CInkstoneCtrl::getRegistryValueStr>(
                12, "getRegistryValueStr",
                {"regRootKey", "regDir", "regKeyName", "[out, retval] regValue"}),
            Members::method<&CInkstoneCtrl::ShowGR>(13, "ShowGR", {"[out, retval] retVal"}),
            Members::get<&CInkstoneCtrl::get_FullPath>(14, "FullPath"),
            Members::method<&CInkstoneCtrl::setLanguage>(15, "setLanguage",
                                                         {"language", "[out, retval] pVal"}),
        });
        return table;
    }

    CInkstoneCtrl() = default;
    ~CInkstoneCtrl() = default;

    // ---------------------------------------------------------------------
    // Properties

    HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) override {
        return keystead::com::guard(
            [&] {
                m_iLastCode = 0;
                const std::string name = narrowText(newVal);
                // A refused name reaches the page as S_FALSE with the client's text wrapped in the
                // control's. A later successful initSecCtrl replaces the name set here by the
                // detected one.
                if (m_cClient.setPKCS11LibName(name.c_str()) != 0) {
                    setLastError("CZENRRSASignatureClientCtrl::setPKCS11LibName -> %s",
                                 m_cClient.getLastError());
                    return S_FALSE;
                }
                return S_OK;
            },
            [&] {
                m_iLastCode = 99;
                setLastError("CZENRRSASignatureClientCtrl::setPKCS11LibName -> Unknown error");
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE put_PWDCatch(LONG newVal) override {
        // Only -1, the COM value for true, switches this on; 1 counts as off. Switching it off
        // also empties the client's PIN marker, so an earlier login does not spare the next
        // digest-road call its prompt.
        m_cClient.m_bPWDCatch = newVal == -1;
        if (!m_cClient.m_bPWDCatch) {
            m_cClient.clearUserPIN();
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_resultHex(BSTR* pVal) override {
        // Holds the text of the last signing call that produced a result. A later failure does not
        // clear it, so it belongs to the current call only when that call returned 0.
        return keystead::control::textProperty(pVal, m_pchResult.get());
    }

    // The same text under a second name: after signFEDIMessage it is the signed message, not
    // hexadecimal.
    HRESULT STDMETHODCALLTYPE get_result(BSTR* pVal) override { return get_resultHex(pVal); }

    // ---------------------------------------------------------------------
    // Signing

    HRESULT STDMETHODCALLTYPE sign(BSTR signerCertB64, BSTR digestHex, LONG* pVal) override {
        // The lambda runs inside signingCall, before this method returns, so capturing the
        // arguments by reference is sound. The digest text is converted only after the page and
        // the certificate have been checked.
        return signingCall("sign", signerCertB64, pVal, [&](const std::string& certificate) {
            return signRaw(certificate, narrowText(digestHex));
        });
    }

    HRESULT STDMETHODCALLTYPE signPKCS1(BSTR signerCertB64, BSTR digestMethod, BSTR dataContent,
                                        LONG* pVal) override {
        return signingCall("signPKCS1", signerCertB64, pVal, [&](const std::string& certificate) {
            return signDigest(certificate, narrowText(digestMethod), dataContent);
        });
    }

    HRESULT STDMETHODCALLTYPE signFEDIMessage(BSTR signerCertB64, BSTR fediMessage,
                                              LONG* pVal) override {
        return signingCall("signFEDIMessage", signerCertB64, pVal,
                           [&](const std::string& certificate) {
                               return signMessage(certificate, narrowText(fediMessage));
                           });
    }

    // ---------------------------------------------------------------------
    // Page check and token detection

    HRESULT STDMETHODCALLTYPE initSecCtrl(BSTR TokenLibName, LONG* pVal) override {
        // Tested ahead of guard because both lambdas write through pVal.
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                m_iLastCode = 0;
                *pVal = 0;
                // The outcome is stored, not just tested: the signing methods read URLCheck later
                // instead of checking the address again. A new call of initSecCtrl renews it.
                URLCheck = IsWebCtl(clientSite());
                if (URLCheck != 0) {
                    showUrlRefused();
                    *pVal = m_iLastCode = kUrlRefused;
                    return S_FALSE;
                }
                *pVal = m_iLastCode = detectToken(narrowText(TokenLibName));
                // A failed detection is still S_OK here, with its code in *pVal; S_FALSE is kept
                // for a refused page or an unexpected failure. The signing methods differ: they
                // return S_FALSE for each nonzero code.
                return S_OK;
            },
            [&] {
                *pVal = m_iLastCode = 99;
                setLastError("CInkstoneCtrl::initSecCtrl ->Unknown error");
                return S_FALSE;
            });
    }

private:
    friend SigningControl;
    CRSASignatureClientUI& signingClient() { return m_cClient; }

    // Message box 101 with the warning icon, titled with the library's name.
    static void showUrlRefused() {
        keystead::control::showLibraryMessage(inkstone::resources(), inkstone::IDS_URL_CHECK,
                                              inkstone::IDS_PROJNAME);
    }

    // The start that the three signing methods share, then the road. The
    // road returns the code and writes its own text; S_OK exactly for 0.
    template <class Road>
    HRESULT signingCall(const char* method, BSTR signerCertB64, LONG* pVal, Road road) {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                m_iLastCode = 0;
                // Also true before the first initSecCtrl, since URLCheck starts at 61. The user
                // sees the message box and the page gets 61, but no error text is written.
                if (URLCheck != 0) {
                    showUrlRefused();
                    *pVal = m_iLastCode = kUrlRefused;
                    return S_FALSE;
                }
                // Copied afresh for each call, so the client works with the latest detection. The
                // count is the size of the source array, which therefore must not exceed the
                // client's 128 bytes.
                std::memcpy(m_cClient.m_chTokenLibName, cTokenLibName, sizeof cTokenLibName);
                // The client's PIN hook may ask for the token to be removed and reinserted only
                // when detection left detectNoToken at 0.
                m_cClient.m_bAskTokenInOut = detectNoToken == 0;
                const std::string certificate = narrowText(signerCertB64);
                // Checked here once for the three roads, so each road can rely on a certificate
                // text that is not empty.
                if (certificate.empty()) {
                    setLastError(
                        "CInkstoneCtrl::%s -> error during invalid parameter(signerCertB64)!",
                        method);
                    *pVal = m_iLastCode = 1;
                    return S_FALSE;
                }
                *pVal = m_iLastCode = road(certificate);
                return m_iLastCode == 0 ? S_OK : S_FALSE;
            },
            [&] {
                *pVal = m_iLastCode = 99;
                setLastError("CInkstoneCtrl::%s ->Unknown error", method);
                return S_FALSE;
            });
    }

    // The client's failure, its text inside the method's.
    int clientFailed(const char* method, int code) {
        // Has to run before another client call, which could overwrite the client's text. It
        // returns the code unchanged so that a road can report and leave in one statement.
        setLastError("CInkstoneCtrl::%s -> %s", method, m_cClient.getLastError());
        return code;
    }

    // Keeps a copy of a successful result; 2 when it cannot be had.
    int keepResult(const char* method, const char* result) {
        // The result must be a NUL-terminated string, not NULL. A 256-byte signature is 512
        // hexadecimal digits, so 513 bytes are allocated.
        const std::size_t size = std::strlen(result) + 1;
        keystead::HeapPtr<char> copy(static_cast<char*>(std::malloc(size)));
        if (!copy) {
            setLastError("CInkstoneCtrl::%s -> allocate m_pchResult memory(%zu) fail", method,
                         size);
            return 2;
        }
        std::memcpy(copy.get(), result, size);
        // The old result is replaced only after the copy is complete; when the allocation fails
        // the page still reads the previous one.
        m_pchResult = std::move(copy);
        return 0;
    }

    // The raw road: the client logs in by its policy, with Wardlight's dialog.
    int signRaw(const std::string& certificate, const std::string& digestHex) {
        // An empty block, which raw RSA would turn into a signature of
        // nothing reported as success, is refused before the token is
        // touched; bad hexadecimal comes back from the signing step as -1.
        if (digestHex.empty()) {
            setLastError("CInkstoneCtrl::sign -> error during invalid parameter(digestHex)!");
            return 1;
        }
        if (int rc = m_cClient.init()) {
            return clientFailed("sign", rc);
        }
        if (int rc = m_cClient.getCertID(certificate.c_str())) {
            return clientFailed("sign", rc);
        }
        if (int rc = m_cClient.loginForRawRoad(&ShowWardlight)) {
            // The dialog's own ends carry no text.
            return keystead::pin::endsWithoutPin(rc) ? rc : clientFailed("sign", rc);
        }
        std::string signature(kSignatureTextSize, '\0');
        if (int rc = m_cClient.signByPKCS11(digestHex.c_str(), signature.data())) {
            return clientFailed("sign", rc);
        }
        if (int rc = keepResult("sign", signature.c_str())) {
            return rc;
        }
        if (int rc = m_cClient.endRawRoadLogin()) {
            return clientFailed("sign", rc);
        }
        return 0;
    }

    // The digest road over the UTF-8 form of the data.
    int signDigest(const std::string& certificate, const std::string& digestMethod,
                   BSTR dataContent) {
        // SysStringLen counts UTF-16 units, not bytes, and accepts a NULL BSTR; the length is
        // passed on explicitly, so the conversion does not search for a terminator.
        const int characters =
            dataContent != nullptr ? static_cast<int>(SysStringLen(dataContent)) : 0;
        const int size = characters > 0 ? WideCharToMultiByte(CP_UTF8, 0, dataContent, characters,
                                                              nullptr, 0, nullptr, nullptr)
                                        : 0;
        // Missing or empty data ends here as well as a failed conversion, so an empty text is not
        // signed.
        if (size <= 0) {
            setLastError("CInkstoneCtrl::signPKCS1::WideCharToMultiByte -> %d",
                         static_cast<int>(GetLastError()));
            return 1;
        }
        std::string data(static_cast<std::size_t>(size) + 1, '\0');
        // With an explicit input length the function writes no NUL; the extra zero byte in data
        // supplies it. The single character "é" needs size 2 and gets a buffer of 3.
        WideCharToMultiByte(CP_UTF8, 0, dataContent, characters, data.data(), size, nullptr,
                            nullptr);
        // No login step appears here: on this road the client logs in itself and gets the PIN
        // through its virtual hook, which m_cClient's class answers with dialogs.
        if (int rc = m_cClient.signPKCS1ByPKCS11(certificate.c_str(), digestMethod.c_str(),
                                                 data.c_str())) {
            return clientFailed("signPKCS1", rc);
        }
        return keepResult("signPKCS1", m_cClient.m_pchResult.get());
    }

    // The financial EDI road.
    int signMessage(const std::string& certificate, const std::string& fediMessage) {
        if (fediMessage.empty()) {
            setLastError(
                "CInkstoneCtrl::signFEDIMessage -> error during invalid parameter(fediMessage)!");
            return 1;
        }
        if (int rc = m_cClient.signFEDIMessage(certificate.c_str(), fediMessage.c_str())) {
            return clientFailed("signFEDIMessage", rc);
        }
        // keepResult measures its argument with strlen, so a missing message has to be caught
        // before it.
        if (!m_cClient.m_pchResult) {
            setLastError("CInkstoneCtrl::signFEDIMessage -> no signed message");
            return 99;
        }
        return keepResult("signFEDIMessage", m_cClient.m_pchResult.get());
    }

    // Steps 4 to 8 of initSecCtrl: the module name and Wardlight's detection.
    int detectToken(std::string name) {
        // The helper fills cTokenLibName and detectNoToken and reports failures through
        // setLastError, so its nonzero code is passed on without a further text.
        const int code = keystead::control::detectSigningToken(
                             std::move(name), libraryDirectory(), "CInkstoneCtrl", &DetectP11Token,
                             cTokenLibName, detectNoToken, setLastError)
                             .code;
        if (code != 0) {
            return code;
        }
        // Reached only after a successful detection; on a failure the client keeps the module name
        // it had.
        m_cClient.setPKCS11LibName(cTokenLibName);
        char line[256];
        std::snprintf(line, sizeof line, "URLCheck=%d, cTokenLibName=%s, detectNoToken=%d",
                      URLCheck, cTokenLibName, detectNoToken);
        OutputDebugStringA(line);
        return 0;
    }

    int m_iLastCode = 0;
    keystead::HeapPtr<char> m_pchResult;
    // One client for the control's whole life: its session, login and PIN marker last from one
    // signing call to the next, which is what PWDCatch relies on.
    CRSASignatureClientUI m_cClient;
    // Starts as refused rather than 0, so that signing is closed until a page check has succeeded.
    int URLCheck = kUrlRefused;
    int detectNoToken = 0;
    char cTokenLibName[keystead::control::kTokenLibNameSize] = {};
};

KEYSTEAD_COM_SERVER(CInkstoneCtrl)
