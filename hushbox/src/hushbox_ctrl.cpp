// CHushboxCtrl: the PIN encryption control. It checks the hosting page's
// address and turns a user id and PIN into the encrypted block of its one
// CPasswordClient, under a server key given in hexadecimal or as a
// certificate.
#include <cstdio>
#include <cstring>
#include <string>

#include "hushbox/password_client.h"
#include "platform/control.h"
#include "platform/secret.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/page_address.h"

#ifndef KEYSTEAD_HUSHBOX_CLSID
#error "KEYSTEAD_HUSHBOX_CLSID must be defined by the build"
#endif

namespace {

using keystead::com::narrowText;

// The control class takes the address of this function as a template argument; the static inside
// is built at the first call and shared from then on.
const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Hushbox", KEYSTEAD_HUSHBOX_CLSID, KEYSTEAD_HUSHBOX_IID, KEYSTEAD_HUSHBOX_LIBID);
    return id;
}

// What the control registers beyond a scriptable object.
constexpr keystead::control::ControlIdentity::ActiveX kActiveX{
    .miscStatus = 131473, .toolboxBitmap = 102, .insertable = true};

// The results of the control's page check.
constexpr int kUrlRefused = 61;
// Equal to the code encryptCall gives for an unexpected exception, so a caller tells the two apart
// by LastErrorStr.
constexpr int kNoPageAddress = 99;

// The PIN as narrow text, in the self-wiping secret type.
keystead::SecretText pinText(BSTR text) {
    return keystead::SecretText::adopt(narrowText(text));
}

}  // namespace

