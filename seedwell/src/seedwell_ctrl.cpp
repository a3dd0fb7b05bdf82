// CSeedwellCtrl: the certificate enrollment control. It checks the hosting
// page's address, starts its Token with the module the page names, builds a
// PKCS#10 request on a worker thread behind the progress dialog and
// installs the certificate the bank's CA issued for it.
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>

#include "platform/control.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "seedwell/csr_util.h"
#include "seedwell/dialogs.h"
#include "seedwell/enroll_request.h"
#include "seedwell/seedwell_resources.h"
#include "seedwell/token.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/page_address.h"

#ifndef KEYSTEAD_SEEDWELL_CLSID
#error "KEYSTEAD_SEEDWELL_CLSID must be defined by the build"
#endif

namespace {

using keystead::com::Bstr;
using keystead::com::narrowText;
using namespace seedwell;

// Built on first use and shared by the registration and the interface id, so both come from the
// same settings.
const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Seedwell", KEYSTEAD_SEEDWELL_CLSID, KEYSTEAD_SEEDWELL_IID, KEYSTEAD_SEEDWELL_LIBID);
    return id;
}
const keystead::com::AppIdRegistration& appId() {
    static const keystead::com::AppIdRegistration id{
        keystead::com::guidFromSetting(KEYSTEAD_SEEDWELL_APPID), "Seedwell", "Seedwell.DLL"};
    return id;
}

constexpr int kUrlRefused = 533;
constexpr int kLoginCancelled = 535;
constexpr int kNotStarted = 568;
constexpr int kException = 4095;
// Windows' answer for a file name that is too long.
constexpr int kNameTooLong = 206;
constexpr std::size_t kMinCertificateText = 128;

// Accepts exactly "en_us" in any mix of cases: "EN_US" matches, while "en-US" and "en" do not.
bool isEnglish(const std::wstring& language) {
    if (language.size() != 5) {
        return false;
    }
    const wchar_t* expected = L"en_us";
    for (std::size_t i = 0; i < 5; ++i) {
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(language[i]))) != expected[i]) {
            return false;
        }
    }
    return true;
}

// Changes only the letters a to z, independent of the locale; the bytes of other characters stay
// as they are.
std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The outcome of the login dialog.
enum class Login { LoggedIn, GivenUp, Cancelled };

}  // namespace

