// The token watch against the token simulator over SoftHSM2: the module
// families and their spellings, the four levels of the process-wide state,
// lost sessions, several slots, failing calls and refused names.
#include <gtest/gtest.h>

#include <string>

#include "platform/debug.h"
#include "testing/ckr.h"
#include "testing/virtual_clock.h"
#include "token_fixture.h"

namespace {

using keystead::platform::DebugCapture;
using keystead::testing::SlotLook;
using keystead::testing::TokenSimControl;
using keystead::testing::VirtualClock;
using wardlight::TokenWatch;

// Shared base for the tests below, which drive one watch through initP11 and then look at its
// error text, the count it wrote and the process-wide state. Three results recur: 0 with a session
// open, 14 when no slot shows a matching token, and 24 when a call fails or a name is refused.
class WardlightTokenWatch : public wardlight::testing::TokenFixture {
protected:
    // The name given here is the prefix of the error texts and debugger lines, so the expected
    // strings begin with "TokenInOutDlg::".
    TokenWatch watch_{"TokenInOutDlg"};
    // Starts at a value that no test expects, so a count of 0 after a failure proves that initP11
    // wrote it.
    unsigned count_ = 99;
};

// One row: the module name passed in, how slot 0 looks, and the result, count and stored pattern
// that must follow.
struct FamilyCase {
    std::string name;
    SlotLook look;
    int result;
    unsigned count;
    std::string pattern;
};

class WardlightTokenFamily : public WardlightTokenWatch,
                             public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(WardlightTokenFamily, TheModuleNameChoosesWhatATokenMustShow) {
    const FamilyCase& c = GetParam();
    addToken("only", false);
    control_.setSlot(0, c.look);
    EXPECT_EQ(watch_.initP11(c.name.c_str(), &count_), c.result) << watch_.errorText();
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(std::string(state().m_chTokenPattern), c.pattern);
    EXPECT_EQ(state().sessionOpened(), c.result == 0 ? 1 : 0);
    EXPECT_EQ(state().libraryLoaded(), 1);  // 14 keeps the module
}

const SlotLook kRainbow{.description = "Rainbow iKey 3000"};
const SlotLook kOmnikey{.description = "OMNIKEY CardMan 3121"};

// Spellings are matched case by case, not by ignoring case: three forms of dkck201.dll select
// "Rainbow", while "Dkck201.dll" falls to "UNSUPPORT TOKEN" and gives 14 with the same slot.
// Rainbow may stand in the slot's description or manufacturer. For etoken.dll the model or the
// serial counts, but a description of "eToken reader" with model "Other" gives 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, WardlightTokenFamily,
    ::testing::Values(
        FamilyCase{"dkck201.dll", kRainbow, 0, 1, "Rainbow"},
        FamilyCase{"DKCK201.dll", kRainbow, 0, 1, "Rainbow"},
        FamilyCase{"DKCK201.DLL", kRainbow, 0, 1, "Rainbow"},
        FamilyCase{TokenSimControl::modulePath("dkck201.dll"), kRainbow, 0, 1, "Rainbow"},
        FamilyCase{"Dkck201.dll", kRainbow, 14, 0, "UNSUPPORT TOKEN"},
        FamilyCase{"dkck201.dll", {.slotManufacturer = "Rainbow Technologies"}, 0, 1, "Rainbow"},
        FamilyCase{"dkck201.dll", kOmnikey, 14, 0, "Rainbow"},
        FamilyCase{"settoki.dll", kOmnikey, 0, 1, "OMNIKEY"},
        FamilyCase{"SETTOKI.dll", kOmnikey, 0, 1, "OMNIKEY"},
        FamilyCase{"SETTOKI.DLL", kOmnikey, 0, 1, "OMNIKEY"},
        FamilyCase{"etoken.dll", {.model = "eToken"}, 0, 1, "eToken"},
        FamilyCase{"etoken.dll", {.model = "Other", .serial = "eToken0042"}, 0, 1, "eToken"},
        FamilyCase{
            "etoken.dll", {.description = "eToken reader", .model = "Other"}, 14, 0, "eToken"},
        FamilyCase{"DKCK232.dll", kRainbow, 14, 0, "UNSUPPORT TOKEN"}));

