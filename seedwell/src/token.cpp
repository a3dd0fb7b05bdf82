// Token: start-up, login, key pair generation, public key read-back and
// signing.
#include "seedwell/token.h"
#include "error_text.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/module.h"

namespace seedwell {
namespace {

using detail::hex;

using keystead::control::ErrorTextWriter;
using keystead::pkcs11::attributeOf;
using keystead::pkcs11::Error;

// A label up to its first NUL and at most the label limit.
std::string labelText(const char* label) {
    // A null label becomes an empty one, which is then stored as a label of length zero. strnlen
    // never reads past the limit, so a label that fills it needs no terminator.
    return label != nullptr ? std::string(label, strnlen(label, Token::kMaxLabelLength)) : "";
}

// Accepts the user login in read-write and read-only sessions alike. Public sessions and a
// security officer's login do not count.
bool sessionBelongsToUser(const CK_SESSION_INFO& info) {
    return info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS;
}

}  // namespace

// Turns the raw result of a token call, or one of this library's own values such as
// kAllocationFailed, into a public code. Meant for failures only: CKR_OK has no case and would
// come out as kTokenFailure.
int mapTokenResult(CK_RV value) {
    switch (value) {
        case CKR_PIN_INCORRECT:
            return code::kWrongPin;
        case CKR_PIN_INVALID:
            return code::kPinInvalid;
        case CKR_PIN_EXPIRED:
            return code::kPinExpired;
        case CKR_PIN_LOCKED:
            return code::kPinLocked;
        case kAllocationFailed:
            return code::kNoMemory;
        case kVendorDefined3:
            return code::kVendor3;
        case kObjectNotFound:
            return code::kNotFound;
        default:
            return code::kTokenFailure;
    }
}

// The pointer leads into this object's own buffer, so the next method that clears or sets the
// message changes the text the caller is holding. Copy it if it must last.
char* Token::GetErrMsg() {
    detail::prefixText(m_chErrMsg, "Token");
    return m_chErrMsg;
}

int Token::Initial(const char* modelFilter) {
    try {
        clearErrMsg();
        const std::string name(m_chLibraryName, strnlen(m_chLibraryName, sizeof m_chLibraryName));
        // With the same module, the earlier session stays open until the new
        // one is: a token ends the application's login when its last session
        // closes, and a later start-up keeps the login. A session the token
        // no longer knows is let go unclosed, since its handle may already
        // name another session. Another module name starts over.
        keystead::pkcs11::Session earlier = std::move(m_session);
        m_bSessionOpened = false;
        if (earlier.open() && name != m_loadedName) {
            earlier.close();
        } else if (earlier.open() && earlier.info().error) {
            earlier.release();
        }
        if (m_module.loaded() && name != m_loadedName) {
            m_module = keystead::pkcs11::Module();
        }
        m_loadedName = name;
        if (Error e = m_module.load(name.c_str())) {
            const int error = static_cast<int>(GetLastError());
            if (std::string_view(e.function()) == "LoadLibraryA") {
                return setErrMsg(error, "Initial()->LoadLibrary failed ->[%d]", error);
            }
            if (std::string_view(e.function()) == "GetProcAddress") {
                return setErrMsg(error, "Initial()->GetProcAddress failed ->[%d]", error);
            }
            return setErrMsg(static_cast<int>(e.rv()), "Initial()->C_GetFunctionList failed ->[%d]",
                             static_cast<int>(e.rv()));
        }
        if (Error e = m_module.initialize()) {
            return setErrMsg(static_cast<int>(e.rv()), "Initial()->C_Initialize failed ->[%d]",
                             static_cast<int>(e.rv()));
        }
        auto slots = m_module.slots();
        if (slots.error.is(CKR_CRYPTOKI_NOT_INITIALIZED)) {
            // Another user of the module finalised it since our start-up.
            if (Error e = m_module.restart()) {
                return setErrMsg(static_cast<int>(e.rv()), "Initial()->C_Initialize failed ->[%d]",
                                 static_cast<int>(e.rv()));
            }
            slots = m_module.slots();
        }
        if (slots.error) {
            return setErrMsg(static_cast<int>(slots.error.rv()),
                             "Initial()->C_GetSlotList failed ->[%d]",
                             static_cast<int>(slots.error.rv()));
        }
        if (slots.value.empty()) {
            return setErrMsg(code::kNoToken, "Initial()->Can't find any token->[%d]",
                             code::kNoToken);
        }
        m_slotID = slots.value.front();

        Detail detail = {};
        if (int rc = GetInfo(detail)) {
            return setErrMsg(rc, "Initial()->GetInfo()->%s", detail);
        }
        if (modelFilter != nullptr && std::strstr(modelFilter, "eToken") != nullptr) {
            char model[sizeof m_tokenInfo.model + 1] = {};
            std::memcpy(model, m_tokenInfo.model, sizeof m_tokenInfo.model);
            if (std::strstr(model, modelFilter) == nullptr) {
                return setErrMsg(code::kNoToken, "Initial()->Open()->Can't find eToken 5200 HID");
            }
        }
        if (int rc = OpenSession()) {
            char text[kErrMsgSize];
            std::memcpy(text, m_chErrMsg, sizeof text);
            return setErrMsg(rc, "Initial()->Open()->%s", text);
        }
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "Initial()-> unknown error");
    }
}

