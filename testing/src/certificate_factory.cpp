/*
 * Builds keys, names and X.509 certificates with OpenSSL and hands them out as DER, PEM, base64 or
 * single fields. A CertificateSpec describes the certificate; the IssuedCertificate constructor
 * turns it into names, serial, validity and extensions and signs last, since the signature covers
 * everything set before. signedBy links a spec to a CA by copying the CA's subject and key into
 * it. Copies of keys and certificates share one reference-counted OpenSSL object, and the cached
 * RSA and EC keys are shared across the whole process behind a mutex. OpenSSL failures pass
 * through check() and become exceptions carrying OpenSSL's reason.
 */
#include "testing/certificate_factory.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/clock.h"

namespace keystead::testing {

namespace {

using ossl::Asn1IntegerPtr;
using ossl::Asn1ObjectPtr;
using ossl::Asn1StringPtr;
using ossl::BasicConstraintsPtr;
using ossl::BioPtr;
using BnPtr = ossl::SecretBignumPtr;
using NameEntryPtr = ossl::X509NameEntryPtr;
using EkuPtr = ossl::ExtendedKeyUsagePtr;

// Throws with OpenSSL's own reason for the failure.
std::string describe(const std::string& what) {
    // Takes the oldest entry of OpenSSL's error queue, usually the root cause, and then empties
    // the queue so that a later failure does not report a stale reason. With an empty queue the
    // message is the plain text alone.
    std::string message = "certificate factory: " + what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += " (" + std::string(reason) + ")";
    }
    ERR_clear_error();
    return message;
}

// Raises runtime_error for failures inside OpenSSL; wrong use of the factory is raised as
// logic_error or invalid_argument elsewhere.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(describe(what));
}

// Passes a non-null pointer straight through, so an allocation can be checked and wrapped in its
// owner in one expression.
template <typename T>
T* check(T* pointer, const std::string& what) {
    if (pointer == nullptr) {
        fail(what);
    }
    return pointer;
}

// OpenSSL reports failure as 0 or as a negative number depending on the call, so both throw. Calls
// that return a length or a count on success pass as well.
void check(int result, const std::string& what) {
    if (result <= 0) {
        fail(what);
    }
}

// Anything OpenSSL writes with i2d_..., as bytes.
template <typename T>
Bytes encode(int (*i2d)(T*, unsigned char**), std::type_identity_t<T>* object,
             const std::string& what) {
    // The first call, without a buffer, only measures. The second writes and moves the pointer it
    // is given past the end, which is why it gets a copy and not the start of the buffer. T is
    // deduced from the i2d function alone, so a non-const object can go to a function that takes a
    // const one.
    int length = i2d(object, nullptr);
    check(length, what);
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* cursor = out.data();
    check(i2d(object, &cursor), what);
    return out;
}

// Works on memory BIOs only. The data still belongs to the BIO, so it is copied out before the
// caller's BioPtr frees it.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Big-endian with no leading zero bytes, so the length follows the value: the exponent 65537 gives
// 01 00 01. With raw null on entry OpenSSL allocates the number, and bn takes ownership of it.
Bytes bnBytes(const EVP_PKEY* key, const char* parameter) {
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key, parameter, &raw), std::string("key parameter ") + parameter);
    BnPtr bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// A mismatch is a mistake in the test and not an OpenSSL failure, hence logic_error without a
// reason from the queue.
void requireType(const EVP_PKEY* key, int type, const char* what) {
    if (EVP_PKEY_get_base_id(key) != type) {
        throw std::logic_error(std::string("certificate factory: not an ") + what + " key");
    }
}

// The returned owner releases one reference when it goes, so one is added first; without it two
// owners would free the same key.
EvpPkeyPtr upRef(EVP_PKEY* key) {
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);
    }
    return EvpPkeyPtr(key);
}