// Calling again with the same name must keep the session and module handles and still write a
// fresh count.
TEST_F(WardlightTokenWatch, ASecondCallOnlyRecounts) {
    addToken("only");
    control_.setSlot(0, kRainbow);
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    CK_SESSION_HANDLE session = state().m_hSession.handle();
    HMODULE module = state().m_module.handle();
    // Created after the first call, so the log holds the second call's lines only and the absence
    // checks below mean something.
    DebugCapture capture;
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    EXPECT_EQ(count_, 1u);
    EXPECT_EQ(state().m_hSession.handle(), session);
    EXPECT_EQ(state().m_module.handle(), module);
    const std::string& log = capture.text();
    EXPECT_NE(log.find("load the same kind of token, use exist resource if exist. (dkck201.dll)"),
              std::string::npos);
    EXPECT_NE(log.find("TokenInOutDlg::initP11 -> session is valid, continue to use it."),
              std::string::npos);
    EXPECT_NE(log.find("LoadLibrary(dkck201.dll) already load."), std::string::npos);
    EXPECT_NE(log.find("TokenInOutDlg::initP11 -> already initialized."), std::string::npos);
    EXPECT_NE(log.find("TokenInOutDlg::initP11 -> session already opened."), std::string::npos);
    // The trailing dots mark a call being made. They keep these searches apart from the "already"
    // lines, such as "LoadLibrary(dkck201.dll) already load.", which must be present.
    EXPECT_EQ(log.find("C_Initialize() ..."), std::string::npos);
    EXPECT_EQ(log.find("C_OpenSession() ..."), std::string::npos);
    EXPECT_EQ(log.find("LoadLibrary(dkck201.dll) ..."), std::string::npos);
}

TEST_F(WardlightTokenWatch, AnotherModuleNameUnloadsTheOldModuleFirst) {
    addToken("only");
    // The description holds both patterns, so the same slot satisfies dkck201.dll first and
    // settoki.dll afterwards.
    control_.setSlot(0, {.description = "Rainbow OMNIKEY"});
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    DebugCapture capture;
    EXPECT_EQ(watch_.initP11("settoki.dll", &count_), 0);
    EXPECT_STREQ(state().m_chPKCS11LibName, "settoki.dll");
    const std::string& log = capture.text();
    std::size_t change =
        log.find("try to load another kind of token, clear resource. (dkck201.dll=>settoki.dll)");
    std::size_t unload = log.find("TokenInOutDlg::clearResource -> FreeLibrary done.");
    std::size_t load = log.find("TokenInOutDlg::initP11 -> LoadLibrary(settoki.dll) ...");
    // Presence is asserted before order, since npos is the largest size_t and a missing load line
    // would otherwise pass the last EXPECT_LT.
    ASSERT_NE(change, std::string::npos);
    ASSERT_NE(unload, std::string::npos);
    ASSERT_NE(load, std::string::npos);
    EXPECT_LT(change, unload);
    EXPECT_LT(unload, load);
    // Loading a module that is already in the process returns the same handle and adds a
    // reference, which the FreeLibrary below gives back.
    HMODULE settoki = LoadLibraryA("settoki.dll");
    EXPECT_EQ(state().m_module.handle(), settoki);
    FreeLibrary(settoki);
}

TEST_F(WardlightTokenWatch, APulledTokenFinalisesAndTheModuleStays) {
    addToken("only");
    control_.setSlot(0, kRainbow);
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    control_.pull(0);
    DebugCapture capture;
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 14);
    EXPECT_EQ(count_, 0u);
    EXPECT_NE(capture.text().find("during C_GetSessionInfo()."), std::string::npos);
    EXPECT_NE(capture.text().find("TokenInOutDlg::initP11 -> No token present!"),
              std::string::npos);
    EXPECT_EQ(state().libraryLoaded(), 1);
    EXPECT_NE(state().m_module.handle(), nullptr);
    EXPECT_EQ(state().initialized(), 0);
    EXPECT_EQ(state().sessionOpened(), 0);
    control_.insert(0);
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    EXPECT_EQ(count_, 1u);
}

