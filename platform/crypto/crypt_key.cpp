// Key handles of the RSA provider: key pairs, imported public keys and
// triple-DES session keys, with encryption, decryption and the standard
// key blobs, over OpenSSL EVP.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "keys.h"
#include "platform/c_boundary.h"
#include "platform/openssl_owners.h"
#include "platform/secret.h"

using namespace keystead::platform::crypto;

namespace keystead::platform::crypto {

SharedPkey sharePkey(EVP_PKEY* key) {
    return SharedPkey(key, keystead::ossl::Deleter<EVP_PKEY_free>());
}

void KeyBytes::wipe() noexcept {
    keystead::wipeSecret(bytes_.data(), bytes_.size());
}

HandleTable<CryptKey>& keys() {
    static HandleTable<CryptKey> table;
    return table;
}

}  // namespace keystead::platform::crypto

namespace {

constexpr std::size_t kBlockSize = 8;
constexpr int kDefaultRsaBits = 1024;
constexpr int kMinRsaBits = 384;
constexpr int kMaxRsaBits = 16384;
constexpr std::size_t kSimpleBlobHeaderSize = sizeof(BLOBHEADER) + sizeof(ALG_ID);
constexpr std::size_t kPublicKeyBlobHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
constexpr std::size_t kPkcs1Overhead = 11;

BOOL fail(DWORD error) {
    SetLastError(error);
    ERR_clear_error();
    return FALSE;
}

// Runs the body of a key call: running out of memory fails with the
// provider's NTE_NO_MEMORY, not the guard's ERROR_NOT_ENOUGH_MEMORY.
template <class Body>
BOOL failsWithNoMemory(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
}

// The error for a hash or flags that encryption and decryption do not take.
DWORD unsupportedHashOrFlags(HCRYPTHASH hash, DWORD flags) {
    if (hash) {
        return NTE_BAD_HASH;
    }
    return flags ? NTE_BAD_FLAGS : ERROR_SUCCESS;
}

// The end of a call whose caller's block cannot take the `size` bytes the
// call writes: TRUE for no block (a size query), ERROR_MORE_DATA for one of
// `capacity` bytes under `size`, and `size` in *dataLength either way. No
// answer where the block takes them and the call goes on.
std::optional<BOOL> sizeAnswer(const BYTE* data, std::size_t capacity, std::size_t size,
                               DWORD* dataLength) {
    if (data && capacity >= size) {
        return std::nullopt;
    }
    *dataLength = static_cast<DWORD>(size);
    return data ? fail(ERROR_MORE_DATA) : TRUE;
}

using keystead::ossl::BignumPtr;
using keystead::ossl::EvpCipherCtxPtr;
using keystead::ossl::EvpPkeyCtxPtr;

std::shared_ptr<Provider> providerWithKeys(HCRYPTPROV handle, DWORD& error) {
    std::shared_ptr<Provider> provider = providers().find(handle);
    if (!provider || !provider->container()) {
        error = NTE_BAD_UID;
        return nullptr;
    }
    return provider;
}

void writeLe32(BYTE* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

void writeBlobHeader(BYTE* out, BYTE type, ALG_ID algorithm) {
    out[0] = type;
    out[1] = CUR_BLOB_VERSION;
    out[2] = 0;
    out[3] = 0;
    writeLe32(out + 4, algorithm);
}

// ---------------------------------------------------------------------------
// RSA

// Key pairs made for verify contexts: one per kind and length for the whole
// process, since a verify context's pair never leaves the process and a new
// one on every acquisition would cost a key generation each time.
SharedPkey verifyContextPair(DWORD keySpec, int bits) {
    static std::mutex mutex;
    static std::map<std::pair<DWORD, int>, SharedPkey> pairs;
    std::lock_guard lock(mutex);
    SharedPkey& pair = pairs[{keySpec, bits}];
    if (!pair) {
        pair = sharePkey(EVP_RSA_gen(static_cast<unsigned>(bits)));
    }
    return pair;
}

std::size_t rsaSize(const CryptKey& key) {
    return static_cast<std::size_t>(EVP_PKEY_get_size(key.rsa.get()));
}

// PKCS#1 v1.5 encryption or decryption, big-endian in and out.
bool rsaPkcs1(EVP_PKEY* rsa, bool encrypt, const BYTE* in, std::size_t inLength, BYTE* out,
              std::size_t* outLength) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa, nullptr));
    if (!ctx) {
        return false;
    }
    if (encrypt) {
        return EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_encrypt(ctx.get(), out, outLength, in, inLength) == 1;
    }
    return EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx.get(), out, outLength, in, inLength) == 1;
}