int Token::GetInfo(Detail& detail) {
    const ErrorTextWriter fail{detail};
    auto slot = m_module.slotInfo(m_slotID);
    m_slotInfo = {};
    if (slot.error) {
        return fail(static_cast<int>(slot.error.rv()), "C_GetSlotInfo error, return code:0x[%X]",
                    hex(slot.error.rv()));
    }
    m_slotInfo = slot.value;
    auto token = m_module.tokenInfo(m_slotID);
    m_tokenInfo = {};
    if (token.error) {
        return fail(static_cast<int>(token.error.rv()), "C_GetTokenInfo error, return code:0x[%X]",
                    hex(token.error.rv()));
    }
    m_tokenInfo = token.value;
    char model[sizeof m_tokenInfo.model + 1] = {};
    std::memcpy(model, m_tokenInfo.model, sizeof m_tokenInfo.model);
    if (std::strstr(model, "Model 400") != nullptr) {
        m_bModel400 = true;
    }
    return 0;
}

int Token::OpenSession() {
    try {
        clearErrMsg();
        // Opened into a local first, so a failure leaves m_session and its flag as they were.
        keystead::pkcs11::Session session;
        if (Error e = m_module.openSession(m_slotID, session)) {
            return setErrMsg(static_cast<int>(e.rv()),
                             "OpenSession()->C_OpenSession error, return code:0x[%X]", hex(e.rv()));
        }
        m_session = std::move(session);
        m_bSessionOpened = true;
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "OpenSession()-> unknown error");
    }
}

// Gives LoginAsUser a working session, reusing the current one if the token still answers for it
// and opening another if not. It returns the raw PKCS#11 value and sets no message; the caller
// does that.
CK_RV Token::ensureSession() {
    if (m_session.open() && !m_session.info().error) {
        return CKR_OK;
    }
    m_session.release();  // the token has forgotten it; closing it would fail
    m_bSessionOpened = false;
    // A login ends with the session it was made in, so the flag must not carry over to the new
    // one.
    m_bLogined = false;
    keystead::pkcs11::Session session;
    Error e = m_module.openSession(m_slotID, session);
    // A false Error means success, so the second attempt is made only after the restart worked. If
    // the restart fails, e still holds CKR_CRYPTOKI_NOT_INITIALIZED and that is what the caller
    // gets.
    if (e.is(CKR_CRYPTOKI_NOT_INITIALIZED) && !m_module.restart()) {
        e = m_module.openSession(m_slotID, session);
    }
    if (e) {
        return e.rv();
    }
    m_session = std::move(session);
    m_bSessionOpened = true;
    return CKR_OK;
}

