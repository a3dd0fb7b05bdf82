// The RSA signing client: the raw road's wrappers, the digest road with its
// login policy and PIN cache, and the console PIN prompt of the base class.
#include "inkstone/rsa_signature_client.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "inkstone/hash_utils.h"
#include "platform/secret.h"
#include "toolkit/codec.h"
#include "toolkit/console_pin.h"

namespace {

// The empty PIN cache marker: CR LF TAB LF CR and its NUL.
constexpr char kEmptyLoginMark[6] = {'\r', '\n', '\t', '\n', '\r', '\0'};
// Eight bytes with its NUL, against six for the empty marker. The six that loginMarked compares
// already differ at the first one, 'L' against CR.
constexpr char kLoginMark[] = "Logined";

}  // namespace

CRSASignatureClient::CRSASignatureClient() {
    std::memcpy(m_chLoginMark, kEmptyLoginMark, 6);
}

// Ends a login still held on the token when the object goes; the return code is dropped, as a
// destructor cannot return it.
CRSASignatureClient::~CRSASignatureClient() {
    m_cTokenUtil.Logout();
}

bool CRSASignatureClient::loginMarked() const {
    return std::memcmp(m_chLoginMark, kEmptyLoginMark, 6) != 0;
}

// This is the form with the arguments signPKCS1ByPKCS11 passes. The console prompt uses neither
// certificate nor agency type; pinOut must have room for kPinBufferSize bytes.
int CRSASignatureClient::setUILoginSmartCard(const char* /*signerCertB64*/, char* pinOut,
                                             int /*loginAgencyType*/) {
    try {
        return keystead::toolkit::readPinFromConsole(stdin, stdout, pinOut, kPinBufferSize);
    } catch (...) {
        return fail(99, "CRSASignatureClient::setUILoginSmartCard -> unknown error");
    }
}

int CRSASignatureClient::setUILoginSmartCard(char* pinOut) {
    try {
        return keystead::toolkit::readPinFromConsole(stdin, stdout, pinOut, kPinBufferSize);
    } catch (...) {
        return fail(99, "CRSASignatureClient::setUILoginSmartCard -> unknown error");
    }
}

int CRSASignatureClient::setUILoginSmartCard(const char* /*signerCertB64*/, char* pinOut) {
    try {
        return keystead::toolkit::readPinFromConsole(stdin, stdout, pinOut, kPinBufferSize);
    } catch (...) {
        return fail(99, "CRSASignatureClient::setUILoginSmartCard -> unknown error");
    }
}

// Turns the DER certificate into Base64 and passes it to the text overload. A null pointer, or a
// length of zero or less, is encoded as zero bytes instead of being refused.
int CRSASignatureClient::setUILoginSmartCard(const unsigned char* certDER, int certLen,
                                             char* pinOut) {
    try {
        keystead::HeapPtr<char> text(
            CBase64Utils::Encode(certDER, certDER != nullptr && certLen > 0 ? certLen : 0));
        if (!text) {
            return fail(2, "CRSASignatureClient::setUILoginSmartCard -> error allocate memory");
        }
        return setUILoginSmartCard(text.get(), pinOut);
    } catch (...) {
        return fail(99, "CRSASignatureClient::setUILoginSmartCard -> unknown error");
    }
}

int CRSASignatureClient::clearUserPIN() {
    try {
        // Clears the whole field first: after "Logined" the six-byte empty marker alone would
        // leave the 'd' behind. The token is not called here; the next signPKCS1ByPKCS11 sees the
        // empty marker and logs in again.
        std::memset(m_chLoginMark, 0, sizeof m_chLoginMark);
        std::memcpy(m_chLoginMark, kEmptyLoginMark, 6);
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::clearUserPIN -> unknown error");
    }
}

int CRSASignatureClient::setPKCS11LibName(const char* name) {
    try {
        // The old name goes before the new one is checked, so a name that is too long leaves the
        // field empty, just as a null one does.
        std::memset(m_chPKCS11LibName, 0, sizeof m_chPKCS11LibName);
        if (name == nullptr || *name == '\0') {
            return 0;
        }
        // A cut name would load another module, or none.
        if (strnlen(name, sizeof m_chPKCS11LibName) >= sizeof m_chPKCS11LibName) {
            return fail(1,
                        "CRSASignatureClient::setPKCS11LibName -> pchPKCS11LibName longer than "
                        "%zu bytes",
                        sizeof m_chPKCS11LibName - 1);
        }
        std::strcpy(m_chPKCS11LibName, name);
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::setPKCS11LibName -> unknown error");
    }
}