// The dual interface, slots in DISPID order.
struct ISeedwellCtrl : IDispatch {
    // Clients that call through the vtable depend on this order, so a slot must not be moved or
    // removed.
    virtual HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE createPkcs10(BSTR cnName, LONG keyLength, BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE installCert(BSTR strCert, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorCode(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) = 0;
};

class CSeedwellCtrl : public keystead::com::ActiveXControl<CSeedwellCtrl, ISeedwellCtrl> {
public:
    static const keystead::com::Registration& registration() {
        static const keystead::com::Registration table = identity().registration(
            {.miscStatus = 132497, .toolboxBitmap = IDB_SEEDWELL, .appId = &appId()});
        return table;
    }

    static const IID& interfaceId() { return identity().interfaceId(); }

    static const keystead::com::DispatchTable& dispatchTable() {
        // Scripts find the members by these names and numbers; the numbers have to follow the
        // slots of ISeedwellCtrl.
        static const keystead::com::DispatchTable table({
            Members::put<&CSeedwellCtrl::put_PKCS11LibName>(1, "PKCS11LibName"),
            Members::method<&CSeedwellCtrl::createPkcs10>(
                2, "createPkcs10", {"cnName", "keyLength", "[out, retval] pVal"}),
            Members::method<&CSeedwellCtrl::installCert>(3, "installCert",
                                                         {"strCert", "[out, retval] pVal"}),
            Members::get<&CSeedwellCtrl::get_FullPath>(4, "FullPath"),
            Members::get<&CSeedwellCtrl::get_LastErrorStr>(5, "LastErrorStr"),
            Members::get<&CSeedwellCtrl::get_LastErrorCode>(6, "LastErrorCode"),
            Members::method<&CSeedwellCtrl::setLanguage>(7, "setLanguage",
                                                         {"language", "[out, retval] pVal"}),
        });
        return table;
    }

    CSeedwellCtrl() = default;
    // A worker that outlived the progress dialog still uses the token: it
    // ends before the token does.
    ~CSeedwellCtrl() {
        if (m_hWorker != nullptr) {
            // There is no time limit, because m_token is a member and is destroyed right after
            // this body.
            WaitForSingleObject(m_hWorker, INFINITE);
            CloseHandle(m_hWorker);
        }
    }

    HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) override {
        return keystead::com::guard(
            [&] {
                // Cleared before any check, so that after a refusal or failure the control counts
                // as not started, even if an earlier module was running.
                m_bPKCS11Initialized = false;
                if (IsWebCtl(clientSite()) != 0) {
                    showAppMessage(IDS_URL_CHECK, MB_ICONWARNING);
                    m_iLastCode = kUrlRefused;
                    return S_OK;
                }
                // Initial() would set up the token anew while a given-up worker may still be
                // calling it.
                if (refuseWhileRequestRuns("QVEnroll::put_PKCS11LibName")) {
                    return S_FALSE;
                }
                std::string path = upperCased(narrowText(newVal));
                const char* filter = nullptr;
                // The name was upper-cased above, so "etoken.dll" matches as well. This one is
                // looked for in the control's own directory and started with the filter "eToken";
                // any other name goes to the token upper-cased and with no filter.
                if (path == "ETOKEN.DLL") {
                    BSTR directory = nullptr;
                    // This call also sets m_iLastCode; each way out below sets it again.
                    get_FullPath(&directory);
                    Bstr owner = Bstr::adopt(directory);
                    path = owner.utf8() + "ETOKEN.DLL";
                    filter = "eToken";
                }
                // With >= the longest name accepted is one byte shorter than the array, so the
                // zeroed array still ends in a NUL.
                if (path.size() >= sizeof m_token.m_chLibraryName) {
                    m_iLastCode = kNameTooLong;
                    setLastError(
                        "QVEnroll::put_PKCS11LibName -> module name longer than %zu "
                        "characters",
                        sizeof m_token.m_chLibraryName - 1);
                    return S_FALSE;
                }
                std::memset(m_token.m_chLibraryName, 0, sizeof m_token.m_chLibraryName);
                std::memcpy(m_token.m_chLibraryName, path.data(), path.size());
                const int rc = m_token.Initial(filter);
                if (rc != 0) {
                    setLastError("QVEnroll::put_PKCS11LibName -> %s", m_token.GetErrMsg());
                    m_iLastCode = rc;
                    return S_FALSE;
                }
                m_bPKCS11Initialized = true;
                m_iLastCode = 0;
                return S_OK;
            },
            [&] {
                m_iLastCode = kException;
                setLastError("QVEnroll::put_PKCS11LibName -> Unknown error");
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE createPkcs10(BSTR cnName, LONG keyLength, BSTR* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                *pVal = Bstr(L"").detach();
                if (keyLength != 1024 && keyLength != 2048) {
                    return S_OK;
                }
                const std::string commonName = narrowText(cnName);
                if (commonName.empty()) {
                    setLastError("QVEnroll::createPKCS100 failed, cnName is mull");
                    return S_FALSE;
                }
                if (!m_bPKCS11Initialized) {
                    m_iLastCode = kNotStarted;
                    setLastError("QVEnroll::createPkcs10 -> PKCS#11 module is not initial");
                    return S_FALSE;
                }
                // SetSubject refuses such a name too, but only on the worker; checking here spares
                // the user the PIN dialog and the token a key pair.
                if (commonName.size() > static_cast<std::size_t>(kMaxCommonNameLength)) {
                    m_iLastCode = code::kCannotEncode;
                    setLastError("QVEnroll::createPkcs10 -> cnName is longer than %d bytes",
                                 kMaxCommonNameLength);
                    return S_FALSE;
                }
                // Has to come before the login check, because IsLoggedIn and the login use the
                // token themselves.
                if (refuseWhileRequestRuns("QVEnroll::createPkcs10")) {
                    return S_FALSE;
                }
                if (!m_token.IsLoggedIn()) {
                    // A login that did not succeed leaves its code, as in
                    // installCert: a code of 0 would tell the page that the
                    // empty request was made.
                    if (const int code = loginFailureCode(login()); code != 0) {
                        m_iLastCode = code;
                        return S_FALSE;
                    }
                }
                std::string request;
                // True means only that the worker finished in time. If the request itself failed,
                // the page gets S_OK, an empty text and the reason in LastErrorCode.
                if (!runRequest(commonName, keyLength, request)) {
                    return S_FALSE;
                }
                // The request, or an empty text after a failed one.
                SysFreeString(*pVal);
                *pVal = Bstr::fromUtf8(request).detach();
                return S_OK;
            },
            [&] {
                SysFreeString(*pVal);
                *pVal = nullptr;
                *pVal = SysAllocString(L"");
                setLastError("QVEnroll::createPkcs10 -> Unknown error");
                return S_FALSE;
            });
    }

    // Logs in if needed and hands the PKCS#7 text to the token. Once pVal is known to be valid,
    // every way out puts the same code into *pVal and LastErrorCode, so a page may read either.
    HRESULT STDMETHODCALLTYPE installCert(BSTR strCert, LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                m_iLastCode = 0;
                *pVal = 0;
                const std::string certificate = narrowText(strCert);
                // Texts under 128 characters are turned away before the module is checked or a PIN
                // asked for.
                if (certificate.size() < kMinCertificateText) {
                    *pVal = m_iLastCode = code::kNoInput;
                    setLastError("QVEnroll::installCert -> invalid certificate");
                    return S_OK;
                }
                if (std::strlen(m_token.m_chLibraryName) < 4 || !m_bPKCS11Initialized) {
                    *pVal = m_iLastCode = kNotStarted;
                    setLastError("QVEnroll::installCert -> PKCS#11 module is not initial");
                    return S_OK;
                }
                if (refuseWhileRequestRuns("QVEnroll::installCert")) {
                    *pVal = m_iLastCode;
                    return S_FALSE;
                }
                if (!m_token.IsLoggedIn()) {
                    // The argument login() runs first and stores the number of tries that
                    // loginFailureCode then reads.
                    if (const int code = loginFailureCode(login()); code != 0) {
                        *pVal = m_iLastCode = code;
                        return S_FALSE;
                    }
                }
                const int rc = m_token.LoadPKCS7Certificate(certificate.c_str());
                HRESULT hr = S_OK;
                if (rc != 0) {
                    m_iLastCode = rc;
                    // The token's own text is passed on with this member's name in front.
                    setLastError("QVEnroll::installCert -> %s", m_token.GetErrMsg());
                    hr = S_FALSE;
                }
                *pVal = m_iLastCode;
                return hr;
            },
            [&] {
                *pVal = m_iLastCode = kException;
                setLastError("QVEnroll::installCert -> Unknown error");
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) override {
        const HRESULT hr = FullPath(pVal);
        // Reading this property replaces the last code, so a page that wants the code of an
        // earlier call must read LastErrorCode first.
        m_iLastCode = hr == S_OK ? 0 : kException;
        return hr == S_OK ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) override {
        return keystead::control::textProperty(pVal, m_chLastErrorStr);
    }

    HRESULT STDMETHODCALLTYPE get_LastErrorCode(LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        *pVal = m_iLastCode;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                // The length comes from the BSTR itself, and a null one becomes an empty text.
                const std::wstring text(language ? language : L"",
                                        language ? SysStringLen(language) : 0);
                // An empty text leaves the language as it is and still answers 0.
                if (!text.empty() && text.front() != L'\0') {
                    // Whatever is not "en_us" selects Traditional Chinese: "zh_tw" does, and so
                    // does "fr_fr".
                    const LANGID id = isEnglish(text)
                                          ? keystead::platform::kLanguageEnglish
                                          : keystead::platform::kLanguageTraditionalChinese;
                    // Either call affects only the thread that runs it, so the choice holds for
                    // texts loaded on that thread.
                    if (checkOSVersion() >= 2) {
                        SetThreadUILanguage(id);
                    } else {
                        SetThreadLocale(id);
                    }
                }
                *pVal = 0;
                return S_OK;
            },
            [&] {
                *pVal = kException;
                setLastError("CBrandtelTxnCtrl::setLanguage -> Unknow Error");
                return S_FALSE;
            });
    }

private:
    // An application message box without an owner; the library's name
    // titles the page-address message, the login's abort has no title.
    static void showAppMessage(UINT textId, UINT icon, bool titled = true) {
        keystead::control::showLibraryMessage(resources(), textId, titled ? UINT{IDS_PROJNAME} : 0u,
                                              icon);
    }

