// CPickwellCtrl: the certificate selection control, a scriptable object
// (no ActiveX control interfaces). It drives one selection engine with the
// dialog chooser through 42 dispatch members: the road (PKCS11LibName) and
// the filters, the selections, the chosen certificate's fields, the test
// and reading of a certificate the page has, the token PIN change, the
// messages of the result codes and the daily log.

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clog/log.h"
#include "codes/pin_codes.h"
#include "pickwell/certificate_db_client_ui.h"
#include "pickwell/pickwell_resources.h"
#include "platform/control.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "toolkit/control_common.h"
#include "toolkit/control_members.h"
#include "toolkit/error_text.h"
#include "toolkit/page_address.h"
#include "toolkit/pkcs11_token_util.h"

#ifndef KEYSTEAD_PICKWELL_CLSID
#error "KEYSTEAD_PICKWELL_CLSID must be defined by the build"
#endif

namespace {

using keystead::com::Bstr;

// Built on the first call and then kept for the life of the module, so that registration() and
// interfaceId() can hand out references into the same object.
const keystead::control::ControlIdentity& identity() {
    static const keystead::control::ControlIdentity id(
        "Pickwell", KEYSTEAD_PICKWELL_CLSID, KEYSTEAD_PICKWELL_IID, KEYSTEAD_PICKWELL_LIBID);
    return id;
}

using keystead::com::narrowText;

// A page's PIN as narrow text, wiped before it is released.
keystead::SecretText pinText(BSTR text) {
    return keystead::SecretText::adopt(narrowText(text));
}

// Characters of a BSTR (NULL has none).
std::size_t charactersOf(BSTR text) {
    // SysStringLen counts UTF-16 units, not bytes or visible characters. The limits in changePIN
    // are in these units, so one character outside the basic plane counts as two.
    return text ? SysStringLen(text) : 0;
}

// A switch passed as VARIANT is on only for VARIANT_TRUE in its 16-bit value.
bool switchOn(const VARIANT& value) {
    // The variant's type tag is not looked at. VARIANT_TRUE is -1, so a number 1 is off, while a
    // 32-bit -1 is on because its low 16 bits are 0xFFFF.
    return value.iVal == VARIANT_TRUE;
}

// Both codes reach the page through pVal, and messageIdOf knows them: 1 leads to string 121 and 99
// to string 149.
constexpr int kInvalidParameter = 1;
constexpr int kUnknownError = 99;
// The room changePIN has for its failure text.
constexpr std::size_t kPinErrorTextSize = 1024;
// The longest message getErrMsgByErrCode gives.
constexpr std::size_t kMaxMessageCharacters = 255;

}  // namespace

