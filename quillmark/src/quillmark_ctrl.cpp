// CQuillmarkCtrl: the XML signature control. It checks the hosting page's
// address and the token at initSecCtrl, hands each page call to its XML
// signature client, keeps the last-error text, chooses the form of the signed
// document, gives the messages of the result codes and writes its daily log.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clog/log.h"
#include "codes/pin_codes.h"
#include "platform/control.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "quillmark/quillmark_resources.h"
#include "quillmark/xml_signature_client_ui.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/page_address.h"
#include "toolkit/signing_control.h"
#include "wardlight/wardlight.h"

#ifndef KEYSTEAD_QUILLMARK_CLSID
#error "KEYSTEAD_QUILLMARK_CLSID must be defined by the build"
#endif

namespace {

using keystead::com::Bstr;
using keystead::com::narrowText;

// Built on the first call and shared by registration() and interfaceId(), so the registered ids
// and the interface answered at run time come from one place.
const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Quillmark", KEYSTEAD_QUILLMARK_CLSID, KEYSTEAD_QUILLMARK_IID, KEYSTEAD_QUILLMARK_LIBID);
    return id;
}

// What the control registers beyond a scriptable object.
constexpr keystead::control::ControlIdentity::ActiveX kActiveX{
    .miscStatus = 132497, .toolboxBitmap = 102, .insertable = true};

constexpr int kInvalidParameter = 1;
constexpr int kUnknownError = 99;
// Besides being the answer to a refused page, this is the starting value of URLCheck, so a control
// that has not checked its page counts as refused.
constexpr int kUrlRefused = 61;
// The one detection code for which initSecCtrl returns S_FALSE; detectToken compares against it.
constexpr int kModuleNotLoadable = 63;
constexpr std::size_t kMaxMessageCharacters = 255;
// Room for the terminator is included, so an encoding name has at most 15 characters.
constexpr std::size_t kEncodingSize = 16;
using keystead::control::kTokenLibNameSize;

// A switch passed as VARIANT is on only for VARIANT_TRUE in its 16-bit value.
bool switchOn(const VARIANT& value) {
    // Only iVal is compared and the type tag is not looked at. VARIANT_TRUE is -1, so a 16-bit 1
    // counts as off.
    return value.iVal == VARIANT_TRUE;
}

// Declared apart from its definition because the attribute belongs on a declaration. With it the
// compiler checks each call's arguments against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    // The first vsnprintf uses up its argument list, so the second pass needs a copy taken before
    // it.
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    // Sized by the measuring pass. A formatting error gives a negative size and so an empty
    // string, and the second pass then has room for the terminator only.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra byte lets vsnprintf put its terminator where the string already keeps its own, so
    // no character is cut off the end.
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// "UTF-8" with its quotes becomes "UTF-16" in the XML declaration only: the
// text after it may be signed, and a changed byte there would break the
// signature.
std::wstring relabelled(std::wstring text) {
    // The declaration has to be the very first thing in the text; with anything before it, the
    // text goes back unchanged.
    if (text.compare(0, 5, L"<?xml") != 0) {
        return text;
    }
    const std::size_t end = text.find(L"?>");
    const std::wstring from = L"\"UTF-8\"";
    const std::wstring to = L"\"UTF-16\"";
    // For example, <?xml version="1.0" encoding="UTF-8"?> becomes <?xml version="1.0"
    // encoding="UTF-16"?>. The quotes and the capitals are part of the match, so encoding='UTF-8'
    // and "utf-8" stay as they are.
    for (std::size_t at = text.find(from); at != std::wstring::npos && at < end;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        // One replacement is enough, and it makes the text one character longer, so end would no
        // longer mark the close of the declaration.
        break;
    }
    return text;
}