// The process's cached keys, by (type and size, instance). Left to the end of
// the process on purpose: freeing them from a static destructor could run
// after OpenSSL's own clean-up.
KeyPair cachedKey(int bits, int instance, KeyPair (*generate)(int)) {
    // The same size and instance give the same key again, and another instance number gives a
    // different one. The lock is held during generation too, so two threads asking for one missing
    // key do not both make it; others wait meanwhile. The result is a copy that shares the cached
    // EVP_PKEY.
    static auto* cache = new std::map<std::pair<int, int>, KeyPair>();
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    auto found = cache->find({bits, instance});
    if (found == cache->end()) {
        found = cache->emplace(std::make_pair(bits, instance), generate(bits)).first;
    }
    return found->second;
}

constexpr int kEcCacheKey = -256;  // cache slot of P-256 keys, apart from RSA sizes

// The result holds exactly one type bit, so the conversion in buildName cannot choose another type
// and fails if the text does not fit. An explicit type wins over the field's default: a country is
// a PrintableString and a common name a UTF8String unless the entry says otherwise.
unsigned long stringMask(NameString type, int nid) {
    switch (type) {
        case NameString::Utf8:
            return B_ASN1_UTF8STRING;
        case NameString::Printable:
            return B_ASN1_PRINTABLESTRING;
        case NameString::Ia5:
            return B_ASN1_IA5STRING;
        case NameString::Bmp:
            return B_ASN1_BMPSTRING;
        case NameString::Teletex:
            return B_ASN1_T61STRING;
        case NameString::Default:
            break;
    }
    switch (nid) {
        case NID_countryName:
        case NID_serialNumber:
        case NID_dnQualifier:
            return B_ASN1_PRINTABLESTRING;
        case NID_pkcs9_emailAddress:
        case NID_domainComponent:
            return B_ASN1_IA5STRING;
        default:
            return B_ASN1_UTF8STRING;
    }
}

X509NamePtr buildName(const Name& name) {
    X509NamePtr out(check(X509_NAME_new(), "X509_NAME_new"));
    for (const NameEntry& entry : name) {
        // The last argument 0 lets the field be a short name, a long name or a dotted OID.
        // signedBy relies on the dotted form.
        Asn1ObjectPtr field(OBJ_txt2obj(entry.field.c_str(), 0));
        if (!field) {
            fail("unknown name field \"" + entry.field + "\"");
        }
        // Converted here rather than by X509_NAME_add_entry_by_txt so that
        // the X.520 length limits (64 for CN) do not apply.
        ASN1_STRING* raw = nullptr;
        // Values are read as UTF-8 whatever string type they are converted to.
        const auto* value = reinterpret_cast<const unsigned char*>(entry.value.data());
        if (ASN1_mbstring_copy(&raw, value, static_cast<int>(entry.value.size()), MBSTRING_UTF8,
                               stringMask(entry.type, OBJ_obj2nid(field.get()))) < 0) {
            fail("value of " + entry.field + " does not fit its string type");
        }
        Asn1StringPtr converted(raw);
        NameEntryPtr created(X509_NAME_ENTRY_create_by_OBJ(nullptr, field.get(), converted->type,
                                                           converted->data, converted->length));
        check(created.get(), "name entry " + entry.field);
        // The name keeps its own copy of the entry, so created still frees its own. Position -1
        // with set 0 appends each entry as a relative distinguished name of its own, keeping the
        // order of the Name.
        check(X509_NAME_add_entry(out.get(), created.get(), -1, 0), "X509_NAME_add_entry");
    }
    return out;
}

