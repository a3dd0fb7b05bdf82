// CRSASignatureClient: the signing engine of the RSA signature control. It
// owns one CPKCS11TokenUtil (one module, one session on the single token)
// and the control's login policy, and offers two roads:
//
// - the raw road (init, getCertID, loginForRawRoad, signByPKCS11,
//   endRawRoadLogin), driven step by step by the control: the key is found by
//   the certificate's CKA_ID and the token applies CKM_RSA_X_509 to the
//   caller's block;
// - the digest road (signPKCS1ByPKCS11, signPKCS1ByCAPI): a bare MD5, SHA-1
//   or SHA-256 digest of the data, a login by the client's own policy, and
//   the key found by the certificate's RSA modulus.
//
// The PIN comes from the virtual setUILoginSmartCard of the first overload
// (the only one the digest road calls). The base class reads it from the
// console; the control's subclass shows its dialogs instead. A subclass that
// overrides one overload should bring the others in with a using-declaration.
//
// Result codes: 0 success, 1 no module name (or a bad argument), 2 no
// memory for the result, 3 an EDI result too long, 63 no module name on signPKCS1ByCAPI, 99
// unexpected failure, and the token's codes (4, 13, 21, 23, 52, 55, 64) and the PIN hook's codes
// passed on unchanged.
#pragma once

#include "toolkit/console_pin.h"

#include <cstddef>
#include <cstdio>

#include "codes/pin_codes.h"
#include "toolkit/error_text.h"
#include "toolkit/heap.h"
#include "toolkit/pkcs11_token_util.h"

class CRSASignatureClient {
public:
    static constexpr int kErrMsgSize = 512;
    // A PIN has at most 23 characters: the digest road keeps it in 24 bytes.
    static constexpr std::size_t kPinBufferSize = keystead::pin::kBufferSize;
    static constexpr std::size_t kSignatureCapacity = 4096;

    CRSASignatureClient();
    virtual ~CRSASignatureClient();
    CRSASignatureClient(const CRSASignatureClient&) = delete;
    CRSASignatureClient& operator=(const CRSASignatureClient&) = delete;

    // The PIN hook of the digest road: 0 with the PIN (at most 23
    // characters and a NUL) in pinOut, or a code that ends the call.
    virtual int setUILoginSmartCard(const char* signerCertB64, char* pinOut, int loginAgencyType);
    virtual int setUILoginSmartCard(char* pinOut);
    virtual int setUILoginSmartCard(const char* signerCertB64, char* pinOut);
    // Base64-encodes the DER certificate and asks the overload above.
    virtual int setUILoginSmartCard(const unsigned char* certDER, int certLen, char* pinOut);

    // Empties the PIN cache marker, so that the next digest-road call asks
    // again.
    int clearUserPIN();
    const char* getLastError() const { return m_chErrMsg; }
    // The module for init and the digest road; NULL or empty clears it. A
    // name longer than 255 bytes is refused with 1 (and clears it too).
    int setPKCS11LibName(const char* name);

    // The raw road.
    int init();
    int login(const char* pin);
    int logout();
    int getCertID(const char* signerCertB64);
    int signByPKCS11(const char* digestHex, char* signatureHex);
    bool isLogined();
    // The raw road's login: a login the token holds is ended first unless
    // caching is on; without one the PIN comes from captchaAndPinDialog (when
    // the login agency is on) or is empty. 0 logged in; 28, 53, 54 the
    // dialog ended without a PIN (no text); any other result of the dialog
    // (text "ShowWardlight rtn=N"); the codes of login.
    int loginForRawRoad(int (*captchaAndPinDialog)(char* pinOut));
    // After the raw road's signature: the login ends unless caching is on.
    int endRawRoadLogin();

    // The digest road: the signature, upper-case hexadecimal, goes to
    // m_pchResult.
    int signPKCS1ByPKCS11(const char* signerCertB64, const char* digestMethod, const char* data);
    // The same, or 63 (no text) without a module name.
    int signPKCS1ByCAPI(const char* signerCertB64, const char* digestMethod, const char* data);

    // The financial EDI road: the signer's certificate segment written into
    // the message, the part from "USH+" to the trailer signed with SHA-1 on
    // the digest road, and the signature put into the "USR" segment. The
    // signed message goes to m_pchResult. A certificate whose issuer has no
    // O attribute gives 1 and no message.
    int signFEDIMessage(const char* signerCertB64, const char* fediMessage);

    // Read and written by the control before and after each call.
    bool m_bAskTokenInOut = false;
    char m_chTokenLibName[128] = {};
    bool m_bPWDCatch = false;
    bool m_bEnableLoginAgency = false;
    char m_chErrMsg[kErrMsgSize] = {};
    keystead::HeapPtr<char> m_pchResult;
    int m_iLoginAgencyType = 3;
    CPKCS11TokenUtil m_cTokenUtil;
    // "Logined" after a digest-road login, else the empty marker.
    char m_chLoginMark[32] = {};
    char m_chPKCS11LibName[256] = {};

protected:
    keystead::control::ErrorTextWriter fail{m_chErrMsg};
    // True when the PIN cache marker holds a login (not the empty marker).
    bool loginMarked() const;
};

namespace inkstone {

// The console prompt of the base class (toolkit/console_pin.h).
using keystead::toolkit::readPinFromConsole;

}  // namespace inkstone
