// What a certificate says about its key: intended usage, length, validity.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "internal.h"
#include "platform/c_boundary.h"
#include "platform/crypt.h"

namespace {

constexpr std::string_view kKeyUsageOid = "2.5.29.15";

void appendLength(std::vector<unsigned char>& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char bytes[sizeof(std::size_t)];
    int count = 0;
    while (length) {
        bytes[count++] = static_cast<unsigned char>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count) {
        out.push_back(bytes[--count]);
    }
}

void appendElement(std::vector<unsigned char>& out, unsigned char tag,
                   const std::vector<unsigned char>& content) {
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// The SubjectPublicKeyInfo encoding rebuilt from its parts.
bool encodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, std::vector<unsigned char>& out) {
    if (!info.Algorithm.pszObjId) {
        return false;
    }
    const keystead::ossl::Asn1ObjectPtr object(OBJ_txt2obj(info.Algorithm.pszObjId, 1));
    if (!object) {
        return false;
    }
    unsigned char* oid = nullptr;
    const int oidLength = i2d_ASN1_OBJECT(object.get(), &oid);
    const keystead::ossl::Bytes ownedOid(oid);
    if (oidLength <= 0) {
        return false;
    }
    std::vector<unsigned char> algorithm(oid, oid + oidLength);
    if (info.Algorithm.Parameters.pbData) {
        algorithm.insert(algorithm.end(), info.Algorithm.Parameters.pbData,
                         info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
    }
    std::vector<unsigned char> bits;
    bits.push_back(static_cast<unsigned char>(info.PublicKey.cUnusedBits));
    if (info.PublicKey.pbData) {
        bits.insert(bits.end(), info.PublicKey.pbData,
                    info.PublicKey.pbData + info.PublicKey.cbData);
    }
    std::vector<unsigned char> content;
    appendElement(content, 0x30, algorithm);
    appendElement(content, 0x03, bits);
    appendElement(out, 0x30, content);
    return true;
}

std::uint64_t ticksOf(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

extern "C" BOOL CertGetIntendedKeyUsage(DWORD certEncodingType, PCERT_INFO certInfo, BYTE* keyUsage,
                                        DWORD keyUsageLength) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!certInfo || (!keyUsage && keyUsageLength)) {
            SetLastError(E_INVALIDARG_DWORD);
            return FALSE;
        }
        for (DWORD i = 0; i < certInfo->cExtension; ++i) {
            const CERT_EXTENSION& extension = certInfo->rgExtension[i];
            if (!extension.pszObjId || extension.pszObjId != kKeyUsageOid) {
                continue;
            }
            const unsigned char* p = extension.Value.pbData;
            const keystead::ossl::Asn1BitStringPtr bits(
                p ? d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(extension.Value.cbData))
                  : nullptr);
            if (!bits) {
                SetLastError(CRYPT_E_ASN1_BADTAG);
                return FALSE;
            }
            if (keyUsageLength) {
                std::memset(keyUsage, 0, keyUsageLength);
                // An empty bit string (no usage bit set) has no data at all.
                const auto available = static_cast<DWORD>(ASN1_STRING_length(bits.get()));
                if (available > 0) {
                    std::memcpy(keyUsage, ASN1_STRING_get0_data(bits.get()),
                                available < keyUsageLength ? available : keyUsageLength);
                }
            }
            SetLastError(0);
            return TRUE;
        }
        if (keyUsageLength) {
            std::memset(keyUsage, 0, keyUsageLength);
        }
        SetLastError(0);
        return FALSE;
    });
}

namespace {

constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";

// Reads the DER header of an element with the given tag at p; on success p
// stands at its content, which has `length` bytes within [p, end).
bool readElement(const unsigned char*& p, const unsigned char* end, unsigned char tag,
                 std::size_t& length) {
    if (end - p < 2 || *p++ != tag) {
        return false;
    }
    std::size_t first = *p++;
    if (first < 0x80) {
        length = first;
    } else {
        std::size_t count = first & 0x7F;
        if (count == 0 || count > sizeof(std::size_t) ||
            static_cast<std::size_t>(end - p) < count) {
            return false;
        }
        length = 0;
        while (count--) {
            length = (length << 8) | *p++;
        }
    }
    return length <= static_cast<std::size_t>(end - p);
}

// The size in bits of the modulus of an RSAPublicKey (SEQUENCE of the
// modulus and the exponent, as INTEGERs); 0 when it is malformed. Reading it
// from the encoding spares a full key decode per certificate, which is the
// costly part of a store enumeration.
DWORD rsaModulusBits(const unsigned char* data, std::size_t size) {
    const unsigned char* p = data;
    const unsigned char* end = data + size;
    std::size_t length = 0;
    if (!readElement(p, end, 0x30, length) || !readElement(p, p + length, 0x02, length)) {
        return 0;
    }
    while (length > 0 && *p == 0) {
        ++p, --length;
    }
    if (length == 0 || length > 0x10000000) {
        return 0;
    }
    DWORD bits = static_cast<DWORD>(length - 1) * 8;
    for (unsigned char top = *p; top; top >>= 1) {
        ++bits;
    }
    return bits;
}

}  // namespace

extern "C" DWORD CertGetPublicKeyLength(DWORD certEncodingType, PCERT_PUBLIC_KEY_INFO publicKey) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> DWORD {
        if (!publicKey) {
            SetLastError(E_INVALIDARG_DWORD);
            return 0;
        }
        if (publicKey->Algorithm.pszObjId &&
            std::strcmp(publicKey->Algorithm.pszObjId, kRsaEncryption) == 0 &&
            publicKey->PublicKey.pbData && publicKey->PublicKey.cUnusedBits == 0) {
            if (DWORD bits =
                    rsaModulusBits(publicKey->PublicKey.pbData, publicKey->PublicKey.cbData)) {
                return bits;
            }
        }
        std::vector<unsigned char> encoded;
        if (!encodePublicKeyInfo(*publicKey, encoded)) {
            SetLastError(CRYPT_E_ASN1_BADTAG);
            return 0;
        }
        const unsigned char* p = encoded.data();
        const keystead::ossl::EvpPkeyPtr key(
            d2i_PUBKEY(nullptr, &p, static_cast<long>(encoded.size())));
        if (!key) {
            SetLastError(NTE_BAD_TYPE);
            return 0;
        }
        const int bits = EVP_PKEY_get_bits(key.get());
        return bits > 0 ? static_cast<DWORD>(bits) : 0;
    });
}

extern "C" LONG CertVerifyTimeValidity(const FILETIME* timeToVerify, PCERT_INFO certInfo) {
    return keystead::platform::cBoundary(1, [&]() -> LONG {
        if (!certInfo) {
            return 0;
        }
        FILETIME now;
        if (!timeToVerify) {
            GetSystemTimeAsFileTime(&now);
            timeToVerify = &now;
        }
        if (CompareFileTime(timeToVerify, &certInfo->NotBefore) < 0) {
            return -1;
        }
        if (CompareFileTime(timeToVerify, &certInfo->NotAfter) > 0) {
            return 1;
        }
        return 0;
    });
}

extern "C" LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
    return keystead::platform::cBoundary(0, [&]() -> LONG {
        if (!first || !second) {
            return 0;
        }
        const std::uint64_t a = ticksOf(*first);
        const std::uint64_t b = ticksOf(*second);
        return a < b ? -1 : (a > b ? 1 : 0);
    });
}
