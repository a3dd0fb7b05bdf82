// Certificate contexts: creation from DER, reference counting, and the
// CERT_INFO view of the certificate.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "der.h"
#include "der_name.h"
#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"

namespace keystead::platform::crypto {
namespace {

// The OID texts of every certificate, kept once each: the certificates of a
// store carry the same handful. Bounded, so that certificates made of ever
// new OIDs keep theirs with them instead; never freed, so that a context
// that outlives static destruction still reads its texts.
const char* sharedOidText(const std::string& text) {
    constexpr std::size_t kMostShared = 1024;
    static std::mutex mutex;
    static auto* texts = new std::unordered_set<std::string>;
    std::lock_guard lock(mutex);
    if (auto found = texts->find(text); found != texts->end()) {
        return found->c_str();
    }
    return texts->size() < kMostShared ? texts->insert(text).first->c_str() : nullptr;
}

// What a certificate's DER says, read with pointers into the DER it was
// read from: its CERT_INFO, its serial number in the order CERT_INFO keeps
// it and its extensions. Reused from certificate to certificate.
struct ParsedInfo {
    CERT_INFO info{};
    std::vector<BYTE> serial;  // least significant byte first
    std::vector<CERT_EXTENSION> extensions;
    std::unique_ptr<CertificateData::Extras> extras;

