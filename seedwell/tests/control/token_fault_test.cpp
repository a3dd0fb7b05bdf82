// Token faults at every step of an enrolment: the token pulled, and
// CKR_DEVICE_REMOVED answered from the k-th PKCS#11 call on, for every k of
// a start-up (PKCS11LibName), of a request (login, key generation, the
// public key's read-back, the request's signature) and of an installation
// (login, the certificate listing, the key search, the object's creation). Each run ends with a
// code and a text and no result, or with a result that OpenSSL or
// pkcs11-tool confirms; what the token holds afterwards is read back with
// pkcs11-tool: key pairs whole (a failed request whose token went away
// keeps the pair it generated, since nothing can destroy it then, but never
// half of one), and a certificate object only after an installation
// reported as done. The next request or installation on the
// re-inserted token works.
#include <algorithm>
#include <optional>
#include <string>

#include "seedwell_page.h"

namespace seedwell::testing {
namespace {

class EnrolmentFaults : public SeedwellPage {
protected:
    void SetUp() override {
        SeedwellPage::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        addToken("Token 0");
        tokens_.setSlot(0, look());
        ASSERT_EQ(start(), S_OK) << lastError();
        // The login dialog gets the PIN while it asks (at most three times,
        // then it is left with Esc); the progress dialog runs on its own.
        op_.everyDialog([](ui::DialogDriver& d) {
            if (d.templateId() != kLoginDialog) {
                d.runToEnd();
                return;
            }
            for (int attempt = 0; attempt < 3 && d.window().acceptsInput(); ++attempt) {
                keystead::testing::typeInto(d.window(), kPinEdit, L"1234");
                d.window().click(IDOK);
            }
            if (d.window().acceptsInput()) {
                d.window().pressKey(ui::Key::Escape);
            }
        });
    }

    // What the token shows; a "Model 400" signs the request with the
    // token's own mechanism, any other the raw block.
    virtual keystead::testing::SlotLook look() const { return {}; }

    struct Objects {
        std::size_t privateKeys;
        std::size_t publicKeys;
        std::size_t certificates;
    };
    static Objects objects() {
        const std::string listing = listObjects(kPin);
        return {occurrences(listing, "Private Key Object"),
                occurrences(listing, "Public Key Object"),
                occurrences(listing, "Certificate Object")};
    }

    // A fresh login each time: the token is pulled and put back first.
    std::string requestAfterReinsertion() {
        tokens_.pull(0);
        tokens_.insert(0);
        return requestText(request(L"Signer", 1024));
    }

    // A request that openssl accepts, or none with a code and a text; the
    // key pairs on the token stay whole and grow by at most one.
    void expectRequestEndsCleanly(const std::string& text, const Objects& before) {
        const Objects after = objects();
        EXPECT_EQ(after.privateKeys, after.publicKeys) << "half a key pair on the token";
        EXPECT_LE(after.privateKeys, before.privateKeys + 1);
        EXPECT_EQ(after.certificates, before.certificates);
        if (!text.empty()) {
            EXPECT_EQ(lastCode(), 0);
            EXPECT_TRUE(opensslVerifiesRequest(text)) << "a request that does not verify";
            EXPECT_EQ(after.privateKeys, before.privateKeys + 1);
            return;
        }
        // The request reports through LastErrorCode alone.
        EXPECT_NE(lastCode(), 0) << "a failed request reported as made";
        EXPECT_NE(lastCode(), 4095) << lastError();
    }

    void expectRequestWorks() {
        const Objects before = objects();
        const std::string text = requestAfterReinsertion();
        ASSERT_FALSE(text.empty()) << lastCode() << " " << lastError();
        expectRequestEndsCleanly(text, before);
    }