// The serial's content octets as an INTEGER, refused unless DER would
// write them back unchanged.
Asn1IntegerPtr buildSerial(const Bytes& content) {
    if (content.empty()) {
        throw std::invalid_argument("certificate factory: empty serial");
    }
    // Wraps the content in tag and length by hand, so that the caller's octets are what is tested:
    // 0A 1B becomes 02 02 0A 1B. From 128 octets on the long form is needed: 200 octets give the
    // length 81 C8, and 300 give 82 01 2C.
    Bytes tlv{V_ASN1_INTEGER};
    if (content.size() < 0x80) {
        tlv.push_back(static_cast<unsigned char>(content.size()));
    } else {
        Bytes length;
        for (std::size_t n = content.size(); n != 0; n >>= 8) {
            length.insert(length.begin(), static_cast<unsigned char>(n & 0xFF));
        }
        tlv.push_back(static_cast<unsigned char>(0x80 | length.size()));
        tlv.insert(tlv.end(), length.begin(), length.end());
    }
    tlv.insert(tlv.end(), content.begin(), content.end());
    // The decoder moves this pointer, so tlv itself stays whole for the comparison below.
    const unsigned char* cursor = tlv.data();
    Asn1IntegerPtr serial(d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(tlv.size())));
    if (!serial) {
        throw std::invalid_argument(describe("serial bytes are not a DER INTEGER"));
    }
    // Content with a needless leading octet, such as 00 01, does not survive the round trip from
    // octets to number and back. It is refused here or already by the decoder, with
    // invalid_argument either way.
    if (encode(i2d_ASN1_INTEGER, serial.get(), "serial") != tlv) {
        throw std::invalid_argument("certificate factory: serial bytes are not minimal DER");
    }
    return serial;
}

// ASN1_TIME_set chooses by year, UTCTime for 1950 to 2049 and GeneralizedTime otherwise. The flag
// forces GeneralizedTime for any year, which makes certificates with the less usual form for a
// near date.
void setTime(ASN1_TIME* field, std::time_t when, bool generalized) {
    if (generalized) {
        check(ASN1_GENERALIZEDTIME_set(field, when), "GeneralizedTime");
    } else {
        check(ASN1_TIME_set(field, when), "validity time");
    }
}

void addKeyUsage(X509* certificate, unsigned usage, bool critical) {
    constexpr int kBits = 9;  // digitalSignature (0) .. decipherOnly (8)
    unsigned known = 0;
    Asn1StringPtr bits(check(ASN1_BIT_STRING_new(), "ASN1_BIT_STRING_new"));
    for (int bit = 0; bit < kBits; ++bit) {
        // Bit 0 is the top bit of the first octet and bit 8 the top bit of the second, held here
        // as 0x8000. A usage of 0x06 thus sets bit 5 (0x80 >> 5 = 0x04) and bit 6 (0x02),
        // keyCertSign and cRLSign.
        unsigned mask = bit < 8 ? 0x80u >> bit : 0x8000u;
        known |= mask;
        if ((usage & mask) != 0) {
            check(ASN1_BIT_STRING_set_bit(bits.get(), bit, 1), "key usage bit");
        }
    }
    // After the loop known is 0x80FF. A bit outside it has no named usage and would otherwise be
    // dropped silently.
    if ((usage & ~known) != 0) {
        throw std::invalid_argument("certificate factory: unknown key usage bits");
    }
    check(X509_add1_ext_i2d(certificate, NID_key_usage, bits.get(), critical ? 1 : 0,
                            X509V3_ADD_DEFAULT),
          "key usage extension");
}

void addExtendedKeyUsage(X509* certificate, const std::vector<std::string>& purposes) {
    EkuPtr eku(check(sk_ASN1_OBJECT_new_null(), "sk_ASN1_OBJECT_new_null"));
    for (const std::string& purpose : purposes) {
        Asn1ObjectPtr object(OBJ_txt2obj(purpose.c_str(), 0));
        if (!object) {
            fail("unknown extended key usage \"" + purpose + "\"");
        }
        // The stack takes over the pointer only when the push succeeds. The release therefore
        // comes after the check: earlier, a failed push would leak the object, and without it the
        // object would be freed twice.
        check(sk_ASN1_OBJECT_push(eku.get(), object.get()), "extended key usage");
        object.release();
    }
    check(X509_add1_ext_i2d(certificate, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT),
          "extended key usage extension");
}