// The key's public exponent when it fits 32 bits.
bool publicExponent(EVP_PKEY* rsa, std::uint32_t& exponent) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
        return false;
    }
    BignumPtr e(raw);
    if (BN_num_bits(e.get()) > 32) {
        return false;
    }
    exponent = static_cast<std::uint32_t>(BN_get_word(e.get()));
    return true;
}

// ---------------------------------------------------------------------------
// Session keys

void setOddParity(BYTE* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        BYTE b = bytes[i] & 0xFE;
        int ones = 0;
        for (BYTE v = b; v; v &= static_cast<BYTE>(v - 1)) {
            ++ones;
        }
        bytes[i] = static_cast<BYTE>(b | (ones % 2 == 0 ? 1 : 0));
    }
}

std::size_t keyLengthOf(ALG_ID algorithm) {
    return algorithm == CALG_3DES_112 ? 16 : 24;
}

// The EVP ciphers, fetched once.
const EVP_CIPHER* cipherFor(ALG_ID algorithm, DWORD mode) {
    static const EVP_CIPHER* const ciphers[2][2] = {
        {EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr)},
        {EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr),
         EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr)},
    };
    return ciphers[algorithm == CALG_3DES_112 ? 0 : 1][mode == CRYPT_MODE_ECB ? 1 : 0];
}