    // Removes the certificate object that an installation made.
    static void removeCertificate() {
        run(std::string("pkcs11-tool --module ") + keystead::testing::SoftHsm::modulePath() +
            " --login --pin " + kPin + " --delete-object --type cert --id 01");
    }
};

TEST_F(EnrolmentFaults, APulledTokenMakesNoRequestAndTheReinsertedOneDoes) {
    const Objects before = objects();
    tokens_.pull(0);
    const Answer answer = request(L"Signer", 1024);
    EXPECT_EQ(answer.hr, S_FALSE);
    expectRequestEndsCleanly(requestText(answer), before);
    EXPECT_EQ(objects().privateKeys, 0u);
    tokens_.insert(0);
    expectRequestWorks();
}

// The start-up (PKCS11LibName) under a fault at each of its calls: the put
// fails with S_FALSE, a code and a text, or the token it started makes a
// request that ends cleanly; the next start-up on the re-inserted token
// works and so does its request.
TEST_F(EnrolmentFaults, ADeviceRemovedAtAnyCallOfTheStartUpEndsCleanly) {
    // A failed start-up may unload the module; held, the copy keeps counting.
    keystead::testing::HeldModule held(module());
    HRESULT first = E_FAIL;
    const auto calls = keystead::testing::callsOf(tokens_, [&] { first = start(); });
    ASSERT_EQ(first, S_OK) << lastError();
    // A start-up after the first closes its session and finds the token again.
    for (const char* call :
         {"C_CloseSession", "C_GetSlotList", "C_GetTokenInfo", "C_OpenSession"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED,
        [&] {
            const HRESULT hr = start();
            if (hr == S_OK) {
                EXPECT_EQ(lastCode(), 0);
                const Objects before = objects();
                expectRequestEndsCleanly(requestText(request(L"Signer", 1024)), before);
                return;
            }
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_NE(lastCode(), 0) << "a failed start-up reported as done";
            EXPECT_NE(lastCode(), 4095) << lastError();
            EXPECT_FALSE(lastError().empty());
        },
        [&] {
            ASSERT_EQ(start(), S_OK) << lastError();
            expectRequestWorks();
        });
    EXPECT_EQ(op_.stalls(), 0);
}

class RequestFaults : public EnrolmentFaults, public ::testing::WithParamInterface<const char*> {
protected:
    keystead::testing::SlotLook look() const override { return {.model = GetParam()}; }
};

TEST_P(RequestFaults, ADeviceRemovedAtAnyCallOfARequestEndsCleanly) {
    std::string first;
    const auto calls =
        keystead::testing::callsOf(tokens_, [&] { first = requestAfterReinsertion(); });
    ASSERT_TRUE(opensslVerifiesRequest(first)) << lastError();
    ASSERT_GT(calls.size(), 3u);
    for (const char* call : {"C_Login", "C_GenerateKeyPair", "C_GetAttributeValue", "C_Sign"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED,
        [&] {
            const Objects before = objects();
            expectRequestEndsCleanly(requestAfterReinsertion(), before);
        },
        [&] { expectRequestWorks(); });
    EXPECT_EQ(op_.stalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signing, RequestFaults, ::testing::Values("eToken", "Model 400"),
                         [](const auto& info) {
                             return std::string(info.param) == "eToken" ? "RawBlock"
                                                                        : "TokenMechanism";
                         });

class InstallationFaults : public EnrolmentFaults {
protected:
    void SetUp() override {
        EnrolmentFaults::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string text = requestText(request(L"Signer", 1024));
        ASSERT_TRUE(opensslVerifiesRequest(text)) << lastError();
        issued_ = issue(text);
        ASSERT_FALSE(issued_.empty());
    }

    Answer installAfterReinsertion() {
        tokens_.pull(0);
        tokens_.insert(0);
        return install(issued_);
    }

    // Installed and read back by pkcs11-tool as the CA issued it, or
    // refused with a code and a text and no certificate object made.
    void expectInstallEndsCleanly(const Answer& answer) {
        const Objects after = objects();
        EXPECT_EQ(after.privateKeys, 1u);
        EXPECT_EQ(after.publicKeys, 1u);
        if (answer.code() == 0) {
            EXPECT_EQ(answer.hr, S_OK);
            EXPECT_EQ(after.certificates, 1u);
            EXPECT_EQ(readBackCertificate(kPin), firstCertificateOf(issued_))
                << "reported as installed but not on the token";
            return;
        }
        EXPECT_EQ(answer.hr, S_FALSE);
        EXPECT_NE(answer.code(), 4095) << lastError();
        EXPECT_NE(answer.code(), 528) << "a certificate half installed: " << lastError();
        // A login that did not succeed writes no text; the token's failures do.
        if (answer.code() != 519 && answer.code() != 520 && answer.code() != 535) {
            EXPECT_EQ(lastError().rfind("QVEnroll::installCert -> Token::", 0), 0u) << lastError();
        }
        EXPECT_EQ(after.certificates, 0u) << "a certificate left by a failed installation";
    }

    void expectInstallWorks() {
        removeCertificate();
        const Answer answer = installAfterReinsertion();
        ASSERT_EQ(answer.code(), 0) << lastError();
        expectInstallEndsCleanly(answer);
        removeCertificate();
    }

    std::string issued_;
};

TEST_F(InstallationFaults, APulledTokenInstallsNothingAndTheReinsertedOneDoes) {
    tokens_.pull(0);
    expectInstallEndsCleanly(install(issued_));
    tokens_.insert(0);
    expectInstallWorks();
}

TEST_F(InstallationFaults, ADeviceRemovedAtAnyCallOfAnInstallationEndsCleanly) {
    std::optional<Answer> first;
    const auto calls =
        keystead::testing::callsOf(tokens_, [&] { first.emplace(installAfterReinsertion()); });
    ASSERT_TRUE(first);
    expectInstallEndsCleanly(*first);
    ASSERT_EQ(first->code(), 0) << lastError();
    removeCertificate();
    for (const char* call : {"C_Login", "C_FindObjectsInit", "C_CreateObject"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
    keystead::testing::atEveryCall(
        tokens_, calls, CKR_DEVICE_REMOVED,
        [&] {
            const Answer answer = installAfterReinsertion();
            expectInstallEndsCleanly(answer);
            if (answer.code() == 0) {
                removeCertificate();
            }
        },
        [&] { expectInstallWorks(); });
    EXPECT_EQ(op_.stalls(), 0);
}

}  // namespace
}  // namespace seedwell::testing