// The code page of the encoding that a document's XML declaration names:
// Big5 for Big5 documents, the ANSI code page (UTF-8) for everything else.
UINT codePageOfDocument(std::string_view text) {
    if (text.compare(0, 5, "<?xml") != 0) {
        return CP_ACP;
    }
    const std::string_view declaration = text.substr(0, text.find("?>"));
    const std::size_t name = declaration.find("encoding");
    if (name == std::string_view::npos) {
        return CP_ACP;
    }
    const std::size_t open = declaration.find_first_of("\"'", name);
    if (open == std::string_view::npos) {
        return CP_ACP;
    }
    const std::size_t close = declaration.find(declaration[open], open + 1);
    const std::string_view encoding = declaration.substr(open + 1, close - open - 1);
    for (const char* big5 : {"Big5", "Big-5", "CP950", "x-x-big5", "csBig5"}) {
        if (encoding.size() == std::strlen(big5) &&
            strncasecmp(encoding.data(), big5, encoding.size()) == 0) {
            return CP_BIG5;
        }
    }
    return CP_ACP;
}

// The narrow text of the signed document as wide text, read in the
// document's own encoding: a Big5 document reads as it does on a
// Traditional Chinese machine.
Bstr documentText(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0) {
        return Bstr::fromUtf8("");
    }
    const UINT codePage = codePageOfDocument(text);
    const int size = MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), wide.data(), size);
    }
    return Bstr(std::wstring_view(wide));
}

}  // namespace

