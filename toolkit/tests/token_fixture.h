// The token tests' fixtures on the shared token layer: SoftHSM2 tokens
// behind the simulator, then a token with a signer's key and certificate on
// it (no CA, its own CKA_ID).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/token_fixture.h"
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

// The shared token layer under the names these tests use.
class SimulatedTokens : public TokenTest {
protected:
    // Tokens are labelled so that the simulator's slot order is their order here.
    Token& addToken(int index) { return TokenTest::addToken("Token " + std::to_string(index)); }

    TokenSimControl& control = tokens_;
    SoftHsm& hsm = hsm_;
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

}  // namespace keystead::testing