// Logs out any earlier login, makes sure a session exists and then presents the PIN. Codes
// returned are raw PKCS#11 values, such as CKR_PIN_LOCKED, which mapTokenResult can translate.
int Token::LoginAsUser(const unsigned char* pin, unsigned pinLength) {
    try {
        clearErrMsg();
        if (m_bSessionOpened && m_bLogined && m_session.open()) {
            Error e = m_session.logout();
            // These four errors all mean that no login is left to end, so they count as a
            // successful logout. Any other error stops here with m_bLogined still set.
            if (!e || e.is(CKR_USER_NOT_LOGGED_IN) || e.is(CKR_SESSION_HANDLE_INVALID) ||
                e.is(CKR_SESSION_CLOSED) || e.is(CKR_CRYPTOKI_NOT_INITIALIZED)) {
                m_bLogined = false;
            } else {
                return setErrMsg(static_cast<int>(e.rv()),
                                 "LoginAsUser()->C_Logout error, return code:0x[%X]", hex(e.rv()));
            }
        }
        if (CK_RV rv = ensureSession()) {
            return setErrMsg(static_cast<int>(rv),
                             "LoginAsUser()->C_OpenSession error, return code:0x[%X]", hex(rv));
        }
        // A null PIN becomes an empty one whatever pinLength says, so no memory is read through a
        // null pointer.
        const std::string_view secret(reinterpret_cast<const char*>(pin), pin ? pinLength : 0);
        Error e = m_session.login(CKU_USER, secret);
        // PKCS#11 shares the login state among an application's sessions with a token, so this
        // answer means the wanted state already holds.
        if (!e || e.is(CKR_USER_ALREADY_LOGGED_IN)) {
            m_bLogined = true;
            return 0;
        }
        return setErrMsg(static_cast<int>(e.rv()),
                         "LoginAsUser()->C_Login error, return code:0x[%X]", hex(e.rv()));
    } catch (...) {
        return setErrMsg(code::kException, "LoginAsUser()-> unknown error");
    }
}

bool Token::IsLoggedIn() {
    if (!m_bSessionOpened || !m_bLogined) {
        return false;
    }
    // The flags alone would survive a pulled token or a module that another
    // user finalised: the token has the last word.
    auto info = m_session.info();
    // A failed query drops both flags, so the next LoginAsUser skips the logout and goes to
    // ensureSession. A session that answers but is in another state loses only the login flag and
    // can be used again.
    if (info.error || !sessionBelongsToUser(info.value)) {
        m_bLogined = false;
        if (info.error) {
            m_bSessionOpened = false;
        }
        return false;
    }
    return true;
}

int Token::GenerateRSAKeyPair(int modulusBits, unsigned char id, const char* privateLabel,
                              const char* publicLabel) {
    // A pair whose public half cannot be read back serves no request: it
    // goes again at once.
    bool generated = false;
    try {
        clearErrMsg();
        Detail detail = {};
        if (int rc = GenRSAKeyPair(modulusBits, id, labelText(privateLabel), labelText(publicLabel),
                                   detail)) {
            return setErrMsg(rc, "GenerateRSAKeyPair()->GenRSAKeyPair()->%s", detail);
        }
        generated = true;
        if (int rc = GetPublicKeyValue(detail)) {
            DestroyKeyPair();
            return setErrMsg(rc, "GenerateRSAKeyPair()->GetPublicKeyValue()->%s", detail);
        }
        return 0;
    } catch (...) {
        if (generated) {
            DestroyKeyPair();
        }
        return setErrMsg(code::kException, "GenerateRSAKeyPair()-> unknown error");
    }
}