// Runs the key's cipher over whole blocks in place, carrying the CBC chain.
bool runCipher(CryptKey& key, bool encrypt, BYTE* data, std::size_t length, bool final) {
    const EVP_CIPHER* cipher = cipherFor(key.algorithm, key.mode);
    if (!cipher) {
        return false;
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const bool cbc = key.mode == CRYPT_MODE_CBC;
    const BYTE* iv = cbc ? (key.chaining ? key.chain.data() : key.iv.data()) : nullptr;
    std::array<BYTE, kBlockSize> nextChain{};
    if (cbc && length >= kBlockSize && !encrypt) {
        std::memcpy(nextChain.data(), data + length - kBlockSize, kBlockSize);
    }
    int outLength = 0;
    const bool ok = ctx &&
                    EVP_CipherInit_ex2(ctx.get(), cipher, key.secret.data(), iv, encrypt ? 1 : 0,
                                       nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    (length == 0 || EVP_CipherUpdate(ctx.get(), data, &outLength, data,
                                                     static_cast<int>(length)) == 1);
    if (!ok) {
        return false;
    }
    if (cbc && length >= kBlockSize && encrypt) {
        std::memcpy(nextChain.data(), data + length - kBlockSize, kBlockSize);
    }
    if (final) {
        key.chaining = false;
    } else if (cbc && length >= kBlockSize) {
        key.chain = nextChain;
        key.chaining = true;
    }
    return true;
}

std::shared_ptr<CryptKey> keyOf(HCRYPTKEY handle) {
    return keys().find(handle);
}

HCRYPTKEY addRsaKey(SharedPkey rsa, ALG_ID algorithm, bool hasPrivate) {
    auto key = std::make_shared<CryptKey>();
    key->algorithm = algorithm;
    key->rsa = std::move(rsa);
    key->hasPrivate = hasPrivate;
    return keys().add(std::move(key));
}

BOOL generatePair(Provider& provider, DWORD keySpec, DWORD flags, HCRYPTKEY* handle) {
    int bits = static_cast<int>(flags >> 16);
    if (bits == 0) {
        bits = kDefaultRsaBits;
    }
    if (bits < kMinRsaBits || bits > kMaxRsaBits || bits % 8 != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    KeyContainer& container = *provider.container();
    SharedPkey pair = container.persistent() ? sharePkey(EVP_RSA_gen(static_cast<unsigned>(bits)))
                                             : verifyContextPair(keySpec, bits);
    if (!pair) {
        return fail(NTE_FAIL);
    }
    DWORD error = ERROR_SUCCESS;
    if (!container.setPair(keySpec, pair, error)) {
        return fail(error);
    }
    *handle =
        addRsaKey(std::move(pair), keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, true);
    return TRUE;
}

BOOL generateSessionKey(ALG_ID algorithm, DWORD flags, HCRYPTKEY* handle) {
    const DWORD bits = flags >> 16;
    const std::size_t length = keyLengthOf(algorithm);
    if (bits != 0 && bits != (algorithm == CALG_3DES_112 ? 112u : 168u)) {
        return fail(NTE_BAD_FLAGS);
    }
    auto key = std::make_shared<CryptKey>();
    key->algorithm = algorithm;
    key->exportable = (flags & CRYPT_EXPORTABLE) != 0;
    KeyBytes secret(length);
    if (RAND_bytes(secret.data(), static_cast<int>(length)) != 1) {
        return fail(NTE_FAIL);
    }
    setOddParity(secret.data(), length);
    key->secret = std::move(secret);
    *handle = keys().add(std::move(key));
    return TRUE;
}

BOOL rsaEncrypt(CryptKey& key, BOOL final, BYTE* data, DWORD* dataLength, DWORD bufferLength) {
    const std::size_t k = rsaSize(key);
    if (!final) {
        return fail(NTE_BAD_FLAGS);
    }
    if (*dataLength > k - kPkcs1Overhead) {
        return fail(NTE_BAD_LEN);
    }
    if (const std::optional<BOOL> answer = sizeAnswer(data, bufferLength, k, dataLength)) {
        return *answer;
    }
    KeyBytes out(k);
    std::size_t outLength = k;
    if (!rsaPkcs1(key.rsa.get(), true, data, *dataLength, out.data(), &outLength) ||
        outLength != k) {
        return fail(NTE_FAIL);
    }
    std::reverse_copy(out.data(), out.data() + k, data);
    *dataLength = static_cast<DWORD>(k);
    return TRUE;
}

BOOL rsaDecrypt(CryptKey& key, BOOL final, BYTE* data, DWORD* dataLength) {
    const std::size_t k = rsaSize(key);
    if (!key.hasPrivate) {
        return fail(NTE_BAD_KEY);
    }
    if (!final) {
        return fail(NTE_BAD_FLAGS);
    }
    if (*dataLength != k) {
        return fail(NTE_BAD_LEN);
    }
    KeyBytes in(k);
    std::reverse_copy(data, data + k, in.data());
    KeyBytes out(k);
    std::size_t outLength = k;
    if (!rsaPkcs1(key.rsa.get(), false, in.data(), k, out.data(), &outLength)) {
        return fail(NTE_BAD_DATA);
    }
    std::memcpy(data, out.data(), outLength);
    *dataLength = static_cast<DWORD>(outLength);
    return TRUE;
}

BOOL exportSimpleBlob(CryptKey& key, HCRYPTKEY exchangeHandle, BYTE* data, DWORD* dataLength) {
    const std::shared_ptr<CryptKey> exchange = keyOf(exchangeHandle);
    if (!exchange || !exchange->isRsa()) {
        return fail(NTE_BAD_PUBLIC_KEY);
    }
    if (key.isRsa()) {
        return fail(NTE_BAD_KEY);
    }
    if (!key.exportable) {
        return fail(NTE_BAD_KEY_STATE);
    }
    const std::size_t k = rsaSize(*exchange);
    const std::size_t size = kSimpleBlobHeaderSize + k;
    if (const std::optional<BOOL> answer = sizeAnswer(data, *dataLength, size, dataLength)) {
        return *answer;
    }
    KeyBytes encrypted(k);
    std::size_t encryptedLength = k;
    if (!rsaPkcs1(exchange->rsa.get(), true, key.secret.data(), key.secret.size(), encrypted.data(),
                  &encryptedLength) ||
        encryptedLength != k) {
        return fail(NTE_FAIL);
    }
    writeBlobHeader(data, SIMPLEBLOB, key.algorithm);
    writeLe32(data + sizeof(BLOBHEADER), exchange->algorithm);
    std::reverse_copy(encrypted.data(), encrypted.data() + k, data + kSimpleBlobHeaderSize);
    *dataLength = static_cast<DWORD>(size);
    return TRUE;
}

BOOL exportPublicKeyBlob(CryptKey& key, BYTE* data, DWORD* dataLength) {
    if (!key.isRsa()) {
        return fail(NTE_BAD_KEY);
    }
    const int bits = EVP_PKEY_get_bits(key.rsa.get());
    const std::size_t modulusLength = static_cast<std::size_t>(bits + 7) / 8;
    const std::size_t size = kPublicKeyBlobHeaderSize + modulusLength;
    std::uint32_t exponent = 0;
    if (!publicExponent(key.rsa.get(), exponent)) {
        return fail(NTE_BAD_KEY);
    }
    if (const std::optional<BOOL> answer = sizeAnswer(data, *dataLength, size, dataLength)) {
        return *answer;
    }
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.rsa.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1) {
        return fail(NTE_BAD_KEY);
    }
    BignumPtr n(raw);
    writeBlobHeader(data, PUBLICKEYBLOB, key.algorithm);
    BYTE* rsaPubKey = data + sizeof(BLOBHEADER);
    writeLe32(rsaPubKey, RSA1_MAGIC);
    writeLe32(rsaPubKey + 4, static_cast<std::uint32_t>(bits));
    writeLe32(rsaPubKey + 8, exponent);
    if (BN_bn2lebinpad(n.get(), data + kPublicKeyBlobHeaderSize, static_cast<int>(modulusLength)) <
        0) {
        return fail(NTE_BAD_KEY);
    }
    *dataLength = static_cast<DWORD>(size);
    return TRUE;
}

// A call that hands back a new key: the handle is cleared first, and the
// provider must be one with a key container.
template <class Body>
BOOL newKeyCall(HCRYPTPROV handle, HCRYPTKEY* key, Body&& body) {
    if (!key) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *key = 0;
    return failsWithNoMemory([&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        const std::shared_ptr<Provider> provider = providerWithKeys(handle, error);
        if (!provider) {
            return fail(error);
        }
        return body(*provider);
    });
}

// A call on a key handle: an unknown handle fails with NTE_BAD_KEY, then
// arguments that are missing (`argumentsGiven` false) with
// ERROR_INVALID_PARAMETER.
template <class Body>
BOOL keyCall(HCRYPTKEY handle, bool argumentsGiven, Body&& body) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        const std::shared_ptr<CryptKey> key = keyOf(handle);
        if (!key) {
            return fail(NTE_BAD_KEY);
        }
        if (!argumentsGiven) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        return body(*key);
    });
}

}  // namespace

