/*
 * Creates SoftHSM2 tokens and fills them with keys and certificates for tests. SoftHsm writes a
 * configuration and points SOFTHSM2_CONF at it; createToken() then initialises a free slot and
 * keeps the serial and PINs in a Token, whose import methods build an attribute template and
 * create the object from it. A token is known by its serial, and its slot is looked up again for
 * each operation. Such an operation holds a Module, and a Session where it needs a login, and
 * their destructors undo both in reverse order. Failures are thrown as exceptions.
 */
#include "testing/softhsm_token.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "testing/environment.h"

namespace keystead::testing {

namespace {

// Elliptic-curve attributes, not among the RSA-era declarations.
constexpr CK_ATTRIBUTE_TYPE kEcParams = 0x00000180UL;
constexpr CK_ATTRIBUTE_TYPE kEcPoint = 0x00000181UL;

[[noreturn]] void fail(const char* function, CK_RV rv) {
    throw std::runtime_error(std::string("SoftHSM2: ") + function + " failed: " + ckrName(rv));
}

void check(const char* function, CK_RV rv) {
    if (rv != CKR_OK) {
        fail(function, rv);
    }
}

// PKCS#11 declares PINs as mutable even where it just reads them, hence the cast. The length is
// passed separately, and the pointer is good only while the string lives unchanged.
CK_UTF8CHAR_PTR pinBytes(const std::string& pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
}

// PKCS#11 text fields are padded with blanks and have no terminating NUL, so the size must be
// given. "ab" in a field of four is cut at 1 + 1 = 2. For a field of blanks find_last_not_of
// returns npos, and adding 1 wraps to 0, which leaves an empty string.
std::string trimmed(const CK_UTF8CHAR* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// SoftHSM2 loaded and initialised for the length of one fixture call, then
// finalised and unloaded again, unless the code under test had initialised
// it already: then that state is used and left as it was.
class Module {
public:
    Module() {
        // If the code under test has already loaded this library, dlopen returns the same instance
        // with one more reference. That is how C_Initialize below can find it initialised.
        handle_ = ::dlopen(SoftHsm::modulePath(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("SoftHSM2: cannot load ") + SoftHsm::modulePath() +
                                     ": " + ::dlerror());
        }
        auto getFunctionList =
            reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        if (getFunctionList == nullptr) {
            ::dlclose(handle_);
            throw std::runtime_error("SoftHSM2: no C_GetFunctionList");
        }
        CK_RV rv = getFunctionList(&functions_);
        if (rv == CKR_OK) {
            CK_C_INITIALIZE_ARGS args{};
            // Lets the library use the system's own locks, so that several threads may call it.
            args.flags = CKF_OS_LOCKING_OK;
            rv = functions_->C_Initialize(&args);
            // Must be set before the "already initialised" result is turned into success. It is
            // true only if this object did the initialising, and the destructor relies on that to
            // leave another user's state running.
            initialised_ = rv == CKR_OK;
            if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                rv = CKR_OK;
            }
        }
        // A destructor does not run for an object whose constructor throws, so the library is
        // released by hand before failing.
        if (rv != CKR_OK) {
            ::dlclose(handle_);
            fail("C_Initialize", rv);
        }
    }

    ~Module() {
        if (initialised_) {
            functions_->C_Finalize(nullptr);
        }
        ::dlclose(handle_);
    }

    // A copy would finalise and unload the library a second time.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST* operator->() const { return functions_; }

    // Lists the slots that hold a token, in two calls: the first, without a buffer, asks for the
    // number, and the second fills the vector. If fewer slots come back the vector is shortened;
    // if there are more by then, the library reports a buffer that is too small and this throws.
    std::vector<CK_SLOT_ID> slots() const {
        CK_ULONG count = 0;
        check("C_GetSlotList", functions_->C_GetSlotList(CK_TRUE, nullptr, &count));
        std::vector<CK_SLOT_ID> slots(count);
        check("C_GetSlotList", functions_->C_GetSlotList(CK_TRUE, slots.data(), &count));
        slots.resize(count);
        return slots;
    }

    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const {
        CK_TOKEN_INFO info{};
        check("C_GetTokenInfo", functions_->C_GetTokenInfo(slot, &info));
        return info;
    }

    // The slot of the initialised token with this serial.
    CK_SLOT_ID slotOf(const std::string& serial) const {
        for (CK_SLOT_ID slot : slots()) {
            CK_TOKEN_INFO info = tokenInfo(slot);
            // A token that has not been initialised is passed over whatever its serial field
            // holds. Serials are compared without their padding.
            if ((info.flags & CKF_TOKEN_INITIALIZED) != 0 &&
                trimmed(info.serialNumber, sizeof info.serialNumber) == serial) {
                return slot;
            }
        }
        throw std::runtime_error("SoftHSM2: no token with serial " + serial);
    }

private:
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool initialised_ = false;
};

// A read-write session, logged in as `user`; logged out and closed at the end.
class Session {
public:
    // Login belongs to the application's use of a token, not to one session, so a login made
    // elsewhere in the process through the same library also covers this session. A different kind
    // of user being logged in is still an error.
    Session(const Module& module, CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin)
        : module_(module) {
        check("C_OpenSession", module_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                      nullptr, nullptr, &handle_));
        CK_RV rv = module_->C_Login(handle_, user, pinBytes(pin), pin.size());
        // The code under test may be logged in already; its login is left alone.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            // The destructor won't run after a throw from here, so the session that was just
            // opened is closed first.
            module_->C_CloseSession(handle_);
            fail("C_Login", rv);
        }
        // Remembers whose login it is: C_Logout would end it for the other sessions on the token
        // too, including those of the code under test.
        loggedIn_ = rv == CKR_OK;
    }