int CRSASignatureClient::init() {
    try {
        if (m_chPKCS11LibName[0] == '\0') {
            return fail(
                1, "CRSASignatureClient::init -> pchPKCS11LibName can't be null or empty string");
        }
        // setPKCS11LibName only stores the name; it reaches the token helper here or in
        // signPKCS1ByPKCS11.
        if (int rc = m_cTokenUtil.init(m_chPKCS11LibName)) {
            return fail(rc, "CRSASignatureClient::init(%s) -> %s", m_chPKCS11LibName,
                        m_cTokenUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::init -> unknown error");
    }
}

// Leaves the login open for later calls until logout, the destructor or the digest road ends it. A
// null pin is passed on as an empty string.
int CRSASignatureClient::login(const char* pin) {
    try {
        if (int rc = m_cTokenUtil.Login(pin != nullptr ? pin : "")) {
            return fail(rc, "CRSASignatureClient::login -> %s", m_cTokenUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::login -> unknown error");
    }
}

// Leaves m_chLoginMark as it is, which is why signPKCS1ByPKCS11 also asks the token whether a
// login is still held.
int CRSASignatureClient::logout() {
    try {
        if (int rc = m_cTokenUtil.Logout()) {
            return fail(rc, "CRSASignatureClient::logout -> %s", m_cTokenUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::logout -> unknown error");
    }
}

int CRSASignatureClient::getCertID(const char* signerCertB64) {
    try {
        if (int rc = m_cTokenUtil.findPrivateKeyByCert(signerCertB64)) {
            return fail(rc, "CRSASignatureClient::getCertID -> %s", m_cTokenUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::getCertID -> unknown error");
    }
}

// No capacity is passed along with signatureHex, so the caller must size it for the whole result.
int CRSASignatureClient::signByPKCS11(const char* digestHex, char* signatureHex) {
    try {
        if (int rc = m_cTokenUtil.signPKCS7(digestHex, signatureHex)) {
            return fail(rc, "CRSASignatureClient::signByPKCS11 -> %s", m_cTokenUtil.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CRSASignatureClient::signByPKCS11 -> unknown error");
    }
}

bool CRSASignatureClient::isLogined() {
    return m_cTokenUtil.isLoggedIn();
}

int CRSASignatureClient::loginForRawRoad(int (*captchaAndPinDialog)(char* pinOut)) {
    if (!m_bPWDCatch && isLogined()) {
        logout();
    }
    if (isLogined()) {
        return 0;
    }
    // The dialog writes up to 32 bytes.
    keystead::SecretBuffer<keystead::pin::kDialogBufferSize> pin;
    if (m_bEnableLoginAgency) {
        // A dialog that did not deliver a PIN never leads to a login with an
        // empty one.
        const int result = captchaAndPinDialog(pin.data());
        const int code = keystead::pin::controlCodeOfDialogResult(result);
        if (keystead::pin::endsWithoutPin(code)) {
            return code;
        }
        if (result != 0) {
            return fail(result, "ShowWardlight rtn=%d", result);
        }
        pin.terminate();
    }
    return login(pin.c_str());
}

int CRSASignatureClient::endRawRoadLogin() {
    return m_bPWDCatch ? 0 : logout();
}

// Signs data and leaves the signature as hex text in m_pchResult. The order is: open the module,
// settle the login, build the digest, sign, convert. m_pchResult is replaced only on success, so
// after a failure it still holds what it held before.
int CRSASignatureClient::signPKCS1ByPKCS11(const char* signerCertB64, const char* digestMethod,
                                           const char* data) {
    keystead::SecretBuffer<kPinBufferSize> pin;
    unsigned char signature[kSignatureCapacity] = {};
    CK_ULONG signatureLength = kSignatureCapacity;
    unsigned char* rawDigest = nullptr;
    int digestLength = 0;
    int rc = 0;
    try {
        // The steps run in a lambda so that each early return lands in rc and still passes through
        // the clean-up below.
        rc = [&]() -> int {
            // The length is cast to int further down, so anything above INT_MAX is turned away
            // here.
            if (data == nullptr || std::strlen(data) > INT_MAX) {
                return fail(1, "CRSASignatureClient::signPKCS1ByPKCS11 -> invalid data");
            }
            if (int code = m_cTokenUtil.init(m_chPKCS11LibName)) {
                return fail(code, "CRSASignatureClient::signPKCS1ByPKCS11 -> %s",
                            m_cTokenUtil.getErrMsg());
            }

            // The cached login counts only when the token still holds it,
            // caching is on, and this road made it.
            const bool loggedIn = m_cTokenUtil.isLoggedIn();
            // With m_bPWDCatch off this branch is always taken, so a login found open is closed
            // and made anew.
            if (!(loggedIn && m_bPWDCatch && loginMarked())) {
                if (loggedIn) {
                    m_cTokenUtil.Logout();
                }
                if (m_bEnableLoginAgency) {
                    if (int code =
                            setUILoginSmartCard(signerCertB64, pin.data(), m_iLoginAgencyType)) {
                        // The code goes out without a new message, so one written by the prompt
                        // survives.
                        return code;
                    }
                    pin.terminate();
                }
                if (int code = m_cTokenUtil.Login(pin.c_str())) {
                    return fail(code, "CRSASignatureClient::signPKCS1ByPKCS11 -> %s",
                                m_cTokenUtil.getErrMsg());
                }
                // Set only after Login succeeds. The copy takes the NUL too, so m_chLoginMark must
                // hold at least eight bytes.
                std::memcpy(m_chLoginMark, kLoginMark, sizeof kLoginMark);
            }

            if (int code = CHashUtils::getDigestInfoEx(digestMethod, data,
                                                       static_cast<int>(std::strlen(data)),
                                                       &rawDigest, &digestLength)) {
                return fail(code, "CRSASignatureClient::signPKCS1ByPKCS11 -> %s",
                            CHashUtils::getErrMsg());
            }

            // A "Model 400" token pads the bare digest itself; every other
            // token gets a raw block with the digest at its end.
            const char* mechanismName = m_cTokenUtil.isModel400() ? nullptr : "X509";
            // signatureLength goes in as the capacity of signature and comes back as the
            // signature's length, which sizes the hex text below.
            if (int code = m_cTokenUtil.signPKCSWithHash(signerCertB64, mechanismName, rawDigest,
                                                         static_cast<CK_ULONG>(digestLength),
                                                         signature, &signatureLength)) {
                return fail(code, "CRSASignatureClient::signPKCS1ByPKCS11 -> %s",
                            m_cTokenUtil.getErrMsg());
            }

            // Two hex digits per byte and a NUL: a 256-byte signature takes 513 bytes.
            keystead::HeapPtr<char> result(
                static_cast<char*>(std::calloc(2 * signatureLength + 1, 1)));
            if (!result) {
                return fail(2,
                            "CRSASignatureClient::signPKCS1ByCAPI -> m_pchResult buffer memory "
                            "allocation failed");
            }
            binaryToHex(signature, static_cast<int>(signatureLength), result.get());
            m_pchResult = std::move(result);
            return 0;
        }();
    } catch (...) {
        rc = fail(99, "CRSASignatureClient::signPKCS1ByCAPI -> unknown error");
    }

    // Placed after the try block so that success, failure and a caught exception all reach it.
    // rawDigest is still null if the digest step was never reached, and free accepts null.
    std::free(rawDigest);
    // Without caching, a login still open is closed on failure too, even one that was open before
    // the call.
    if (!m_bPWDCatch && m_cTokenUtil.isLoggedIn()) {
        m_cTokenUtil.Logout();
    }
    return rc;
}

// Gate in front of signPKCS1ByPKCS11: without a module name it returns 63 and leaves m_chErrMsg as
// it was.
int CRSASignatureClient::signPKCS1ByCAPI(const char* signerCertB64, const char* digestMethod,
                                         const char* data) {
    try {
        if (m_chPKCS11LibName[0] == '\0') {
            return 63;
        }
        return signPKCS1ByPKCS11(signerCertB64, digestMethod, data);
    } catch (...) {
        return fail(99, "CRSASignatureClient::signPKCS1ByCAPI -> unknown error");
    }
}
