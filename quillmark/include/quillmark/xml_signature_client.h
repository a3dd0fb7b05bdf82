// CXMLSignatureClient: the signing engine of the XML signature control. It
// owns the template document (CXMLDOMUtils), the Id of the Signature element
// to complete, the Reference URI map, one PKCS#11 module with its session and
// the login state; sign() logs in through the virtual PIN hook, finds the key
// by the signer certificate's modulus and has Sealbrook complete the
// signature on the token; the signed text becomes the client's document.
//
// Result codes: 0 success; the inner objects' codes unchanged; 2 its own
// allocations and over-long input; 3, 19 (addObjectByFile, missing elements
// in sign, a signed text that does not load); 21 five failed PIN attempts;
// 23 any other login failure or a Sealbrook failure; 99 exceptions. Each
// failure writes one line into getErrMsg(); a success leaves it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "codes/pin_codes.h"
#include "platform/com.h"
#include "quillmark/xml_dom_utils.h"
#include "quillmark/xml_ref_uri_map.h"
#include "toolkit/error_text.h"
#include "toolkit/pkcs11_token_util.h"

class CXMLSignatureClient {
public:
    // The signer certificate's room: 7999 characters and the NUL.
    static constexpr std::size_t kSignerCertSize = 8000;
    static constexpr std::size_t kPinBufferSize = keystead::pin::kBufferSize;
    static constexpr std::size_t kTokenLibNameSize = 128;
    static constexpr int kMaxLoginAttempts = 5;

    CXMLSignatureClient();
    virtual ~CXMLSignatureClient();
    CXMLSignatureClient(const CXMLSignatureClient&) = delete;
    CXMLSignatureClient& operator=(const CXMLSignatureClient&) = delete;

    // The PIN hook: 0 with the PIN in pchPwd (24 bytes). The base class asks
    // on the console.
    virtual int setUILoginSmartCard(const char* pchCertificateB64, char* pchPwd,
                                    int loginAgencyType);

    int createTemplateByFile(const char* templateFile, const char* signatureId);
    int createTemplateByString(const wchar_t* templateContent, const char* signatureId);
    int setSigID(const char* signatureId);
    int addURIDocumentByFile(const char* referenceURI, const char* documentPath);
    int addURIDocumentByString(const char* referenceURI, const char* documentContent);
    int addObjectByFile(const char* objectDocPath, const char* objectId, const char* objectMime,
                        const char* objectEncode);
    int addObjectByString(const char* objectDocContent, const char* objectId,
                          const char* objectMime, const char* objectEncode);
    int addReference(const char* referenceTemplate);
    int sign(const char* signerCertB64, const char* libraryName);
    int getSignedDocumentByFile(const char* signedDocPath);
    int getSignedDocumentByString();
    int get_Result(BSTR* result);
    int loginSmartCard();
    int clearUserPIN();
    // Clears the login marker and logs the token out, so the next signature
    // asks for the PIN.
    void forgetLogin();
    const char* getErrMsg() const { return m_chErrMsg; }

    // The text of the last getSignedDocumentByString, or NULL.
    const char* result() const { return m_pchResult.get(); }
    // True when the login marker holds a login.
    bool loginMarked() const;

    // The control's settings.
    bool m_bPWDCatch = false;
    bool m_bEnableLoginAgency = false;
    int m_iLoginAgencyType = 3;
    bool m_bAskTokenInOut = false;
    char m_chTokenLibName[kTokenLibNameSize] = {};

protected:
    keystead::control::ErrorTextWriter fail{m_chErrMsg};
    // The serialised document into a new NUL-terminated buffer.
    int exportDocument(std::unique_ptr<char[]>& text, int& length);
    // The token session is still alive (another user of the module in the
    // process may have finalised it, or the token was pulled).
    bool sessionAlive();

    CXMLDOMUtils m_DOMUtils;
    std::string m_pchSigID;
    bool m_bHasSigID = false;
    CXMLRefURIMap m_refURIMap;
    char m_chLoginMark[24] = {};
    char m_chSignerCert[kSignerCertSize] = {};
    char m_chErrMsg[512] = {};
    std::unique_ptr<char[]> m_pchResult;
    CK_FUNCTION_LIST* m_pFunctionList = nullptr;
    CK_SESSION_HANDLE m_hSession = 0;
    CK_OBJECT_HANDLE m_hPrivateKey = 0;
    CPKCS11TokenUtil m_cTokenUtil{CPKCS11TokenUtil::Startup::SessionOnly};
};