// The count covers both matching slots, 1 and 2, while the session belongs to the first of them.
TEST_F(WardlightTokenWatch, ThreeSlotsWithTwoMatchesOpenOnTheFirstMatch) {
    addToken("a", false);
    addToken("b", false);
    addToken("c", false);
    control_.setSlot(0, {.description = "Other reader"});
    control_.setSlot(1, kRainbow);
    control_.setSlot(2, kRainbow);
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    EXPECT_EQ(count_, 2u);
    // Asks the module itself which slot the session is on, independently of what the watch
    // recorded.
    CK_SESSION_INFO info{};
    ASSERT_CKR(CKR_OK,
               state().m_module.functions()->C_GetSessionInfo(state().m_hSession.handle(), &info));
    EXPECT_EQ(info.slotID, 1u);
}

// Slot 1 would match too, but its info call fails, so only slot 0 is counted. The result is still
// 0 although the error text is set: a filled error text alone does not mean failure.
TEST_F(WardlightTokenWatch, AFailingSlotInfoEndsTheLoopAndTheCountStands) {
    addToken("a", false);
    addToken("b", false);
    addToken("c", false);
    control_.setSlot(0, kRainbow);
    control_.setSlot(1, kRainbow);
    // One call passes, for slot 0, and the next one fails. CKR_GENERAL_ERROR is the 0x5 in the
    // expected text.
    control_.failAfter("C_GetSlotInfo", 1, CKR_GENERAL_ERROR);
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    EXPECT_EQ(count_, 1u);
    EXPECT_STREQ(watch_.errorText(), "TokenInOutDlg::initP11 -> error 0x5 during C_GetSlotInfo().");
}

// The pattern may be part of the model: "eToken PRO" counts and "Model 400" does not, giving 1
// from two tokens.
TEST_F(WardlightTokenWatch, ETokenCountsOnlyTokensWhoseModelSaysSo) {
    addToken("a", false);
    addToken("b", false);
    control_.setSlot(0, {.model = "Model 400"});
    control_.setSlot(1, {.model = "eToken PRO"});
    EXPECT_EQ(watch_.initP11("etoken.dll", &count_), 0);
    EXPECT_EQ(count_, 1u);
}

TEST_F(WardlightTokenWatch, AModuleThatAnotherComponentInitialisedIsUsed) {
    addToken("only");
    control_.setSlot(0, kRainbow);
    HMODULE module = LoadLibraryA("dkck201.dll");
    ASSERT_NE(module, nullptr);
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_CKR(CKR_OK, getList(&list));
    ASSERT_CKR(CKR_OK, list->C_Initialize(nullptr));
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    EXPECT_EQ(state().initialized(), 1);
    EXPECT_EQ(state().m_module.handle(), module);
    FreeLibrary(module);
}

struct FailureCase {
    std::string function;
    unsigned long passing;  // calls that pass before it fails
    // The part of the error text after "TokenInOutDlg::initP11 -> ".
    std::string text;
};

class WardlightTokenFailure : public WardlightTokenWatch,
                              public ::testing::WithParamInterface<FailureCase> {};

// Unlike 14, which keeps the module, 24 from a failed call takes all levels of the state back to
// nothing.
TEST_P(WardlightTokenFailure, AFailedCallGives24AndUnloads) {
    addToken("only");
    control_.setSlot(0, kRainbow);
    control_.failAfter(GetParam().function, GetParam().passing, CKR_DEVICE_ERROR);
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 24);
    EXPECT_EQ(count_, 0u);
    EXPECT_EQ(std::string(watch_.errorText()), "TokenInOutDlg::initP11 -> " + GetParam().text);
    EXPECT_TRUE(atNothing());
    // The next call starts from nothing and succeeds.
    control_.stopFailing(GetParam().function);
    EXPECT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
}