extern "C" BOOL CryptGenKey(HCRYPTPROV handle, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        return newKeyCall(handle, key, [&](Provider& provider) -> BOOL {
            if ((flags & 0xFFFF & ~CRYPT_EXPORTABLE) != 0) {
                return fail(NTE_BAD_FLAGS);
            }
            switch (algorithm) {
                case AT_KEYEXCHANGE:
                case CALG_RSA_KEYX:
                    return generatePair(provider, AT_KEYEXCHANGE, flags, key);
                case AT_SIGNATURE:
                case CALG_RSA_SIGN:
                    return generatePair(provider, AT_SIGNATURE, flags, key);
                case CALG_3DES_112:
                case CALG_3DES:
                    return generateSessionKey(algorithm, flags, key);
                default:
                    return fail(NTE_BAD_ALGID);
            }
        });
    });
}

extern "C" BOOL CryptGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* key) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        return newKeyCall(handle, key, [&](Provider& provider) -> BOOL {
            if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
                return fail(NTE_BAD_KEY);
            }
            SharedPkey pair = provider.container()->pair(keySpec);
            if (!pair) {
                return fail(NTE_NO_KEY);
            }
            *key = addRsaKey(std::move(pair),
                             keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, true);
            return TRUE;
        });
    });
}

extern "C" BOOL CryptSetKeyParam(HCRYPTKEY handle, DWORD param, const BYTE* data, DWORD flags) {
    return keyCall(handle, data != nullptr, [&](CryptKey& key) -> BOOL {
        if (flags) {
            return fail(NTE_BAD_FLAGS);
        }
        if (key.isRsa()) {
            return fail(NTE_BAD_TYPE);
        }
        std::lock_guard lock(key.mutex);
        switch (param) {
            case KP_MODE: {
                DWORD mode = 0;
                std::memcpy(&mode, data, sizeof mode);
                if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) {
                    return fail(NTE_BAD_DATA);
                }
                key.mode = mode;
                key.chaining = false;
                return TRUE;
            }
            case KP_IV:
                std::memcpy(key.iv.data(), data, kBlockSize);
                key.chaining = false;
                return TRUE;
            default:
                return fail(NTE_BAD_TYPE);
        }
    });
}

