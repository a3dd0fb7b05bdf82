// SoftHSM2 tokens for tests. On first use in a process, SoftHsm writes a
// SoftHSM2 configuration of its own under the test environment's directory
// (a private token directory, the file back end) and points SOFTHSM2_CONF at
// it; the system's configuration and tokens are never touched.
//
// Every call loads SoftHSM2, does its work and finalises it again, so the
// code under test, which loads the module itself (directly or through the
// token simulator), starts from a clean module state. Should the code under
// test hold SoftHSM2 initialised already, the call works inside that state
// and leaves it initialised.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11/ckr_names.h"
#include "pkcs11/cryptoki.h"
#include "testing/certificate_factory.h"

namespace keystead::testing {

// A Cryptoki template that owns its values.
class AttributeTemplate {
public:
    AttributeTemplate& setBytes(CK_ATTRIBUTE_TYPE type, Bytes value);
    AttributeTemplate& setText(CK_ATTRIBUTE_TYPE type, const std::string& value);
    AttributeTemplate& setBool(CK_ATTRIBUTE_TYPE type, bool value);
    AttributeTemplate& setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    AttributeTemplate& remove(CK_ATTRIBUTE_TYPE type);
    // The value of `type`, or nullptr.
    const Bytes* find(CK_ATTRIBUTE_TYPE type) const;

    // CK_ATTRIBUTEs pointing into this template (valid while it is unchanged).
    std::vector<CK_ATTRIBUTE> attributes() const;

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> entries_;
};

// One initialised SoftHSM2 token, known by its serial (SoftHSM2 gives slot
// numbers of its own choosing).
class Token {
public:
    const std::string& label() const { return label_; }
    const std::string& serial() const { return serial_; }
    const std::string& userPin() const { return userPin_; }
    const std::string& soPin() const { return soPin_; }
    // The token's slot in SoftHSM2 as it numbers it now.
    CK_SLOT_ID slotId() const;

    // Each import is made as the user, in one session of its own. An empty
    // label leaves CKA_LABEL out.
    void importPrivateKey(const KeyPair& key, const Bytes& id, const std::string& label);
    void importPublicKey(const KeyPair& key, const Bytes& id, const std::string& label);
    void importCertificate(const IssuedCertificate& certificate, const Bytes& id,
                           const std::string& label);
    // The certificate and its private key under one CKA_ID and label.
    void importKeyAndCertificate(const IssuedCertificate& certificate, const Bytes& id,
                                 const std::string& label);
    // Any object, from a template (such as one of the three below, changed).
    void createObject(const AttributeTemplate& object);

    // What the imports create: private keys sensitive, not extractable, for
    // signing and decrypting; certificates public; all token objects.
    static AttributeTemplate privateKeyTemplate(const KeyPair& key, const Bytes& id,
                                                const std::string& label);
    static AttributeTemplate publicKeyTemplate(const KeyPair& key, const Bytes& id,
                                               const std::string& label);
    static AttributeTemplate certificateTemplate(const IssuedCertificate& certificate,
                                                 const Bytes& id, const std::string& label);

    // Sets a new user PIN as the security officer (C_InitPIN).
    void setUserPin(const std::string& newPin);

    Token(std::string label, std::string serial, std::string userPin, std::string soPin);
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

private:
    std::string label_;
    std::string serial_;
    std::string userPin_;
    std::string soPin_;
};

class SoftHsm {
public:
    // The one SoftHSM2 of this process (its configuration written on first use).
    static SoftHsm& instance();

    // Initialises SoftHSM2's free slot as a token with this label (at most
    // 32 bytes) and PINs. The token lives as long as the process.
    Token& createToken(const std::string& label, const std::string& userPin = "1234",
                       const std::string& soPin = "12345678");
    const std::vector<std::unique_ptr<Token>>& tokens() const { return tokens_; }

    static const char* modulePath() { return KEYSTEAD_SOFTHSM2_MODULE; }
    const std::string& configPath() const { return configPath_; }
    const std::string& tokenDirectory() const { return tokenDirectory_; }

    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

private:
    SoftHsm();
    std::string configPath_;
    std::string tokenDirectory_;
    std::vector<std::unique_ptr<Token>> tokens_;
};

// The name of a Cryptoki result ("CKR_PIN_INCORRECT"), or its number in hex.
using keystead::pkcs11::ckrName;

}  // namespace keystead::testing
