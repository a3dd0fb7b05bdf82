// The token's certificate list and the PIN change of CPKCS11TokenUtil on
// SoftHSM2 tokens behind the token simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ckr.h"
#include "testing/environment.h"
#include "token_fixture.h"
#include "toolkit/codec.h"
#include "toolkit/heap.h"

namespace keystead::testing {
namespace {

std::string base64Of(const Bytes& der) {
    HeapPtr<char> text(CBase64Utils::Encode(der.data(), static_cast<int>(der.size())));
    return text.get();
}

IssuedCertificate certificateFor(const std::string& commonName) {
    CertificateSpec spec;
    spec.subject = {{"C", "TW"}, {"CN", commonName}};
    return IssuedCertificate(spec);
}

// Creates count copies of an object in one SoftHSM2 session of its own (the
// fixture's one session per object would take minutes here).
void createManyObjects(Token& token, const AttributeTemplate& object, int count) {
    HMODULE module = LoadLibraryA(SoftHsm::modulePath());
    ASSERT_NE(nullptr, module);
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module, "C_GetFunctionList"));
    ASSERT_NE(nullptr, getList);
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_CKR(CKR_OK, getList(&f));
    ASSERT_CKR(CKR_OK, f->C_Initialize(nullptr));
    CK_SESSION_HANDLE session = 0;
    ASSERT_CKR(CKR_OK, f->C_OpenSession(token.slotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                        nullptr, nullptr, &session));
    std::string pin = token.userPin();
    ASSERT_CKR(CKR_OK, f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                  pin.size()));
    std::vector<CK_ATTRIBUTE> attributes = object.attributes();
    for (int i = 0; i < count; ++i) {
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_CKR(CKR_OK,
                   f->C_CreateObject(session, attributes.data(), attributes.size(), &handle));
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    FreeLibrary(module);
}

class CertificateList : public SimulatedTokens {
protected:
    // A session-only start-up on the one token.
    void start(CPKCS11TokenUtil& util) {
        ASSERT_EQ(0, util.init(module().c_str())) << util.getErrMsg();
    }

    std::vector<std::string> readAll(CPKCS11TokenUtil& util) {
        std::vector<std::string> texts;
        for (char* text = util.nextCertificate(nullptr); text; text = util.nextCertificate(text)) {
            texts.emplace_back(text);
        }
        return texts;
    }
};

TEST_F(CertificateList, ReadsEveryCertificateObjectAsBase64) {
    Token& token = addToken(0);
    const IssuedCertificate first = certificateFor("First");
    const IssuedCertificate second = certificateFor("Second");
    token.importCertificate(first, {0x01}, "first");
    token.importKeyAndCertificate(second, {0x02}, "second");
    ProbedTokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    ASSERT_EQ(0, util.openCertStore()) << util.getErrMsg();
    std::vector<std::string> texts = readAll(util);
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected{base64Of(first.der()), base64Of(second.der())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, texts);
}

TEST_F(CertificateList, WalkStartsAgainAfterTheEnd) {
    Token& token = addToken(0);
    token.importCertificate(certificateFor("Only"), {0x01}, "only");
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    ASSERT_EQ(0, util.openCertStore());
    char* firstText = util.nextCertificate(nullptr);
    ASSERT_NE(nullptr, firstText);
    EXPECT_EQ(nullptr, util.nextCertificate(firstText));
    EXPECT_EQ(firstText, util.nextCertificate(nullptr));
    EXPECT_EQ(nullptr, util.nextCertificate("anything"));
    EXPECT_EQ(firstText, util.nextCertificate("anything"));
    EXPECT_EQ(0, util.clearCertificates());
    EXPECT_EQ(nullptr, util.nextCertificate(nullptr));
}