void addCaConstraint(X509* certificate) {
    BasicConstraintsPtr constraints(check(BASIC_CONSTRAINTS_new(), "BASIC_CONSTRAINTS_new"));
    // 0xFF is how DER writes TRUE. No path length is set, and the extension is always marked
    // critical.
    constraints->ca = 0xFF;
    check(X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1,
                            X509V3_ADD_DEFAULT),
          "basic constraints extension");
}

}  // namespace

// ---- KeyPair ----

KeyPair::KeyPair(EvpPkeyPtr key) : key_(std::move(key)) {
    // Refusing null here lets the other methods use the key without testing it.
    if (!key_) {
        throw std::invalid_argument("certificate factory: no key");
    }
}

// The copy is cheap, as only the reference count changes and no key material is duplicated.
KeyPair::KeyPair(const KeyPair& other) : key_(upRef(other.key_.get())) {}

KeyPair& KeyPair::operator=(const KeyPair& other) {
    if (this != &other) {
        key_ = upRef(other.key_.get());
    }
    return *this;
}

KeyPair KeyPair::generateRsa(int bits) {
    return KeyPair(EvpPkeyPtr(check(EVP_RSA_gen(static_cast<unsigned>(bits)), "RSA key")));
}

// Takes the longer road through a key generation context because the exponent can only be chosen
// there. The set1 call copies the exponent, so the local number can be freed on return.
KeyPair KeyPair::generateRsa(int bits, unsigned long publicExponent) {
    ossl::EvpPkeyCtxPtr context(
        check(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "RSA context"));
    BnPtr exponent(check(BN_new(), "RSA exponent"));
    check(BN_set_word(exponent.get(), publicExponent), "RSA exponent");
    check(EVP_PKEY_keygen_init(context.get()), "RSA key generation");
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits), "RSA key size");
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()), "RSA exponent");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(context.get(), &key), "RSA key");
    return KeyPair(EvpPkeyPtr(key));
}

KeyPair KeyPair::generateEc() {
    return KeyPair(EvpPkeyPtr(check(EVP_EC_gen("P-256"), "EC key")));
}

KeyPair KeyPair::rsa(int bits, int instance) {
    // The function pointer type of cachedKey's parameter selects the overload that takes only the
    // size. A key with a chosen exponent is therefore not cached by this road.
    return cachedKey(bits, instance, &KeyPair::generateRsa);
}

KeyPair KeyPair::ec(int instance) {
    // The number passed is only a place in the cache, and the lambda ignores it. Being negative,
    // it cannot meet an RSA size.
    return cachedKey(kEcCacheKey, instance, [](int) { return KeyPair::generateEc(); });
}

bool KeyPair::isRsa() const {
    return EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA;
}
bool KeyPair::isEc() const {
    return EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC;
}
int KeyPair::bits() const {
    return EVP_PKEY_get_bits(key_.get());
}

// Defines one getter for each number of an RSA key. An EC key is refused before OpenSSL is asked,
// and the result has the form bnBytes gives, without leading zeros, so a prime or exponent may
// come out shorter than its nominal length.
#define KEYSTEAD_RSA_PART(member, parameter)          \
    Bytes KeyPair::member() const {                   \
        requireType(key_.get(), EVP_PKEY_RSA, "RSA"); \
        return bnBytes(key_.get(), parameter);        \
    }
KEYSTEAD_RSA_PART(modulus, OSSL_PKEY_PARAM_RSA_N)
KEYSTEAD_RSA_PART(publicExponent, OSSL_PKEY_PARAM_RSA_E)
KEYSTEAD_RSA_PART(privateExponent, OSSL_PKEY_PARAM_RSA_D)
KEYSTEAD_RSA_PART(prime1, OSSL_PKEY_PARAM_RSA_FACTOR1)
KEYSTEAD_RSA_PART(prime2, OSSL_PKEY_PARAM_RSA_FACTOR2)
KEYSTEAD_RSA_PART(exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1)
KEYSTEAD_RSA_PART(exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2)
KEYSTEAD_RSA_PART(coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)
#undef KEYSTEAD_RSA_PART

