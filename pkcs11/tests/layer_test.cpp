// The typed PKCS#11 layer against the token simulator over SoftHSM2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11/ckr_names.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "testing/certificate_factory.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/tokensim_control.h"

namespace keystead::testing {
namespace {

using pkcs11::Error;
using pkcs11::Module;
using pkcs11::Search;
using pkcs11::Session;
using pkcs11::SessionRef;

#define ASSERT_NO_P11_ERROR(call)          \
    do {                                   \
        const Error e_ = (call);           \
        ASSERT_FALSE(e_) << e_.describe(); \
    } while (0)

class Layer : public ::testing::Test {
protected:
    void SetUp() override { token = &hsm.createToken("Token 0", kPin); }

    static std::string path(const char* name = "dkck201.dll") {
        return TokenSimControl::modulePath(name);
    }
    // A started module with a session on the one token.
    void start(Module& module, Session& session) {
        ASSERT_NO_P11_ERROR(module.load(path().c_str()));
        ASSERT_NO_P11_ERROR(module.initialize());
        auto slots = module.slots();
        ASSERT_FALSE(slots.error) << slots.error.describe();
        ASSERT_EQ(slots.value.size(), 1u);
        ASSERT_NO_P11_ERROR(module.openSession(slots.value[0], session));
    }