    // Shows the PIN dialog on the calling thread and returns once it has closed.
    Login login() {
        const auto& library = resources();
        std::wstring title = library.loadString(IDS_LOGIN_TITLE);
        std::wstring prompt = library.loadString(IDS_LOGIN_PROMPT);
        // The built-in texts step in when the library has no title or prompt for the dialog.
        CLOGIN dialog(title.empty() ? L"登入" : title, prompt.empty() ? L"請輸入密碼" : prompt);
        dialog.m_pToken = &m_token;
        const INT_PTR result = dialog.DoModal();
        // Kept because the dialog ends with this method, while loginFailureCode still has to tell
        // a locked PIN from wrong ones.
        m_iLoginTries = dialog.m_iTryCount;
        if (result == IDOK) {
            // The dialog also closes with IDOK after too many wrong PINs or a locked one;
            // m_bLoginOK tells these from a real login.
            return dialog.m_bLoginOK ? Login::LoggedIn : Login::GivenUp;
        }
        // Only a cancelled login is reported here; for a failed one the dialog has already shown
        // its message.
        showAppMessage(IDS_LOGIN_ABORTED, MB_ICONWARNING, false);
        return Login::Cancelled;
    }

    // 0 for a login that succeeded; else the code of its end: cancelled,
    // or given up after a locked PIN or the wrong ones.
    int loginFailureCode(Login outcome) const {
        switch (outcome) {
            case Login::Cancelled:
                return kLoginCancelled;
            case Login::GivenUp:
                return CLOGIN::isLockedTryCount(m_iLoginTries) ? code::kPinLocked : code::kWrongPin;
            case Login::LoggedIn:
                break;
        }
        return 0;
    }