Bytes KeyPair::ecParameters() const {
    requireType(key_.get(), EVP_PKEY_EC, "EC");
    // For a named curve such as P-256 this is the DER of the curve's object identifier.
    return encode(i2d_KeyParams, static_cast<const EVP_PKEY*>(key_.get()), "EC parameters");
}

Bytes KeyPair::ecPrivateValue() const {
    requireType(key_.get(), EVP_PKEY_EC, "EC");
    BIGNUM* raw = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw), "EC private value");
    BnPtr value(raw);
    // Padded to the full size of the field, 32 bytes for P-256 ((256 + 7) / 8), unlike the RSA
    // numbers: a private value that happens to start with a zero byte keeps its length.
    Bytes out(static_cast<std::size_t>((bits() + 7) / 8));
    check(BN_bn2binpad(value.get(), out.data(), static_cast<int>(out.size())), "EC private value");
    return out;
}

Bytes KeyPair::ecPoint() const {
    requireType(key_.get(), EVP_PKEY_EC, "EC");
    unsigned char* raw = nullptr;
    std::size_t length = EVP_PKEY_get1_encoded_public_key(key_.get(), &raw);
    // Takes ownership before the length is tested, so the buffer is released on both ways out.
    const ossl::Bytes owned(raw);
    if (length == 0) {
        fail("EC point");
    }
    return Bytes(raw, raw + length);
}

Bytes KeyPair::publicKeyDer() const {
    // The whole SubjectPublicKeyInfo, algorithm included, and not the bare key.
    return encode(i2d_PUBKEY, static_cast<const EVP_PKEY*>(key_.get()), "public key");
}

std::string KeyPair::publicKeyPem() const {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_PUBKEY(bio.get(), key_.get()), "public key PEM");
    return bioText(bio.get());
}

std::string KeyPair::privateKeyPem() const {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    // No cipher and no passphrase are given, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
          "private key PEM");
    return bioText(bio.get());
}

// ---- names, times ----

Bytes nameDer(const Name& name) {
    X509NamePtr built = buildName(name);
    return encode(i2d_X509_NAME, static_cast<const X509_NAME*>(built.get()), "name");
}

// timegm reads the fields as UTC whatever the machine's time zone. It also normalizes values out
// of range, so 32 January becomes 1 February.
std::time_t utcTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    return ::timegm(&broken);
}

// Negative days lie in the past: -1 is exactly 86400 seconds ago. The present is taken from the
// platform's clock, not from time().
std::time_t daysFromNow(long days) {
    return static_cast<std::time_t>(keystead::platform::unixTime()) + days * 86400L;
}

// Fills in both halves that make this certificate the CA's child, the issuer name and the signing
// key. The CA's subject is rebuilt entry by entry so that the child's issuer matches it, string
// types included.
CertificateSpec& CertificateSpec::signedBy(const IssuedCertificate& ca) {
    const X509_NAME* caName = X509_get_subject_name(ca.get());
    Name name;
    for (int i = 0; i < X509_NAME_entry_count(caName); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(caName, i);
        char field[128];
        // Written as a dotted OID (last argument 1), so that a field for which OpenSSL knows no
        // name can still be found again by buildName.
        OBJ_obj2txt(field, sizeof field, X509_NAME_ENTRY_get_object(entry), 1);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // Kept as the CA wrote it: the same string type, the same bytes.
        NameEntry copy{field, "", NameString::Default};
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, value);
        const ossl::Bytes owned(utf8);
        check(length >= 0 ? 1 : 0, "CA name");
        // Held as UTF-8 because buildName reads values that way; the type chosen below turns it
        // back into the CA's encoding. A BMPString thus goes from two bytes per character to UTF-8
        // and back.
        copy.value.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        switch (ASN1_STRING_type(value)) {
            case V_ASN1_PRINTABLESTRING:
                copy.type = NameString::Printable;
                break;
            case V_ASN1_IA5STRING:
                copy.type = NameString::Ia5;
                break;
            case V_ASN1_BMPSTRING:
                copy.type = NameString::Bmp;
                break;
            case V_ASN1_T61STRING:
                copy.type = NameString::Teletex;
                break;
            default:
                copy.type = NameString::Utf8;
                break;
        }
        name.push_back(std::move(copy));
    }
    // Set only once the whole name was read, so an exception in the loop leaves the spec as it
    // was.
    issuer = std::move(name);
    issuerKey = ca.key();
    return *this;
}

