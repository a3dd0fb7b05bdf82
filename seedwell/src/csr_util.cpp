// CSRUtil: the request object, its subject and key, the block the token
// signs, and the finished request.
#include "seedwell/csr_util.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "toolkit/codec.h"

namespace seedwell {
namespace {

// A line may therefore have 255 bytes at most.
constexpr int kLineSize = 256;  // a name line and its NUL
constexpr int kMaxKeyLength = 15;
constexpr int kSha256ModulusLength = 256;

// The DER prefixes of the DigestInfo of EMSA-PKCS1-v1_5 (RFC 8017, 9.2):
// SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING (digest) }.
constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};

// EMSA-PKCS1-v1_5 encoding: 00 01 FF..FF 00 T, at least eight FF bytes.
bool padType1(unsigned char* out, int outLength, const unsigned char* t, int tLength) {
    // The 11 are the three fixed bytes 00, 01 and 00 and the eight FF bytes the padding needs at
    // least.
    if (tLength + 11 > outLength) {
        return false;
    }
    // With a 256-byte block and a T of 19 + 32 = 51 bytes the fill is 202: 2 + 202 + 1 + 51 = 256.
    const int fill = outLength - tLength - 3;
    out[0] = 0x00;
    out[1] = 0x01;
    std::memset(out + 2, 0xFF, static_cast<std::size_t>(fill));
    out[2 + fill] = 0x00;
    std::memcpy(out + 3 + fill, t, static_cast<std::size_t>(tLength));
    return true;
}

// Chooses the hash for SetPublicKey and the algorithm identifier for GenerateCSR. Both must ask
// here, or the request would name another hash than the one signed. Any modulus that is not 256
// bytes long gets SHA-1.
bool isSha256Key(int modulusLength) {
    return modulusLength == kSha256ModulusLength;
}

// Key and value of one "key=value" line; 0 or a buildX509Name code.
int splitLine(const char* line, std::string& key, std::string& value) {
    // The first '=' divides the line, so a value may contain more of them.
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        return x509::kFieldNotFound;
    }
    key.assign(line, static_cast<std::size_t>(equals - line));
    // Spaces and newlines are removed behind the key and spaces in front of the value; a space
    // before the key or after the value stays. "CN = a b" gives "CN" and "a b".
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) {
        key.pop_back();
    }
    if (key.empty() || key.size() > kMaxKeyLength) {
        return x509::kFieldNotFound;
    }
    const char* start = equals + 1;
    while (*start == ' ') {
        ++start;
    }
    value.assign(start);
    // OpenSSL looks the field up by name and knows this one as emailAddress.
    if (key == "E") {
        key = "emailAddress";
    }
    return 0;
}

}  // namespace