    void clear() {
        info = CERT_INFO{};
        serial.clear();
        extensions.clear();
        extras.reset();
    }
    CertificateData::Extras& extra() {
        if (!extras) {
            extras = std::make_unique<CertificateData::Extras>();
        }
        return *extras;
    }
};

// The shared text of an OID met lately, found by its encoding: the
// certificates of a store carry the same handful.
const char* recentOidText(const DerElement& oid) {
    struct Recent {
        std::vector<BYTE> encoding;
        const char* text;
    };
    constexpr std::size_t kRecent = 16;
    thread_local std::vector<Recent> recent;
    for (const Recent& entry : recent) {
        if (entry.encoding.size() == oid.length &&
            std::memcmp(entry.encoding.data(), oid.content, oid.length) == 0) {
            return entry.text;
        }
    }
    const char* text = sharedOidText(dottedOid(oid.content, oid.length));
    if (text) {
        if (recent.size() == kRecent) {
            recent.erase(recent.begin());
        }
        recent.push_back(Recent{std::vector<BYTE>(oid.content, oid.content + oid.length), text});
    }
    return text;
}

// The OID's text for a CERT_INFO: shared, or kept with the certificate; NULL
// for an encoding the decoder refuses.
const char* keepOidText(ParsedInfo& parsed, const DerElement& oid) {
    if (oid.tag != 0x06 || !isObjectIdentifier(oid.content, oid.length)) {
        return nullptr;
    }
    if (const char* shared = recentOidText(oid)) {
        return shared;
    }
    std::list<std::string>& oids = parsed.extra().oids;
    oids.push_back(dottedOid(oid.content, oid.length));
    return oids.back().c_str();
}

// An AlgorithmIdentifier: the OID's text and the raw parameters after it.
bool readAlgorithm(const DerElement& sequence, ParsedInfo& parsed,
                   CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
    const BYTE* p = sequence.content;
    DerElement oid;
    if (!readElement(p, sequence.end, oid) || oid.tag != 0x06) {
        return false;
    }
    const char* text = keepOidText(parsed, oid);
    if (!text) {
        return false;
    }
    algorithm.pszObjId = const_cast<LPSTR>(text);
    algorithm.Parameters.cbData = static_cast<DWORD>(sequence.end - p);
    algorithm.Parameters.pbData = algorithm.Parameters.cbData ? const_cast<BYTE*>(p) : nullptr;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool toFileTime(const std::tm& tm, FILETIME& out) {
    const std::int64_t days = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const std::int64_t seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const std::int64_t since1601 = seconds + 11644473600LL;
    if (since1601 < 0) {
        return false;
    }
    const auto ticks = static_cast<std::uint64_t>(since1601) * 10000000ULL;
    out.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// The civil time of the two forms a certificate's validity holds, read as
// OpenSSL's time conversion reads them: "YYMMDDHHMMSSZ" (years from 1950)
// and "YYYYMMDDHHMMSSZ", each field within its range and the day within its
// month. False for every other text, which goes to OpenSSL.
bool readPlainTime(const DerElement& element, std::tm& tm) {
    const bool utc = element.tag == V_ASN1_UTCTIME;
    const std::size_t digits = utc ? 12 : 14;
    if (element.length != digits + 1 || element.content[digits] != 'Z') {
        return false;
    }
    int field[7] = {};
    const BYTE* p = element.content;
    const int fields = static_cast<int>(digits / 2);
    for (int i = 0; i < fields; ++i, p += 2) {
        if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
            return false;
        }
        field[i] = (p[0] - '0') * 10 + (p[1] - '0');
    }
    const int* f = field;
    int year = 0;
    if (utc) {
        year = f[0] < 50 ? 2000 + f[0] : 1900 + f[0];
        ++f;
    } else {
        year = f[0] * 100 + f[1];
        f += 2;
    }
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int month = f[0];
    if (month < 1 || month > 12 || f[1] < 1 || f[2] > 23 || f[3] > 59 || f[4] > 59) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (f[1] > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return false;
    }
    tm = std::tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = f[1];
    tm.tm_hour = f[2];
    tm.tm_min = f[3];
    tm.tm_sec = f[4];
    return true;
}

// A UTCTime or GeneralizedTime element as a UTC FILETIME.
bool readTime(const DerElement& element, FILETIME& out) {
    if (element.tag != V_ASN1_UTCTIME && element.tag != V_ASN1_GENERALIZEDTIME) {
        return false;
    }
    if (std::tm tm{}; readPlainTime(element, tm)) {
        return toFileTime(tm, out);
    }
    const unsigned char* p = element.begin;
    const ossl::Asn1TimePtr time(d2i_ASN1_TIME(nullptr, &p, element.end - element.begin));
    std::tm tm{};
    return time && p == element.end && ASN1_TIME_to_tm(time.get(), &tm) == 1 && toFileTime(tm, out);
}

// An INTEGER's content as the decoder takes it: at least one byte, no
// redundant leading byte.
bool isInteger(const DerElement& element) {
    if (element.tag != 0x02 || element.length == 0) {
        return false;
    }
    if (element.length > 1) {
        const BYTE first = element.content[0];
        const BYTE second = element.content[1];
        if ((first == 0x00 && !(second & 0x80)) || (first == 0xFF && (second & 0x80))) {
            return false;
        }
    }
    return true;
}

// The element decoded as a BIT STRING or OCTET STRING (primitive or, as the
// decoder allows, constructed) under its universal tag, whatever tag it
// carries; NULL when the decoder refuses it.
template <class Owner, class Decode>
Owner decodeString(const DerElement& element, BYTE universalTag, Decode decode) {
    std::vector<BYTE> copy(element.begin, element.end);
    copy[0] = static_cast<BYTE>(universalTag | (element.tag & 0x20));
    const unsigned char* p = copy.data();
    Owner decoded(decode(nullptr, &p, static_cast<long>(copy.size())));
    return decoded && p == copy.data() + copy.size() ? std::move(decoded) : Owner();
}

bool isBitString(const DerElement& element) {
    if (!(element.tag & 0x20)) {
        // The primitive form: the unused-bits octet, at most 7.
        return element.length >= 1 && element.content[0] <= 7;
    }
    return static_cast<bool>(
        decodeString<ossl::Asn1BitStringPtr>(element, V_ASN1_BIT_STRING, d2i_ASN1_BIT_STRING));
}

// SEQUENCE { OID, ANY OPTIONAL }, the OID and the parameters checked by the
// decoders a whole-certificate parse runs on them.
bool isAlgorithm(const DerElement& element) {
    const BYTE* p = element.content;
    DerElement oid, parameters;
    if (element.tag != 0x30 || !readElement(p, element.end, oid) || oid.tag != 0x06 ||
        !isObjectIdentifier(oid.content, oid.length)) {
        return false;
    }
    if (p == element.end) {
        return true;
    }
    // An end-of-contents octet pair ends no definite-length SEQUENCE.
    if (!readElement(p, element.end, parameters) || p != element.end ||
        (parameters.tag == 0 && parameters.length == 0)) {
        return false;
    }
    // The parameters most algorithms carry: NULL, or a curve's OID.
    if ((parameters.tag == 0x05 && parameters.length == 0) ||
        (parameters.tag == 0x06 && isObjectIdentifier(parameters.content, parameters.length))) {
        return true;
    }
    const unsigned char* a = parameters.begin;
    const ossl::Asn1TypePtr any(d2i_ASN1_TYPE(nullptr, &a, parameters.end - parameters.begin));
    return any && a == parameters.end;
}

// A Name, checked as the name decoder of a whole-certificate parse checks
// it.
bool isName(const DerElement& element) {
    thread_local std::vector<NameAttribute> attributes;
    return readName(element.begin, static_cast<std::size_t>(element.end - element.begin),
                    attributes);
}

// The extensions: SEQUENCE OF SEQUENCE { OID, BOOLEAN DEFAULT FALSE, OCTET
// STRING }, each kept as its OID text, its criticality and a copy of its
// value.
bool readExtensions(const DerElement& wrapper, ParsedInfo& parsed) {
    const BYTE* p = wrapper.content;
    DerElement list;
    // The decoder takes a SEQUENCE OF in primitive form too.
    if (!readElement(p, wrapper.end, list) || (list.tag & ~0x20) != 0x10 || p != wrapper.end) {
        return false;
    }
    std::size_t count = 0;
    for (p = list.content; p < list.end; ++count) {
        DerElement extension;
        if (!readElement(p, list.end, extension) || extension.tag != 0x30) {
            return false;
        }
    }
    parsed.extensions.reserve(count);
    for (p = list.content; p < list.end;) {
        DerElement extension, oid, element;
        readElement(p, list.end, extension);
        const BYTE* q = extension.content;
        if (!readElement(q, extension.end, oid) || oid.tag != 0x06 || oid.length == 0 ||
            !readElement(q, extension.end, element)) {
            return false;
        }
        BOOL critical = FALSE;
        if (element.tag == 0x01) {
            if (element.length != 1 || !readElement(q, extension.end, element)) {
                return false;
            }
            critical = element.content[0] != 0 ? TRUE : FALSE;
        }
        if ((element.tag & ~0x20) != 0x04 || q != extension.end) {
            return false;
        }
        const char* text = keepOidText(parsed, oid);
        if (!text) {
            return false;
        }
        // A primitive value is read where it stands in the DER.
        CRYPT_OBJID_BLOB value{static_cast<DWORD>(element.length),
                               element.length ? const_cast<BYTE*>(element.content) : nullptr};
        if (element.tag != 0x04) {
            // A value in constructed form is taken as the decoder joins it.
            const auto joined = decodeString<ossl::Asn1OctetStringPtr>(element, V_ASN1_OCTET_STRING,
                                                                       d2i_ASN1_OCTET_STRING);
            if (!joined) {
                return false;
            }
            const unsigned char* bytes = ASN1_STRING_get0_data(joined.get());
            const auto& stored = parsed.extra().extensionValues.emplace_back(
                bytes, bytes + ASN1_STRING_length(joined.get()));
            value = {static_cast<DWORD>(stored.size()),
                     stored.empty() ? nullptr : const_cast<BYTE*>(stored.data())};
        }
        parsed.extensions.push_back(CERT_EXTENSION{const_cast<LPSTR>(text), critical, value});
    }
    return true;
}

// Fills the CERT_INFO from the DER alone: the frame is walked element by
// element and checked as a whole-certificate decode would check it, but the
// public key is only located, never decoded (the key's decoder set-up is
// most of the cost of a full parse).
bool fillInfo(const BYTE* encoded, std::size_t size, ParsedInfo& parsed) {
    const BYTE* p = encoded;
    const BYTE* limit = p + size;
    DerElement certificate, tbs, signatureAlgorithm, signatureValue;
    if (!readElement(p, limit, certificate) || certificate.tag != 0x30 || p != limit) {
        return false;
    }
    p = certificate.content;
    if (!readElement(p, certificate.end, tbs) || tbs.tag != 0x30 ||
        !readElement(p, certificate.end, signatureAlgorithm) || !isAlgorithm(signatureAlgorithm) ||
        !readElement(p, certificate.end, signatureValue) ||
        (signatureValue.tag & ~0x20) != V_ASN1_BIT_STRING || !isBitString(signatureValue) ||
        p != certificate.end) {
        return false;
    }
    CERT_INFO& info = parsed.info;
    p = tbs.content;
    DerElement element;
    if (!readElement(p, tbs.end, element)) {
        return false;
    }
    info.dwVersion = 0;
    if (element.tag == 0xA0) {
        const BYTE* v = element.content;
        DerElement version;
        if (!readElement(v, element.end, version) || !isInteger(version) || v != element.end ||
            !readElement(p, tbs.end, element)) {
            return false;
        }
        long value = 0;
        if (version.length <= sizeof(long) - 1) {
            for (std::size_t i = 0; i < version.length; ++i) {
                value = (value << 8) | version.content[i];
            }
            if (version.content[0] & 0x80) {
                value -= 1L << (8 * version.length);
            }
        } else {
            value = -1;
        }
        info.dwVersion = static_cast<DWORD>(value);
    }
    if (!isInteger(element)) {
        return false;
    }
    parsed.serial.assign(element.content, element.content + element.length);
    std::reverse(parsed.serial.begin(), parsed.serial.end());
    info.SerialNumber.cbData = static_cast<DWORD>(parsed.serial.size());

    DerElement signature, issuer, validity, subject, publicKey;
    if (!readElement(p, tbs.end, signature) || signature.tag != 0x30 || !isAlgorithm(signature) ||
        !readElement(p, tbs.end, issuer) || issuer.tag != 0x30 ||
        !readElement(p, tbs.end, validity) || validity.tag != 0x30 ||
        !readElement(p, tbs.end, subject) || subject.tag != 0x30 ||
        !readElement(p, tbs.end, publicKey) || publicKey.tag != 0x30) {
        return false;
    }
    if (!readAlgorithm(signature, parsed, info.SignatureAlgorithm) || !isName(issuer) ||
        !isName(subject)) {
        return false;
    }
    info.Issuer = {static_cast<DWORD>(issuer.end - issuer.begin), const_cast<BYTE*>(issuer.begin)};
    info.Subject = {static_cast<DWORD>(subject.end - subject.begin),
                    const_cast<BYTE*>(subject.begin)};

    const BYTE* t = validity.content;
    DerElement notBefore, notAfter;
    if (!readElement(t, validity.end, notBefore) || !readElement(t, validity.end, notAfter) ||
        t != validity.end || !readTime(notBefore, info.NotBefore) ||
        !readTime(notAfter, info.NotAfter)) {
        return false;
    }

    const BYTE* k = publicKey.content;
    DerElement keyAlgorithm, keyBits;
    if (!readElement(k, publicKey.end, keyAlgorithm) || keyAlgorithm.tag != 0x30 ||
        !isAlgorithm(keyAlgorithm) || !readElement(k, publicKey.end, keyBits) ||
        keyBits.tag != V_ASN1_BIT_STRING || !isBitString(keyBits) || k != publicKey.end ||
        !readAlgorithm(keyAlgorithm, parsed, info.SubjectPublicKeyInfo.Algorithm)) {
        return false;
    }
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = keyBits.content[0];
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(keyBits.length - 1);
    info.SubjectPublicKeyInfo.PublicKey.pbData =
        keyBits.length > 1 ? const_cast<BYTE*>(keyBits.content + 1) : nullptr;

    // issuerUniqueID [1], subjectUniqueID [2], extensions [3], in that order.
    int lastTag = 0;
    while (p < tbs.end) {
        if (!readElement(p, tbs.end, element)) {
            return false;
        }
        const int number = element.tag & 0x1F;
        const bool uniqueId = (element.tag == 0x81 || element.tag == 0xA1 || element.tag == 0x82 ||
                               element.tag == 0xA2);
        if (number <= lastTag || !(uniqueId || element.tag == 0xA3)) {
            return false;
        }
        if (uniqueId && !isBitString(element)) {
            return false;
        }
        if (element.tag == 0xA3 && !readExtensions(element, parsed)) {
            return false;
        }
        lastTag = number;
    }
    info.cExtension = static_cast<DWORD>(parsed.extensions.size());
    return true;
}

}  // namespace

ContextHolder* holderOf(PCCERT_CONTEXT context) {
    if (!context) {
        return nullptr;
    }
    auto* holder = reinterpret_cast<ContextHolder*>(const_cast<CERT_CONTEXT*>(context));
    return holder->magic == kContextMagic ? holder : nullptr;
}

std::size_t derElementLength(const BYTE* data, std::size_t size) {
    const BYTE* p = data;
    DerElement element;
    if (!readElement(p, data + size, element)) {
        return 0;
    }
    return static_cast<std::size_t>(element.end - data);
}

namespace {

// A context and everything it points to, in one allocation: the holder, the
// data, the extensions, the serial number and the DER.
struct ContextBlock {
    ContextHolder holder;
    CertificateData data;
};

std::size_t alignedSize(std::size_t size) {
    constexpr std::size_t kAlignment = alignof(std::max_align_t);
    return (size + kAlignment - 1) / kAlignment * kAlignment;
}

// A pointer into the DER that was read, moved to the same place in the
// context's copy.
template <class T>
T* moved(T* pointer, const BYTE* from, std::size_t size, BYTE* to) {
    const auto* p = reinterpret_cast<const BYTE*>(pointer);
    if (!pointer || p < from || p >= from + size) {
        return pointer;
    }
    return reinterpret_cast<T*>(to + (p - from));
}

}  // namespace

CertificateData::~CertificateData() {
    for (const RenderedName* name = names_.load(); name;) {
        delete std::exchange(name, name->next);
    }
}

void releaseContext(ContextHolder* holder) {
    if (holder->data->references.fetch_sub(1) == 1) {
        auto* block = reinterpret_cast<ContextBlock*>(holder);
        holder->magic = 0;
        block->~ContextBlock();
        ::operator delete(block);
    }
}

ContextHolder* createContext(const BYTE* encoded, DWORD length) {
    thread_local ParsedInfo parsed;
    parsed.clear();
    if (!fillInfo(encoded, length, parsed)) {
        parsed.clear();
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    const std::size_t extensionsAt = alignedSize(sizeof(ContextBlock));
    const std::size_t serialAt = extensionsAt + parsed.extensions.size() * sizeof(CERT_EXTENSION);
    const std::size_t derAt = serialAt + parsed.serial.size();
    const std::size_t size = derAt + length;
    void* memory = ::operator new(size);
    auto* block = new (memory) ContextBlock{};
    auto* bytes = static_cast<BYTE*>(memory);
    BYTE* der = bytes + derAt;
    std::memcpy(der, encoded, length);
    CertificateData& data = block->data;
    data.allocated = size;
    data.extras = std::move(parsed.extras);
    CERT_INFO& info = data.info;
    info = parsed.info;
    const auto move = [&](BYTE*& pointer) { pointer = moved(pointer, encoded, length, der); };
    move(info.SignatureAlgorithm.Parameters.pbData);
    move(info.Issuer.pbData);
    move(info.Subject.pbData);
    move(info.SubjectPublicKeyInfo.Algorithm.Parameters.pbData);
    move(info.SubjectPublicKeyInfo.PublicKey.pbData);
    if (!parsed.serial.empty()) {
        std::memcpy(bytes + serialAt, parsed.serial.data(), parsed.serial.size());
        info.SerialNumber.pbData = bytes + serialAt;
    }
    if (!parsed.extensions.empty()) {
        auto* extensions = reinterpret_cast<CERT_EXTENSION*>(bytes + extensionsAt);
        for (std::size_t i = 0; i < parsed.extensions.size(); ++i) {
            extensions[i] = parsed.extensions[i];
            move(extensions[i].Value.pbData);
        }
        info.rgExtension = extensions;
    }
    parsed.clear();
    ContextHolder& holder = block->holder;
    holder.magic = kContextMagic;
    holder.data = &data;
    holder.context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    holder.context.pbCertEncoded = der;
    holder.context.cbCertEncoded = length;
    holder.context.pCertInfo = &info;
    holder.context.hCertStore = nullptr;
    return &holder;
}

}  // namespace keystead::platform::crypto

using namespace keystead::platform::crypto;

extern "C" PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType,
                                                       const BYTE* certEncoded,
                                                       DWORD certEncodedLength) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> PCCERT_CONTEXT {
        if (!certEncoded || certEncodedLength == 0 || !(certEncodingType & X509_ASN_ENCODING)) {
            SetLastError(E_INVALIDARG_DWORD);
            return nullptr;
        }
        ContextHolder* holder = createContext(certEncoded, certEncodedLength);
        return holder ? &holder->context : nullptr;
    });
}

extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> PCCERT_CONTEXT {
        ContextHolder* holder = holderOf(context);
        if (!holder) {
            return nullptr;
        }
        holder->data->references.fetch_add(1);
        if (holder->data->store) {
            holder->data->store->addReference();
        }
        return context;
    });
}

extern "C" BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!context) {
            return TRUE;
        }
        ContextHolder* holder = holderOf(context);
        if (!holder) {
            SetLastError(E_INVALIDARG_DWORD);
            return FALSE;
        }
        // Every reference a caller holds to a store's context holds the store.
        SystemStore* store = holder->data->store;
        releaseContext(holder);
        if (store) {
            store->release();
        }
        return TRUE;
    });
}
