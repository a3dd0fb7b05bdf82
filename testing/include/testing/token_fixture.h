// The token layers of a test: SoftHSM2 tokens behind the token simulator
// (TokenTest), then one token with a signer's key and certificate on it
// (SignerTokenTest); a control page (control_page.h) stacks on either.
// Besides, what a test checks a signature with: OpenSSL's arithmetic, never
// the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {

// SoftHSM2 tokens behind the simulator's module copies, which the code under
// test finds by their bare names ("dkck201.dll") through KEYSTEAD_MODULE_PATH.
class TokenTest : public ::testing::Test {
protected:
    static constexpr const char* kPin = "1234";

    TokenTest();

    // A new token; the simulator numbers its slots in label order.
    Token& addToken(const std::string& label, const std::string& pin = kPin) {
        return hsm_.createToken(label, pin);
    }
    // The simulator's copy under `name`.
    static std::string module(const std::string& name = "dkck201.dll") {
        return TokenSimControl::modulePath(name);
    }

    TokenSimControl tokens_;
    SoftHsm& hsm_ = SoftHsm::instance();
};

// Slot 0 holds the token "Token 0" (user PIN kPin) with the signer's RSA key
// and certificate under one CKA_ID, issued by a small test CA; the slot shows
// the looks of signerSlot().
class SignerTokenTest : public TokenTest {
protected:
    void SetUp() override;

    virtual int keyBits() const { return 2048; }
    // Subject C=TW, CN=Alice, serial 0A 1B, signed by ca_ (key from keyBits()).
    virtual CertificateSpec signerSpec() const;
    virtual Bytes signerId() const { return {0x4B, 0x01}; }
    // A "Rainbow iKey 3000" slot description.
    virtual SlotLook signerSlot() const;

    std::unique_ptr<IssuedCertificate> ca_;
    std::unique_ptr<IssuedCertificate> signer_;
    Token* signerToken_ = nullptr;
};

// The PKCS#11 calls that `road` makes, in order, as the simulator sees them
// (every copy of it in the process). A table of token faults runs the road
// again with tokens.failAfter("*", k, CKR_DEVICE_REMOVED) for each k below
// their count.
std::vector<std::string> callsOf(TokenSimControl& tokens, const std::function<void()>& road);

// Keeps a copy of the simulator loaded while it lives. Forced answers are
// counted in the copy, so code under test that unloads its module and loads
// it again (a token watch after a failed start-up) would meet a fresh copy
// whose counts start again, as if the token had come back; held, it meets
// the same copy and the token stays away.
class HeldModule {
public:
    explicit HeldModule(const std::string& path);
    ~HeldModule();
    HeldModule(const HeldModule&) = delete;
    HeldModule& operator=(const HeldModule&) = delete;

private:
    void* handle_;
};

// A token that goes away and comes back: `away` runs with the token in
// `slot` pulled, `back` once it is put back.
void pulledAndBack(TokenSimControl& tokens, const std::function<void()>& away,
                   const std::function<void()>& back, CK_SLOT_ID slot = 0);

// The table of a road's token faults: for each k below calls.size(), `rv`
// from the k-th call on while `faulted` runs (under a trace naming k and the
// call), then the token in `slot` is pulled and put back, as a token that
// went away comes back, and `again` runs on the re-inserted token.
void atEveryCall(TokenSimControl& tokens, const std::vector<std::string>& calls, CK_RV rv,
                 const std::function<void()>& faulted, const std::function<void()>& again,
                 CK_SLOT_ID slot = 0);

// The block under a raw RSA signature with no padding removed (empty when
// OpenSSL refuses the signature).
Bytes recoverRaw(const IssuedCertificate& certificate, const Bytes& signature);
// OpenSSL's digest of data.
Bytes digestOf(const EVP_MD* md, const std::string& data);
// A block of `size` bytes: zeros, then `tail`.
Bytes zeroPadded(const Bytes& tail, std::size_t size);

// Hexadecimal both ways (pairs of digits; a trailing odd digit is dropped).
Bytes fromHex(const std::string& hex);
Bytes fromHex(const std::wstring& hex);
std::string toHex(const Bytes& bytes, bool upper = true);

}  // namespace keystead::testing