int Token::GenRSAKeyPair(int modulusBits, unsigned char id, const std::string& privateLabel,
                         const std::string& publicLabel, Detail& detail) {
    m_bPublicKeyFound = false;
    m_bPrivateKeyFound = false;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE keyId = id;
    CK_ULONG bits = static_cast<CK_ULONG>(modulusBits);
    CK_BYTE publicExponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {
        attributeOf(CKA_TOKEN, yes),
        attributeOf(CKA_PRIVATE, no),
        attributeOf(CKA_LABEL, publicLabel.data(), publicLabel.size()),
        attributeOf(CKA_ID, keyId),
        attributeOf(CKA_ENCRYPT, yes),
        attributeOf(CKA_VERIFY, yes),
        attributeOf(CKA_WRAP, yes),
        attributeOf(CKA_VERIFY_RECOVER, yes),
        attributeOf(CKA_MODULUS_BITS, bits),
        attributeOf(CKA_PUBLIC_EXPONENT, publicExponent),
    };
    CK_ATTRIBUTE privateTemplate[] = {
        attributeOf(CKA_TOKEN, yes),
        attributeOf(CKA_PRIVATE, yes),
        attributeOf(CKA_LABEL, privateLabel.data(), privateLabel.size()),
        attributeOf(CKA_ID, keyId),
        attributeOf(CKA_SENSITIVE, yes),
        attributeOf(CKA_DECRYPT, yes),
        attributeOf(CKA_SIGN, yes),
        attributeOf(CKA_UNWRAP, yes),
        attributeOf(CKA_SIGN_RECOVER, yes),
    };
    Error e = m_session.generateKeyPair(CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate,
                                        std::size(publicTemplate), privateTemplate,
                                        std::size(privateTemplate), &m_hPublicKey, &m_hPrivateKey);
    if (e) {
        return ErrorTextWriter{detail}(static_cast<int>(e.rv()),
                                       "C_GenerateKeyPair error, return code:0x[%X]", hex(e.rv()));
    }
    m_bPublicKeyFound = true;
    m_bPrivateKeyFound = true;
    return 0;
}

int Token::DestroyKeyPair() {
    CK_RV first = CKR_OK;
    const auto destroy = [&](bool& found, CK_OBJECT_HANDLE& handle) {
        if (!found) {
            return;
        }
        if (Error e = m_session.destroyObject(handle); e && first == CKR_OK) {
            first = e.rv();
        }
        found = false;
        handle = CK_INVALID_HANDLE;
    };
    destroy(m_bPrivateKeyFound, m_hPrivateKey);
    destroy(m_bPublicKeyFound, m_hPublicKey);
    return static_cast<int>(first);
}

