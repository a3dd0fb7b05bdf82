// Keys and X.509 certificates made for tests with the OpenSSL API: names in
// the order a test chooses, raw serial bytes, validity anywhere in time, key
// usage present or absent, self-signed or issued by a small test CA, and the
// certificate written out as DER, PEM or Base64 text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/openssl_owners.h"

namespace keystead::testing {

using Bytes = std::vector<unsigned char>;

// The OpenSSL objects the fixtures hand out, in the tree's one set of owners.
using ossl::EvpPkeyPtr;
using ossl::X509NamePtr;
using ossl::X509Ptr;

// A key pair: RSA with public exponent 65537 unless one is asked for, or EC
// on P-256. Copies share the one OpenSSL key.
class KeyPair {
public:
    // A key of this size that the process keeps: the same `instance` of a
    // size is generated once per process, so a test binary does not make
    // 4096-bit keys over and over. Different instances are different keys
    // (a CA and its subject, two certificates of one person).
    static KeyPair rsa(int bits = 2048, int instance = 0);
    static KeyPair ec(int instance = 0);
    // A new key that nothing else shares.
    static KeyPair generateRsa(int bits);
    static KeyPair generateRsa(int bits, unsigned long publicExponent);
    static KeyPair generateEc();

    EVP_PKEY* get() const { return key_.get(); }
    bool isRsa() const;
    bool isEc() const;
    int bits() const;

    // RSA components as unsigned big-endian bytes (no leading zero).
    Bytes modulus() const;
    Bytes publicExponent() const;
    Bytes privateExponent() const;
    Bytes prime1() const;
    Bytes prime2() const;
    Bytes exponent1() const;
    Bytes exponent2() const;
    Bytes coefficient() const;

    // EC: the DER of the curve's OID, the private value, and the public
    // point uncompressed (04 || X || Y), not wrapped in an OCTET STRING.
    Bytes ecParameters() const;
    Bytes ecPrivateValue() const;
    Bytes ecPoint() const;

    // The SubjectPublicKeyInfo as DER and both halves as PEM, for the
    // openssl command line.
    Bytes publicKeyDer() const;
    std::string publicKeyPem() const;
    std::string privateKeyPem() const;

    KeyPair(const KeyPair& other);
    KeyPair& operator=(const KeyPair& other);
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    ~KeyPair() = default;

    explicit KeyPair(EvpPkeyPtr key);

private:
    EvpPkeyPtr key_;
};

// Key usage bits with the values of the key usage extension's first two
// bytes as read by X509_get_key_usage (digitalSignature is 0x80).
namespace key_usage {
inline constexpr unsigned kDigitalSignature = 0x0080;
inline constexpr unsigned kNonRepudiation = 0x0040;
inline constexpr unsigned kKeyEncipherment = 0x0020;
inline constexpr unsigned kDataEncipherment = 0x0010;
inline constexpr unsigned kKeyAgreement = 0x0008;
inline constexpr unsigned kKeyCertSign = 0x0004;
inline constexpr unsigned kCrlSign = 0x0002;
inline constexpr unsigned kEncipherOnly = 0x0001;
inline constexpr unsigned kDecipherOnly = 0x8000;
}  // namespace key_usage

// The ASN.1 string type of a name's value. `Default` is what OpenSSL picks
// for UTF-8 input: PrintableString for countryName, serialNumber and
// dnQualifier, IA5String for emailAddress and domainComponent, UTF8String
// for the rest.
enum class NameString { Default, Utf8, Printable, Ia5, Bmp, Teletex };

struct NameEntry {
    std::string field;  // a short or long name ("CN", "emailAddress") or a dotted OID
    std::string value;  // UTF-8
    NameString type = NameString::Default;
};
// Entries in the order of the encoding: the first is the outermost RDN, as
// `openssl x509 -nameopt compat` prints it and RFC 2253 prints it last.
// Values are not limited to the X.520 upper bounds, so a name can be as
// long as a test needs.
using Name = std::vector<NameEntry>;

// The DER encoding of a name (what CKA_SUBJECT and CKA_ISSUER hold).
Bytes nameDer(const Name& name);

// Seconds since the epoch for a UTC date, and now moved by whole days.
std::time_t utcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
std::time_t daysFromNow(long days);

class IssuedCertificate;

struct CertificateSpec {
    Name subject{{"CN", "Keystead Test"}};
    // The issuer's name; when absent, the subject's (self-issued).
    std::optional<Name> issuer;
    // The content octets of the serial's INTEGER, exactly as they are to be
    // encoded (00 A1 B2 stays three bytes). Must be minimal DER.
    Bytes serial{0x01};
    // Encoded as OpenSSL does by default: UTCTime for 1950 to 2049,
    // GeneralizedTime outside; or GeneralizedTime always.
    std::time_t notBefore = daysFromNow(-1);
    std::time_t notAfter = daysFromNow(365);
    bool generalizedTime = false;
    // The key usage bits (key_usage::...); no extension when absent.
    std::optional<unsigned> keyUsage;
    bool keyUsageCritical = true;
    // Extended key usage purposes by short name ("clientAuth") or OID; no
    // extension when empty.
    std::vector<std::string> extendedKeyUsage;
    // Adds basicConstraints CA:TRUE (critical).
    bool ca = false;
    // The certified key, and the key that signs (the subject's own when absent).
    KeyPair key = KeyPair::rsa(2048);
    std::optional<KeyPair> issuerKey;
    std::string digest = "SHA256";

    // Issued by `ca`: its subject becomes the issuer and its key signs.
    CertificateSpec& signedBy(const IssuedCertificate& ca);
};

// A certificate together with the key it certifies.
class IssuedCertificate {
public:
    explicit IssuedCertificate(const CertificateSpec& spec);

    X509* get() const { return certificate_.get(); }
    const KeyPair& key() const { return key_; }

    Bytes der() const;
    std::string pem() const;
    // Base64 of the DER on one line, and broken by CR LF after every
    // `width` characters (no line break after the last line).
    std::string base64() const;
    std::string base64Lines(std::size_t width = 76) const;
    void writeDer(const std::string& path) const;
    void writePem(const std::string& path) const;

    Bytes subjectDer() const;
    Bytes issuerDer() const;
    // The serial's content octets and its whole DER INTEGER (CKA_SERIAL_NUMBER).
    Bytes serial() const;
    Bytes serialDer() const;
    // The RSA modulus of the certified key, unsigned big-endian.
    Bytes modulus() const;
    // The digest of the DER (SHA-1: the thumbprint).
    Bytes fingerprint(const std::string& digest = "SHA1") const;

    IssuedCertificate(const IssuedCertificate& other);
    IssuedCertificate& operator=(const IssuedCertificate& other);
    IssuedCertificate(IssuedCertificate&&) noexcept = default;
    IssuedCertificate& operator=(IssuedCertificate&&) noexcept = default;
    ~IssuedCertificate() = default;

private:
    X509Ptr certificate_;
    KeyPair key_;
};

// Base64 without line breaks, and broken by CR LF after every `width` characters.
std::string toBase64(const Bytes& data);
std::string toBase64Lines(const Bytes& data, std::size_t width = 76);
// OpenSSL's own Base64 decoder over the text without its line breaks: an
// outside reader of what the code under test wrote.
Bytes opensslDecode(std::string text);
void writeFile(const std::string& path, const Bytes& data);
void writeFile(const std::string& path, const std::string& text);

}  // namespace keystead::testing