TEST_F(CertificateList, TokenWithoutCertificatesGivesFour) {
    Token& token = addToken(0);
    token.importPrivateKey(KeyPair::rsa(), {0x01}, "key only");
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    EXPECT_EQ(4, util.openCertStore());
    EXPECT_STREQ("CPKCS11TokenUtil::openCertStore -> certificate not found in token",
                 util.getErrMsg());
    EXPECT_EQ(nullptr, util.nextCertificate(nullptr));
    CPKCS11TokenUtil fresh;
    EXPECT_EQ(0, fresh.clearCertificates());
}

TEST_F(CertificateList, LengthQueryAnsweredBufferTooSmallStillReads) {
    Token& token = addToken(0);
    const IssuedCertificate only = certificateFor("Only");
    token.importCertificate(only, {0x01}, "only");
    control.bufferTooSmallOnLengthQuery(true);
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    ASSERT_EQ(0, util.openCertStore()) << util.getErrMsg();
    EXPECT_EQ((std::vector<std::string>{base64Of(only.der())}), readAll(util));
}

TEST_F(CertificateList, UnreadableObjectStopsTheReadWithTwentyThree) {
    Token& token = addToken(0);
    token.importCertificate(certificateFor("Only"), {0x01}, "only");
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    control.failAlways("C_GetAttributeValue", CKR_DEVICE_ERROR);
    EXPECT_EQ(23, util.openCertStore());
    EXPECT_STREQ("CPKCS11TokenUtil::openCertStore -> error 0x30 during 1. C_GetAttributeValue",
                 util.getErrMsg());
    control.stopFailing("C_GetAttributeValue");
    control.failAfter("C_GetAttributeValue", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(23, util.openCertStore());
    EXPECT_STREQ(
        "CPKCS11TokenUtil::findPrivateKeyByCert -> error 0x30 during 2. C_GetAttributeValue",
        util.getErrMsg());
    EXPECT_EQ(0, util.clearCertificates());
}

// A module whose value read claims more bytes than the buffer it was given:
// the list entry holds no more than the buffer.
CK_C_GetAttributeValue g_realGetAttributeValue = nullptr;
CK_FUNCTION_LIST g_overclaimingList{};

CK_RV overclaimingGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const CK_RV rv = g_realGetAttributeValue(session, object, attributes, count);
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].pValue) {
            attributes[i].ulValueLen += 64;
        }
    }
    return rv;
}

class OverclaimingModuleUtil : public CPKCS11TokenUtil {
public:
    OverclaimingModuleUtil() : CPKCS11TokenUtil(Startup::SessionOnly) {}
    void overclaimValueLengths() {
        g_overclaimingList = *functionList();
        g_realGetAttributeValue = functionList()->C_GetAttributeValue;
        g_overclaimingList.C_GetAttributeValue = overclaimingGetAttributeValue;
        callThrough(&g_overclaimingList);
    }
};

TEST_F(CertificateList, ValueLengthBeyondTheBufferIsNotRead) {
    Token& token = addToken(0);
    const IssuedCertificate only = certificateFor("Only");
    token.importCertificate(only, {0x01}, "only");
    OverclaimingModuleUtil util;
    start(util);
    util.overclaimValueLengths();
    ASSERT_EQ(0, util.openCertStore()) << util.getErrMsg();
    EXPECT_EQ((std::vector<std::string>{base64Of(only.der())}), readAll(util));
}

TEST_F(CertificateList, FailedFindObjectsLeavesTheSessionUsable) {
    Token& token = addToken(0);
    token.importCertificate(certificateFor("Only"), {0x01}, "only");
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    control.failAlways("C_FindObjects", CKR_DEVICE_ERROR);
    EXPECT_EQ(23, util.openCertStore());
    EXPECT_STREQ("CPKCS11TokenUtil::openCertStore -> error 0x30 during cert C_FindObjects",
                 util.getErrMsg());
    control.stopFailing("C_FindObjects");
    // Without C_FindObjectsFinal the session would refuse this search.
    EXPECT_EQ(0, util.openCertStore()) << util.getErrMsg();
    EXPECT_EQ(1u, readAll(util).size());
}