    ~Session() {
        if (loggedIn_) {
            module_->C_Logout(handle_);
        }
        module_->C_CloseSession(handle_);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE handle() const { return handle_; }

private:
    // Must outlive the session, whose destructor still calls through it; callers therefore declare
    // the Module first.
    const Module& module_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool loggedIn_ = false;
};

// Numeric attributes are passed as the raw memory of a CK_ULONG, in the machine's own width and
// byte order. On 64-bit little-endian Linux the value 3 becomes the byte 03 followed by seven zero
// bytes.
Bytes ulongBytes(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// An empty label leaves the attribute out altogether rather than storing an empty one. The id is
// set in either case.
void setIdAndLabel(AttributeTemplate& object, const Bytes& id, const std::string& label) {
    object.setBytes(CKA_ID, id);
    if (!label.empty()) {
        object.setText(CKA_LABEL, label);
    }
}

// The DER OCTET STRING around an EC point, as CKA_EC_POINT holds it.
Bytes octetString(const Bytes& content) {
    // A single length byte can express at most 127. An uncompressed P-256 point has 65 bytes and
    // fits, while one for P-521 has 133 and is refused.
    if (content.size() >= 0x80) {
        throw std::logic_error("SoftHSM2 fixture: EC point too long");
    }
    Bytes out(2 + content.size());
    // This is the OCTET STRING tag, not the 04 that begins an uncompressed point. A 65-byte point
    // becomes 04 41 and then its own bytes, 67 in total.
    out[0] = 0x04;
    out[1] = static_cast<unsigned char>(content.size());
    std::copy(content.begin(), content.end(), out.begin() + 2);
    return out;
}

}  // namespace

// ---- AttributeTemplate ----

AttributeTemplate& AttributeTemplate::setBytes(CK_ATTRIBUTE_TYPE type, Bytes value) {
    // Removing the old entry first keeps one entry for each type, since PKCS#11 does not expect an
    // attribute twice in a template. Setting a type again therefore replaces its value and moves
    // it to the end.
    remove(type);
    entries_.emplace_back(type, std::move(value));
    return *this;
}

AttributeTemplate& AttributeTemplate::setText(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return setBytes(type, Bytes(value.begin(), value.end()));
}

AttributeTemplate& AttributeTemplate::setBool(CK_ATTRIBUTE_TYPE type, bool value) {
    // A CK_BBOOL is one byte, unlike the numeric attributes.
    return setBytes(type, Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)});
}