    // A request given up while its worker still ran may still use the
    // token: until it no longer does, a member that would use it too is
    // refused with 4095 and "<member> -> another request is running".
    bool refuseWhileRequestRuns(const char* member) {
        // The usual case: no earlier request was given up, so the token is free.
        if (m_givenUpRequest == nullptr) {
            return false;
        }
        if (m_givenUpRequest->usesToken) {
            m_iLastCode = kException;
            setLastError("%s -> another request is running", member);
            return true;
        }
        // The worker has finished with the token, so its hand-over can go. Its thread handle stays
        // in m_hWorker until the next request or the destructor closes it.
        m_givenUpRequest.reset();
        return false;
    }

    // The request on its worker behind the progress dialog; its result in
    // LastErrorCode and, after success, the Base64 in `request`. False when
    // it could not run or did not end in time (the text says why).
    bool runRequest(const std::string& commonName, int keyLength, std::string& request) {
        // The claim covers the whole process, so a request from another instance of the control is
        // refused too. Once the thread exists, its last step gives the claim back; before that,
        // each failure here has to.
        if (!claimEnrollment()) {
            m_iLastCode = kException;
            setLastError("QVEnroll::createPkcs10 -> another request is running");
            return false;
        }
        if (m_hWorker != nullptr) {
            // A given-up request's worker, done with the token and ending.
            WaitForSingleObject(m_hWorker, INFINITE);
            CloseHandle(m_hWorker);
            m_hWorker = nullptr;
        }
        // Shared by this method and the worker, so whichever finishes last frees it. A result that
        // arrives late still has valid memory to go to.
        auto handOver = std::make_shared<EnrollHandOver>();
        handOver->token = &m_token;
        handOver->commonName = commonName;
        handOver->keyLength = keyLength;
        // A thread takes a single pointer, so the shared pointer itself is put on the heap. The
        // worker deletes it; only when no thread was created does this method do so.
        auto* share = new std::shared_ptr<EnrollHandOver>(handOver);
        // Created suspended so that nothing runs before the dialog is up; the dialog's start timer
        // resumes it.
        HANDLE worker =
            CreateThread(nullptr, 0, &EnrollWorkerThread, share, CREATE_SUSPENDED, nullptr);
        if (worker == nullptr) {
            delete share;
            releaseEnrollment();
            m_iLastCode = kException;
            setLastError("QVEnroll::createPkcs10 -> the worker thread could not be started");
            return false;
        }
        CMyProgressBar progress;
        progress.m_pThread = worker;
        // The dialog closes with IDOK both when the worker has ended and when the wait has run
        // out; collect() below tells the two apart.
        if (progress.DoModal() != IDOK) {
            // The dialog could not hold the page: the worker runs without it.
            ResumeThread(worker);
            WaitForSingleObject(worker, kWorkerWaitMs);
        }
        // Decides in one atomic step. If the worker delivers a moment earlier, its result is used;
        // if this side is first, the worker finds the request given up and destroys a key pair it
        // has just made.
        if (!handOver->collect()) {
            // Still running after the wait: it keeps its hand-over and the
            // token until it ends, and this request is reported as failed.
            m_hWorker = worker;
            m_givenUpRequest = handOver;
            m_iLastCode = kException;
            setLastError("QVEnroll::createPkcs10 -> the request did not end within %u ms",
                         static_cast<unsigned>(kWorkerWaitMs));
            return false;
        }
        // Its result is stored; all that is left of it is its end.
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        m_iLastCode = handOver->resultCode;
        // After a failed request `request` stays as the caller passed it, which for createPkcs10
        // is empty.
        if (m_iLastCode == 0) {
            request = handOver->result;
        }
        return true;
    }

    // Used by this thread and, during a request, by the worker; refuseWhileRequestRuns keeps the
    // two apart after a request was given up.
    Token m_token;
    int m_iLastCode = 0;
    char m_chLastErrorStr[kLastErrorStrSize] = {};
    // Writes into the array above and is bound to it for the life of the control.
    keystead::control::ErrorTextWriter setLastError{m_chLastErrorStr};
    // True only after put_PKCS11LibName has succeeded; createPkcs10 and installCert refuse to work
    // without it.
    bool m_bPKCS11Initialized = false;
    // The try count of the latest login dialog, which may also be the marker for a locked PIN.
    int m_iLoginTries = 0;
    HANDLE m_hWorker = nullptr;                        // a worker that outlived its request's wait
    std::shared_ptr<EnrollHandOver> m_givenUpRequest;  // its hand-over
};

KEYSTEAD_COM_SERVER(CSeedwellCtrl)