// The dual interface, slots in DISPID order.
struct IHushboxCtrl : IDispatch {
    // Callers bound to the interface reach these by their place after the IDispatch slots, so a
    // new member goes at the end and the order stays.
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EncryptedBlock(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE encrypt_PINByPublicKey(LONG modulusBits, BSTR modulus,
                                                             BSTR exponents, BSTR userId,
                                                             BSTR userPIN, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE encrypt_PINByCert(BSTR serverCert, BSTR userId, BSTR userPIN,
                                                        LONG* pVal) = 0;
};

// Both encrypt methods have the same shape: encryptCall checks the page, the lambda converts and
// checks the arguments, and clientResult passes on the client's code. A text argument that
// converts to nothing is refused with 1 before the client is called, so a call on an allowed page
// either ends at its first bad argument or goes to m_cPasswordClient once.
class CHushboxCtrl : public keystead::com::ActiveXControl<CHushboxCtrl, IHushboxCtrl>,
                     public keystead::control::IdentifiedBy<&identity, &kActiveX> {
public:
    static const keystead::com::DispatchTable& dispatchTable() {
        // The number in each entry is the DISPID a script call arrives with, and the names stand
        // in the order of the method's parameters. An entry has to change together with
        // IHushboxCtrl.
        static const keystead::com::DispatchTable table({
            Members::get<&CHushboxCtrl::get_LastErrorStr>(1, "LastErrorStr"),
            Members::get<&CHushboxCtrl::get_EncryptedBlock>(2, "EncryptedBlock"),
            Members::method<&CHushboxCtrl::encrypt_PINByPublicKey>(
                3, "encrypt_PINByPublicKey",
                {"modulusBits", "modulus", "exponents", "userId", "userPIN", "[out, retval] pVal"}),
            Members::method<&CHushboxCtrl::encrypt_PINByCert>(
                4, "encrypt_PINByCert", {"serverCert", "userId", "userPIN", "[out, retval] pVal"}),
        });
        return table;
    }

    CHushboxCtrl() = default;
    ~CHushboxCtrl() = default;

    HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) override {
        return keystead::control::textProperty(pVal, m_chLastErrorStr);
    }

    HRESULT STDMETHODCALLTYPE get_EncryptedBlock(BSTR* pVal) override {
        // getEncryptedBlock is NULL until a block is built, and a run that fails early leaves the
        // block of the run before in place. The returned code tells whether the text belongs to
        // the last call.
        return keystead::control::textProperty(pVal, m_cPasswordClient.getEncryptedBlock());
    }

    HRESULT STDMETHODCALLTYPE encrypt_PINByPublicKey(LONG modulusBits, BSTR modulus, BSTR exponents,
                                                     BSTR userId, BSTR userPIN,
                                                     LONG* pVal) override {
        return encryptCall("encrypt_PINByPublicKey", pVal, [&] {
            // The two sizes give RSA blocks of 64 and 128 bytes, which fit the one-byte length K.
            // The client checks later that the modulus really has this length.
            if (modulusBits != 512 && modulusBits != 1024) {
                return refuse("encrypt_PINByPublicKey", "modulusBits", "!");
            }
            const std::string modulusText = narrowText(modulus);
            if (modulusText.empty()) {
                return refuse("encrypt_PINByPublicKey", "modulus", "!");
            }
            const std::string exponentsText = narrowText(exponents);
            if (exponentsText.empty()) {
                return refuse("encrypt_PINByPublicKey", "exponents", "!");
            }
            const std::string id = narrowText(userId);
            if (id.empty()) {
                return refuse("encrypt_PINByPublicKey", "UserId", "!");
            }
            // pin lives to the end of the lambda, so the pointer handed to the client stays valid
            // for the whole run.
            const keystead::SecretText pin = pinText(userPIN);
            if (pin.empty()) {
                return refuse("encrypt_PINByPublicKey", "UserPIN", "!");
            }
            return clientResult("encrypt_PINByPublicKey",
                                m_cPasswordClient.encrypt_PINByPublicKey(
                                    static_cast<int>(modulusBits), modulusText.c_str(),
                                    exponentsText.c_str(), id.c_str(), pin.c_str()));
        });
    }

    HRESULT STDMETHODCALLTYPE encrypt_PINByCert(BSTR serverCert, BSTR userId, BSTR userPIN,
                                                LONG* pVal) override {
        return encryptCall("encrypt_PINByCert", pVal, [&] {
            const std::string certificate = narrowText(serverCert);
            if (certificate.empty()) {
                return refuse("encrypt_PINByCert", "serverCert", "!");
            }
            const std::string id = narrowText(userId);
            if (id.empty()) {
                return refuse("encrypt_PINByCert", "UserId", "!");
            }
            const keystead::SecretText pin = pinText(userPIN);
            if (pin.empty()) {
                return refuse("encrypt_PINByCert", "UserPIN", "");
            }
            return clientResult(
                "encrypt_PINByCert",
                m_cPasswordClient.encrypt_PINByCert(certificate.c_str(), id.c_str(), pin.c_str()));
        });
    }

    // The control's own page check: 0 allowed, 61 a host that is not listed
    // (also an address that cannot be split), 99 no address.
    int IsWebCtl() {
        std::string url;
        getPageURL(clientSite(), url);
        if (url.empty()) {
            setLastError("CHushboxCtrl::IsWebCtl -> can't get IE URL string");
            return kNoPageAddress;
        }
        // The :: picks the global function, which the member of the same name hides. Any answer
        // other than kPageAllowed becomes 61.
        return ::IsWebCtl(url) == kPageAllowed ? 0 : kUrlRefused;
    }

private:
    // mark ends the message: with an empty one, a missing PIN in encrypt_PINByCert reads "error
    // during invalid parameter(UserPIN)", and the other refusals add an exclamation mark. The 1
    // matches the client's own code for a bad parameter.
    int refuse(const char* method, const char* argument, const char* mark) {
        setLastError("CHushboxCtrl::%s -> error during invalid parameter(%s)%s", method, argument,
                     mark);
        return 1;
    }

    // The client's text is copied only on failure; a success leaves LastErrorStr as it was.
    int clientResult(const char* method, int code) {
        if (code != 0) {
            setLastError("CHushboxCtrl::%s -> %s", method, m_cPasswordClient.getErrMsg());
        }
        return code;
    }

    // The page check, then the method's own work; the code goes to pVal,
    // S_OK exactly for 0.
    template <class Work>
    HRESULT encryptCall(const char* method, LONG* pVal, Work work) {
        // Both callables below write through pVal, so it is tested before the guard.
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                // A refused page ends here, before any argument is converted, so its PIN is not
                // even read.
                if (const int check = IsWebCtl()) {
                    *pVal = check;
                    return S_FALSE;
                }
                *pVal = work();
                return *pVal == 0 ? S_OK : S_FALSE;
            },
            [&] {
                *pVal = 99;
                setLastError("CHushboxCtrl::%s -> Unknown error", method);
                return S_FALSE;
            });
    }

    CPasswordClient m_cPasswordClient;
    char m_chLastErrorStr[kLastErrorStrSize] = {};
    // Declared after the buffer it writes to, so the buffer already exists when the writer is
    // built.
    keystead::control::ErrorTextWriter setLastError{m_chLastErrorStr};
};

KEYSTEAD_COM_SERVER(CHushboxCtrl)
