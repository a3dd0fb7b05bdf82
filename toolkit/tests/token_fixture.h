// Layered fixtures for the token tests: the simulator's control file and
// SoftHSM2 tokens behind it, then a token with a signer's key and
// certificate on it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"
#include "toolkit/pkcs11_token_util.h"

namespace keystead::testing {

// Exposes the state flags that the tests check.
class ProbedTokenUtil : public CPKCS11TokenUtil {
public:
    using CPKCS11TokenUtil::CPKCS11TokenUtil;
    bool sessionOpened() const { return m_bSessionOpened; }
    bool loggedIn() const { return m_bLogined; }
    bool initialized() const { return m_bInitialized; }
};

class SimulatedTokens : public ::testing::Test {
protected:
    static std::string module(const std::string& name = "dkck201.dll") {
        return TokenSimControl::modulePath(name);
    }
    // Tokens are labelled so that the simulator's slot order is their order here.
    Token& addToken(int index) { return hsm.createToken("Token " + std::to_string(index), kPin); }

    static constexpr const char* kPin = "1234";
    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
};

class SignerToken : public SimulatedTokens {
protected:
    void SetUp() override {
        Token& token = addToken(0);
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Signer"}};
        spec.key = KeyPair::rsa(keyBits());
        signer = std::make_unique<IssuedCertificate>(spec);
        token.importKeyAndCertificate(*signer, kId, "signer");
    }
    virtual int keyBits() const { return 2048; }

    inline static const Bytes kId{0x4B, 0x53, 0x01};
    std::unique_ptr<IssuedCertificate> signer;
};

// The block that a raw signature recovers to under the certificate's public
// key, with no padding removed (OpenSSL, not Keystead, does the arithmetic).
inline Bytes recoverRaw(const IssuedCertificate& certificate, const Bytes& signature) {
    EVP_PKEY* key = certificate.key().get();
    keystead::ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
        return {};
    }
    std::size_t length = 0;
    if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) <=
        0) {
        return {};
    }
    Bytes out(length);
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(),
                                signature.size()) <= 0) {
        return {};
    }
    out.resize(length);
    return out;
}

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes, bool upper = true) {
    static const char* upperDigits = "0123456789ABCDEF";
    static const char* lowerDigits = "0123456789abcdef";
    const char* digits = upper ? upperDigits : lowerDigits;
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace keystead::testing
