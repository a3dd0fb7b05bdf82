// Start-up, token count, login and logout of CPKCS11TokenUtil against the
// token simulator over SoftHSM2.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/ckr.h"
#include "testing/environment.h"
#include "token_fixture.h"

namespace keystead::testing {
namespace {

// Runs CPKCS11TokenUtil through start-up, login and logout on simulated slots and checks the
// return code, the message text and the session and login flags. Tables pair an input with its
// expected outcome and feed one parameterised body; the other tests script a sequence of calls. A
// test fills slots with addToken, shapes them through control, then calls init and, where needed,
// Login. Order matters: a failure has to be forced before the call that should meet it, and is
// lifted with stopFailing when a later call has to succeed.
struct StartupCase {
    const char* label;
    const char* moduleName;
    int tokens;
    const char* model;  // nullptr: SoftHSM2's own
    int code;
    const char* text;
};

class StartupCases : public SimulatedTokens, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupCases, GiveTheirCodeAndText) {
    const StartupCase& c = GetParam();
    for (int i = 0; i < c.tokens; ++i) {
        addToken(i);
        // In the TwoETokens row both slots get the eToken model, so 64 there comes from the count
        // of tokens and not from an unsuitable model.
        if (c.model) {
            control.setSlot(i, SlotLook{.model = c.model});
        }
    }
    ProbedTokenUtil token;
    EXPECT_EQ(token.init(module(c.moduleName).c_str()), c.code);
    if (c.text) {
        EXPECT_STREQ(token.getErrMsg(), c.text);
    }
    // A session is open exactly when init returned 0; the codes 13, 55 and 64 must leave none
    // behind.
    EXPECT_EQ(token.sessionOpened(), c.code == 0);
}

// An empty reader gives 13 for the plain module name but 55 for etoken.dll, while two tokens give
// 64 for both names, with the same init5200 text. A single token passes unless the name selects
// the eToken start-up and the model is a different one, as with "Model 400".
INSTANTIATE_TEST_SUITE_P(
    Tokens, StartupCases,
    ::testing::Values(StartupCase{"NoToken", "dkck201.dll", 0, nullptr, 13,
                                  "CPKCS11TokenUtil::init -> No token present!"},
                      StartupCase{"NoEToken", "etoken.dll", 0, nullptr, 55,
                                  "CPKCS11TokenUtil::init5200 -> No token present!"},
                      StartupCase{"TwoTokens", "dkck201.dll", 2, nullptr, 64,
                                  "CPKCS11TokenUtil::init5200 -> No token present!"},
                      StartupCase{"TwoETokens", "etoken.dll", 2, "eToken", 64,
                                  "CPKCS11TokenUtil::init5200 -> No token present!"},
                      StartupCase{"OneToken", "dkck201.dll", 1, nullptr, 0, nullptr},
                      StartupCase{"ETokenModel", "etoken.dll", 1, "eToken", 0, nullptr},
                      StartupCase{"ETokenStartupWithoutETokenModel", "etoken.dll", 1, "Model 400",
                                  55, "CPKCS11TokenUtil::init5200 -> No token present!"},
                      // The eToken test is case-sensitive: this spelling takes the plain start-up.
                      StartupCase{"UpperCaseNameIsPlainStartup", "ETOKEN.DLL", 1, "Model 400", 0,
                                  nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

struct ModelCase {
    const char* model;
    bool model400;
};

class ModelCases : public SimulatedTokens, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelCases, SetTheModel400Flag) {
    addToken(0);
    // The model has to be in place before init, because the default start-up reads the token
    // information there.
    control.setSlot(0, SlotLook{.model = GetParam().model});
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0) << token.getErrMsg();
    EXPECT_EQ(token.isModel400(), GetParam().model400);
}

// The rows pin down a case-sensitive search inside the model string: "ID Model 4000" contains
// "Model 400" and sets the flag, "model 400" differs in one letter and does not.
INSTANTIATE_TEST_SUITE_P(Models, ModelCases,
                         ::testing::Values(ModelCase{"Model 400", true},
                                           ModelCase{"model 400", false},
                                           ModelCase{"ID Model 4000", true},
                                           ModelCase{"SoftHSM v2", false}));

TEST_F(SimulatedTokens, SessionOnlyStartupReadsNoTokenInformation) {
    addToken(0);
    control.setSlot(0, SlotLook{.model = "Model 400"});
    // This failure stays on for both objects. The default start-up runs into it and stops with 23;
    // the session-only one returns 0 under the same condition, so it cannot depend on the call.
    control.failAlways("C_GetTokenInfo", CKR_DEVICE_ERROR);
    CPKCS11TokenUtil withInfo;
    EXPECT_EQ(withInfo.init(module().c_str()), 23);
    EXPECT_STREQ(withInfo.getErrMsg(),
                 "CPKCS11TokenUtil::init -> error 0x30 during C_GetTokenInfo");
    CPKCS11TokenUtil sessionOnly(CPKCS11TokenUtil::Startup::SessionOnly);
    EXPECT_EQ(sessionOnly.init(module().c_str()), 0) << sessionOnly.getErrMsg();
    // The slot does say "Model 400", but without the token information the flag keeps its negative
    // answer. Callers that need the model must use the default start-up.
    EXPECT_FALSE(sessionOnly.isModel400());
}

TEST_F(SimulatedTokens, SecondInitReusesTheLiveSessionWithoutCountingTokens) {
    addToken(0);
    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    const CK_SESSION_HANDLE session = token.session();
    // From here on a token count would fail, so a second init that returns 0 must have got by
    // without one. The unchanged handle then shows that no new session replaced the old.
    control.failAlways("C_GetSlotList", CKR_DEVICE_ERROR);
    EXPECT_EQ(token.init(module().c_str()), 0);
    EXPECT_EQ(token.session(), session);

    // Once the token was pulled, the session is gone and the count is asked again.
    control.pull(0);
    // The forced failure is still active, which is why the pulled token gives 23 here and not the
    // 13 of an empty slot: init got as far as counting.
    EXPECT_EQ(token.init(module().c_str()), 23);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::init -> error 0x30 during C_GetSlotList(1)");
    EXPECT_FALSE(token.sessionOpened());
}

TEST_F(SimulatedTokens, PulledTokenPutBackGetsANewSession) {
    addToken(0);
    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    control.pull(0);
    // Here the count itself works and finds nothing, hence 13. The same object must recover once
    // the token is back, without being rebuilt.
    EXPECT_EQ(token.init(module().c_str()), 13);
    control.insert(0);
    EXPECT_EQ(token.init(module().c_str()), 0) << token.getErrMsg();
    EXPECT_TRUE(token.sessionOpened());
}

struct LoadFailureCase {
    const char* label;
    // A function and not a string, so that the directories are looked up when the test body runs
    // and not while the table is being built.
    std::string (*path)();
    const char* text;  // printf format taking the path
};

class LoadFailures : public SimulatedTokens,
                     public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(LoadFailures, Give23WithTheirText) {
    const std::string path = GetParam().path();
    CPKCS11TokenUtil token;
    EXPECT_EQ(token.init(path.c_str()), 23);
    char expected[1024];
    // Two rows have a %s for the path, and an empty path gives "Load dll: Failure." The third text
    // has no %s; printf formatting ignores the surplus argument. A result longer than the buffer
    // would be cut short and fail the comparison.
    std::snprintf(expected, sizeof expected, GetParam().text, path.c_str());
    EXPECT_STREQ(token.getErrMsg(), expected);
}

// The first two rows fail while loading. The third names a file that loads but lacks the entry
// point for the function list, so its text speaks of the look-up and carries no path.
INSTANTIATE_TEST_SUITE_P(
    Modules, LoadFailures,
    ::testing::Values(
        LoadFailureCase{"MissingFile", [] { return TokenSimControl::directory() + "/absent.dll"; },
                        "CPKCS11TokenUtil::init -> error during Load dll:%s Failure."},
        LoadFailureCase{"EmptyName", [] { return std::string(); },
                        "CPKCS11TokenUtil::init -> error during Load dll:%s Failure."},
        LoadFailureCase{
            "NoFunctionList",
            [] { return TestEnvironment::buildDir() + "/lib/platform-test/TestModule.Dll"; },
            "CPKCS11TokenUtil::init -> GetProcAddres Failure."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SimulatedTokens, FailedInitialisationIsRetriedByTheNextInit) {
    addToken(0);
    control.failAlways("C_Initialize", CKR_DEVICE_ERROR);
    ProbedTokenUtil token;
    EXPECT_EQ(token.init(module().c_str()), 23);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::init -> error 0x30 during C_Initialize");
    // The flag must stay false after the failed C_Initialize. If it were set, the next init would
    // skip that call and work with a module that was never started.
    EXPECT_FALSE(token.initialized());
    control.stopFailing("C_Initialize");
    EXPECT_EQ(token.init(module().c_str()), 0) << token.getErrMsg();
}

TEST_F(SimulatedTokens, ModuleInitialisedByAnotherUserCountsAsStarted) {
    addToken(0);
    CPKCS11TokenUtil first;
    ASSERT_EQ(first.init(module().c_str()), 0);
    // The second object shares the module instance: C_Initialize answers
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    ProbedTokenUtil second;
    EXPECT_EQ(second.init(module().c_str()), 0) << second.getErrMsg();
    EXPECT_TRUE(second.initialized());
    // Being told that the module is already running must still leave this object with a session of
    // its own that can log in.
    EXPECT_EQ(second.Login(kPin), 0) << second.getErrMsg();
}

TEST_F(SimulatedTokens, ModuleFinalisedByAnotherUserIsStartedAgain) {
    addToken(0);
    ProbedTokenUtil survivor;
    ASSERT_EQ(survivor.init(module().c_str()), 0);
    ASSERT_EQ(survivor.Login(kPin), 0);
    {
        // Another user ends the process's Cryptoki state, as Wardlight's
        // clearing does.
        CPKCS11TokenUtil other;
        ASSERT_EQ(other.init(module().c_str()), 0);
        // C_Finalize acts on the whole process, so it also ends the session and login of survivor,
        // which gets no notice and still holds its old handle.
        ASSERT_EQ(other.functionList()->C_Finalize(nullptr), CKR_OK);
    }
    EXPECT_FALSE(survivor.isLoggedIn());
    // Init has to start the module and open a session again, although this object had already done
    // both. The login is repeated as well, since the finalising ended it.
    EXPECT_EQ(survivor.init(module().c_str()), 0) << survivor.getErrMsg();
    EXPECT_TRUE(survivor.sessionOpened());
    EXPECT_EQ(survivor.Login(kPin), 0) << survivor.getErrMsg();
    EXPECT_TRUE(survivor.isLoggedIn());
}

TEST_F(SimulatedTokens, AnObjectThatDidNotStartTheModuleLeavesItStarted) {
    addToken(0);
    ProbedTokenUtil first;
    ASSERT_EQ(first.init(module().c_str()), 0);
    ASSERT_EQ(first.Login(kPin), 0);
    {
        CPKCS11TokenUtil second;  // told CKR_CRYPTOKI_ALREADY_INITIALIZED
        ASSERT_EQ(second.init(module().c_str()), 0) << second.getErrMsg();
    }
    // The closing brace has destroyed second. Had its destructor finalised the module, the session
    // and login of first would be gone by now.
    EXPECT_TRUE(first.isLoggedIn());
    CK_SESSION_INFO info{};
    // Asks the module itself whether the handle is still valid, so the test does not rest on the
    // object's own answer alone.
    EXPECT_EQ(first.functionList()->C_GetSessionInfo(first.session(), &info), CKR_OK);
}

struct LoginCase {
    const char* label;
    const char* pin;
    CK_RV forced;  // CKR_OK: none
    int code;
    const char* text;
};

class LoginCases : public SimulatedTokens, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCases, MapTheTokensAnswer) {
    const LoginCase& c = GetParam();
    addToken(0);
    // With CKR_OK nothing is forced and the token judges the PIN, so "9999" earns a real 0xA0. The
    // other failures are forced, and their correct PIN "1234" plays no part in the outcome.
    if (c.forced != CKR_OK) {
        control.failAlways("C_Login", c.forced);
    }
    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    EXPECT_EQ(token.Login(c.pin), c.code);
    // The login flag may be set for code 0 alone; a refused PIN must not leave the object
    // believing that it is logged in.
    EXPECT_EQ(token.loggedIn(), c.code == 0);
    if (c.text) {
        EXPECT_STREQ(token.getErrMsg(), c.text);
    }
}

// Two answers have codes of their own: 0xA0 (wrong PIN) becomes 21 and 0xA4 (locked) becomes 52.
// The expired PIN and the removed token share 23, so there the message text is what tells them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Pins, LoginCases,
    ::testing::Values(LoginCase{"Right", "1234", CKR_OK, 0, nullptr},
                      LoginCase{"Wrong", "9999", CKR_OK, 21,
                                "CPKCS11TokenUtil::Login -> error 0xA0 during C_Login"},
                      LoginCase{"Locked", "1234", CKR_PIN_LOCKED, 52,
                                "CPKCS11TokenUtil::Login -> error 0xA4 during C_Login"},
                      LoginCase{"Expired", "1234", CKR_PIN_EXPIRED, 23,
                                "CPKCS11TokenUtil::Login -> error 0xA3 during C_Login"},
                      LoginCase{"Removed", "1234", CKR_DEVICE_REMOVED, 23,
                                "CPKCS11TokenUtil::Login -> error 0x32 during C_Login"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SimulatedTokens, LoginWhenTheUserIsAlreadyLoggedInSucceeds) {
    addToken(0);
    CPKCS11TokenUtil first;
    ASSERT_EQ(first.init(module().c_str()), 0);
    ASSERT_EQ(first.Login(kPin), 0);
    // Same module instance, same token: the login is the application's, and
    // the token answers CKR_USER_ALREADY_LOGGED_IN.
    ProbedTokenUtil second;
    ASSERT_EQ(second.init(module().c_str()), 0);
    EXPECT_EQ(second.Login(kPin), 0) << second.getErrMsg();
    EXPECT_TRUE(second.loggedIn());

    // Forcing the answer makes the third login independent of how the token treats a repeated one.
    control.failAlways("C_Login", CKR_USER_ALREADY_LOGGED_IN);
    ProbedTokenUtil third;
    ASSERT_EQ(third.init(module().c_str()), 0);
    EXPECT_EQ(third.Login(kPin), 0) << third.getErrMsg();
    EXPECT_TRUE(third.loggedIn());
}

TEST_F(SimulatedTokens, LoginTakesTheFirstOfSeveralTokens) {
    addToken(0);
    addToken(1);
    CPKCS11TokenUtil token;
    // Two tokens make init report 64, yet Login on the same object goes ahead and settles on a
    // slot by itself.
    EXPECT_EQ(token.init(module().c_str()), 64);
    EXPECT_EQ(token.Login(kPin), 0) << token.getErrMsg();
    CK_SLOT_ID slots[2] = {};
    // On input the count is the room in the array, on return the number of slots written. The
    // first entry is the slot that Login should have taken.
    CK_ULONG count = 2;
    ASSERT_CKR(CKR_OK, token.functionList()->C_GetSlotList(CK_TRUE, slots, &count));
    EXPECT_EQ(token.slot(), slots[0]);
}

TEST_F(SimulatedTokens, LoginWithSevenTokensFails) {
    for (int i = 0; i < 7; ++i) {
        addToken(i);
    }
    CPKCS11TokenUtil token;
    EXPECT_EQ(token.init(module().c_str()), 64);
    // Unlike the case of two tokens, seven are too many for the slot array that Login offers:
    // 0x150 is CKR_BUFFER_TOO_SMALL, and the text is that of init.
    EXPECT_EQ(token.Login(kPin), 23);
    EXPECT_STREQ(token.getErrMsg(),
                 "CPKCS11TokenUtil::init -> error 0x150 during C_GetSlotList(2)");
    CK_ULONG count = 0;
    // Counting alone is not bound by the size of that array and still reports all seven.
    EXPECT_EQ(token.getTokenCount(&count), 0);
    EXPECT_EQ(count, 7u);
}

TEST_F(SimulatedTokens, LoginWithoutTokenGives13) {
    addToken(0);
    CPKCS11TokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    control.pull(0);
    // The earlier successful init is not enough: Login looks for the token again and reports its
    // absence with the code and text of init.
    EXPECT_EQ(token.Login(kPin), 13);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::init -> No token present!");
}

TEST_F(SimulatedTokens, LogoutAndTheLoggedInTest) {
    addToken(0);
    ProbedTokenUtil fresh;
    EXPECT_EQ(fresh.Logout(), 0);  // no module: nothing to call
    EXPECT_FALSE(fresh.isLoggedIn());

    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    EXPECT_EQ(token.Logout(), 0);  // CKR_USER_NOT_LOGGED_IN counts as done
    ASSERT_EQ(token.Login(kPin), 0);
    EXPECT_TRUE(token.isLoggedIn());
    control.failAlways("C_Logout", CKR_DEVICE_ERROR);
    EXPECT_EQ(token.Logout(), 23);
    EXPECT_STREQ(token.getErrMsg(), "CPKCS11TokenUtil::Logout -> error 0x30 during C_Logout");
    // A logout that the token refused must not clear the flag, since the user is still logged in
    // there. The second Logout, with the failure lifted, then ends the login.
    EXPECT_TRUE(token.loggedIn());
    control.stopFailing("C_Logout");
    EXPECT_EQ(token.Logout(), 0);
    EXPECT_FALSE(token.isLoggedIn());
}

TEST_F(SimulatedTokens, PulledTokenEndsTheLogin) {
    addToken(0);
    ProbedTokenUtil token;
    ASSERT_EQ(token.init(module().c_str()), 0);
    ASSERT_EQ(token.Login(kPin), 0);
    control.pull(0);
    // This is the first call on the object since the token was pulled. Afterwards neither the
    // login flag nor the session flag may still be set.
    EXPECT_FALSE(token.isLoggedIn());
    EXPECT_FALSE(token.loggedIn());
    EXPECT_FALSE(token.sessionOpened());
}

TEST_F(SimulatedTokens, TokenCountFailureHasItsText) {
    addToken(0);
    CPKCS11TokenUtil token;
    CK_ULONG count = 0;
    // Before init there is no module to ask, and the call has to answer with an error code.
    EXPECT_EQ(token.getTokenCount(&count), 23);  // no module yet
    ASSERT_EQ(token.init(module().c_str()), 0);
    EXPECT_EQ(token.getTokenCount(&count), 0);
    EXPECT_EQ(count, 1u);
    // The forced error reaches getTokenCount directly, so the text names that method, whereas the
    // same failure met inside init is reported under the name of init.
    control.failAlways("C_GetSlotList", CKR_GENERAL_ERROR);
    EXPECT_EQ(token.getTokenCount(&count), 23);
    EXPECT_STREQ(token.getErrMsg(),
                 "CPKCS11TokenUtil::getTokenCount -> error 0x5 during C_GetSlotList");
}

}  // namespace
}  // namespace keystead::testing