// The dual interface, slots in DISPID order (15 is not used).
struct IQuillmarkCtrl : IDispatch {
    // The order of these declarations is the order of the vtable slots. Callers bound to the
    // interface reach a method by its slot, so moving or inserting one would send their calls to
    // the wrong method.
    virtual HRESULT STDMETHODCALLTYPE createTemplateByFile(BSTR templateFile, BSTR signatureId,
                                                           LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE createTemplateByString(BSTR templateContent, BSTR signatureId,
                                                             LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE addURIDocumentByFile(BSTR referenceURI, BSTR documentPath,
                                                           LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE addURIDocumentByString(BSTR referenceURI,
                                                             BSTR documentContent, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE addObjectByFile(BSTR objectDocPath, BSTR objectId,
                                                      BSTR objectMime, BSTR objectEncode,
                                                      LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE addObjectByString(BSTR objectDocContent, BSTR objectId,
                                                        BSTR objectMime, BSTR objectEncode,
                                                        LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE addReference(BSTR referenceTemplate, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE sign(BSTR signerCert, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getSignedDocumentByFile(BSTR signedDocPath, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getSignedDocumentByString(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Result(BSTR* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_result(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLogFile(BSTR logPath, BSTR logFileName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PWDCatch(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getErrMsgByErrCode(LONG errorCode, BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SignedDocumentStringEncoding(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE initSecCtrl(BSTR TokenLibName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_EnableLoginAgency(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShowGR(LONG* retVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_LoginAgencyType(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getRegistryValueStr(ULONG regRootKey, BSTR regDir,
                                                          BSTR regKeyName, BSTR* regValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) = 0;
};

class CQuillmarkCtrl
    : public keystead::control::SigningControl<CQuillmarkCtrl, IQuillmarkCtrl, &ShowZERNGR>,
      public keystead::control::IdentifiedBy<&identity, &kActiveX> {
public:
    static const keystead::com::DispatchTable& dispatchTable() {
        using C = CQuillmarkCtrl;
        // The numbers are the DISPIDs that callers may have bound to, so an entry keeps its number
        // even when others come or go. A parameter marked "[out, retval]" comes last and reaches a
        // script as the value of the call.
        static const keystead::com::DispatchTable table({
            Members::method<&C::createTemplateByFile>(
                1, "createTemplateByFile", {"templateFile", "signatureId", "[out, retval] pVal"}),
            Members::method<&C::createTemplateByString>(
                2, "createTemplateByString",
                {"templateContent", "signatureId", "[out, retval] pVal"}),
            Members::method<&C::addURIDocumentByFile>(
                3, "addURIDocumentByFile", {"referenceURI", "documentPath", "[out, retval] pVal"}),
            Members::method<&C::addURIDocumentByString>(
                4, "addURIDocumentByString",
                {"referenceURI", "documentContent", "[out, retval] pVal"}),
            Members::method<&C::addObjectByFile>(
                5, "addObjectByFile",
                {"objectDocPath", "objectId", "objectMime", "objectEncode", "[out, retval] pVal"}),
            Members::method<&C::addObjectByString>(6, "addObjectByString",
                                                   {"objectDocContent", "objectId", "objectMime",
                                                    "objectEncode", "[out, retval] pVal"}),
            Members::method<&C::addReference>(7, "addReference",
                                              {"referenceTemplate", "[out, retval] pVal"}),
            Members::method<&C::sign>(8, "sign", {"signerCert", "[out, retval] pVal"}),
            Members::method<&C::getSignedDocumentByFile>(9, "getSignedDocumentByFile",
                                                         {"signedDocPath", "[out, retval] pVal"}),
            Members::method<&C::getSignedDocumentByString>(10, "getSignedDocumentByString",
                                                           {"[out, retval] pVal"}),
            Members::method<&C::get_Result>(11, "get_Result", {"[out, retval] result"}),
            Members::get<&C::get_result>(12, "result"),
            Members::get<&C::get_LastErrorStr>(13, "LastErrorStr"),
            Members::method<&C::setLogFile>(14, "setLogFile",
                                            {"logPath", "logFileName", "[out, retval] pVal"}),
            Members::put<&C::put_PWDCatch>(16, "PWDCatch"),
            Members::method<&C::getErrMsgByErrCode>(17, "getErrMsgByErrCode",
                                                    {"errorCode", "[out, retval] pVal"}),
            Members::put<&C::put_SignedDocumentStringEncoding>(18, "SignedDocumentStringEncoding"),
            Members::method<&C::initSecCtrl>(19, "initSecCtrl",
                                             {"TokenLibName", "[out, retval] pVal"}),
            Members::put<&C::put_EnableLoginAgency>(20, "EnableLoginAgency"),
            Members::method<&C::ShowGR>(21, "ShowGR", {"[out, retval] retVal"}),
            Members::put<&C::put_LoginAgencyType>(22, "LoginAgencyType"),
            Members::method<&C::getRegistryValueStr>(
                23, "getRegistryValueStr",
                {"regRootKey", "regDir", "regKeyName", "[out, retval] regValue"}),
            Members::get<&C::get_FullPath>(24, "FullPath"),
            Members::method<&C::setLanguage>(25, "setLanguage", {"language", "[out, retval] pVal"}),
        });
        return table;
    }

    // With this default, get_Result hands out the text kept by getSignedDocumentByString until the
    // page names another encoding.
    CQuillmarkCtrl() { std::strcpy(m_chSignedDocumentStringEncoding, "BIG5"); }
    ~CQuillmarkCtrl() = default;

    // ---------------------------------------------------------------------
    // The template, references and objects

    HRESULT STDMETHODCALLTYPE createTemplateByFile(BSTR templateFile, BSTR signatureId,
                                                   LONG* pVal) override {
        // These copies have to outlive the acting call: the list of required arguments holds
        // pointers to them, and the lambda captures them by reference.
        const std::string file = narrowText(templateFile);
        const std::string id = narrowText(signatureId);
        return acting("createTemplateByFile", {{"templateFile", &file}, {"signatureId", &id}}, pVal,
                      [&](std::string& line) {
                          // The success line is made before the client is called, so its wording
                          // says nothing about the outcome yet. It reaches the log only when the
                          // call returns 0.
                          line = format(
                              "createTemplateByFile success! File name: %s\nSignature "
                              "Id: %s",
                              file.c_str(), id.c_str());
                          return m_cClient.createTemplateByFile(file.c_str(), id.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE createTemplateByString(BSTR templateContent, BSTR signatureId,
                                                     LONG* pVal) override {
        const std::string content = narrowText(templateContent);
        const std::string id = narrowText(signatureId);
        return acting("createTemplateByString",
                      {{"templateContent", &content}, {"signatureId", &id}}, pVal,
                      [&](std::string& line) {
                          line = format(
                              "createTemplateByString success! template string: "
                              "%s\nSignature Id: %s",
                              content.c_str(), id.c_str());
                          // The client gets the page's wide text, not the narrow copy, so the
                          // parser sees the characters as the page passed them. The copy serves
                          // the check for emptiness and the log line.
                          return m_cClient.createTemplateByString(templateContent, id.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE addURIDocumentByFile(BSTR referenceURI, BSTR documentPath,
                                                   LONG* pVal) override {
        const std::string uri = narrowText(referenceURI);
        const std::string path = narrowText(documentPath);
        return acting("addURIDocumentByFile", {{"referenceURI", &uri}, {"documentPath", &path}},
                      pVal, [&](std::string& line) {
                          line = format(
                              "addURIDocumentByFile success! reference URI: "
                              "%s\nDocument Path: %s",
                              uri.c_str(), path.c_str());
                          return m_cClient.addURIDocumentByFile(uri.c_str(), path.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE addURIDocumentByString(BSTR referenceURI, BSTR documentContent,
                                                     LONG* pVal) override {
        const std::string uri = narrowText(referenceURI);
        const std::string content = narrowText(documentContent);
        return acting("addURIDocumentByString",
                      {{"referenceURI", &uri}, {"documentContent", &content}}, pVal,
                      [&](std::string& line) {
                          line = format(
                              "addURIDocumentByString success! reference URI: "
                              "%s\nDocument content: %s",
                              uri.c_str(), content.c_str());
                          // Here the narrow copy is itself the document content, unlike
                          // createTemplateByString, where the wide original is passed on.
                          return m_cClient.addURIDocumentByString(uri.c_str(), content.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE addObjectByFile(BSTR objectDocPath, BSTR objectId, BSTR objectMime,
                                              BSTR objectEncode, LONG* pVal) override {
        const std::string path = narrowText(objectDocPath);
        const std::string id = narrowText(objectId);
        const std::string mime = narrowText(objectMime);
        const std::string encode = narrowText(objectEncode);
        // Only the path is required. The Id, the MIME type and the encoding may be empty, and they
        // then reach the client as empty strings, not as null pointers.
        return acting("addObjectByFile", {{"objectDocPath", &path}}, pVal, [&](std::string& line) {
            line = format(
                "addObjectByFile success! Object Doc Path: %s\nObject "
                "Id:%s\nObject Mime:%s\nObject Encode:%s",
                path.c_str(), id.c_str(), mime.c_str(), encode.c_str());
            return m_cClient.addObjectByFile(path.c_str(), id.c_str(), mime.c_str(),
                                             encode.c_str());
        });
    }

    HRESULT STDMETHODCALLTYPE addObjectByString(BSTR objectDocContent, BSTR objectId,
                                                BSTR objectMime, BSTR objectEncode,
                                                LONG* pVal) override {
        const std::string content = narrowText(objectDocContent);
        const std::string id = narrowText(objectId);
        const std::string mime = narrowText(objectMime);
        const std::string encode = narrowText(objectEncode);
        // As with addObjectByFile, an empty content is refused with 1 before the client is called,
        // while the other three arguments may be empty.
        return acting("addObjectByString", {{"objectDocContent", &content}}, pVal,
                      [&](std::string& line) {
                          line = format(
                              "addObjectByString success! Object Doc string: "
                              "%s\nObject Id:%s\nObject Mime:%s\nObject Encode:%s",
                              content.c_str(), id.c_str(), mime.c_str(), encode.c_str());
                          return m_cClient.addObjectByString(content.c_str(), id.c_str(),
                                                             mime.c_str(), encode.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE addReference(BSTR referenceTemplate, LONG* pVal) override {
        const std::string reference = narrowText(referenceTemplate);
        return acting(
            "addReference", {{"referenceTemplate", &reference}}, pVal, [&](std::string& line) {
                line = format("addReference success! reference Template: %s", reference.c_str());
                return m_cClient.addReference(reference.c_str());
            });
    }

    // ---------------------------------------------------------------------
    // Signing and reading back

    HRESULT STDMETHODCALLTYPE sign(BSTR signerCert, LONG* pVal) override {
        // Checked here as well as in acting, because the refusal below writes *pVal before acting
        // is reached.
        if (pVal == nullptr) {
            return E_POINTER;
        }
        // True until initSecCtrl has accepted the page, so a sign without it ends here with 61.
        // This way out skips acting: nothing is logged and the last-error text stays as it was.
        if (URLCheck != 0) {
            showMessage(quillmark::IDS_URL_CHECK);
            *pVal = kUrlRefused;
            return S_FALSE;
        }
        // The whole array is copied, terminator included, so the client's array must not be
        // smaller than the control's.
        std::memcpy(m_cClient.m_chTokenLibName, cTokenLibName, sizeof cTokenLibName);
        // Set again at each signature, so the result of the latest initSecCtrl decides whether the
        // PIN hook may ask for the token to be taken out and put back.
        m_cClient.m_bAskTokenInOut = detectNoToken == 0;
        const std::string certificate = narrowText(signerCert);
        return acting("sign", {{"signerCert", &certificate}}, pVal, [&](std::string& line) {
            line = format("sign success! Signer Cert: %s", certificate.c_str());
            return m_cClient.sign(certificate.c_str(), cTokenLibName);
        });
    }

    HRESULT STDMETHODCALLTYPE getSignedDocumentByFile(BSTR signedDocPath, LONG* pVal) override {
        const std::string path = narrowText(signedDocPath);
        return acting("getSignedDocumentByFile", {{"signedDocPath", &path}}, pVal,
                      [&](std::string& line) {
                          line = format("getSignedDocumentByFile success! Signed document path: %s",
                                        path.c_str());
                          return m_cClient.getSignedDocumentByFile(path.c_str());
                      });
    }

    HRESULT STDMETHODCALLTYPE getSignedDocumentByString(LONG* pVal) override {
        // No argument is required, so only the client's own code can make this fail. The text it
        // produces stays in the client, where get_Result picks it up.
        return acting("getSignedDocumentByString", {}, pVal, [&](std::string& line) {
            line = "getSignedDocumentByString success!";
            return m_cClient.getSignedDocumentByString();
        });
    }

    HRESULT STDMETHODCALLTYPE get_Result(BSTR* result) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        keystead::com::guard([&] {
            if (strncasecmp(m_chSignedDocumentStringEncoding, "BIG5", 4) == 0) {
                const char* text = m_cClient.result();
                *result = documentText(text ? text : "").detach();
            } else {
                BSTR wide = nullptr;
                if (int rc = m_cClient.get_Result(&wide); rc != 0) {
                    setLastError("CQuillmarkCtrl::get_Result -> %d %s", rc, m_cClient.getErrMsg());
                    return S_OK;
                }
                Bstr owned = Bstr::adopt(wide);
                *result = Bstr(std::wstring_view(relabelled(std::wstring(owned.view())))).detach();
            }
            // The log is a file too: a refused page writes nothing into it.
            if (m_cLog.level() < CLog::kInfo || IsWebCtl(clientSite()) != 0) {
                return S_OK;
            }
            const char* text = m_cClient.result();
            m_cLog.write(
                CLog::kInfo,
                format("get_result success! Signed document string: %s", text ? text : "").c_str(),
                0);
            return S_OK;
        });
        return S_OK;
    }

    // The method get_Result and the property result give the same value; they differ only in how a
    // script reaches them.
    HRESULT STDMETHODCALLTYPE get_result(BSTR* pVal) override { return get_Result(pVal); }

    // ---------------------------------------------------------------------
    // Log, messages and settings

    HRESULT STDMETHODCALLTYPE setLogFile(BSTR logPath, BSTR logFileName, LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                if (refusedPage("setLogFile")) {
                    *pVal = kUrlRefused;
                    return S_FALSE;
                }
                *pVal = logFileCode(narrowText(logPath), narrowText(logFileName));
                return *pVal == 0 ? S_OK : S_FALSE;
            },
            [&] {
                setLastError("CQuillmarkCtrl::setLogFile ->Unknown error");
                *pVal = kUnknownError;
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE put_PWDCatch(VARIANT newVal) override {
        // Stored before the test, so switching off also logs the token out when the switch was off
        // already.
        m_cClient.m_bPWDCatch = switchOn(newVal);
        if (!m_cClient.m_bPWDCatch) {
            // A login kept so far ends too: a later page signs only with the PIN.
            m_cClient.forgetLogin();
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE getErrMsgByErrCode(LONG errorCode, BSTR* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                // A code without a message of its own maps to the string "Error code is unknown",
                // so the page gets a text for every number.
                std::wstring message = quillmark::resources().loadString(
                    quillmark::messageStringOf(static_cast<int>(errorCode)));
                // A longer message is cut to its first 255 wide characters, not refused.
                if (message.size() > kMaxMessageCharacters) {
                    message.resize(kMaxMessageCharacters);
                }
                *pVal = Bstr(std::wstring_view(message)).detach();
                return S_OK;
            },
            [&] { return S_FALSE; });
    }

    HRESULT STDMETHODCALLTYPE put_SignedDocumentStringEncoding(BSTR newVal) override {
        const std::string encoding = narrowText(newVal);
        // 15 characters pass and 16 are refused, since the terminator needs the last place. The
        // encoding set before stays in force after a refusal.
        if (encoding.size() >= kEncodingSize) {
            setLastError(
                "CQuillmarkCtrl::SignedDocumentStringEncoding -> encoding name longer than %zu "
                "characters",
                kEncodingSize - 1);
            return S_FALSE;
        }
        // The array is cleared first because the copy brings no terminator: "BIG5" written over
        // "UTF-16" would otherwise read "BIG516".
        std::memset(m_chSignedDocumentStringEncoding, 0, sizeof m_chSignedDocumentStringEncoding);
        std::memcpy(m_chSignedDocumentStringEncoding, encoding.data(), encoding.size());
        return S_OK;
    }

    // ---------------------------------------------------------------------
    // Page check and token detection

    HRESULT STDMETHODCALLTYPE initSecCtrl(BSTR TokenLibName, LONG* pVal) override {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                *pVal = 0;
                // The result is kept in the member, so a refusal here also blocks each later sign
                // until another initSecCtrl accepts the page. The token is not looked for on a
                // refused page.
                URLCheck = IsWebCtl(clientSite());
                if (URLCheck != 0) {
                    showMessage(quillmark::IDS_URL_CHECK);
                    *pVal = kUrlRefused;
                    return S_FALSE;
                }
                URLCheck = 0;
                bool passed = false;
                *pVal = detectToken(narrowText(TokenLibName), passed);
                // The code and the HRESULT are separate answers: a detection code other than 0 can
                // still come with S_OK, so a page has to read the returned value.
                return passed ? S_OK : S_FALSE;
            },
            [&] {
                *pVal = kUnknownError;
                setLastError("CQuillmarkCtrl::initSecCtrl ->Unknown error");
                return S_FALSE;
            });
    }

private:
    friend SigningControl;
    CXMLSignatureClientUI& signingClient() { return m_cClient; }

    // A message box of the library's strings with the warning icon, titled
    // with the library's name.
    static void showMessage(UINT text) {
        keystead::control::showLibraryMessage(quillmark::resources(), text,
                                              quillmark::IDS_PROJNAME);
    }

    // Every member that reaches a file, TEMP or the log asks first: a page
    // on no allowed host gets the box of a refused page and the message of
    // 61 in the last-error text, and reaches nothing. A page's address can
    // change under a sited object, so it is checked on each call, not once
    // at initSecCtrl.
    bool refusedPage(const char* member) {
        if (IsWebCtl(clientSite()) == 0) {
            return false;
        }
        showMessage(quillmark::IDS_URL_CHECK);
        const std::string message = keystead::platform::toUtf8(
            quillmark::resources().loadString(quillmark::messageStringOf(kUrlRefused)));
        setLastError("CQuillmarkCtrl::%s -> %s", member, message.c_str());
        return true;
    }

    // The course that the acting methods share: the required arguments, the
    // client call (which also makes the success line), the text, the log and
    // the code.
    template <class Body>
    HRESULT acting(const char* member,
                   std::initializer_list<std::pair<const char*, const std::string*>> required,
                   LONG* pVal, Body body) {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        if (refusedPage(member)) {
            *pVal = kUrlRefused;
            return S_FALSE;
        }
        int code = 0;
        std::string line;
        keystead::com::guard(
            [&] {
                for (const auto& [name, value] : required) {
                    if (value->empty()) {
                        setLastError("CQuillmarkCtrl::%s -> error during invalid parameter(%s)!",
                                     member, name);
                        code = kInvalidParameter;
                        return S_OK;
                    }
                }
                try {
                    code = body(line);
                } catch (const std::bad_alloc&) {
                    setLastError("CQuillmarkCtrl::%s -> error during malloc log message string!",
                                 member);
                    code = 2;
                    return S_OK;
                }
                if (code != 0) {
                    setLastError("CQuillmarkCtrl::%s -> %s", member, m_cClient.getErrMsg());
                }
                return S_OK;
            },
            [&] {
                setLastError("CQuillmarkCtrl::%s ->Unknown error", member);
                code = kUnknownError;
                return S_OK;
            });
        if (code != 0) {
            m_cLog.write(CLog::kError, m_chLastErrorStr, code);
        } else {
            m_cLog.write(CLog::kInfo, line.c_str(), 0);
        }
        *pVal = code;
        return code == 0 ? S_OK : S_FALSE;
    }

    int logFileCode(const std::string& logPath, const std::string& logFileName) {
        std::string text;
        const int rc = setControlLogFile(m_cLog, "CQuillmarkCtrl", logPath, logFileName, text);
        if (rc != 0) {
            // Passed as an argument and not as the pattern, because a path or file name in the
            // text may contain a percent sign.
            setLastError("%s", text.c_str());
        }
        return rc;
    }

    // Steps 2 to 6 of initSecCtrl; passed tells S_OK from S_FALSE.
    int detectToken(std::string name, bool& passed) {
        // Detection fills the module name and detectNoToken in place and reports through
        // setLastError. This is how initSecCtrl prepares sign, which takes only the certificate
        // from the page.
        const auto detection = keystead::control::detectSigningToken(
            std::move(name), libraryDirectory(), "CQuillmarkCtrl", &DetectP11Token, cTokenLibName,
            detectNoToken, setLastError);
        // The box depends on this flag and not on the code, so the two are looked at separately.
        if (detection.moduleRefused) {
            showMessage(quillmark::IDS_LOAD_PKCS11_FAILED);
        }
        // Only code 63 counts as not passed. Any other code, such as one for a missing token, goes
        // to the page together with S_OK.
        passed = detection.code != kModuleNotLoadable;
        return detection.code;
    }

    CLog m_cLog;
    CXMLSignatureClientUI m_cClient;
    char m_chSignedDocumentStringEncoding[kEncodingSize] = {};
    // Starts as refused, so that forgetting initSecCtrl has the same effect as a page that failed
    // the check.
    int URLCheck = kUrlRefused;
    int detectNoToken = 0;
    char cTokenLibName[kTokenLibNameSize] = {};
};

KEYSTEAD_COM_SERVER(CQuillmarkCtrl)