TEST_F(CertificateList, KeepsTheFirst1024Of1025Objects) {
    Token& token = addToken(0);
    const IssuedCertificate one = certificateFor("Many");
    const AttributeTemplate object = Token::certificateTemplate(one, {0x01}, "many");
    createManyObjects(token, object, 1025);
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    ASSERT_EQ(0, util.openCertStore()) << util.getErrMsg();
    EXPECT_EQ(1024u, readAll(util).size());
}

struct PinCase {
    const char* label;
    const char* failingFunction;  // nullptr: SoftHSM2 answers itself
    CK_RV rv;
    const char* oldPin;
    const char* newPin;
    int code;
    const char* text;
};

class PinChange : public CertificateList, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinChange, GivesItsCodeAndText) {
    const PinCase& c = GetParam();
    addToken(0);
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    if (c.failingFunction) {
        control.failAlways(c.failingFunction, c.rv);
    }
    char text[1024] = {};
    EXPECT_EQ(c.code, util.changePIN(c.oldPin, c.newPin, text));
    EXPECT_STREQ(c.text, text);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PinChange,
    ::testing::Values(PinCase{"WrongOldPin", nullptr, 0, "9999", "5678", 56,
                              "卡片登入失敗，錯誤訊息：登入密碼錯誤"},
                      PinCase{"NewPinTooShort", nullptr, 0, "1234", "12", 51,
                              "卡片變更密碼失敗，錯誤訊息：密碼長度超過限制"},
                      PinCase{"LockedPin", "C_Login", CKR_PIN_LOCKED, "1234", "5678", 52,
                              "卡片登入失敗，錯誤訊息：登入密碼已鎖住"},
                      PinCase{"ExpiredPin", "C_Login", CKR_PIN_EXPIRED, "1234", "5678", 57,
                              "卡片登入失敗，錯誤訊息：密碼已過期"},
                      PinCase{"InvalidNewPin", "C_SetPIN", CKR_PIN_INVALID, "1234", "5678", 51,
                              "卡片變更密碼失敗，錯誤訊息：無效之密碼"},
                      PinCase{"LoginFunctionFailed", "C_Login", CKR_FUNCTION_FAILED, "1234", "5678",
                              2, "卡片登入失敗，錯誤代碼(0x046)"},
                      PinCase{"SetPinFunctionFailed", "C_SetPIN", CKR_FUNCTION_FAILED, "1234",
                              "5678", 6, "卡片變更密碼失敗，錯誤代碼(0x046)"},
                      PinCase{"SetPinDeviceRemoved", "C_SetPIN", CKR_DEVICE_REMOVED, "1234", "5678",
                              0x32, "卡片變更密碼失敗，錯誤代碼(0x0432)"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CertificateList, ChangedPinLogsInAndTheOldOneNoLonger) {
    addToken(0);
    {
        CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
        start(util);
        char text[1024] = {};
        ASSERT_EQ(0, util.changePIN("1234", "567890", text));
        EXPECT_STREQ("", text);
    }
    // Read back by pkcs11-tool through SoftHSM2 itself.
    const std::string base = std::string("pkcs11-tool --module ") + SoftHsm::modulePath() +
                             " --login --list-objects --type privkey";
    const std::string withNew = base + " --pin 567890 >/dev/null 2>&1";
    const std::string withOld = base + " --pin 1234 >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(withNew.c_str()));
    EXPECT_NE(0, std::system(withOld.c_str()));
    CPKCS11TokenUtil again(CPKCS11TokenUtil::Startup::SessionOnly);
    start(again);
    EXPECT_EQ(0, again.Login("567890")) << again.getErrMsg();
}

TEST_F(CertificateList, AlreadyLoggedInGoesStraightToSetPin) {
    addToken(0);
    CPKCS11TokenUtil util(CPKCS11TokenUtil::Startup::SessionOnly);
    start(util);
    ASSERT_EQ(0, util.Login("1234"));
    char text[1024] = {};
    EXPECT_EQ(0, util.changePIN("1234", "4321", text)) << text;
}

}  // namespace
}  // namespace keystead::testing
