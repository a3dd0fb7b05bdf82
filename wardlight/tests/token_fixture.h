// SoftHSM2 tokens behind the token simulator's module copies, found by their
// bare names as a page passes them ("dkck201.dll").
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"
#include "token_watch.h"

namespace wardlight::testing {

using keystead::testing::SoftHsm;
using keystead::testing::Token;
using keystead::testing::TokenSimControl;

class TokenFixture : public keystead::testing::TokenTest {
protected:
    // A token with one certificate on it; tokens are slots in label order.
    Token& addToken(const std::string& label, bool withCertificate = true) {
        Token& token = hsm_.createToken(label);
        if (withCertificate) {
            keystead::testing::CertificateSpec spec;
            spec.subject = {{"CN", label}};
            token.importCertificate(keystead::testing::IssuedCertificate(spec), {0x01}, label);
        }
        return token;
    }

    static TokenWatchState& state() { return tokenWatchState(); }
    static bool atNothing() {
        const TokenWatchState& s = state();
        return !s.m_module.handle() && !s.m_module.functions() && !s.m_module.getFunctionList() &&
               !s.libraryLoaded() && !s.initialized() && !s.sessionOpened() && !s.m_hSession.open();
    }

    TokenSimControl& control_ = tokens_;
};

}  // namespace wardlight::testing