AttributeTemplate& AttributeTemplate::setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return setBytes(type, ulongBytes(value));
}

AttributeTemplate& AttributeTemplate::remove(CK_ATTRIBUTE_TYPE type) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [type](const auto& entry) { return entry.first == type; }),
                   entries_.end());
    return *this;
}

// Returns null if the type is absent. The pointer leads into the template's own storage, so a
// later set or remove may invalidate it.
const Bytes* AttributeTemplate::find(CK_ATTRIBUTE_TYPE type) const {
    for (const auto& entry : entries_) {
        if (entry.first == type) {
            return &entry.second;
        }
    }
    return nullptr;
}

// The result holds pointers into this template, not copies: the template must stay alive and
// unchanged until the PKCS#11 call is over. The cast is there because CK_ATTRIBUTE serves for
// reading values back as well and so has a mutable pointer.
std::vector<CK_ATTRIBUTE> AttributeTemplate::attributes() const {
    std::vector<CK_ATTRIBUTE> out;
    out.reserve(entries_.size());
    for (const auto& [type, value] : entries_) {
        out.push_back(CK_ATTRIBUTE{type, const_cast<unsigned char*>(value.data()), value.size()});
    }
    return out;
}

// ---- Token ----

Token::Token(std::string label, std::string serial, std::string userPin, std::string soPin)
    : label_(std::move(label)),
      serial_(std::move(serial)),
      userPin_(std::move(userPin)),
      soPin_(std::move(soPin)) {}

// Looked up afresh each time, and throws if no initialised token has the serial.
CK_SLOT_ID Token::slotId() const {
    Module module;
    return module.slotOf(serial_);
}

// Builds the template without touching a token, so a caller can still change it before the object
// is created, as importKeyAndCertificate() does. The key is marked sensitive and not extractable,
// so its secret values can't be read back from the token; it can still sign.
AttributeTemplate Token::privateKeyTemplate(const KeyPair& key, const Bytes& id,
                                            const std::string& label) {
    AttributeTemplate object;
    object.setUlong(CKA_CLASS, CKO_PRIVATE_KEY)
        .setBool(CKA_TOKEN, true)
        .setBool(CKA_PRIVATE, true)
        .setBool(CKA_SENSITIVE, true)
        .setBool(CKA_EXTRACTABLE, false)
        .setBool(CKA_SIGN, true);
    setIdAndLabel(object, id, label);
    // An RSA key is given with its primes and CRT values, and may decrypt as well as sign.
    if (key.isRsa()) {
        object.setUlong(CKA_KEY_TYPE, CKK_RSA)
            .setBool(CKA_DECRYPT, true)
            .setBytes(CKA_MODULUS, key.modulus())
            .setBytes(CKA_PUBLIC_EXPONENT, key.publicExponent())
            .setBytes(CKA_PRIVATE_EXPONENT, key.privateExponent())
            .setBytes(CKA_PRIME_1, key.prime1())
            .setBytes(CKA_PRIME_2, key.prime2())
            .setBytes(CKA_EXPONENT_1, key.exponent1())
            .setBytes(CKA_EXPONENT_2, key.exponent2())
            .setBytes(CKA_COEFFICIENT, key.coefficient());
    } else if (key.isEc()) {
        // For an EC private key CKA_VALUE is the secret number itself, and the parameters name the
        // curve. The public point belongs to the public key object.
        object.setUlong(CKA_KEY_TYPE, CKK_EC)
            .setBytes(kEcParams, key.ecParameters())
            .setBytes(CKA_VALUE, key.ecPrivateValue());
    } else {
        throw std::invalid_argument("SoftHSM2 fixture: neither an RSA nor an EC key");
    }
    return object;
}