// ---- IssuedCertificate ----

IssuedCertificate::IssuedCertificate(const CertificateSpec& spec)
    : certificate_(check(X509_new(), "X509_new")), key_(spec.key) {
    X509* x = certificate_.get();
    // Extensions are allowed only in version 3, so it is set whether or not the spec asks for one.
    check(X509_set_version(x, X509_VERSION_3), "version");
    Asn1IntegerPtr serial = buildSerial(spec.serial);
    check(X509_set_serialNumber(x, serial.get()), "serial");
    X509NamePtr subject = buildName(spec.subject);
    // Without an issuer the certificate names itself. Name and signing key are chosen separately:
    // a spec with an issuer name but no issuerKey gives a certificate that names another issuer
    // yet is signed with its own key.
    X509NamePtr issuer = spec.issuer ? buildName(*spec.issuer) : buildName(spec.subject);
    check(X509_set_subject_name(x, subject.get()), "subject");
    check(X509_set_issuer_name(x, issuer.get()), "issuer");
    setTime(X509_getm_notBefore(x), spec.notBefore, spec.generalizedTime);
    setTime(X509_getm_notAfter(x), spec.notAfter, spec.generalizedTime);
    // The certificate holds the subject's public key, while the signer picked below may be another
    // key.
    check(X509_set_pubkey(x, key_.get()), "public key");
    if (spec.ca) {
        addCaConstraint(x);
    }
    if (spec.keyUsage) {
        addKeyUsage(x, *spec.keyUsage, spec.keyUsageCritical);
    }
    if (!spec.extendedKeyUsage.empty()) {
        addExtendedKeyUsage(x, spec.extendedKeyUsage);
    }
    const EVP_MD* digest = EVP_get_digestbyname(spec.digest.c_str());
    if (digest == nullptr) {
        throw std::invalid_argument("certificate factory: unknown digest " + spec.digest);
    }
    const KeyPair& signer = spec.issuerKey ? *spec.issuerKey : key_;
    // X509_sign returns the length of the signature, or 0 on failure, which fits check(). A field
    // changed after this point would no longer be covered by the signature.
    check(X509_sign(x, signer.get(), digest), "signature");
}

IssuedCertificate::IssuedCertificate(const IssuedCertificate& other)
    : certificate_(other.certificate_.get()), key_(other.key_) {
    // The pointer was copied as it stands, so this adds the reference that the second owner will
    // release.
    X509_up_ref(certificate_.get());
}

IssuedCertificate& IssuedCertificate::operator=(const IssuedCertificate& other) {
    if (this != &other) {
        // The reference is added before reset takes the pointer, so the new owner's claim is
        // already counted when the old certificate is let go.
        X509_up_ref(other.certificate_.get());
        certificate_.reset(other.certificate_.get());
        key_ = other.key_;
    }
    return *this;
}

Bytes IssuedCertificate::der() const {
    return encode(i2d_X509, static_cast<const X509*>(certificate_.get()), "certificate");
}

std::string IssuedCertificate::pem() const {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_X509(bio.get(), certificate_.get()), "certificate PEM");
    return bioText(bio.get());
}

std::string IssuedCertificate::base64() const {
    return toBase64(der());
}

std::string IssuedCertificate::base64Lines(std::size_t width) const {
    return toBase64Lines(der(), width);
}

void IssuedCertificate::writeDer(const std::string& path) const {
    writeFile(path, der());
}

