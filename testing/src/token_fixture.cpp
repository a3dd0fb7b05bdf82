#include "testing/token_fixture.h"

#include <dlfcn.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "pkcs11/ckr_names.h"
#include "platform/openssl_owners.h"

namespace keystead::testing {

TokenTest::TokenTest() {
    ::setenv("KEYSTEAD_MODULE_PATH", TokenSimControl::directory().c_str(), 1);
}

// Dereferences ca_, so it may run only after SetUp has issued the root.
CertificateSpec SignerTokenTest::signerSpec() const {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"CN", "Alice"}};
    spec.serial = {0x0A, 0x1B};
    spec.key = KeyPair::rsa(keyBits());
    spec.signedBy(*ca_);
    return spec;
}

SlotLook SignerTokenTest::signerSlot() const {
    return SlotLook{.description = "Rainbow iKey 3000"};
}

void SignerTokenTest::SetUp() {
    TokenTest::SetUp();
    CertificateSpec caSpec;
    caSpec.subject = {{"C", "TW"}, {"O", "Keystead Bank"}, {"CN", "Keystead Root"}};
    // Key instance 1 keeps the root's key apart from the signer's, even when keyBits() is 2048
    // too.
    caSpec.key = KeyPair::rsa(2048, 1);
    caSpec.ca = true;
    ca_ = std::make_unique<IssuedCertificate>(caSpec);
    signerToken_ = &addToken("Token 0");
    signer_ = std::make_unique<IssuedCertificate>(signerSpec());
    signerToken_->importKeyAndCertificate(*signer_, signerId(), "signer");
    tokens_.setSlot(0, signerSlot());
}

std::vector<std::string> callsOf(TokenSimControl& tokens, const std::function<void()>& road) {
    tokens.startTracing();
    road();
    // Read before stopTracing, which deletes the trace file.
    std::vector<std::string> calls = tokens.tracedCalls();
    tokens.stopTracing();
    return calls;
}

// Holding a handle keeps the module loaded, since dlopen counts references and another user's
// dlclose does not unload it.
HeldModule::HeldModule(const std::string& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << path << ": " << ::dlerror();
}

HeldModule::~HeldModule() {
    if (handle_) {
        ::dlclose(handle_);
    }
}

void pulledAndBack(TokenSimControl& tokens, const std::function<void()>& away,
                   const std::function<void()>& back, CK_SLOT_ID slot) {
    tokens.pull(slot);
    away();
    tokens.insert(slot);
    back();
}

void atEveryCall(TokenSimControl& tokens, const std::vector<std::string>& calls, CK_RV rv,
                 const std::function<void()>& faulted, const std::function<void()>& again,
                 CK_SLOT_ID slot) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(pkcs11::ckrName(rv) + " from call " + std::to_string(k + 1) + " of " +
                     std::to_string(calls.size()) + " (" + calls[k] + ")");
        tokens.failAfter("*", k, rv);
        faulted();
        tokens.stopFailing("*");
        pulledAndBack(tokens, [] {}, again, slot);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

// Undoes the RSA operation without stripping padding, so the whole padded block comes back. An
// empty result means failure.
Bytes recoverRaw(const IssuedCertificate& certificate, const Bytes& signature) {
    ossl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(certificate.key().get(), nullptr));
    std::size_t length = 0;
    if (!ctx || signature.empty() || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) <=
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

Bytes digestOf(const EVP_MD* md, const std::string& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

Bytes zeroPadded(const Bytes& tail, std::size_t size) {
    // A tail of {5, 6} with size 4 gives {0, 0, 5, 6}; a tail already as long as size or longer
    // comes back unchanged.
    Bytes block(size > tail.size() ? size - tail.size() : 0, 0);
    block.insert(block.end(), tail.begin(), tail.end());
    return block;
}

namespace {

template <class Text>
Bytes hexBytes(const Text& hex) {
    auto digit = [](auto c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            ADD_FAILURE() << "not hexadecimal at " << i;
            return out;
        }
        // "1B" gives 1 << 4 | 11 = 27. Upper and lower case both work, and a bad digit returns the
        // bytes decoded before it.
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return out;
}

}  // namespace

Bytes fromHex(const std::string& hex) {
    return hexBytes(hex);
}
Bytes fromHex(const std::wstring& hex) {
    return hexBytes(hex);
}

std::string toHex(const Bytes& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace keystead::testing
