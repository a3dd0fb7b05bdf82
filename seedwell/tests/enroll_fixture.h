// Fixtures of the enrollment engine's tests: SoftHSM2 tokens behind the
// token simulator, the throw-away CA of tools/enroll-ca.sh, and the outside
// tools that read back what the engine made (openssl, pkcs11-tool).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/test_names.h"
#include "testing/tokensim_control.h"

namespace seedwell::testing {

using namespace keystead::testing::names;

using keystead::testing::shell::quote;
using keystead::testing::shell::run;

inline std::string pathOf(const std::string& name) {
    return keystead::testing::shell::path(name);
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline Bytes readBytes(const std::string& path) {
    const std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

// `openssl req -verify` over a Base64 request; the request's text in `text`.
inline bool opensslVerifiesRequest(const std::string& base64, std::string* text = nullptr) {
    const std::string file = pathOf("request.b64");
    keystead::testing::writeFile(file, base64);
    const auto result = run(
        "tr -d '\\r\\n' < " + quote(file) +
        " | base64 -d | openssl req -inform DER -verify -noout -text -nameopt multiline,-esc_msb");
    if (text) {
        *text = result.output;
    }
    return result.status == 0 && result.output.find("verify OK") != std::string::npos;
}

// The CA of tools/enroll-ca.sh issues a certificate for the request; the
// PKCS#7 message as Base64 (empty on failure).
inline std::string issue(const std::string& requestBase64, bool withCa = true) {
    const std::string file = pathOf("issue-request.b64");
    keystead::testing::writeFile(file, requestBase64);
    const auto result = run(std::string(KEYSTEAD_ENROLL_CA) + " " + quote(pathOf("ca")) + " " +
                            quote(file) + (withCa ? "" : " --without-ca"));
    return result.status == 0 ? result.output : std::string();
}

// The end-entity certificate of a PKCS#7 message (its first), as DER.
inline Bytes firstCertificateOf(const std::string& pkcs7Base64) {
    const std::string file = pathOf("issued.b64");
    keystead::testing::writeFile(file, pkcs7Base64);
    const std::string der = pathOf("issued.der");
    run("tr -d '\\r\\n' < " + quote(file) +
        " | base64 -d | openssl pkcs7 -inform DER -print_certs | openssl x509 -outform DER -out " +
        quote(der));
    return readBytes(der);
}

// pkcs11-tool through SoftHSM2 itself: the certificate object with CKA_ID 01
// as DER, and the objects' listing.
inline Bytes readBackCertificate(const std::string& pin, const std::string& id = "01") {
    const std::string out = pathOf("readback.der");
    std::remove(out.c_str());
    run(std::string("pkcs11-tool --module ") + SoftHsm::modulePath() + " --login --pin " + pin +
        " --read-object --type cert --id " + id + " -o " + quote(out));
    return readBytes(out);
}

// How often `what` stands in `text` (objects of a kind in a listing).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

inline std::string listObjects(const std::string& pin) {
    return run(std::string("pkcs11-tool --module ") + SoftHsm::modulePath() + " --login --pin " +
               pin + " --list-objects")
        .output;
}

class SimulatedTokens : public ::testing::Test {
protected:
    static std::string module(const std::string& name = "dkck201.dll") {
        return TokenSimControl::modulePath(name);
    }
    keystead::testing::Token& addToken(int index) {
        return hsm.createToken("Token " + std::to_string(index), kPin);
    }

    static constexpr const char* kPin = "1234";
    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
};

}  // namespace seedwell::testing