// The counterpart of privateKeyTemplate(). It is not marked private, so it can be found without a
// login. Given the same id, the two halves can be matched.
AttributeTemplate Token::publicKeyTemplate(const KeyPair& key, const Bytes& id,
                                           const std::string& label) {
    AttributeTemplate object;
    object.setUlong(CKA_CLASS, CKO_PUBLIC_KEY)
        .setBool(CKA_TOKEN, true)
        .setBool(CKA_PRIVATE, false)
        .setBool(CKA_VERIFY, true);
    setIdAndLabel(object, id, label);
    if (key.isRsa()) {
        object.setUlong(CKA_KEY_TYPE, CKK_RSA)
            .setBool(CKA_ENCRYPT, true)
            .setBytes(CKA_MODULUS, key.modulus())
            .setBytes(CKA_PUBLIC_EXPONENT, key.publicExponent());
    } else if (key.isEc()) {
        // The parameters go in as the key gives them, but the point must first be wrapped in an
        // OCTET STRING.
        object.setUlong(CKA_KEY_TYPE, CKK_EC)
            .setBytes(kEcParams, key.ecParameters())
            .setBytes(kEcPoint, octetString(key.ecPoint()));
    } else {
        throw std::invalid_argument("SoftHSM2 fixture: neither an RSA nor an EC key");
    }
    return object;
}

// Subject, issuer and serial number are stored beside the certificate itself, in DER form, so that
// a search by these attributes can find it. Like the public key, it is visible without a login.
AttributeTemplate Token::certificateTemplate(const IssuedCertificate& certificate, const Bytes& id,
                                             const std::string& label) {
    AttributeTemplate object;
    object.setUlong(CKA_CLASS, CKO_CERTIFICATE)
        .setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .setBool(CKA_TOKEN, true)
        .setBool(CKA_PRIVATE, false)
        .setBytes(CKA_VALUE, certificate.der())
        .setBytes(CKA_SUBJECT, certificate.subjectDer())
        .setBytes(CKA_ISSUER, certificate.issuerDer())
        .setBytes(CKA_SERIAL_NUMBER, certificate.serialDer());
    setIdAndLabel(object, id, label);
    return object;
}

// Everything that is imported passes through here. The Session is declared after the Module, so it
// logs out and closes before the library is finalised, also when a check throws. The new handle is
// not kept: the templates set CKA_TOKEN, so the object stays on the token after the session ends.
void Token::createObject(const AttributeTemplate& object) {
    Module module;
    Session session(module, module.slotOf(serial_), CKU_USER, userPin_);
    std::vector<CK_ATTRIBUTE> attributes = object.attributes();
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    check("C_CreateObject",
          module->C_CreateObject(session.handle(), attributes.data(), attributes.size(), &created));
}

void Token::importPrivateKey(const KeyPair& key, const Bytes& id, const std::string& label) {
    createObject(privateKeyTemplate(key, id, label));
}

void Token::importPublicKey(const KeyPair& key, const Bytes& id, const std::string& label) {
    createObject(publicKeyTemplate(key, id, label));
}

void Token::importCertificate(const IssuedCertificate& certificate, const Bytes& id,
                              const std::string& label) {
    createObject(certificateTemplate(certificate, id, label));
}

// Key and certificate share the id and label, and the key also gets the certificate's subject, so
// either can be found from the other. The key is created first and stays on the token if creating
// the certificate throws.
void Token::importKeyAndCertificate(const IssuedCertificate& certificate, const Bytes& id,
                                    const std::string& label) {
    AttributeTemplate key = privateKeyTemplate(certificate.key(), id, label);
    key.setBytes(CKA_SUBJECT, certificate.subjectDer());
    createObject(key);
    createObject(certificateTemplate(certificate, id, label));
}

// Setting the user PIN this way takes the security officer's login, not the old PIN. It fails if
// the code under test is logged in as the user through the same library, because a token accepts
// one kind of login at a time.
void Token::setUserPin(const std::string& newPin) {
    Module module;
    {
        Session session(module, module.slotOf(serial_), CKU_SO, soPin_);
        check("C_InitPIN", module->C_InitPIN(session.handle(), pinBytes(newPin), newPin.size()));
    }
    // Changed only after the token has accepted the new PIN, since later imports log in with this
    // copy.
    userPin_ = newPin;
}

