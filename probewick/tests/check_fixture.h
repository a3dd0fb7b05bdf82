// Fixtures of the token check's tests: SoftHSM2 tokens behind the token
// simulator, made of factory certificates with or without their keys.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "probewick/check_token_cert.h"
#include "testing/certificate_factory.h"
#include "testing/softhsm_token.h"
#include "testing/test_names.h"
#include "testing/tokensim_control.h"

namespace probewick::testing {

using namespace keystead::testing::names;

constexpr const char* kPin = "73920451";
constexpr const char* kWrongPin = "11110000";

// A person's certificate of bank A, valid from yesterday for a year.
inline CertificateSpec person(const std::string& commonName, int bits = 2048, int instance = 0) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", commonName}};
    spec.issuer = Name{{"C", "TW"}, {"O", "Bank A"}, {"CN", "Bank A CA"}};
    spec.key = KeyPair::rsa(bits, instance);
    return spec;
}

class TokenCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KEYSTEAD_MODULE_PATH", TokenSimControl::directory().c_str(), 1);
    }

    // Tokens are labelled so that the simulator's slot order is their order here.
    Token& addToken(int index) { return hsm.createToken("Token " + std::to_string(index), kPin); }

    // A certificate with its private key under one CKA_ID, or alone.
    static IssuedCertificate put(Token& token, const CertificateSpec& spec, bool withKey = true) {
        IssuedCertificate certificate(spec);
        static unsigned char id = 0;
        const Bytes objectId{0x50, ++id};
        // The label is the common name, for findOrder.
        const std::string label = spec.subject.back().value;
        if (withKey) {
            token.importKeyAndCertificate(certificate, objectId, label);
        } else {
            token.importCertificate(certificate, objectId, label);
        }
        return certificate;
    }

    // The simulator behind a path of its own (no vendor rule) or a bare
    // vendor name that the platform finds on KEYSTEAD_MODULE_PATH.
    static std::string plainModule() { return TokenSimControl::modulePath("libtokensim.so"); }

    // A fresh engine on the module with the PIN; its code.
    int runCheck(CCheckTokenCert& engine, const std::string& module, const char* pin = kPin) {
        EXPECT_EQ(engine.setPKCS11LibName(module.c_str()), 0);
        return engine.check(pin);
    }

    static std::string matched(const CCheckTokenCert& engine) {
        return engine.matchedCN() ? engine.matchedCN() : "(none)";
    }
    // The matched names in alphabetical order, for checks that do not
    // depend on the order the token gives its objects in.
    static std::string sortedMatches(const CCheckTokenCert& engine) {
        if (!engine.matchedCN()) {
            return "(none)";
        }
        std::vector<std::string> names;
        std::string text = engine.matchedCN();
        for (std::size_t start = 0;;) {
            const std::size_t comma = text.find(',', start);
            names.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const std::string& name : names) {
            joined += (joined.empty() ? "" : ",") + name;
        }
        return joined;
    }

    // The labels of the certificate objects of every token, in the order a
    // bare C_FindObjects gives them, read straight through a module that the
    // caller has initialised.
    static std::vector<std::string> findOrder(CK_FUNCTION_LIST* f) {
        std::vector<std::string> labels;
        CK_SLOT_ID slots[32];
        CK_ULONG slotCount = 32;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &slotCount), CKR_OK);
        for (CK_ULONG s = 0; s < slotCount; ++s) {
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            EXPECT_EQ(f->C_OpenSession(slots[s], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                      CKR_OK);
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_ATTRIBUTE byClass{CKA_CLASS, &certificateClass, sizeof certificateClass};
            f->C_FindObjectsInit(session, &byClass, 1);
            CK_OBJECT_HANDLE objects[64];
            CK_ULONG found = 0;
            f->C_FindObjects(session, objects, 64, &found);
            f->C_FindObjectsFinal(session);
            for (CK_ULONG i = 0; i < found; ++i) {
                char label[256] = {};
                CK_ATTRIBUTE attribute{CKA_LABEL, label, sizeof label - 1};
                f->C_GetAttributeValue(session, objects[i], &attribute, 1);
                labels.emplace_back(label, attribute.ulValueLen);
            }
            f->C_CloseSession(session);
        }
        return labels;
    }

    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
};

}  // namespace probewick::testing
