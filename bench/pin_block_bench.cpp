// The PIN block under a 1024-bit server key given in hexadecimal: Hushbox's
// encrypt_PINByPublicKey next to OpenSSL doing
// - the block's three operations directly (raw RSA of the session key
//   block, triple-DES CBC MAC of the id, triple-DES ECB of the PIN) from the
//   same hexadecimal key text, the session key held in the clear;
// - the same steps as the road: the session key learnt the way the block's
//   design prescribes, wrapped under a 1024-bit key-exchange pair (PKCS#1
//   v1.5) and unwrapped again, once for the trial raw RSA under the server
//   key and once for the block.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <string>

#include "hushbox/password_client.h"
#include "platform/openssl_owners.h"
#include "testing/certificate_factory.h"
#include "toolkit/codec.h"

namespace {

using namespace keystead::ossl;

// Compares one reused client with a hand-built equivalent that parses the key again on every
// iteration. The hand-built path draws a session key, encrypts the id and PIN in place under it,
// encrypts the key block with RSA, then joins the parts into 162 bytes and converts them to
// hexadecimal. Both paths share the modulus text, id and PIN.
constexpr const char* kUserId = "A123456789";
constexpr const char* kPin = "13572468";

const std::string& modulusHex() {
    static const std::string hex = [] {
        const auto modulus = keystead::testing::KeyPair::rsa(1024).modulus();
        // Two digits per byte: the 128-byte modulus becomes 256 characters.
        std::string text(2 * modulus.size(), '\0');
        int length = 0;
        CConvertASCII::Binary2Ascii(modulus.data(), static_cast<int>(modulus.size()), text.data(),
                                    &length);
        return text;
    }();
    return hex;
}

// Bounds the session key's first byte. This works only if rsa(1024) yields the same key here as in
// modulusHex().
unsigned char modulusTopByte() {
    static const unsigned char top = keystead::testing::KeyPair::rsa(1024).modulus()[0];
    return top;
}

void BM_PinBlock_Hushbox(benchmark::State& state) {
    CPasswordClient client;
    for (auto _ : state) {
        if (client.encrypt_PINByPublicKey(1024, modulusHex().c_str(), "10001", kUserId, kPin) !=
            0) {
            state.SkipWithError(client.getErrMsg());
            break;
        }
        benchmark::DoNotOptimize(client.getEncryptedBlock());
    }
}

// One triple-DES pass without padding over whole blocks.
bool tripleDes(const EVP_CIPHER* cipher, const unsigned char* key, unsigned char* data,
               int length) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const unsigned char iv[8] = {};
    int out = 0;
    // Stops at the first failure. The length must be a multiple of 8: whole blocks leave nothing
    // buffered, so no final call is needed, and the output may overwrite the input.
    return ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, key, iv, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), data, &out, data, length) == 1;
}

// The server key from its hexadecimal text.
EvpPkeyPtr serverKeyFromHex() {
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    BN_hex2bn(&rawN, modulusHex().c_str());
    BN_hex2bn(&rawE, "10001");
    BignumPtr n(rawN), e(rawE);
    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OsslParamPtr parameters(OSSL_PARAM_BLD_to_param(builder.get()));
    EvpPkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* rawKey = nullptr;
    EVP_PKEY_fromdata_init(fromData.get());
    EVP_PKEY_fromdata(fromData.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, parameters.get());
    return EvpPkeyPtr(rawKey);
}

// Raw RSA of a modulus-length block under the server key.
bool rawRsa(EVP_PKEY* serverKey, const unsigned char* in, unsigned char* out) {
    EvpPkeyCtxPtr rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, serverKey, nullptr));
    std::size_t length = 128;
    return rsa && EVP_PKEY_encrypt_init(rsa.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_NO_PADDING) == 1 &&
           EVP_PKEY_encrypt(rsa.get(), out, &length, in, 128) == 1;
}

// One PKCS#1 v1.5 operation with the key-exchange pair.
bool exchangePkcs1(EVP_PKEY* pair, bool wrap, const unsigned char* in, std::size_t inLength,
                   unsigned char* out, std::size_t* outLength) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pair, nullptr));
    if (!ctx) {
        return false;
    }
    if (wrap) {
        return EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_encrypt(ctx.get(), out, outLength, in, inLength) == 1;
    }
    return EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx.get(), out, outLength, in, inLength) == 1;
}