// Appends one entry per line until the end of the text or the first empty line. After a failure
// the entries of the earlier lines remain in `name`.
int buildX509Name(X509_NAME* name, const TextBuffer* text) {
    if (name == nullptr || text == nullptr || text->data == nullptr) {
        return x509::kInvalidArgument;
    }
    const char* cursor = text->data;
    const char* const end = text->data + text->length;
    while (cursor < end) {
        const char* lineEnd = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const std::size_t length = static_cast<std::size_t>(lineEnd - cursor);
        if (length == 0) {
            break;
        }
        if (length >= kLineSize) {
            return x509::kOutOfMemory;
        }
        // The zeroed array ends the copied bytes with a NUL, which splitLine's string functions
        // rely on.
        char line[kLineSize] = {};
        std::memcpy(line, cursor, length);
        std::string key;
        std::string value;
        if (int rc = splitLine(line, key, value)) {
            return rc;
        }
        // The value's bytes go in unchanged: a PrintableString is what the
        // bank's CA reads, whatever the characters.
        if (X509_NAME_add_entry_by_txt(name, key.c_str(), V_ASN1_PRINTABLESTRING,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            return x509::kFieldNotFound;
        }
        cursor = lineEnd + 1;
    }
    return 0;
}

// The allocation can fail here without notice; the three methods that use the request check it
// first.
CSRUtil::CSRUtil() : m_pReq(X509_REQ_new()) {}

// Has to run before SetPublicKey, which encodes and hashes the request with its subject. Run it
// once per object: entries are appended, so a second call would add a second CN.
int CSRUtil::SetSubject(const char* cn) {
    if (!m_pReq || cn == nullptr || std::strlen(cn) > kMaxCommonNameLength) {
        return kFailed;
    }
    // Version 0 is how PKCS#10 encodes its version 1.
    if (X509_REQ_set_version(m_pReq.get(), 0) != 1) {
        return kFailed;
    }
    char subjectText[128] = {};
    std::snprintf(subjectText, sizeof subjectText, "CN=%s", cn);
    TextBuffer text{static_cast<int>(sizeof subjectText),
                    static_cast<int>(std::strlen(subjectText)), subjectText};
    // This is the request's own name object, so buildX509Name changes the request directly.
    X509_NAME* subject = X509_REQ_get_subject_name(m_pReq.get());
    if (subject == nullptr) {
        return kFailed;
    }
    if (buildX509Name(subject, &text) != 0) {
        return kFailed;
    }
    return X509_REQ_set_subject_name(m_pReq.get(), subject) == 1 ? 0 : kFailed;
}

// Builds the key object, sets it in the request and prepares the padded block for the token to
// sign. Success is 1 here, while SetSubject and GenerateCSR return 0.
int CSRUtil::SetPublicKey(const unsigned char* modulus, int modulusLength,
                          const unsigned char* exponent, int exponentLength) {
    if (!m_pReq || modulus == nullptr || exponent == nullptr || modulusLength <= 0 ||
        exponentLength <= 0) {
        return kFailed;
    }
    // Only the pointers are kept, so the caller's modulus and exponent must stay valid for as long
    // as the object uses them.
    m_puchKeyModulus = modulus;
    m_iKeyModulusLen = modulusLength;
    m_puchKeyExponent = exponent;
    m_iKeyExponentLen = exponentLength;

    // Both numbers are read as big-endian bytes. `n` and `e` must live until
    // OSSL_PARAM_BLD_to_param has run, since the builder only refers to them.
    keystead::ossl::BignumPtr n(BN_bin2bn(modulus, modulusLength, nullptr));
    keystead::ossl::BignumPtr e(BN_bin2bn(exponent, exponentLength, nullptr));
    keystead::ossl::OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        return kNoKeyObject;
    }
    keystead::ossl::OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    keystead::ossl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return kNoKeyObject;
    }
    m_pKey.reset(key);

    m_puchToBeSigned.reset(
        static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(modulusLength), 1)));
    // The length stays 0 until the block is fully padded, so a failure in between never announces
    // a half-made one.
    m_iToBeSignedLen = 0;
    if (!m_puchToBeSigned) {
        return kFailed;
    }
    if (X509_REQ_set_pubkey(m_pReq.get(), m_pKey.get()) != 1) {
        return kFailed;
    }

    // The request information as it will be encoded in the request; a
    // longer one than the buffer is refused, never cut.
    unsigned char* info = nullptr;
    // The signature covers exactly these bytes. Version, subject and key must not change
    // afterwards, or the finished request would not match its signature.
    const int infoLength = i2d_re_X509_REQ_tbs(m_pReq.get(), &info);
    if (infoLength <= 0 || info == nullptr) {
        return kFailed;
    }
    keystead::ossl::Bytes infoOwner(info);
    if (infoLength > kReqInfoSize) {
        return kFailed;
    }
    std::memcpy(m_uchReqInfo, info, static_cast<std::size_t>(infoLength));
    m_iReqInfoLen = infoLength;

    const bool sha256 = isSha256Key(modulusLength);
    // Sized for the longer case, 19 + 32 = 51 bytes; with SHA-1 only 15 + 20 = 35 are used.
    unsigned char digestInfo[sizeof kSha256Prefix + 32] = {};
    const unsigned char* prefix = sha256 ? kSha256Prefix : kSha1Prefix;
    const int prefixLength = sha256 ? sizeof kSha256Prefix : sizeof kSha1Prefix;
    std::memcpy(digestInfo, prefix, static_cast<std::size_t>(prefixLength));
    unsigned int digestLength = 0;
    if (EVP_Digest(m_uchReqInfo, static_cast<std::size_t>(m_iReqInfoLen), digestInfo + prefixLength,
                   &digestLength, sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
        return kFailed;
    }
    if (!padType1(m_puchToBeSigned.get(), modulusLength, digestInfo,
                  prefixLength + static_cast<int>(digestLength))) {
        return kFailed;
    }
    m_iToBeSignedLen = modulusLength;
    return 1;
}

// Needs SetPublicKey to have run and the token's signature to be set. An RSA signature is as long
// as its modulus, so any other length is refused.
int CSRUtil::GenerateCSR() {
    if (!m_pReq || m_puchSignature == nullptr || m_iKeyModulusLen <= 0 ||
        m_iSignatureLen != m_iKeyModulusLen) {
        return kFailed;
    }
    // Every byte of the signature, no unused bits: without the flag OpenSSL
    // would drop trailing zero bytes from the bit string.
    keystead::ossl::Asn1BitStringPtr signature(ASN1_BIT_STRING_new());
    if (!signature ||
        ASN1_BIT_STRING_set(signature.get(), const_cast<unsigned char*>(m_puchSignature),
                            m_iSignatureLen) != 1) {
        return kFailed;
    }
    // The low three flag bits hold the number of unused bits; cleared, they say that the last byte
    // counts in full.
    signature->flags &= ~0x07L;
    signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;

    keystead::ossl::Owner<X509_ALGOR, X509_ALGOR_free> algorithm(X509_ALGOR_new());
    const int nid =
        isSha256Key(m_iKeyModulusLen) ? NID_sha256WithRSAEncryption : NID_sha1WithRSAEncryption;
    if (!algorithm ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) != 1) {
        return kFailed;
    }
    // The set0 call takes the signature over, hence the release; the set1 call copies the
    // algorithm, which its owner still frees.
    X509_REQ_set0_signature(m_pReq.get(), signature.release());
    if (X509_REQ_set1_signature_algo(m_pReq.get(), algorithm.get()) != 1) {
        return kFailed;
    }

    unsigned char* der = nullptr;
    const int derLength = i2d_X509_REQ(m_pReq.get(), &der);
    if (derLength <= 0 || der == nullptr) {
        return kFailed;
    }
    keystead::ossl::Bytes derOwner(der);
    keystead::HeapPtr<char> text(::CBase64Utils::Encode(der, derLength));
    if (!text) {
        return kFailed;
    }
    // The member is replaced only now, so a failed call leaves the earlier text in place.
    m_pchB64CSR = std::move(text);
    return 0;
}

}  // namespace seedwell