// The dual interface, slots in DISPID order.
struct IPickwellCtrl : IDispatch {
    // The order of these declarations is the layout of the vtable. Seven slots of IUnknown and
    // IDispatch come first, so the member with DISPID n has index n + 6: selectCertificate is at 7
    // and changeTokenPIN at 48. Moving or inserting a member shifts the ones after it and breaks
    // callers bound to the table, so a new one belongs at the end.
    virtual HRESULT STDMETHODCALLTYPE selectCertificate(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_certificate(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_issuerName(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_subjectName(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_keyUsage(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_startDate(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_endDate(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySubject(BSTR subjectName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySubjectCN(BSTR subjectCN, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getCertificate(BSTR issuerName, BSTR serialNumber,
                                                     LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE checkCertificateExpired(BSTR certificate, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getCertificateInfo(BSTR certificate, LONG* pVal) = 0;
    // These six are methods whose script names keep the get_ prefix. That keeps them apart from
    // the properties with DISPIDs 3 to 8, some of which differ from them only in case.
    virtual HRESULT STDMETHODCALLTYPE get_Issuer(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Subject(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SerialNumber(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_KeyUsage(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_StartDate(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_EndDate(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificate_Ex(LONG keyUsage, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySubjectCN_Ex(BSTR subjectCN, LONG keyUsage,
                                                                      LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySubject_Ex(BSTR subjectName, LONG keyUsage,
                                                                    LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySerialNum(BSTR serialNum, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getErrMsgByErrCode(LONG errorCode, BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TokenType(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateByMultipleIssuer(BSTR multimpleIssuer,
                                                                        LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateByMultipleIssuer_Ex(BSTR multimpleIssuer,
                                                                           LONG keyUsage,
                                                                           LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE init(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateByProvider(BSTR providerName,
                                                                  LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateByProvider_Ex(BSTR providerName,
                                                                     LONG keyUsage, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TokenProvider(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLogFile(BSTR logPath, BSTR logFileName, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_BlockExpiredCert(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ShowExpiredCert(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_SelectLatestCert(VARIANT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectCertificateBySubject_Text(BSTR subjectname_text,
                                                                      LONG keyUsage,
                                                                      LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RSAKeyLength(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE changeTokenPIN(BSTR P11Name, BSTR oldPIN, BSTR newPIN,
                                                     LONG* pVal) = 0;
};

class CPickwellCtrl : public keystead::com::SitedDispatchObject<CPickwellCtrl, IPickwellCtrl>,
                      public keystead::control::IdentifiedBy<&identity> {
public:
    // Ties each DISPID to a script name, a member function and its argument names. The numbers
    // must agree with the slot order of IPickwellCtrl, and the names are what late-bound scripts
    // look up, odd spellings such as multimpleIssuer included.
    static const keystead::com::DispatchTable& dispatchTable() {
        using C = CPickwellCtrl;
        static const keystead::com::DispatchTable table({
            Members::method<&C::selectCertificate>(1, "selectCertificate", {"[out, retval] pVal"}),
            Members::get<&C::get_certificate>(2, "certificate"),
            Members::get<&C::get_serialNumber>(3, "serialNumber"),
            Members::get<&C::get_issuerName>(4, "issuerName"),
            Members::get<&C::get_subjectName>(5, "subjectName"),
            Members::get<&C::get_keyUsage>(6, "keyUsage"),
            Members::get<&C::get_startDate>(7, "startDate"),
            Members::get<&C::get_endDate>(8, "endDate"),
            Members::get<&C::get_LastErrorStr>(9, "LastErrorStr"),
            Members::method<&C::selectCertificateBySubject>(10, "selectCertificateBySubject",
                                                            {"subjectName", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateBySubjectCN>(11, "selectCertificateBySubjectCN",
                                                              {"subjectCN", "[out, retval] pVal"}),
            Members::method<&C::getCertificate>(
                12, "getCertificate", {"issuerName", "serialNumber", "[out, retval] pVal"}),
            Members::method<&C::checkCertificateExpired>(13, "checkCertificateExpired",
                                                         {"certificate", "[out, retval] pVal"}),
            Members::method<&C::getCertificateInfo>(14, "getCertificateInfo",
                                                    {"certificate", "[out, retval] pVal"}),
            Members::method<&C::get_Issuer>(15, "get_Issuer", {"[out, retval] pVal"}),
            Members::method<&C::get_Subject>(16, "get_Subject", {"[out, retval] pVal"}),
            Members::method<&C::get_SerialNumber>(17, "get_SerialNumber", {"[out, retval] pVal"}),
            Members::method<&C::get_KeyUsage>(18, "get_KeyUsage", {"[out, retval] pVal"}),
            Members::method<&C::get_StartDate>(19, "get_StartDate", {"[out, retval] pVal"}),
            Members::method<&C::get_EndDate>(20, "get_EndDate", {"[out, retval] pVal"}),
            Members::method<&C::selectCertificate_Ex>(21, "selectCertificate_Ex",
                                                      {"keyUsage", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateBySubjectCN_Ex>(
                22, "selectCertificateBySubjectCN_Ex",
                {"subjectCN", "keyUsage", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateBySubject_Ex>(
                23, "selectCertificateBySubject_Ex",
                {"subjectName", "keyUsage", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateBySerialNum>(24, "selectCertificateBySerialNum",
                                                              {"serialNum", "[out, retval] pVal"}),
            Members::method<&C::getErrMsgByErrCode>(25, "getErrMsgByErrCode",
                                                    {"errorCode", "[out, retval] pVal"}),
            Members::put<&C::put_TokenType>(26, "TokenType"),
            Members::method<&C::selectCertificateByMultipleIssuer>(
                27, "selectCertificateByMultipleIssuer", {"multimpleIssuer", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateByMultipleIssuer_Ex>(
                28, "selectCertificateByMultipleIssuer_Ex",
                {"multimpleIssuer", "keyUsage", "[out, retval] pVal"}),
            Members::method<&C::init>(29, "init", {"[out, retval] pVal"}),
            Members::method<&C::selectCertificateByProvider>(
                30, "selectCertificateByProvider", {"providerName", "[out, retval] pVal"}),
            Members::method<&C::selectCertificateByProvider_Ex>(
                31, "selectCertificateByProvider_Ex",
                {"providerName", "keyUsage", "[out, retval] pVal"}),
            Members::put<&C::put_TokenProvider>(32, "TokenProvider"),
            Members::method<&C::setLogFile>(33, "setLogFile",
                                            {"logPath", "logFileName", "[out, retval] pVal"}),
            Members::put<&C::put_BlockExpiredCert>(34, "BlockExpiredCert"),
            Members::put<&C::put_ShowExpiredCert>(35, "ShowExpiredCert"),
            Members::put<&C::put_SelectLatestCert>(36, "SelectLatestCert"),
            Members::put<&C::put_PKCS11LibName>(37, "PKCS11LibName"),
            Members::method<&C::selectCertificateBySubject_Text>(
                38, "selectCertificateBySubject_Text",
                {"subjectname_text", "keyUsage", "[out, retval] pVal"}),
            Members::get<&C::get_FullPath>(39, "FullPath"),
            Members::method<&C::setLanguage>(40, "setLanguage", {"language", "[out, retval] pVal"}),
            Members::get<&C::get_RSAKeyLength>(41, "RSAKeyLength"),
            Members::method<&C::changeTokenPIN>(
                42, "changeTokenPIN", {"P11Name", "oldPIN", "newPIN", "[out, retval] pVal"}),
        });
        return table;
    }

    CPickwellCtrl() = default;
    ~CPickwellCtrl() = default;

    // ---------------------------------------------------------------------
    // Selections

    HRESULT STDMETHODCALLTYPE selectCertificate(LONG* pVal) override {
        // The key usage 0 is also what textSelection passes for the forms without that argument.
        return reaching(pVal, "CPickwellCtrl::selectCertificate ->Unknown error", [&] {
            if (int rc = m_pClient->selectCertificate(0)) {
                return engineFailed("CPickwellCtrl::selectCertificate ->", rc);
            }
            m_cLog.writef(CLog::kInfo, 0, "selectCertificate success! [%s]", delivered());
            return 0;
        });
    }

    HRESULT STDMETHODCALLTYPE selectCertificate_Ex(LONG keyUsage, LONG* pVal) override {
        return reaching(pVal, "CPickwellCtrl::selectCertificate_Ex ->Unknown error", [&] {
            // This test runs inside the body, so the page check comes before it: a page on a
            // refused host that passes 3 gets 61, while an allowed one gets 1 and the engine is
            // not called.
            if (!isKeyUsage(keyUsage)) {
                return invalid(
                    "CPickwellCtrl::selectCertificate_Ex -> error invalid "
                    "parameter(KeyUsage)!");
            }
            if (int rc = m_pClient->selectCertificate(keyUsage)) {
                return engineFailed("CPickwellCtrl::selectCertificate_Ex ->", rc);
            }
            m_cLog.writef(CLog::kInfo, 0, "selectCertificate_Ex[%d] success! [%s]",
                          static_cast<int>(keyUsage), delivered());
            return 0;
        });
    }

    // The nullptr tells textSelection that this form has no key usage; the lambda then receives 0
    // and the success line leaves the usage out.
    HRESULT STDMETHODCALLTYPE selectCertificateBySubject(BSTR subjectName, LONG* pVal) override {
        return textSelection(pVal, "selectCertificateBySubject", "subjectName", subjectName,
                             nullptr, [&](const char* subject, int keyUsage) {
                                 return m_pClient->selectCertificateBySubject(subject, keyUsage);
                             });
    }

    // Passing the address of keyUsage marks the _Ex form. The pointer refers to this call's own
    // parameter, which is enough because textSelection finishes before it returns.
    HRESULT STDMETHODCALLTYPE selectCertificateBySubject_Ex(BSTR subjectName, LONG keyUsage,
                                                            LONG* pVal) override {
        return textSelection(pVal, "selectCertificateBySubject_Ex", "subjectName", subjectName,
                             &keyUsage, [&](const char* subject, int usage) {
                                 return m_pClient->selectCertificateBySubject(subject, usage);
                             });
    }

    HRESULT STDMETHODCALLTYPE selectCertificateBySubjectCN(BSTR subjectCN, LONG* pVal) override {
        return textSelection(pVal, "selectCertificateBySubjectCN", "subjectCN", subjectCN, nullptr,
                             [&](const char* cn, int keyUsage) {
                                 return m_pClient->selectCertificateBySubjectCN(cn, keyUsage);
                             });
    }

    HRESULT STDMETHODCALLTYPE selectCertificateBySubjectCN_Ex(BSTR subjectCN, LONG keyUsage,
                                                              LONG* pVal) override {
        return textSelection(pVal, "selectCertificateBySubjectCN_Ex", "subjectCN", subjectCN,
                             &keyUsage, [&](const char* cn, int usage) {
                                 return m_pClient->selectCertificateBySubjectCN(cn, usage);
                             });
    }

    // The list goes to the engine as one text. Only a wholly empty one is refused here; its
    // entries are not looked at.
    HRESULT STDMETHODCALLTYPE selectCertificateByMultipleIssuer(BSTR multimpleIssuer,
                                                                LONG* pVal) override {
        return textSelection(pVal, "selectCertificateByMultipleIssuer", "multimpleIssuer",
                             multimpleIssuer, nullptr, [&](const char* list, int keyUsage) {
                                 return m_pClient->selectCertificateByMultipleIssuer(list,
                                                                                     keyUsage);
                             });
    }

    HRESULT STDMETHODCALLTYPE selectCertificateByMultipleIssuer_Ex(BSTR multimpleIssuer,
                                                                   LONG keyUsage,
                                                                   LONG* pVal) override {
        return textSelection(pVal, "selectCertificateByMultipleIssuer_Ex", "multimpleIssuer",
                             multimpleIssuer, &keyUsage, [&](const char* list, int usage) {
                                 return m_pClient->selectCertificateByMultipleIssuer(list, usage);
                             });
    }

    HRESULT STDMETHODCALLTYPE selectCertificateByProvider(BSTR providerName, LONG* pVal) override {
        return textSelection(pVal, "selectCertificateByProvider", "providerName", providerName,
                             nullptr, [&](const char* provider, int keyUsage) {
                                 return m_pClient->selectCertificateByProvider(provider, keyUsage);
                             });
    }

    HRESULT STDMETHODCALLTYPE selectCertificateByProvider_Ex(BSTR providerName, LONG keyUsage,
                                                             LONG* pVal) override {
        return textSelection(pVal, "selectCertificateByProvider_Ex", "providerName", providerName,
                             &keyUsage, [&](const char* provider, int usage) {
                                 return m_pClient->selectCertificateByProvider(provider, usage);
                             });
    }

    // The same steps as textSelection without a key usage, written out: page check, text test,
    // engine call, success line.
    HRESULT STDMETHODCALLTYPE selectCertificateBySerialNum(BSTR serialNum, LONG* pVal) override {
        return reaching(pVal, "CPickwellCtrl::selectCertificateBySerialNum -> Unknown error", [&] {
            const std::string serial = narrowText(serialNum);
            if (serial.empty()) {
                return invalid(
                    "CPickwellCtrl::selectCertificateBySerialNum -> error during "
                    "invalid parameter(serialNum)!");
            }
            if (int rc = m_pClient->selectCertificateBySerialNum(serial.c_str())) {
                return engineFailed("CPickwellCtrl::selectCertificateBySerialNum -> ", rc);
            }
            m_cLog.writef(CLog::kInfo, 0, "selectCertificateBySubjectCN_Ex[%s] success! [%s]",
                          serial.c_str(), delivered());
            return 0;
        });
    }

    // Both texts are required, and the issuer is tested first, so with both empty the error names
    // issuerName.
    HRESULT STDMETHODCALLTYPE getCertificate(BSTR issuerName, BSTR serialNumber,
                                             LONG* pVal) override {
        return reaching(pVal, "CPickwellCtrl::getCertificate -> Unknown error", [&] {
            const std::string issuer = narrowText(issuerName);
            if (issuer.empty()) {
                return invalid(
                    "CPickwellCtrl::getCertificate -> error during invalid parameter(issuerName)!");
            }
            const std::string serial = narrowText(serialNumber);
            if (serial.empty()) {
                return invalid(
                    "CPickwellCtrl::getCertificate -> error during invalid "
                    "parameter(serialNumber)!");
            }
            if (int rc = m_pClient->getCertificate(issuer.c_str(), serial.c_str())) {
                return engineFailed("CPickwellCtrl::getCertificate ->", rc);
            }
            m_cLog.writef(CLog::kInfo, 0,
                          "getCertificate issuer[%s] serialNumber[%s] success! [%s]",
                          issuer.c_str(), serial.c_str(), delivered());
            return 0;
        });
    }

    // This member's texts carry the class name of an older control.
    HRESULT STDMETHODCALLTYPE selectCertificateBySubject_Text(BSTR subjectname_text, LONG keyUsage,
                                                              LONG* pVal) override {
        return reaching(
            pVal, "CCertificateDBClientCOMCtrl::selectCertificateBySubject_Text -> Unknown error",
            [&] {
                // The narrow copy lives until the body ends, so the pointer given to the engine
                // and to the log line stays valid for both.
                const std::string text = narrowText(subjectname_text);
                if (text.empty()) {
                    return invalid(
                        "CCertificateDBClientCOMCtrl::selectCertificateBySubject_Text "
                        "-> error during invalid parameter(subject text)!");
                }
                // No key-usage test: 1 and 2 filter, every other value keeps all.
                if (int rc = m_pClient->selectCertificateBySubject_Text(text.c_str(), keyUsage)) {
                    return engineFailed(
                        "CCertificateDBClientCOMCtrl::selectCertificateBySubject_Text -> ", rc);
                }
                m_cLog.writef(CLog::kInfo, 0, "selectCertificateBySubject_Text[%s] success! [%s]",
                              text.c_str(), delivered());
                return 0;
            });
    }

    // Only the engine's store is closed. This member itself resets no filter, switch or log
    // setting, so those set before init are still passed on to the next selection.
    HRESULT STDMETHODCALLTYPE init(LONG* pVal) override {
        return reaching(pVal, "CPickwellCtrl::init -> Unknown error", [&] {
            if (int rc = m_pClient->closeCertStore()) {
                return engineFailed("CPickwellCtrl::init -> ", rc);
            }
            m_cLog.write(CLog::kInfo, "init success!", 0);
            return 0;
        });
    }

    // ---------------------------------------------------------------------
    // A certificate the page has

    HRESULT STDMETHODCALLTYPE checkCertificateExpired(BSTR certificate, LONG* pVal) override {
        // This uses acting and not reaching: the certificate comes from the page as text, so the
        // page's address is not checked and 61 cannot come from here.
        return acting(pVal, "CPickwellCtrl::checkCertificateExpired -> Unknown error", [&] {
            const std::string text = narrowText(certificate);
            if (text.empty()) {
                return invalid(
                    "CPickwellCtrl::checkCertificateExpired -> error invalid "
                    "parameter(certificate)!");
            }
            // The engine's non-zero code goes to the page unchanged, with the engine's own text
            // behind the member's prefix.
            if (int rc = m_pClient->checkCertificateExpired(text.c_str())) {
                return engineFailed("CPickwellCtrl::checkCertificateExpired -> ", rc);
            }
            m_cLog.writef(CLog::kInfo, 0, "checkCertificateExpired success! [%s]", text.c_str());
            return 0;
        });
    }

    HRESULT STDMETHODCALLTYPE getCertificateInfo(BSTR certificate, LONG* pVal) override {
        // As in checkCertificateExpired, there is no page check. An empty or NULL text ends with
        // code 1 before the engine sees it.
        return acting(pVal, "CPickwellCtrl::getCertificateInfo -> Unknown error", [&] {
            const std::string text = narrowText(certificate);
            if (text.empty()) {
                return invalid(
                    "CPickwellCtrl::getCertificateInfo -> error during invalid "
                    "parameter(certificate)!");
            }
            if (int rc = m_pClient->getCertificateInfo(text.c_str())) {
                return engineFailed("CPickwellCtrl::getCertificateInfo -> ", rc);
            }
            m_cLog.writef(CLog::kInfo, 0, "getCertificateInfo success! [%s]", text.c_str());
            return 0;
        });
    }

    // ---------------------------------------------------------------------
    // The delivered certificate's fields

    HRESULT STDMETHODCALLTYPE get_certificate(BSTR* pVal) override {
        return field<&CCertificateDBClient::certificate>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) override {
        return field<&CCertificateDBClient::serialNumber>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_issuerName(BSTR* pVal) override {
        return field<&CCertificateDBClient::issuerName>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_subjectName(BSTR* pVal) override {
        return field<&CCertificateDBClient::subjectName>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_keyUsage(BSTR* pVal) override {
        return field<&CCertificateDBClient::keyUsageText>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_startDate(BSTR* pVal) override {
        return field<&CCertificateDBClient::startDate>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_endDate(BSTR* pVal) override {
        return field<&CCertificateDBClient::endDate>(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_Issuer(BSTR* pVal) override { return get_issuerName(pVal); }
    HRESULT STDMETHODCALLTYPE get_Subject(BSTR* pVal) override { return get_subjectName(pVal); }
    HRESULT STDMETHODCALLTYPE get_SerialNumber(BSTR* pVal) override {
        return get_serialNumber(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_KeyUsage(BSTR* pVal) override { return get_keyUsage(pVal); }
    HRESULT STDMETHODCALLTYPE get_StartDate(BSTR* pVal) override { return get_startDate(pVal); }
    HRESULT STDMETHODCALLTYPE get_EndDate(BSTR* pVal) override { return get_endDate(pVal); }

    HRESULT STDMETHODCALLTYPE get_RSAKeyLength(LONG* pVal) override {
        // The length is a plain number and does not pass through textProperty, so the pointer is
        // tested here.
        if (pVal == nullptr) {
            return E_POINTER;
        }
        *pVal = m_pClient->rsaKeyLength();
        return S_OK;
    }

    // Selections that succeed do not clear this text, so it may belong to an earlier failure. It
    // describes the last call only when that call gave a non-zero code or, for a put, S_FALSE.
    // changePIN does clear it at its start.
    HRESULT STDMETHODCALLTYPE get_LastErrorStr(BSTR* pVal) override {
        return keystead::control::textProperty(pVal, m_chLastErrorStr);
    }

    // Looks up the text for whatever code it is given and does not depend on the last failure.
    // Code 7 gives string 127 and 61 gives string 153, while an unlisted code such as 40 gives
    // string 150, so an odd number still gets a message.
    HRESULT STDMETHODCALLTYPE getErrMsgByErrCode(LONG errorCode, BSTR* pVal) override {
        return keystead::com::guard([&] {
            if (pVal == nullptr) {
                return E_POINTER;
            }
            std::wstring message =
                pickwell::resources().loadString(pickwell::messageIdOf(errorCode));
            // The limit counts wide characters: a message of 300 is cut to its first 255, and one
            // of exactly 255 stays whole. After detach the BSTR belongs to the caller, who frees
            // it under the usual COM rule.
            if (message.size() > kMaxMessageCharacters) {
                message.resize(kMaxMessageCharacters);
            }
            *pVal = Bstr(std::wstring_view(message)).detach();
            return S_OK;
        });
    }

    // ---------------------------------------------------------------------
    // The road and the filters

    HRESULT STDMETHODCALLTYPE put_PKCS11LibName(BSTR newVal) override {
        // A property put has no pVal for a code, so a failure shows only as S_FALSE together with
        // LastErrorStr. The second function of guard runs after an exception; here it sets the
        // text and, unlike the one in put_TokenProvider, writes no log line.
        return keystead::com::guard(
            [&] {
                std::string name = narrowText(newVal);
                m_pClient->setPKCS11LibName(moduleName(name).c_str());
                return S_OK;
            },
            [&] {
                setLastError("CPickwellCtrl::setPKCS11LibName -> Unknown error");
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE put_TokenType(LONG newVal) override {
        // The range is tested before the engine is touched, so a refused value such as 3 leaves
        // the earlier token type in force.
        if (newVal < 0 || newVal > 2) {
            setLastError("CPickwellCtrl::put_TokenType -> error invalid parameter(TokenType)!");
            return S_FALSE;
        }
        m_pClient->setSelectTokenType(newVal);
        // Every accepted type switches this on, 0 included, and no member of this class switches
        // it off again.
        m_pClient->setGetCSP(true);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE put_TokenProvider(BSTR newVal) override {
        return keystead::com::guard(
            [&] {
                const std::string list = narrowText(newVal);
                // An empty list is refused before the engine is called, so assigning an empty text
                // does not lift a restriction set earlier.
                if (list.empty()) {
                    setLastError(
                        "CPickwellCtrl::put_TokenProvider -> error during invalid "
                        "parameter(providerName)!");
                    return S_FALSE;
                }
                if (int rc = m_pClient->setMultipleTokenProviderRestriction(list.c_str())) {
                    setLastError("CPickwellCtrl::setMultipleTokenProviderRestriction -> %s",
                                 m_pClient->getErrMsg());
                    // The error line is written here because a put does not pass through finish,
                    // which does this for the members with a pVal.
                    m_cLog.write(CLog::kError, m_chLastErrorStr, rc);
                    return S_FALSE;
                }
                m_cLog.writef(CLog::kInfo, 0, "put_TokenProvider[%s] success!", list.c_str());
                return S_OK;
            },
            [&] {
                setLastError("CPickwellCtrl::put_TokenProvider -> Unknown error");
                m_cLog.write(CLog::kError, m_chLastErrorStr, kUnknownError);
                return S_FALSE;
            });
    }

    HRESULT STDMETHODCALLTYPE put_BlockExpiredCert(VARIANT newVal) override {
        // The setting is read when the chooser opens: setUISelectCert copies blockExpiredCert()
        // into the dialog, so a change counts from the next dialog on.
        m_pClient->setBlockExpiredCert(switchOn(newVal));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ShowExpiredCert(VARIANT newVal) override {
        m_pClient->setShowExpiredCert(switchOn(newVal));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SelectLatestCert(VARIANT newVal) override {
        m_pClient->setSelectLatestCert(switchOn(newVal));
        return S_OK;
    }

    // ---------------------------------------------------------------------
    // Log, PIN change, common members

    HRESULT STDMETHODCALLTYPE setLogFile(BSTR logPath, BSTR logFileName, LONG* pVal) override {
        // This member writes no log line, not even for its own failures.
        return reachingUnlogged(pVal, "CPickwellCtrl::setLogFile ->Unknown error", [&] {
            *pVal = logFileCode(narrowText(logPath), narrowText(logFileName));
            return *pVal == 0 ? S_OK : S_FALSE;
        });
    }

    HRESULT STDMETHODCALLTYPE changeTokenPIN(BSTR P11Name, BSTR oldPIN, BSTR newPIN,
                                             LONG* pVal) override {
        // A failed change is S_OK with its code.
        return reachingUnlogged(pVal, "CPickwellCtrl::changeTokenPIN -> Unknow Error", [&] {
            *pVal = changePIN(P11Name, oldPIN, newPIN);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE get_FullPath(BSTR* pVal) override { return FullPath(pVal); }

    HRESULT STDMETHODCALLTYPE setLanguage(BSTR language, LONG* pVal) override {
        // The leading :: is needed, since the member of the same name hides the shared function
        // and would be found first. The shared function gets the error buffer directly, so its
        // failures also appear in LastErrorStr.
        return ::setLanguage(language, pVal, m_chLastErrorStr,
                             "CPickwellCtrl::setLanguage -> Unknow Error");
    }

private:
    // A field of the delivered certificate as a text property.
    template <const char* (CCertificateDBClient::*read)() const>
    HRESULT field(BSTR* pVal) const {
        return keystead::control::textProperty(pVal, (m_pClient->*read)());
    }

    // The dialog can show a key usage of 3 (both) for a row, but 3 is not accepted as an argument:
    // a page asks for 1, 2 or 0.
    static bool isKeyUsage(LONG keyUsage) { return keyUsage >= 0 && keyUsage <= 2; }

    // An argument refused: its text, code 1.
    int invalid(const char* text) {
        // The text goes in as an argument of "%s" and not as the format, so a percent sign in it
        // is copied and not interpreted.
        setLastError("%s", text);
        return kInvalidParameter;
    }

    // The engine's failure: its text after the member's prefix.
    int engineFailed(const char* prefix, int code) {
        // Call this directly after the failing engine call, before another call can replace the
        // engine's text. It does not log; finish does so once the code is returned.
        setLastError("%s%s", prefix, m_pClient->getErrMsg());
        return code;
    }

    // The delivered certificate's Base64 text for the success lines.
    const char* delivered() const {
        // The engine may have no certificate text, and a null pointer for %s is undefined, so an
        // empty text stands in. The pointer remains the engine's and is meant for use at once.
        const char* certificate = m_pClient->certificate();
        return certificate ? certificate : "";
    }

    // The module name the engine is given: the eToken module is taken from
    // the control's own directory.
    static std::string moduleName(const std::string& name) {
        // The comparison is exact and case-sensitive: "etoken.dll" gets the directory in front,
        // while "eToken.dll", a full path or an empty name passes through unchanged.
        return name == "etoken.dll" ? libraryDirectory() + name : name;
    }

    // One member that acts: body gives the code, having written its text
    // (and, on success, its log line). A failure is logged as an error line.
    template <class Body>
    HRESULT acting(LONG* pVal, const char* exceptionText, Body body) {
        // This comes first because the normal path and the exception path both store through pVal.
        // With a null pointer the body does not run, so nothing is selected or logged.
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard([&] { return finish(pVal, body()); },
                                    [&] {
                                        // The text must be set before finish, which logs whatever
                                        // the buffer holds. In the other order the line for code
                                        // 99 would carry the text of an earlier failure.
                                        setLastError("%s", exceptionText);
                                        return finish(pVal, kUnknownError);
                                    });
    }

    // A member that reaches the store, a token, a module or a file: the
    // hosting page's address is checked first, as the signing controls
    // check it, and a page on no allowed host gets 61 and nothing else.
    template <class Body>
    HRESULT reaching(LONG* pVal, const char* exceptionText, Body body) {
        // The check sits inside the body given to acting, so a refusal is logged like any other
        // failure and an exception during the check ends as 99 with the member's own text. Both
        // lambdas capture by reference, which holds because everything runs before acting returns.
        return acting(pVal, exceptionText, [&] {
            if (int refused = refusedPage()) {
                return refused;
            }
            return body();
        });
    }

    // A member that reaches a file or a token and writes no log line: the
    // page is checked as in reaching; body sets the code and gives the
    // result.
    template <class Body>
    HRESULT reachingUnlogged(LONG* pVal, const char* exceptionText, Body body) {
        if (pVal == nullptr) {
            return E_POINTER;
        }
        return keystead::com::guard(
            [&] {
                if (int refused = refusedPage()) {
                    *pVal = refused;
                    return S_FALSE;
                }
                return body();
            },
            [&] {
                setLastError("%s", exceptionText);
                *pVal = kUnknownError;
                return S_FALSE;
            });
    }

    // 0 for a page on an allowed host; otherwise 61 with the message of 61
    // in the thread's language.
    int refusedPage() {
        // The site is asked on every call and the answer is not kept. Any result other than
        // kPageAllowed counts as a refusal.
        if (IsWebCtl(clientSite()) == kPageAllowed) {
            return 0;
        }
        // The resource text is wide while the error buffer holds UTF-8, hence the conversion. It
        // is the same string that getErrMsgByErrCode gives for this code, unless that member has
        // to shorten it.
        const std::string text = keystead::platform::toUtf8(
            pickwell::resources().loadString(pickwell::messageIdOf(kRefusedPageCode)));
        setLastError("%s", text.c_str());
        return kRefusedPageCode;
    }

    // The one place where a code becomes a log line, a pVal and an HRESULT. A body that returns a
    // non-zero code must have set m_chLastErrorStr first, since its present content is logged.
    // Code 0 gives S_OK and no line here, as the success line is the body's; code 1 gives an error
    // line and S_FALSE.
    HRESULT finish(LONG* pVal, int code) {
        if (code != 0) {
            m_cLog.write(CLog::kError, m_chLastErrorStr, code);
        }
        *pVal = code;
        return code == 0 ? S_OK : S_FALSE;
    }

    // A selection by one text argument, with the key usage of the _Ex form
    // (tested after the text) or 0.
    template <class Select>
    HRESULT textSelection(LONG* pVal, const char* member, const char* argumentName, BSTR argument,
                          const LONG* keyUsage, Select select) {
        // This buffer must live until reaching returns, because it is handed on as a pointer. The
        // longest member name, selectCertificateByMultipleIssuer_Ex, makes a text of 68
        // characters, well within 128.
        char exceptionText[128];
        std::snprintf(exceptionText, sizeof exceptionText, "CPickwellCtrl::%s -> Unknown error",
                      member);
        return reaching(pVal, exceptionText, [&] {
            const std::string text = narrowText(argument);
            // The tests run in a fixed order: page, text, key usage. An empty text together with a
            // key usage of 9 is therefore reported as the text's fault, and the engine is called
            // only when all three have passed.
            if (text.empty()) {
                setLastError("CPickwellCtrl::%s -> error during invalid parameter(%s)!", member,
                             argumentName);
                return kInvalidParameter;
            }
            // A null pointer stands for the form without the argument and gives 0, which needs no
            // range test; the next line tests only a usage that the page passed.
            const int usage = keyUsage ? static_cast<int>(*keyUsage) : 0;
            if (keyUsage && !isKeyUsage(*keyUsage)) {
                setLastError("CPickwellCtrl::%s -> error invalid parameter(KeyUsage)!", member);
                return kInvalidParameter;
            }
            // The lambda from the member picks the engine's method; its pointer is valid only
            // during this call. A non-zero result is passed on as it is, and the engine's text is
            // copied before anything else can change it.
            if (int rc = select(text.c_str(), usage)) {
                setLastError("CPickwellCtrl::%s -> %s", member, m_pClient->getErrMsg());
                return rc;
            }
            // The success line shows the key usage only for the _Ex forms, so the log tells the
            // two forms apart by more than the name.
            if (keyUsage) {
                m_cLog.writef(CLog::kInfo, 0, "%s[%s][%d] success! [%s]", member, text.c_str(),
                              usage, delivered());
            } else {
                m_cLog.writef(CLog::kInfo, 0, "%s[%s] success! [%s]", member, text.c_str(),
                              delivered());
            }
            return 0;
        });
    }

    int logFileCode(const std::string& logPath, const std::string& logFileName) {
        std::string text;
        // The shared function puts its message into text. It is copied to the last error only on
        // failure, so a successful call leaves the earlier text in place.
        const int rc = setControlLogFile(m_cLog, "CPickwellCtrl", logPath, logFileName, text);
        if (rc != 0) {
            setLastError("%s", text.c_str());
        }
        return rc;
    }

    // Checks the lengths, then opens the token, then changes the PIN, and returns the first
    // non-zero code. Each error text is copied into m_chLastErrorStr before the return, because
    // the local token object is destroyed there.
    int changePIN(BSTR P11Name, BSTR oldPIN, BSTR newPIN) {
        // Cleared first so that a refusal for length, which sets no text, does not leave an older
        // message behind. The page then has the code alone to go by.
        m_chLastErrorStr[0] = '\0';
        const std::size_t oldLength = charactersOf(oldPIN);
        const std::size_t newLength = charactersOf(newPIN);
        // The old PIN needs at least 4 characters and has no upper limit here; the new one needs 4
        // to 12. A new PIN of 12 passes and one of 13 is refused, as is a NULL for either, which
        // counts as 0. This comes before the token object exists, so a refused length loads no
        // module and costs no PIN attempt.
        if (oldLength < 4 || newLength < 4 || newLength > 12) {
            return keystead::pin::kLengthOutOfRange;
        }
        const std::string name = moduleName(narrowText(P11Name));
        // Its own token object: destroying it logs out, closes the session,
        // finalises the module (when it started it) and frees the library.
        CPKCS11TokenUtil token(CPKCS11TokenUtil::Startup::SessionOnly);
        if (int rc = token.init(name.c_str())) {
            setLastError("CPickwellCtrl::changeTokenPIN -> %s", token.getErrMsg());
            return rc;
        }
        // The narrow copies are made only after init has succeeded, so a module that cannot be
        // opened leaves none. Declared after token, they are destroyed before it and are thus
        // wiped before the session is closed.
        const keystead::SecretText oldText = pinText(oldPIN);
        const keystead::SecretText newText = pinText(newPIN);
        // Zeroed so that an empty first byte afterwards means changePIN wrote no text of its own;
        // the token's message is then used.
        char errorText[kPinErrorTextSize] = {};
        if (int rc = token.changePIN(oldText.c_str(), newText.c_str(), errorText)) {
            // An exception inside changePIN leaves its text with the token.
            setLastError("CPickwellCtrl::changeTokenPIN -> %s",
                         errorText[0] ? errorText : token.getErrMsg());
            return rc;
        }
        return 0;
    }

    CLog m_cLog;
    CCertificateDBClientUI m_cClient;
    CCertificateDBClient* m_pClient = &m_cClient;
    char m_chLastErrorStr[kLastErrorStrSize] = {};
    // The page shows this text: a cut one ends with whole characters.
    keystead::control::ErrorTextWriter setLastError{
        m_chLastErrorStr, keystead::control::ErrorTextWriter::Cut::wholeCharacters};
};

KEYSTEAD_COM_SERVER(CPickwellCtrl)