extern "C" BOOL CryptEncrypt(HCRYPTKEY handle, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                             DWORD* dataLength, DWORD bufferLength) {
    return keyCall(handle, dataLength != nullptr, [&](CryptKey& key) -> BOOL {
        if (DWORD error = unsupportedHashOrFlags(hash, flags); error != ERROR_SUCCESS) {
            return fail(error);
        }
        return failsWithNoMemory([&]() -> BOOL {
            std::lock_guard lock(key.mutex);
            if (key.isRsa()) {
                return rsaEncrypt(key, final, data, dataLength, bufferLength);
            }
            const std::size_t length = *dataLength;
            if (!final && length % kBlockSize != 0) {
                return fail(NTE_BAD_LEN);
            }
            const std::size_t padded = final ? (length / kBlockSize + 1) * kBlockSize : length;
            if (padded > 0xFFFFFFFFu) {
                return fail(NTE_BAD_LEN);
            }
            if (const std::optional<BOOL> answer =
                    sizeAnswer(data, bufferLength, padded, dataLength)) {
                return *answer;
            }
            if (final) {
                const auto pad = static_cast<BYTE>(padded - length);
                std::memset(data + length, pad, pad);
            }
            if (!runCipher(key, true, data, padded, final)) {
                return fail(NTE_FAIL);
            }
            *dataLength = static_cast<DWORD>(padded);
            return TRUE;
        });
    });
}

extern "C" BOOL CryptDecrypt(HCRYPTKEY handle, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                             DWORD* dataLength) {
    return keyCall(handle, dataLength && (data || *dataLength == 0), [&](CryptKey& key) -> BOOL {
        if (DWORD error = unsupportedHashOrFlags(hash, flags); error != ERROR_SUCCESS) {
            return fail(error);
        }
        return failsWithNoMemory([&]() -> BOOL {
            std::lock_guard lock(key.mutex);
            if (key.isRsa()) {
                return rsaDecrypt(key, final, data, dataLength);
            }
            const std::size_t length = *dataLength;
            if (length % kBlockSize != 0 || (final && length == 0)) {
                return fail(NTE_BAD_LEN);
            }
            if (!runCipher(key, false, data, length, final)) {
                return fail(NTE_FAIL);
            }
            std::size_t plain = length;
            if (final) {
                const BYTE pad = data[length - 1];
                bool good = pad >= 1 && pad <= kBlockSize;
                for (std::size_t i = 0; good && i < pad; ++i) {
                    good = data[length - 1 - i] == pad;
                }
                if (!good) {
                    return fail(NTE_BAD_DATA);
                }
                plain -= pad;
            }
            *dataLength = static_cast<DWORD>(plain);
            return TRUE;
        });
    });
}

extern "C" BOOL CryptExportKey(HCRYPTKEY handle, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags,
                               BYTE* data, DWORD* dataLength) {
    return keyCall(handle, dataLength != nullptr, [&](CryptKey& key) -> BOOL {
        if (flags) {
            return fail(NTE_BAD_FLAGS);
        }
        return failsWithNoMemory([&]() -> BOOL {
            std::lock_guard lock(key.mutex);
            switch (blobType) {
                case SIMPLEBLOB:
                    return exportSimpleBlob(key, exchangeKey, data, dataLength);
                case PUBLICKEYBLOB:
                    if (exchangeKey) {
                        return fail(NTE_BAD_KEY);
                    }
                    return exportPublicKeyBlob(key, data, dataLength);
                default:
                    return fail(NTE_BAD_TYPE);
            }
        });
    });
}

extern "C" BOOL CryptImportPublicKeyInfo(HCRYPTPROV handle, DWORD certEncodingType,
                                         PCERT_PUBLIC_KEY_INFO info, HCRYPTKEY* key) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!info) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        return newKeyCall(handle, key, [&](Provider&) -> BOOL {
            if ((certEncodingType & X509_ASN_ENCODING) == 0) {
                return fail(ERROR_INVALID_PARAMETER);
            }
            if (!info->Algorithm.pszObjId ||
                std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
                return fail(NTE_BAD_ALGID);
            }
            const CRYPT_BIT_BLOB& bits = info->PublicKey;
            if (!bits.pbData || bits.cbData == 0 || bits.cUnusedBits != 0) {
                return fail(NTE_BAD_PUBLIC_KEY);
            }
            const unsigned char* p = bits.pbData;
            EVP_PKEY* raw =
                d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bits.cbData));
            SharedPkey rsa = sharePkey(raw);
            std::uint32_t exponent = 0;
            if (!rsa || p != bits.pbData + bits.cbData ||
                EVP_PKEY_get_bits(rsa.get()) > kMaxRsaBits ||
                !publicExponent(rsa.get(), exponent)) {
                return fail(NTE_BAD_PUBLIC_KEY);
            }
            *key = addRsaKey(std::move(rsa), CALG_RSA_KEYX, false);
            return TRUE;
        });
    });
}

extern "C" BOOL CryptDestroyKey(HCRYPTKEY handle) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!keys().remove(handle)) {
            return fail(NTE_BAD_KEY);
        }
        return TRUE;
    });
}
