// CPKCS11TokenUtil: one PKCS#11 module loaded by file name, one session on the
// single token present, and the login state of that session, over the typed
// PKCS#11 layer. Every failing operation writes its text into m_chErrMsg and
// returns its code, both made here from the layer's error; nothing is thrown
// to the caller.
//
// The module is shared with every other user in the process: this object
// finalises it only when its own C_Initialize started it (an answer of
// CKR_CRYPTOKI_ALREADY_INITIALIZED leaves the finalising to whoever started
// it), and starts it again when another user finalised it.
//
// Result codes: 0 success, 1 unsupported digest name, 2 allocation failure,
// 4 certificate not on the token, 13 no token (or private key not found),
// 21 wrong PIN, 23 other PKCS#11 or loading failure, 52 PIN locked,
// 55 no eToken, 64 more than one token, 99 unexpected exception, -1 bad
// hexadecimal input.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "platform/crypt.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"

class Certificate;

class CPKCS11TokenUtil {
public:
    // How init() starts up. The signing clients read the token information
    // (and with it the "Model 400" test); the certificate selection control
    // and the XML signature client stop once the session is open.
    enum class Startup { WithTokenInfo, SessionOnly };

    explicit CPKCS11TokenUtil(Startup startup = Startup::WithTokenInfo);
    virtual ~CPKCS11TokenUtil();
    CPKCS11TokenUtil(const CPKCS11TokenUtil&) = delete;
    CPKCS11TokenUtil& operator=(const CPKCS11TokenUtil&) = delete;

    // Session and login.
    int init(const char* libraryName);
    int init5200(const char* libraryName);
    int getTokenCount(CK_ULONG* count);
    int Login(const char* pin);
    int Logout();
    bool isLoggedIn();

    // Raw signing by the certificate's CKA_ID.
    int findPrivateKeyByCert(const char* certificate);
    int findPrivateKeyByID();
    int signRSA(const unsigned char* data, CK_ULONG length, unsigned char* signature,
                CK_ULONG* signatureLength);
    int signPKCS7(const char* hexBlock, char* hexSignature);

    // Signing by the certificate's modulus with a named digest.
    int findPrivateKeyByCertEx(Certificate& certificate, const char* label,
                               CK_OBJECT_HANDLE* privateKey);
    int signPKCSWithHash(const char* certificate, const char* digestName, const unsigned char* data,
                         CK_ULONG length, unsigned char* signature, CK_ULONG* signatureLength);

    // The token's certificate list and PIN change.
    int openCertStore();
    // The Base64 text of an entry is made when the walk first reaches it.
    char* nextCertificate(const char* previous);
    int clearCertificates();
    // The entries' DER as read from the token, for a walk that needs no text.
    CK_ULONG certificateCount() const { return m_iCertCount; }
    std::span<const CK_BYTE> certificateDer(CK_ULONG index) const {
        const auto [offset, length] = m_certificateDer[index];
        return {m_certificateBytes.data() + offset, length};
    }
    // The entry's certificate context, made when a walk first asks for it and
    // kept with the list; NULL (GetLastError says why) when the DER is not a
    // certificate.
    PCCERT_CONTEXT certificateContext(CK_ULONG index);
    int changePIN(const char* oldPIN, const char* newPIN, char* errorText);

    const char* getErrMsg() const { return m_chErrMsg; }
    bool isModel400() const { return m_bModel400; }
    CK_FUNCTION_LIST* functionList() const { return m_module.functions(); }
    CK_SESSION_HANDLE session() const { return m_hSession.handle(); }
    CK_SLOT_ID slot() const { return m_slotID; }
    // The function list and the session, for a library that signs with them.
    void getFunctionListAndSession(CK_FUNCTION_LIST** functionList,
                                   CK_SESSION_HANDLE* session) const {
        *functionList = m_module.functions();
        *session = m_hSession.handle();
    }

protected:
    static constexpr int kErrMsgSize = 512;

    // Writes the formatted text into m_chErrMsg (cut at its size) and
    // returns code.
    keystead::control::ErrorTextWriter fail{m_chErrMsg};

    // Loads the module, obtains its function list and initialises it once:
    // steps shared by both start-ups. 0 or 23.
    int startModule(const char* libraryName);
    // True while the believed-open session still answers C_GetSessionInfo.
    bool sessionStillValid();
    // The steps both start-ups share: the module started, then either the
    // live session kept (*reused) or the one slot with a token found.
    struct StartupTexts;
    static const StartupTexts kPlainStartup;
    static const StartupTexts kETokenStartup;
    int findSingleToken(const char* libraryName, const StartupTexts& texts, CK_SLOT_ID* slot,
                        bool* reused);
    // C_GetSlotList(TRUE, NULL, count), starting the module again when
    // another user in the process finalised it.
    keystead::pkcs11::Result<CK_ULONG> countSlotsWithToken();
    // A search's failure as "<routine> -> error 0x.. during <what> <call>".
    int searchFailed(const char* routine, const char* what, const keystead::pkcs11::Error& error);
    // Calls go through `functions` from now on, a wrapper of the module's own
    // list (tests make a module misbehave through one).
    void callThrough(CK_FUNCTION_LIST* functions);

    const Startup m_startup;

    // The loaded library (m_hModule), its C_GetFunctionList and function list.
    keystead::pkcs11::Module m_module;
    // The open session; without one, calls still reach the module.
    keystead::pkcs11::Session m_hSession;
    // The signer certificate of the digest road, parsed once per exact text.
    std::string m_signerText;
    std::unique_ptr<Certificate> m_signer;
    std::vector<CK_BYTE> m_pCKAID;
    CK_ULONG m_ulCKAIDLen = 0;
    CK_OBJECT_HANDLE m_hPrivateKey = 0;
    std::vector<keystead::HeapPtr<char>> m_ppchCertificates;
    // Every entry's DER in one block (no allocation per entry), and where
    // each one stands in it.
    std::vector<CK_BYTE> m_certificateBytes;
    std::vector<std::pair<std::size_t, std::size_t>> m_certificateDer;
    struct ContextRelease {
        void operator()(const CERT_CONTEXT* context) const;
    };
    std::vector<std::unique_ptr<const CERT_CONTEXT, ContextRelease>> m_certificateContexts;
    CK_ULONG m_iCertCount = 0;
    CK_ULONG m_iCertIndex = 0;
    bool m_bInitialized = false;
    bool m_bSessionOpened = false;
    bool m_bLogined = false;
    CK_SLOT_ID m_slotID = 0;
    bool m_bModel400 = false;
    char m_chErrMsg[kErrMsgSize] = {};
};
