// The page that drives Probewick in the control tests: the library
// installed and registered, the object created by ProgID and sited under an
// allowed page address, SoftHSM2 tokens behind the simulator copies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "testing/certificate_factory.h"
#include "testing/control_page.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/test_names.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"

namespace probewick::testing {

using namespace keystead::testing::names;

// A person's certificate of bank A, valid from yesterday for a year.
inline CertificateSpec person(const std::string& commonName, int instance = 0) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", commonName}};
    spec.issuer = Name{{"C", "TW"}, {"O", "Bank A"}, {"CN", "Bank A CA"}};
    spec.key = KeyPair::rsa(2048, instance);
    return spec;
}

// A Rainbow reader with a SafeNet token: both Wardlight's and Probewick's
// vendor tests take it.
inline SlotLook rainbowSlot() {
    return SlotLook{.description = "Rainbow iKey 3000", .manufacturer = "SafeNet, Inc."};
}

class ProbewickPage : public keystead::testing::ControlPageTest<keystead::testing::TokenTest> {
protected:
    ControlSpec control() const override {
        return {"probewick/libprobewick.so", L"Probewick.ProbewickCtrl.1"};
    }

    // A token in slot 0 with the vendor looks, holding ALICE with her key
    // and BOB without his.
    Token& addAliceAndBob() {
        Token& token = addToken("Token 0");
        tokens_.setSlot(0, rainbowSlot());
        token.importKeyAndCertificate(IssuedCertificate(person("ALICE", 1)), Bytes{0x01}, "ALICE");
        token.importCertificate(IssuedCertificate(person("BOB", 2)), Bytes{0x02}, "BOB");
        return token;
    }

    LONG code(const wchar_t* member, const Arg& argument) const {
        return page_->call(member, {argument}).code();
    }
};

}  // namespace probewick::testing