// The session key as the road learns it: wrapped under the exchange pair,
// then unwrapped, into the front of a zeroed modulus-length block.
bool unwrapSessionKey(EVP_PKEY* pair, const std::array<unsigned char, 16>& sessionKey,
                      std::array<unsigned char, 128>& keyBlock) {
    std::array<unsigned char, 128> wrapped{};
    std::size_t wrappedLength = wrapped.size();
    std::size_t plainLength = keyBlock.size();
    keyBlock.fill(0);
    return exchangePkcs1(pair, true, sessionKey.data(), sessionKey.size(), wrapped.data(),
                         &wrappedLength) &&
           exchangePkcs1(pair, false, wrapped.data(), wrappedLength, keyBlock.data(),
                         &plainLength) &&
           plainLength == sessionKey.size();
}

// The block's fields after the encrypted session key, and its text.
void finishBlock(const unsigned char* keyBlock, const EVP_CIPHER* cbc, const EVP_CIPHER* ecb,
                 std::array<unsigned char, 26 + 128 + 8>& block) {
    std::array<unsigned char, 16> id;
    std::memset(id.data(), ' ', id.size());
    std::memcpy(id.data(), kUserId, std::strlen(kUserId));
    std::array<unsigned char, 8> pin{};
    std::memcpy(pin.data(), kPin, std::strlen(kPin));
    tripleDes(cbc, keyBlock, id.data(), 16);
    tripleDes(ecb, keyBlock, pin.data(), 8);
    block[0] = 128;
    std::memcpy(block.data() + 129, id.data(), 16);  // stands for the padded id
    std::memcpy(block.data() + 145, id.data() + 8, 8);
    block[153] = 8;
    std::memcpy(block.data() + 154, pin.data(), 8);
    std::string text(2 * block.size() + 1, '\0');
    int textLength = 0;
    CConvertASCII::Binary2Ascii(block.data(), static_cast<int>(block.size()), text.data(),
                                &textLength);
    benchmark::DoNotOptimize(text.data());
}

void BM_PinBlock_OpenSSL(benchmark::State& state) {
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
    for (auto _ : state) {
        EvpPkeyPtr serverKey = serverKeyFromHex();
        // A session key whose block is smaller than the modulus.
        std::array<unsigned char, 128> keyBlock{};
        do {
            RAND_bytes(keyBlock.data(), 16);
        } while (keyBlock[0] >= modulusTopByte());
        std::array<unsigned char, 26 + 128 + 8> block{};
        if (!rawRsa(serverKey.get(), keyBlock.data(), block.data() + 1)) {
            state.SkipWithError("RSA failed");
            break;
        }
        finishBlock(keyBlock.data(), cbc, ecb, block);
    }
    EVP_CIPHER_free(cbc);
    EVP_CIPHER_free(ecb);
}

void BM_PinBlock_OpenSSLSameSteps(benchmark::State& state) {
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
    // The provider's key-exchange pair is made once per process, as the
    // platform's is.
    EvpPkeyPtr exchange(EVP_RSA_gen(1024));
    for (auto _ : state) {
        EvpPkeyPtr serverKey = serverKeyFromHex();
        std::array<unsigned char, 16> sessionKey{};
        std::array<unsigned char, 128> keyBlock{};
        std::array<unsigned char, 128> trial{};
        // A session key whose block passes the trial raw RSA under the
        // server key (its number below the modulus).
        bool exchanged = true;
        bool passed = false;
        while (exchanged && !passed) {
            RAND_bytes(sessionKey.data(), sessionKey.size());
            exchanged = unwrapSessionKey(exchange.get(), sessionKey, keyBlock);
            passed = exchanged && rawRsa(serverKey.get(), keyBlock.data(), trial.data());
        }
        std::array<unsigned char, 26 + 128 + 8> block{};
        if (!exchanged || !unwrapSessionKey(exchange.get(), sessionKey, keyBlock) ||
            !rawRsa(serverKey.get(), keyBlock.data(), block.data() + 1)) {
            state.SkipWithError("RSA failed");
            break;
        }
        finishBlock(keyBlock.data(), cbc, ecb, block);
    }
    EVP_CIPHER_free(cbc);
    EVP_CIPHER_free(ecb);
}

BENCHMARK(BM_PinBlock_Hushbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinBlock_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinBlock_OpenSSLSameSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
