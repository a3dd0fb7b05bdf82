// The PIN block under a 1024-bit server key given in hexadecimal: Hushbox's
// encrypt_PINByPublicKey next to OpenSSL doing the block's three operations
// directly (raw RSA of the session key block, triple-DES CBC MAC of the id,
// triple-DES ECB of the PIN) from the same hexadecimal key text.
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

void BM_PinBlock_OpenSSL(benchmark::State& state) {
    // Fetched once, outside the loop, and freed after it, also when an error breaks out. DES-EDE
    // is the two-key form, hence the 16-byte session key.
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr);
    for (auto _ : state) {
        // The key from its hexadecimal text.
        BIGNUM* rawN = nullptr;
        BIGNUM* rawE = nullptr;
        // Allocates the number because the pointer is null; the BignumPtr below then owns it. The
        // exponent text 10001 is hexadecimal for 65537.
        BN_hex2bn(&rawN, modulusHex().c_str());
        BN_hex2bn(&rawE, "10001");
        BignumPtr n(rawN), e(rawE);
        OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
        // The builder refers to n and e until this call, so both must still be alive here.
        OsslParamPtr parameters(OSSL_PARAM_BLD_to_param(builder.get()));
        EvpPkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* rawKey = nullptr;
        EVP_PKEY_fromdata_init(fromData.get());
        EVP_PKEY_fromdata(fromData.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, parameters.get());
        EvpPkeyPtr serverKey(rawKey);

        // A session key whose block is smaller than the modulus.
        std::array<unsigned char, 128> keyBlock{};
        // Raw RSA needs a block numerically below the modulus, and a smaller first byte ensures
        // that. With a top byte of 0xB4, 0xB3 is accepted and 0xB4 drawn again. The other 112
        // bytes stay zero.
        do {
            RAND_bytes(keyBlock.data(), 16);
        } while (keyBlock[0] >= modulusTopByte());
        std::array<unsigned char, 16> id;
        // The ten-character id is filled with six spaces to two whole cipher blocks.
        std::memset(id.data(), ' ', id.size());
        std::memcpy(id.data(), kUserId, std::strlen(kUserId));
        std::array<unsigned char, 8> pin{};
        std::memcpy(pin.data(), kPin, std::strlen(kPin));
        std::array<unsigned char, 26 + 128 + 8> block{};
        tripleDes(cbc, keyBlock.data(), id.data(), 16);
        tripleDes(ecb, keyBlock.data(), pin.data(), 8);
        EvpPkeyCtxPtr rsa(EVP_PKEY_CTX_new_from_pkey(nullptr, serverKey.get(), nullptr));
        // Holds the buffer's capacity on entry and the written length on return. Without padding
        // the input must be as long as the modulus, 128 bytes.
        std::size_t length = 128;
        EVP_PKEY_encrypt_init(rsa.get());
        EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_NO_PADDING);
        if (EVP_PKEY_encrypt(rsa.get(), block.data() + 1, &length, keyBlock.data(), 128) != 1) {
            state.SkipWithError("RSA failed");
            break;
        }
        block[0] = 128;
        std::memcpy(block.data() + 129, id.data(), 16);  // stands for the padded id
        // The last CBC block depends on the whole id, so it serves as the MAC.
        std::memcpy(block.data() + 145, id.data() + 8, 8);
        block[153] = 8;
        std::memcpy(block.data() + 154, pin.data(), 8);
        // Room for 324 digits and one more character.
        std::string text(2 * block.size() + 1, '\0');
        int textLength = 0;
        CConvertASCII::Binary2Ascii(block.data(), static_cast<int>(block.size()), text.data(),
                                    &textLength);
        benchmark::DoNotOptimize(text.data());
    }
    EVP_CIPHER_free(cbc);
    EVP_CIPHER_free(ecb);
}

BENCHMARK(BM_PinBlock_Hushbox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PinBlock_OpenSSL)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