int Token::GetPublicKeyValue(Detail& detail) {
    const ErrorTextWriter fail{detail};
    m_puchModulus.clear();
    m_puchExponent.clear();
    if (!m_bPublicKeyFound) {
        return static_cast<int>(kNoKeyPair);
    }
    CK_ATTRIBUTE lengths[] = {{CKA_PUBLIC_EXPONENT, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    Error e = m_session.getAttributes(m_hPublicKey, lengths, 2);
    if (e && !e.is(CKR_BUFFER_TOO_SMALL)) {
        return fail(static_cast<int>(e.rv()), "C_GetAttributeValue(1) error, return code:0x[%X]",
                    hex(e.rv()));
    }
    if (lengths[0].ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        lengths[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return fail(static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID),
                    "C_GetAttributeValue(1) error, return code:0x[%X]",
                    hex(CKR_ATTRIBUTE_TYPE_INVALID));
    }
    try {
        m_puchExponent.assign(lengths[0].ulValueLen, 0);
    } catch (const std::bad_alloc&) {
        return fail(static_cast<int>(kAllocationFailed),
                    "malloc() m_puchExponent error, ulValueLen:0x[%X]",
                    static_cast<unsigned>(lengths[0].ulValueLen));
    }
    try {
        m_puchModulus.assign(lengths[1].ulValueLen, 0);
    } catch (const std::bad_alloc&) {
        m_puchExponent.clear();
        return fail(static_cast<int>(kAllocationFailed),
                    "malloc() m_puchModulus error, ulValueLen:0x[%X]",
                    static_cast<unsigned>(lengths[1].ulValueLen));
    }
    CK_ATTRIBUTE values[] = {
        {CKA_PUBLIC_EXPONENT, m_puchExponent.data(), lengths[0].ulValueLen},
        {CKA_MODULUS, m_puchModulus.data(), lengths[1].ulValueLen},
    };
    e = m_session.getAttributes(m_hPublicKey, values, 2);
    if (e) {
        m_puchModulus.clear();
        m_puchExponent.clear();
        return fail(static_cast<int>(e.rv()), "C_GetAttributeValue(2) error, return code:0x[%X]",
                    hex(e.rv()));
    }
    m_puchExponent.resize(values[0].ulValueLen);
    m_puchModulus.resize(values[1].ulValueLen);
    return 0;
}

int Token::GetKeyPairKeyLabel(Detail& detail) {
    const ErrorTextWriter fail{detail};
    m_puchKeyPairLabel.clear();
    if (!m_bPublicKeyFound) {
        return static_cast<int>(kNoKeyPair);
    }
    CK_ATTRIBUTE length = {CKA_LABEL, nullptr, 0};
    Error e = m_session.getAttributes(m_hPublicKey, &length, 1);
    if (e || length.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        const CK_RV rv = e ? e.rv() : CKR_ATTRIBUTE_TYPE_INVALID;
        return fail(static_cast<int>(rv), "C_GetAttributeValue(1) error, return code:0x[%X]",
                    hex(rv));
    }
    try {
        m_puchKeyPairLabel.assign(length.ulValueLen, 0);
    } catch (const std::bad_alloc&) {
        return fail(static_cast<int>(kAllocationFailed),
                    "malloc() m_puchKeyPairLabel error, m_ulKeyPairLabelLen:0x[%X]",
                    static_cast<unsigned>(length.ulValueLen));
    }
    CK_ATTRIBUTE value = {CKA_LABEL, m_puchKeyPairLabel.data(), length.ulValueLen};
    e = m_session.getAttributes(m_hPublicKey, &value, 1);
    if (e) {
        m_puchKeyPairLabel.clear();
        return fail(static_cast<int>(e.rv()), "C_GetAttributeValue(2) error, return code:0x[%X]",
                    hex(e.rv()));
    }
    m_puchKeyPairLabel.resize(value.ulValueLen);
    return 0;
}

int Token::SignWith(CK_MECHANISM_TYPE mechanism, const unsigned char* data, unsigned length,
                    unsigned char* signature, unsigned* signatureLength, Detail& detail) {
    const ErrorTextWriter fail{detail};
    detail[0] = '\0';
    if (!m_bPrivateKeyFound) {
        return static_cast<int>(kNoKeyPair);
    }
    if (Error e = m_session.signInit(mechanism, m_hPrivateKey)) {
        return fail(static_cast<int>(e.rv()), "C_SignInit error, return code:0x[%X]", hex(e.rv()));
    }
    CK_ULONG room = *signatureLength;
    if (Error e = m_session.sign(data, length, signature, &room)) {
        return fail(static_cast<int>(e.rv()), "C_Sign error, return code:0x[%X]", hex(e.rv()));
    }
    *signatureLength = static_cast<unsigned>(room);
    return 0;
}

int Token::SignX509(const unsigned char* data, unsigned length, unsigned char* signature,
                    unsigned* signatureLength) {
    try {
        clearErrMsg();
        Detail detail = {};
        if (int rc = SignWith(CKM_RSA_X_509, data, length, signature, signatureLength, detail)) {
            return setErrMsg(rc, "SignX509()->Sign()->%s", detail);
        }
        return 0;
    } catch (...) {
        return setErrMsg(code::kException, "SignX509() -> unknown error");
    }
}

}  // namespace seedwell