// C_GetSlotList appears twice because initP11 calls it twice: with 0 passing calls the first
// fails, with 1 the second. CKR_DEVICE_ERROR is 0x30.
INSTANTIATE_TEST_SUITE_P(
    Cases, WardlightTokenFailure,
    ::testing::Values(FailureCase{"C_GetFunctionList", 0,
                                  "error 0x30 during m_pC_GetFunctionList()."},
                      FailureCase{"C_Initialize", 0, "error 0x30 during C_Initialize()."},
                      FailureCase{"C_GetSlotList", 0, "error 0x30 during C_GetSlotList(1)."},
                      FailureCase{"C_GetSlotList", 1, "error 0x30 during C_GetSlotList(2)."},
                      FailureCase{"C_OpenSession", 0, "error 0x30 during C_OpenSession()."}));

TEST_F(WardlightTokenWatch, AModuleThatCannotLoadGives24) {
    // 126 is the Windows error for a module that was not found, printed in hexadecimal and
    // decimal.
    EXPECT_EQ(watch_.initP11("nosuch.dll", &count_), 24);
    EXPECT_STREQ(
        watch_.errorText(),
        "TokenInOutDlg::initP11 -> error during LoadLibrary:nosuch.dll Failure. 0x7e(126)");
    EXPECT_TRUE(atNothing());
    EXPECT_EQ(watch_.initP11("", &count_), 24);
    EXPECT_TRUE(atNothing());
}

TEST_F(WardlightTokenWatch, ANameThatDoesNotFitIsRefusedAndTheStateStays) {
    addToken("only");
    control_.setSlot(0, kRainbow);
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    const CK_SESSION_HANDLE session = state().m_hSession.handle();
    for (std::size_t length : {128u, 1000u}) {
        std::string name = std::string(length - 11, 'x') + "dkck201.dll";
        EXPECT_EQ(watch_.initP11(name.c_str(), &count_), 24);
        EXPECT_EQ(count_, 0u);
        EXPECT_STREQ(state().m_chPKCS11LibName, "dkck201.dll");
        EXPECT_EQ(state().m_hSession.handle(), session);
        EXPECT_EQ(state().sessionOpened(), 1);
        EXPECT_EQ(state().initialized(), 1);
    }
    std::string fits = std::string(127 - 11, 'x') + "dkck201.dll";
    EXPECT_EQ(watch_.initP11(fits.c_str(), &count_), 24);  // a name that fits but never loads
    EXPECT_STREQ(state().m_chPKCS11LibName, fits.c_str());
}

TEST_F(WardlightTokenWatch, DebuggerLinesPrintTokenFieldsWithTheirWidths) {
    addToken("only");
    // PKCS #11 fixes these fields at 64 and 32 bytes without a terminator. Filling them completely
    // shows that printing stops at the width and does not run into the next field.
    control_.setSlot(
        0, {.description = std::string(64, 'R'), .slotManufacturer = std::string(32, 'M')});
    DebugCapture capture;
    // The result is not checked: neither field contains "Rainbow", and only the printed line
    // matters here.
    watch_.initP11("dkck201.dll", &count_);
    std::string expected = "slotDescription = " + std::string(64, 'R') +
                           ", manufacturerID = " + std::string(32, 'M') + ", flags = ";
    EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
}

TEST_F(WardlightTokenWatch, CheckFindOKCountsCertificateObjectsAfterASecond) {
    // The default certificate is the one object counted below.
    addToken("only");
    control_.setSlot(0, kRainbow);
    VirtualClock clock;
    unsigned objects = 0;
    EXPECT_EQ(watch_.CheckFindOK(&objects), 24);  // no session yet
    ASSERT_EQ(watch_.initP11("dkck201.dll", &count_), 0);
    // Read after initP11, so only the time spent in CheckFindOK is measured: 1000 ms on the
    // virtual clock.
    std::uint64_t before = clock.elapsedMs();
    EXPECT_EQ(watch_.CheckFindOK(&objects), 0);
    EXPECT_EQ(objects, 1u);
    EXPECT_EQ(clock.elapsedMs() - before, 1000u);
    control_.failAlways("C_FindObjects", CKR_DEVICE_ERROR);
    EXPECT_EQ(watch_.CheckFindOK(&objects), 24);
    EXPECT_STREQ(watch_.errorText(),
                 "TokenInOutDlg::CheckFindOK -> error 0x30 during cert C_FindObjects");
}

}  // namespace
