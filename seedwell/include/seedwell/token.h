// Token: the enrollment control's own access to the customer's token
// through the vendor's PKCS#11 module: start-up on the first slot with a
// token, the user's login, generation of an RSA key pair and the read-back
// of its public half, signing with the new private key, and the
// installation of the certificate a CA issued for a key pair on the token.
//
// Results are 32-bit: PKCS#11 return values passed on unchanged; the
// internal values kAllocationFailed, kObjectNotFound and kNoKeyPair; and the
// control's codes (529 from the start-up, 528 a duplicate certificate, 4095
// an exception, the result map's codes). A failure leaves one line in the
// last-error text; a caller embeds it through GetErrMsg.
//
// The module is finalised on destruction only when this object's start-up
// initialised it, so other users of the module in the process keep their
// state; only this object's own session is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkcs11/cryptoki.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "seedwell/certificate.h"
#include "toolkit/error_text.h"

namespace seedwell {

inline constexpr CK_RV kAllocationFailed = CKR_VENDOR_DEFINED + 2;
inline constexpr CK_RV kVendorDefined3 = CKR_VENDOR_DEFINED + 3;
inline constexpr CK_RV kObjectNotFound = CKR_VENDOR_DEFINED + 7;
inline constexpr CK_RV kNoKeyPair = CKR_VENDOR_DEFINED + 8;

namespace code {
inline constexpr int kWrongPin = 519;
inline constexpr int kPinLocked = 520;
inline constexpr int kTokenFailure = 522;
inline constexpr int kNotFound = 523;
inline constexpr int kVendor3 = 527;
inline constexpr int kAlreadyInstalled = 528;
inline constexpr int kNoToken = 529;
inline constexpr int kPinInvalid = 560;
inline constexpr int kPinExpired = 561;
}  // namespace code

// The result map of the installation: a failing value as a control code.
int mapTokenResult(CK_RV value);

class Token {
public:
    static constexpr int kErrMsgSize = 512;
    static constexpr int kLibraryNameSize = 128;
    static constexpr int kMaxCertificateObjects = 200;
    static constexpr int kMaxLabelLength = 128;
    // The text a step writes about its failure for the caller to embed in
    // its own line.
    using Detail = char[kErrMsgSize];

    Token() = default;
    ~Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Starts the module named by m_chLibraryName on the first slot with a
    // token; with a filter holding "eToken", the token's model must hold it.
    // Run again with the same module, it opens the new session before it
    // closes the earlier one, so a login on the token lasts.
    // 0; a platform error of the module's loading (126, 127); a CKR; 529; 4095.
    int Initial(const char* modelFilter);
    // Slot and token information into the members; the failure's text into
    // detail. 0 or a CKR.
    int GetInfo(Detail& detail);
    // A read-write serial session on the slot. 0, a CKR or 4095.
    int OpenSession();
    // A fresh login of the user (a logged-in user is logged out first).
    // 0, a CKR or 4095.
    int LoginAsUser(const unsigned char* pin, unsigned pinLength);
    // The flags say so and the token still knows the session as the user's.
    bool IsLoggedIn();

    // The key pair (CKA_ID id, the two labels) and its public values.
    // 0, a CKR, kAllocationFailed, kNoKeyPair or 4095.
    int GenerateRSAKeyPair(int modulusBits, unsigned char id, const char* privateLabel,
                           const char* publicLabel);
    // Destroys the current key pair on the token, the private key first,
    // and forgets both keys whether or not the token still allows it (a
    // pulled token keeps the pair). 0 or the first failing CKR.
    int DestroyKeyPair();
    int GetPublicKeyValue(Detail& detail);
    int GetKeyPairKeyLabel(Detail& detail);
    // Raw RSA (CKM_RSA_X_509) with the current private key; signatureLength
    // holds the room on entry. 0, a CKR, kNoKeyPair or 4095.
    int SignX509(const unsigned char* data, unsigned length, unsigned char* signature,
                 unsigned* signatureLength);
    // The token's own mechanism over data, as SignX509; the failure's text
    // into detail.
    int SignWith(CK_MECHANISM_TYPE mechanism, const unsigned char* data, unsigned length,
                 unsigned char* signature, unsigned* signatureLength, Detail& detail);

    // The installation.
    int FindPublicKey(const unsigned char* modulus, int modulusLength);
    int GetAllCertificates();
    int LoadPKCS7Certificate(const unsigned char* der, int length);
    int LoadPKCS7Certificate(const char* base64);

    // The last-error text, rewritten as "Token::%s" around itself.
    char* GetErrMsg();
    // Writes the last-error text (bounded, printf format).
    keystead::control::ErrorTextWriter setErrMsg{m_chErrMsg};
    void clearErrMsg() { m_chErrMsg[0] = '\0'; }

    bool started() const { return m_module.started() && m_session.open(); }

    char m_chLibraryName[kLibraryNameSize] = {};
    bool m_bModel400 = false;
    CK_SLOT_INFO m_slotInfo = {};
    CK_SLOT_ID m_slotID = 0;
    CK_TOKEN_INFO m_tokenInfo = {};
    std::vector<CK_BYTE> m_puchModulus;
    std::vector<CK_BYTE> m_puchExponent;
    CK_OBJECT_HANDLE m_hPublicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE m_hPrivateKey = CK_INVALID_HANDLE;
    std::vector<CK_BYTE> m_puchKeyPairLabel;  // no terminator
    bool m_bPublicKeyFound = false;
    bool m_bPrivateKeyFound = false;
    bool m_bSessionOpened = false;
    bool m_bLogined = false;
    std::unique_ptr<Certificate[]> m_pcCertificates;
    int m_iCertificateCount = 0;
    std::vector<CK_OBJECT_HANDLE> m_hCertObjects;

private:
    int GenRSAKeyPair(int modulusBits, unsigned char id, const std::string& privateLabel,
                      const std::string& publicLabel, Detail& detail);
    // Opens a session again when the token no longer knows ours, restarting
    // the module when another user finalised it. 0 or the CKR.
    CK_RV ensureSession();
    int createCertObject(const Certificate& certificate, Detail& detail);

    keystead::pkcs11::Module m_module;
    std::string m_loadedName;
    keystead::pkcs11::Session m_session;
    char m_chErrMsg[kErrMsgSize] = {};
};

}  // namespace seedwell