    static constexpr const char* kPin = "1234";
    TokenSimControl control;
    SoftHsm& hsm = SoftHsm::instance();
    Token* token = nullptr;
};

TEST(CkrNames, OneTableBothWays) {
    EXPECT_EQ(pkcs11::ckrName(CKR_PIN_LOCKED), "CKR_PIN_LOCKED");
    EXPECT_EQ(pkcs11::ckrName(CKR_CRYPTOKI_ALREADY_INITIALIZED),
              "CKR_CRYPTOKI_ALREADY_INITIALIZED");
    EXPECT_EQ(pkcs11::ckrName(0x123), "0x00000123");
    EXPECT_EQ(pkcs11::knownCkrName(0x123), nullptr);
    EXPECT_EQ(pkcs11::parseCkr("CKR_DEVICE_REMOVED"), CKR_DEVICE_REMOVED);
    EXPECT_EQ(pkcs11::parseCkr("0xA4"), CKR_PIN_LOCKED);
    EXPECT_EQ(pkcs11::parseCkr("160"), CKR_PIN_INCORRECT);
    for (const char* bad : {"", "CKR_NO_SUCH", "-1", "+1", "0x", "12ab", "0x10000000000000000"}) {
        EXPECT_FALSE(pkcs11::parseCkr(bad).has_value()) << bad;
    }
    EXPECT_EQ(Error("C_Login", CKR_PIN_INCORRECT).describe(), "C_Login: CKR_PIN_INCORRECT (0xA0)");
    EXPECT_FALSE(Error());
}

TEST(ModuleLoading, EachStepNamesItsFailure) {
    Module missing;
    EXPECT_STREQ(missing.load("no-such-module.dll").function(), "LoadLibraryA");
    EXPECT_FALSE(missing.loaded());

    Module noEntry;
    const std::string probe = TestEnvironment::buildDir() + "/lib/platform-test/TestModule.Dll";
    EXPECT_STREQ(noEntry.load(probe.c_str()).function(), "GetProcAddress");
    EXPECT_NE(noEntry.handle(), nullptr);  // what it reached is kept

    // Calls through a module that never loaded are refused, not made.
    EXPECT_TRUE(missing.slotCount().error.is(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_STREQ(missing.slotCount().error.function(), "C_GetSlotList");
}

TEST_F(Layer, SecondUserDoesNotFinaliseTheFirstUsersModule) {
    Module first;
    Session firstSession;
    start(first, firstSession);
    EXPECT_TRUE(first.ownsInitialization());

    {
        Module second;
        ASSERT_NO_P11_ERROR(second.load(path().c_str()));
        ASSERT_NO_P11_ERROR(second.initialize());  // CKR_CRYPTOKI_ALREADY_INITIALIZED
        EXPECT_TRUE(second.started());
        EXPECT_FALSE(second.ownsInitialization());
    }  // destroyed without C_Finalize

    EXPECT_FALSE(firstSession.info().error) << firstSession.info().error.describe();
}

TEST_F(Layer, BorrowedSessionStaysOpenForItsOwner) {
    Module module;
    Session owner;
    start(module, owner);
    {
        const SessionRef borrowed = owner;
        ASSERT_NO_P11_ERROR(borrowed.login(CKU_USER, kPin));
        SessionRef copy(owner.functions(), owner.handle());
        auto info = copy.info();
        ASSERT_FALSE(info.error) << info.error.describe();
        EXPECT_EQ(info.value.state, CKS_RW_USER_FUNCTIONS);
    }  // neither closes it
    auto info = owner.info();
    ASSERT_FALSE(info.error) << info.error.describe();
    EXPECT_EQ(info.value.state, CKS_RW_USER_FUNCTIONS);
    const CK_SESSION_HANDLE handle = owner.handle();
    EXPECT_EQ(owner.close(), CKR_OK);
    EXPECT_TRUE(SessionRef(module.functions(), handle).info().error.is(CKR_SESSION_HANDLE_INVALID));
}

TEST_F(Layer, RestartsAfterAnotherUserFinalised) {
    Module owner;
    Session session;
    start(owner, session);
    Module other;
    ASSERT_NO_P11_ERROR(other.load(path().c_str()));
    ASSERT_NO_P11_ERROR(other.initialize());
    // The owner finalises: the other user's calls now fail until it restarts.
    EXPECT_EQ(owner.finalize(), CKR_OK);
    session.release();
    EXPECT_TRUE(other.slotCount().error.is(CKR_CRYPTOKI_NOT_INITIALIZED));
    ASSERT_NO_P11_ERROR(other.restart());
    EXPECT_TRUE(other.ownsInitialization());
    auto count = other.slotCount();
    EXPECT_FALSE(count.error);
    EXPECT_EQ(count.value, 1u);
}

TEST_F(Layer, SearchIsAlwaysEnded) {
    Module module;
    Session session;
    start(module, session);
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    const CK_ATTRIBUTE search[] = {pkcs11::attributeOf(CKA_CLASS, certificate)};
    {
        Search abandoned;
        ASSERT_NO_P11_ERROR(abandoned.start(session, search, 1));
        // Left without finish(): the destructor ends it.
    }
    Search again;
    ASSERT_NO_P11_ERROR(again.start(session, search, 1));
    CK_OBJECT_HANDLE found = 0;
    EXPECT_FALSE(again.first(&found));
    EXPECT_FALSE(again.finish());
    EXPECT_FALSE(again.active());

    // A failing C_FindObjects still ends the search.
    control.failAlways("C_FindObjects", CKR_DEVICE_ERROR);
    auto failed = session.findObjects(search, 1);
    EXPECT_TRUE(failed.error.is(CKR_DEVICE_ERROR));
    EXPECT_STREQ(failed.error.function(), "C_FindObjects");
    control.stopFailing("C_FindObjects");
    EXPECT_FALSE(session.findObjects(search, 1).error);
}

TEST_F(Layer, LoginAndPinAnswersKeepTheirRv) {
    Module module;
    Session session;
    start(module, session);
    const Error wrong = session.login(CKU_USER, "0000");
    EXPECT_TRUE(wrong.is(CKR_PIN_INCORRECT)) << wrong.describe();
    EXPECT_STREQ(wrong.function(), "C_Login");
    ASSERT_NO_P11_ERROR(session.login(CKU_USER, kPin));
    EXPECT_TRUE(session.login(CKU_USER, kPin).is(CKR_USER_ALREADY_LOGGED_IN));
    ASSERT_NO_P11_ERROR(session.logout());
}

TEST_F(Layer, AttributeReadsFindTheLengthOrReuseTheBuffer) {
    CertificateSpec spec;
    spec.subject = {{"CN", "Attribute reader"}};
    const IssuedCertificate certificate(spec);
    token->importCertificate(certificate, {0x01}, "reader");
    Module module;
    Session session;
    start(module, session);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const CK_ATTRIBUTE search[] = {pkcs11::attributeOf(CKA_CLASS, certificateClass)};
    auto found = session.findObjects(search, 1);
    ASSERT_FALSE(found.error) << found.error.describe();
    ASSERT_EQ(found.value.size(), 1u);
    const CK_OBJECT_HANDLE object = found.value[0];
    const Bytes der = certificate.der();

    auto value = session.attribute(object, CKA_VALUE);
    ASSERT_FALSE(value.error) << value.error.describe();
    EXPECT_EQ(value.value, der);

    struct BufferCase {
        const char* label;
        std::size_t reserved;
    };
    for (const BufferCase& c : {BufferCase{"empty", 0}, BufferCase{"too small", 8},
                                BufferCase{"exact", der.size()}, BufferCase{"large", 65536}}) {
        std::vector<CK_BYTE> buffer;
        buffer.reserve(c.reserved);
        ASSERT_NO_P11_ERROR(session.readAttribute(object, CKA_VALUE, buffer).error());
        EXPECT_EQ(buffer, der) << c.label;
        // The same buffer read again gives the same value.
        ASSERT_NO_P11_ERROR(session.readAttribute(object, CKA_VALUE, buffer).error());
        EXPECT_EQ(buffer, der) << c.label;
    }

    // A module that answers the length query with CKR_BUFFER_TOO_SMALL.
    control.bufferTooSmallOnLengthQuery(true);
    EXPECT_EQ(session.attribute(object, CKA_VALUE).value, der);
    control.bufferTooSmallOnLengthQuery(false);

    // An attribute the object lacks, and a failing read, keep the call's rv.
    auto missing = session.attribute(object, CKA_MODULUS);
    EXPECT_TRUE(missing.error.is(CKR_ATTRIBUTE_TYPE_INVALID)) << missing.error.describe();
    EXPECT_TRUE(missing.value.empty());
    using Step = pkcs11::AttributeRead::Step;
    std::vector<CK_BYTE> small;
    const pkcs11::AttributeRead refused = session.readAttribute(object, CKA_VALUE, small, 16);
    EXPECT_EQ(refused.failed, Step::Allocation);
    EXPECT_EQ(refused.length, der.size());
    EXPECT_TRUE(refused.error().is(CKR_HOST_MEMORY));

    // Which step failed: the length query, or the read after it, or the one
    // read into a large enough buffer.
    control.failAfter("C_GetAttributeValue", 1, CKR_DEVICE_REMOVED);
    std::vector<CK_BYTE> fresh;
    const pkcs11::AttributeRead second = session.readAttribute(object, CKA_VALUE, fresh);
    EXPECT_EQ(second.failed, Step::Read);
    EXPECT_EQ(second.rv, CKR_DEVICE_REMOVED);
    EXPECT_TRUE(fresh.empty());
    control.stopFailing("C_GetAttributeValue");
    control.failAlways("C_GetAttributeValue", CKR_DEVICE_REMOVED);
    std::vector<CK_BYTE> empty;
    EXPECT_EQ(session.readAttribute(object, CKA_VALUE, empty).failed, Step::LengthQuery);
    std::vector<CK_BYTE> roomy;
    roomy.reserve(4096);
    EXPECT_EQ(session.readAttribute(object, CKA_VALUE, roomy).failed, Step::Read);
    EXPECT_TRUE(roomy.empty());
}

}  // namespace
}  // namespace keystead::testing
