// Certificate contexts: creation from DER, reference counting, and the
// CERT_INFO view of the certificate.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"

namespace keystead::platform::crypto {
namespace {

// One DER element: its tag, its content and the byte after it.
struct DerElement {
    BYTE tag = 0;
    const BYTE* content = nullptr;
    std::size_t length = 0;
    const BYTE* begin = nullptr;
    const BYTE* end = nullptr;
};

bool readElement(const BYTE*& cursor, const BYTE* limit, DerElement& element) {
    const BYTE* p = cursor;
    if (limit - p < 2) {
        return false;
    }
    element.begin = p;
    element.tag = *p++;
    if ((element.tag & 0x1F) == 0x1F) {
        return false;  // high tag numbers do not occur in a certificate's frame
    }
    std::size_t length = *p++;
    if (length & 0x80) {
        const int count = static_cast<int>(length & 0x7F);
        if (count == 0 || count > 4 || limit - p < count) {
            return false;
        }
        length = 0;
        for (int i = 0; i < count; ++i) {
            length = (length << 8) | *p++;
        }
    }
    if (static_cast<std::size_t>(limit - p) < length) {
        return false;
    }
    element.content = p;
    element.length = length;
    element.end = p + length;
    cursor = element.end;
    return true;
}

std::string oidText(const BYTE* encoded, std::size_t length) {
    const unsigned char* p = encoded;
    const ossl::Asn1ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(length)));
    if (!object) {
        return {};
    }
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object.get(), 1);
    return text;
}

// An AlgorithmIdentifier: the OID's text and the raw parameters after it.
bool readAlgorithm(const DerElement& sequence, CertificateData& data,
                   CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
    const BYTE* p = sequence.content;
    DerElement oid;
    if (!readElement(p, sequence.end, oid) || oid.tag != 0x06) {
        return false;
    }
    data.oids.push_back(oidText(oid.begin, oid.end - oid.begin));
    algorithm.pszObjId = data.oids.back().data();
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

bool toFileTime(const ASN1_TIME* time, FILETIME& out) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) {
        return false;
    }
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

// Fills the CERT_INFO from the DER frame (serial, names, algorithms and key as
// they are encoded) and from OpenSSL's parse (times, version, extensions).
bool fillInfo(CertificateData& data) {
    const BYTE* p = data.encoded.data();
    const BYTE* limit = p + data.encoded.size();
    DerElement certificate, tbs;
    if (!readElement(p, limit, certificate) || certificate.tag != 0x30) {
        return false;
    }
    p = certificate.content;
    if (!readElement(p, certificate.end, tbs) || tbs.tag != 0x30) {
        return false;
    }
    p = tbs.content;
    DerElement element;
    if (!readElement(p, tbs.end, element)) {
        return false;
    }
    if (element.tag == 0xA0 && !readElement(p, tbs.end, element)) {
        return false;
    }
    if (element.tag != 0x02) {
        return false;
    }
    data.serial.assign(element.content, element.content + element.length);
    std::reverse(data.serial.begin(), data.serial.end());
    CERT_INFO& info = data.info;
    info.SerialNumber.cbData = static_cast<DWORD>(data.serial.size());
    info.SerialNumber.pbData = data.serial.empty() ? nullptr : data.serial.data();

    DerElement signature, issuer, validity, subject, publicKey;
    if (!readElement(p, tbs.end, signature) || signature.tag != 0x30 ||
        !readElement(p, tbs.end, issuer) || issuer.tag != 0x30 ||
        !readElement(p, tbs.end, validity) || validity.tag != 0x30 ||
        !readElement(p, tbs.end, subject) || subject.tag != 0x30 ||
        !readElement(p, tbs.end, publicKey) || publicKey.tag != 0x30) {
        return false;
    }
    if (!readAlgorithm(signature, data, info.SignatureAlgorithm)) {
        return false;
    }
    info.Issuer = {static_cast<DWORD>(issuer.end - issuer.begin), const_cast<BYTE*>(issuer.begin)};
    info.Subject = {static_cast<DWORD>(subject.end - subject.begin),
                    const_cast<BYTE*>(subject.begin)};

    const BYTE* k = publicKey.content;
    DerElement keyAlgorithm, keyBits;
    if (!readElement(k, publicKey.end, keyAlgorithm) || keyAlgorithm.tag != 0x30 ||
        !readElement(k, publicKey.end, keyBits) || keyBits.tag != 0x03 || keyBits.length < 1 ||
        !readAlgorithm(keyAlgorithm, data, info.SubjectPublicKeyInfo.Algorithm)) {
        return false;
    }
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = keyBits.content[0];
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(keyBits.length - 1);
    info.SubjectPublicKeyInfo.PublicKey.pbData =
        keyBits.length > 1 ? const_cast<BYTE*>(keyBits.content + 1) : nullptr;

    X509* x = data.x509.get();
    info.dwVersion = static_cast<DWORD>(X509_get_version(x));
    if (!toFileTime(X509_get0_notBefore(x), info.NotBefore) ||
        !toFileTime(X509_get0_notAfter(x), info.NotAfter)) {
        return false;
    }

    const int count = X509_get_ext_count(x);
    data.extensions.reserve(count > 0 ? count : 0);
    data.extensionValues.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x, i);
        char oid[128] = {};
        OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
        data.oids.emplace_back(oid);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
        const unsigned char* bytes = ASN1_STRING_get0_data(value);
        data.extensionValues.emplace_back(bytes, bytes + ASN1_STRING_length(value));
        auto& stored = data.extensionValues.back();
        data.extensions.push_back(CERT_EXTENSION{
            data.oids.back().data(), X509_EXTENSION_get_critical(extension) ? TRUE : FALSE,
            CRYPT_OBJID_BLOB{static_cast<DWORD>(stored.size()),
                             stored.empty() ? nullptr : stored.data()}});
    }
    info.cExtension = static_cast<DWORD>(data.extensions.size());
    info.rgExtension = data.extensions.empty() ? nullptr : data.extensions.data();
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

ContextHolder* createContext(const BYTE* encoded, DWORD length) {
    auto data = std::make_unique<CertificateData>();
    data->encoded.assign(encoded, encoded + length);
    const unsigned char* p = data->encoded.data();
    data->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!data->x509 || p != data->encoded.data() + length || !fillInfo(*data)) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    auto* holder = new ContextHolder{};
    holder->magic = kContextMagic;
    holder->data = data.release();
    holder->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    holder->context.pbCertEncoded = holder->data->encoded.data();
    holder->context.cbCertEncoded = length;
    holder->context.pCertInfo = &holder->data->info;
    holder->context.hCertStore = nullptr;
    return holder;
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
        try {
            ContextHolder* holder = createContext(certEncoded, certEncodedLength);
            return holder ? &holder->context : nullptr;
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    });
}

extern "C" PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> PCCERT_CONTEXT {
        ContextHolder* holder = holderOf(context);
        if (!holder) {
            return nullptr;
        }
        holder->data->references.fetch_add(1);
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
        if (holder->data->references.fetch_sub(1) == 1) {
            SystemStore* store = holder->data->store;
            delete holder->data;
            holder->magic = 0;
            delete holder;
            if (store) {
                store->release();
            }
        }
        return TRUE;
    });
}