// ---- SoftHsm ----

SoftHsm& SoftHsm::instance() {
    static SoftHsm softHsm;
    return softHsm;
}

SoftHsm::SoftHsm() {
    // Comes first because constructing the environment sets SOFTHSM2_CONF to a placeholder, which
    // the end of this constructor replaces. The environment is also destroyed after this object,
    // having been completed before it.
    const TestEnvironment& environment = TestEnvironment::instance();
    const std::string directory = environment.makeDirectory("softhsm2");
    tokenDirectory_ = environment.makeDirectory("softhsm2/tokens");
    configPath_ = directory + "/softhsm2.conf";
    std::ofstream config(configPath_, std::ios::trunc);
    config << "directories.tokendir = " << tokenDirectory_ << "\n"
           << "objectstore.backend = file\n"
           << "log.level = ERROR\n"
           << "slots.removable = false\n"
           << "slots.mechanisms = ALL\n";
    // Flushing brings write errors to light here and puts the text in the file before the library
    // reads it; the stream itself stays open until the constructor returns.
    if (!config.flush()) {
        throw std::runtime_error("SoftHSM2 fixture: cannot write " + configPath_);
    }
    ::setenv("SOFTHSM2_CONF", configPath_.c_str(), 1);
}

Token& SoftHsm::createToken(const std::string& label, const std::string& userPin,
                            const std::string& soPin) {
    // C_InitToken takes a label of exactly 32 bytes, padded with blanks and without a NUL: "alpha"
    // is followed by 27 blanks. A label of 32 bytes just fits.
    CK_UTF8CHAR paddedLabel[32];
    if (label.size() > sizeof paddedLabel) {
        throw std::invalid_argument("SoftHSM2 fixture: token label over 32 bytes");
    }
    std::memset(paddedLabel, ' ', sizeof paddedLabel);
    std::memcpy(paddedLabel, label.data(), label.size());

    Module module;
    // Noted before the new token exists, so that its serial can be told from the others
    // afterwards.
    std::set<std::string> serialsBefore;
    std::optional<CK_SLOT_ID> freeSlot;
    for (CK_SLOT_ID slot : module.slots()) {
        CK_TOKEN_INFO info = module.tokenInfo(slot);
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            serialsBefore.insert(trimmed(info.serialNumber, sizeof info.serialNumber));
        } else if (!freeSlot) {
            freeSlot = slot;
        }
    }
    if (!freeSlot) {
        throw std::runtime_error("SoftHSM2 fixture: no free slot");
    }
    // This sets the security officer's PIN alone; the token has no user PIN until C_InitPIN below.
    check("C_InitToken",
          module->C_InitToken(*freeSlot, pinBytes(soPin), soPin.size(), paddedLabel));

    // SoftHSM2 moves an initialised token to a slot of its own: find it by
    // the serial it was given.
    std::string serial;
    // The slots must be listed again, as the ids read earlier may no longer lead to the new token.
    for (CK_SLOT_ID slot : module.slots()) {
        CK_TOKEN_INFO info = module.tokenInfo(slot);
        std::string candidate = trimmed(info.serialNumber, sizeof info.serialNumber);
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0 && serialsBefore.count(candidate) == 0) {
            serial = candidate;
            break;
        }
    }
    if (serial.empty()) {
        throw std::runtime_error("SoftHSM2 fixture: the new token did not appear");
    }
    {
        // Works as the security officer, the one allowed to set the first user PIN, and uses the
        // slot found by serial rather than `freeSlot`.
        Session session(module, module.slotOf(serial), CKU_SO, soPin);
        check("C_InitPIN", module->C_InitPIN(session.handle(), pinBytes(userPin), userPin.size()));
    }
    // Tokens are held by pointer so that references returned earlier stay valid when the vector
    // grows. Both PINs are kept, for later imports and for setUserPin().
    tokens_.push_back(std::make_unique<Token>(label, serial, userPin, soPin));
    return *tokens_.back();
}

}  // namespace keystead::testing