void IssuedCertificate::writePem(const std::string& path) const {
    writeFile(path, pem());
}

Bytes IssuedCertificate::subjectDer() const {
    // Encoded from the certificate itself and not from the spec, so it is the name exactly as the
    // certificate carries it.
    return encode(i2d_X509_NAME, static_cast<const X509_NAME*>(X509_get_subject_name(get())),
                  "subject");
}

Bytes IssuedCertificate::issuerDer() const {
    return encode(i2d_X509_NAME, static_cast<const X509_NAME*>(X509_get_issuer_name(get())),
                  "issuer");
}

Bytes IssuedCertificate::serialDer() const {
    return encode(i2d_ASN1_INTEGER, X509_get0_serialNumber(get()), "serial");
}

Bytes IssuedCertificate::serial() const {
    Bytes tlv = serialDer();
    // Skip the tag and the length octets.
    std::size_t header = 2;
    // With its top bit set, the length octet says how many more length octets follow. 02 02 0A 1B
    // has a header of 2 and gives 0A 1B; a 200-octet serial starts 02 81 C8, and 2 + 1 = 3 octets
    // are skipped.
    if ((tlv[1] & 0x80) != 0) {
        header += tlv[1] & 0x7F;
    }
    return Bytes(tlv.begin() + static_cast<std::ptrdiff_t>(header), tlv.end());
}

Bytes IssuedCertificate::modulus() const {
    // Read from the certificate and not from key_. The pointer is borrowed from the certificate
    // and must not be freed.
    EVP_PKEY* key = check(X509_get0_pubkey(get()), "certificate key");
    requireType(key, EVP_PKEY_RSA, "RSA");
    return bnBytes(key, OSSL_PKEY_PARAM_RSA_N);
}

// The digest runs over the certificate's whole DER, signature included. The name is one that
// OpenSSL knows, such as "sha256"; an unknown one throws invalid_argument.
Bytes IssuedCertificate::fingerprint(const std::string& digest) const {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    if (md == nullptr) {
        throw std::invalid_argument("certificate factory: unknown digest " + digest);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(get(), md, out, &length), "fingerprint");
    return Bytes(out, out + length);
}

// ---- text and files ----

std::string toBase64(const Bytes& data) {
    // Every three bytes begun give four characters, and one more place is needed for the zero that
    // EVP_EncodeBlock writes at the end. Four bytes need 4 * ((4 + 2) / 3) = 8 characters, so 9
    // are reserved and the resize cuts back to 8. Empty data gives an empty string.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                 static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string toBase64Lines(const Bytes& data, std::size_t width) {
    // A width of zero would never move the loop forward.
    if (width == 0) {
        throw std::invalid_argument("certificate factory: zero line width");
    }
    std::string flat = toBase64(data);
    std::string out;
    for (std::size_t at = 0; at < flat.size(); at += width) {
        // The break goes before each line but the first, so the text does not end in one. 132
        // characters at width 64 give lines of 64, 64 and 4.
        if (at != 0) {
            out += "\r\n";
        }
        out.append(flat, at, width);
    }
    return out;
}

Bytes opensslDecode(std::string text) {
    // EVP_DecodeBlock does not skip line breaks inside the text, so they are removed first; what
    // toBase64Lines writes can then be read back.
    std::erase(text, '\r');
    std::erase(text, '\n');
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // EVP_DecodeBlock counts each "=" as a zero byte of output: "TQ==" decodes to 3 bytes, and
    // taking off the 2 signs leaves the single byte 4D. For empty text find_last_not_of returns
    // npos, and the unsigned arithmetic wraps round to a padding of 0.
    const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(out.size() - padding);
    return out;
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // Flushing here brings a write error to light while it can still be thrown; the destructor
    // would swallow it. A file that could not be opened is caught by the same test, as the stream
    // is already in a failed state.
    if (!file.flush()) {
        throw std::runtime_error("certificate factory: cannot write " + path);
    }
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

}  // namespace keystead::testing
