// Fixtures of the selection engine's tests: a store directory of factory
// certificates, and an engine whose chooser is scripted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pickwell/certificate_db_client.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"

namespace keystead::testing {

// The engine with a chooser that answers as the test says and records what
// it was offered (the subject names of the candidates, in order).
class ScriptedEngine : public CCertificateDBClient {
public:
    ScriptedEngine() : CCertificateDBClient("MY") {}

    int getSelectCertByUI(PCCERT_CONTEXT* candidates, int count, int* index) override {
        offered.clear();
        for (int i = 0; i < count; ++i) {
            CMyCertContext certificate;
            certificate.setCertContext(candidates[i], false);
            offered.emplace_back(certificate.subjectCN() ? certificate.subjectCN() : "?");
        }
        ++asked;
        *index = answer;
        return answerCode;
    }

    int answer = -1;
    int answerCode = 0;
    int asked = 0;
    std::vector<std::string> offered;
};

// A fresh store directory for each test, named by KEYSTEAD_CERT_STORE.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        directory = TestEnvironment::instance().makeDirectory("store" + std::to_string(counter++));
        ::setenv("KEYSTEAD_CERT_STORE", directory.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KEYSTEAD_CERT_STORE"); }

    // A certificate file in the store (file names fix the enumeration order),
    // with a key link when provider is given.
    IssuedCertificate add(const std::string& file, const CertificateSpec& spec,
                          std::optional<std::string> provider = std::nullopt) {
        IssuedCertificate certificate(spec);
        certificate.writeDer(directory + "/" + file);
        if (provider) {
            writeFile(directory + "/" + file + ".key", *provider);
        }
        return certificate;
    }

    static CertificateSpec person(const std::string& commonName,
                                  std::optional<unsigned> keyUsage = key_usage::kDigitalSignature) {
        CertificateSpec spec;
        spec.subject = {{"C", "TW"}, {"O", "Bank A"}, {"CN", commonName}};
        spec.issuer = Name{{"C", "TW"}, {"O", "Bank A"}, {"CN", "Bank A CA"}};
        spec.keyUsage = keyUsage;
        return spec;
    }

    std::string directory;
};

}  // namespace keystead::testing
