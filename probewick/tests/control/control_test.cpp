// Probewick driven as a page drives it: its members by name and DISPID, the
// check on a token, the name rule of the module name, refused arguments,
// the page-address check and the library as a binary with its registration.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/module.h"
#include "platform/registry.h"
#include "probewick_page.h"

namespace probewick::testing {
namespace {

// The root key HKEY_CURRENT_USER as page script passes it.
Arg currentUser() {
    VARIANT root;
    VariantInit(&root);
    root.vt = VT_UI4;
    // The value has its top bit set, 2147483649 as an unsigned number, so it travels as VT_UI4; a
    // signed 32-bit variant would carry it as a negative number.
    root.ulVal = 0x80000001;
    return Arg(root);
}

TEST_F(ProbewickPage, MembersHaveTheirDispids) {
    // The order is the rule under test: the name at index n must answer with DISPID n + 1, so
    // LastErrorStr is 1 and FullPath is 10. A name put in the middle would shift the expected
    // number of those after it.
    const wchar_t* names[] = {L"LastErrorStr",     L"setSearchCN",         L"setSearchSubject",
                              L"setPKCS11LibName", L"CheckPrivateKey",     L"check",
                              L"getMatchedCN",     L"getRegistryValueStr", L"CheckCertExpired",
                              L"FullPath"};
    for (DISPID dispid = 1; dispid <= 10; ++dispid) {
        EXPECT_EQ(page_->id(names[dispid - 1]), dispid) << utf8(names[dispid - 1]);
    }
}

TEST_F(ProbewickPage, ChecksATokenAndGivesTheMatchedNames) {
    addAliceAndBob();
    EXPECT_TRUE(page_->call(L"getMatchedCN").isNullText());  // no list yet
    EXPECT_EQ(code(L"setPKCS11LibName", L"dkck201.dll"), 0);
    Answer checked = page_->call(L"check", {wide(kPin)});
    EXPECT_EQ(checked.hr, S_OK);
    ASSERT_EQ(checked.code(), 0) << utf8(page_->lastError());
    const std::string names = utf8(page_->call(L"getMatchedCN").text());
    // Either order passes, because the test does not rely on the order in which the token hands
    // out its certificates.
    EXPECT_TRUE(names == "ALICE,BOB" || names == "BOB,ALICE") << names;

    // Only ALICE has her key on the token; a switch is on for -1 only.
    EXPECT_EQ(page_->put(L"CheckPrivateKey", 1), S_OK);
    ASSERT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);
    // The value 1 was accepted but did not switch the key check on, so both names come back.
    // Lengths are compared because the order may differ between checks: both names with the comma
    // make 9 characters, ALICE alone would make 5.
    EXPECT_EQ(utf8(page_->call(L"getMatchedCN").text()).size(), names.size());
    EXPECT_EQ(page_->putSwitch(L"CheckPrivateKey", true), S_OK);
    ASSERT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);
    EXPECT_EQ(page_->call(L"getMatchedCN").text(), L"ALICE");

    // The key check is still on, so the name filter now leaves only the certificate whose key is
    // missing, and the check ends with 6.
    EXPECT_EQ(code(L"setSearchCN", L"BOB"), 0);
    Answer none = page_->call(L"check", {wide(kPin)});
    EXPECT_EQ(none.hr, S_FALSE);
    EXPECT_EQ(none.code(), 6);
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::check -> CCheckTokenCert::findPrivateKeyByModulus -> can't find "
              L"matched privateKey");
    // The failed check also drops the list of the one before, so a page cannot read ALICE as the
    // result of this check.
    EXPECT_TRUE(page_->call(L"getMatchedCN").isNullText());
}

TEST_F(ProbewickPage, TheSubjectFilterAndTheExpirySwitch) {
    Token& token = addToken("Token 0");
    CertificateSpec old = person("ALICE OLD", 1);
    old.notBefore = keystead::testing::daysFromNow(-400);
    // With the start 400 days back this gives a 365-day certificate that ran out 35 days ago.
    old.notAfter = keystead::testing::daysFromNow(-35);
    token.importKeyAndCertificate(IssuedCertificate(old), Bytes{0x01}, "old");
    CertificateSpec other = person("ALICE NEW", 2);
    // Only the subject moves to Bank B; the issuer set by person() still says Bank A, so a filter
    // that looked at the issuer would wrongly let this certificate through.
    other.subject = {{"C", "TW"}, {"O", "Bank B"}, {"CN", "ALICE NEW"}};
    token.importKeyAndCertificate(IssuedCertificate(other), Bytes{0x02}, "new");
    ASSERT_EQ(code(L"setPKCS11LibName", wide(TokenSimControl::modulePath())), 0);
    // Both common names contain ALICE, so the O part alone separates the two. CN=ALICE also
    // matches the longer ALICE OLD, and the C part may be left out.
    ASSERT_EQ(code(L"setSearchSubject", L"O=Bank A,CN=ALICE"), 0);
    ASSERT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);
    EXPECT_EQ(page_->call(L"getMatchedCN").text(), L"ALICE OLD");
    EXPECT_EQ(page_->putSwitch(L"CheckCertExpired", true), S_OK);
    // The expired certificate was listed while the switch was off. With it on, the one certificate
    // that passes the subject filter falls away and the check gives 9.
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 9);
    EXPECT_EQ(page_->lastError(), L"CCheckTokenCert::check -> ");  // 9 has no text of its own
}

TEST_F(ProbewickPage, PinFailuresAndNoToken) {
    // The comma operator runs its left side first, so the module name is set before the check; the
    // setter's own code is dropped here.
    Answer noToken = (code(L"setPKCS11LibName", L"dkck201.dll"), page_->call(L"check", {L"1"}));
    EXPECT_EQ(noToken.code(), 43);
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::check -> CCheckTokenCert::check -> No token present!");

    addAliceAndBob();
    EXPECT_EQ(page_->call(L"check", {L"0000"}).code(), 44);
    // The search ends at the opening bracket, so what follows C_Login( in the text is left open.
    // 0xA0 is CKR_PIN_INCORRECT.
    EXPECT_NE(page_->lastError().find(L"CCheckTokenCert::check -> CCheckTokenCert::check -> "
                                      L"error 0xA0 during C_Login("),
              std::wstring::npos);
    // The login now fails even with the right PIN, which shows that 45 comes from the token's
    // answer and not from the PIN that was typed.
    tokens_.failAlways("C_Login", CKR_PIN_LOCKED);
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 45);
}

TEST_F(ProbewickPage, EmptyAndMissingArgumentsGive1AndTheirText) {
    struct Case {
        const wchar_t* member;
        const wchar_t* text;
    };
    for (const Case& c : {
             Case{L"setSearchCN",
                  L"CCheckTokenCert::setSearchCN -> error during invalid parameter(cn)!"},
             Case{L"setSearchSubject",
                  L"CCheckTokenCert::setSearchSubject -> error during invalid "
                  L"parameter(setSearchSubject)!"},
             Case{L"setPKCS11LibName",
                  L"CCheckTokenCert::setPKCS11LibName -> error during invalid "
                  L"parameter(pkcs11LibName)!"},
             Case{L"check",
                  L"CCheckTokenCert::check -> error during invalid parameter(tokenLoginPin)!"},
         }) {
        // Null, empty and a text that starts with a NUL count as the same missing argument. The
        // cast gives the list one element type, since nullptr alone would not deduce to a pointer
        // to wchar_t.
        for (const wchar_t* argument : {static_cast<const wchar_t*>(nullptr), L"", L"\0tail"}) {
            Answer answer = page_->call(c.member, {argument});
            EXPECT_EQ(answer.hr, S_FALSE) << utf8(c.member);
            EXPECT_EQ(answer.code(), 1) << utf8(c.member);
            EXPECT_EQ(page_->lastError(), c.text);
        }
    }
    // A success leaves the text as it was.
    EXPECT_EQ(code(L"setSearchCN", L"ALICE"), 0);
    // The text is that of the last refusal in the loop above, so the check case has to stay last
    // in the list.
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::check -> error during invalid parameter(tokenLoginPin)!");
}

TEST_F(ProbewickPage, CheckBeforeAnyModuleNameGives3) {
    // The PIN is valid here, so the missing module name decides. With an empty PIN and no module
    // name the answer is 1, as the test above shows: the argument is tested first.
    Answer answer = page_->call(L"check", {wide(kPin)});
    EXPECT_EQ(answer.code(), 3);
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::check -> CCheckTokenCert::check -> m_pchPKCS11LibName has not "
              L"been set yet !");
}

TEST_F(ProbewickPage, ModuleNamesAreUpperCasedAndTheETokenModuleIsTheControlsOwn) {
    addAliceAndBob();
    // Only the copy beside the library can answer for the bare eToken name.
    ::unsetenv("KEYSTEAD_MODULE_PATH");
    for (const wchar_t* name : {L"etoken.dll", L"EToken.DLL", L"ETOKEN.DLL"}) {
        EXPECT_EQ(code(L"setPKCS11LibName", name), 0);
        EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0) << utf8(page_->lastError());
    }
    ::setenv("KEYSTEAD_MODULE_PATH", TokenSimControl::directory().c_str(), 1);

    // A lower-case vendor name falls under the vendor rule.
    tokens_.setSlot(0, {.manufacturer = "Feitian"});
    EXPECT_EQ(code(L"setPKCS11LibName", L"dkck232.dll"), 0);
    // The module name was accepted, but with this manufacturer in the slot the check finds no
    // token it may use and gives 43, the same code as for no token at all.
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 43);
    tokens_.setSlot(0, rainbowSlot());
    // The name set before is still in force after the failed check; only the look of the slot has
    // changed.
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);

    // A name that does not fit is refused; the one before stays.
    const std::wstring tooLong(256, L'a');
    // 256 characters is one more than the name may have.
    Answer refused = page_->call(L"setPKCS11LibName", {tooLong});
    EXPECT_EQ(refused.code(), 1);
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::setPKCS11LibName -> pkcs11LibName longer than 255 characters");
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);
    // 251 letters and the 4 of the ending make 255, the longest name taken. The setter does not
    // try to load it, so the failure shows only in the check, as 41.
    const std::wstring unknown = std::wstring(251, L'b') + L".dll";
    EXPECT_EQ(code(L"setPKCS11LibName", unknown), 0);
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 41);
    EXPECT_EQ(page_->lastError(),
              L"CCheckTokenCert::check -> CCheckTokenCert::check -> error "
              L"during LoadLibrary(" +
                  std::wstring(251, L'B') + L".DLL) fail.");
}

TEST_F(ProbewickPage, OverLongTextsAreTakenWhole) {
    addAliceAndBob();
    ASSERT_EQ(code(L"setPKCS11LibName", L"dkck201.dll"), 0);
    const std::wstring huge(100000, L'X');
    EXPECT_EQ(code(L"setSearchCN", huge), 0);
    EXPECT_EQ(code(L"setSearchSubject", huge), 0);
    // Unlike the module name, the two filters have no limit at this length: the text is stored and
    // simply matches nothing, which gives 5.
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 5);
    EXPECT_EQ(code(L"setSearchCN", L"ALICE"), 0);
    EXPECT_EQ(code(L"setSearchSubject", L"CN=ALICE"), 0);
    // A PIN far beyond any token's: refused by the token like any wrong one.
    const Answer longPin = page_->call(L"check", {huge});
    EXPECT_EQ(longPin.code(), 44);
    // The text stays short although the PIN had 100000 characters, so the PIN is not copied whole
    // into it.
    EXPECT_LT(page_->lastError().size(), 512u);
}

class RefusedPage : public ProbewickPage {
protected:
    // Only the page address differs from the base fixture; library and ProgID stay the same.
    ControlSpec control() const override {
        ControlSpec spec = ProbewickPage::control();
        spec.pageAddress = L"https://phish.example.net/ebank/check.html";
        return spec;
    }
};

TEST_F(RefusedPage, NeitherTheTokenNorTheRegistryIsReachedFromAnotherHost) {
    addAliceAndBob();
    // A C_Initialize would answer this: 61 shows that nothing was loaded.
    tokens_.failAlways("C_Initialize", CKR_GENERAL_ERROR);
    // Setting the module name succeeds even from a refused page; the address is tested by the
    // calls that reach the token or the registry.
    ASSERT_EQ(code(L"setPKCS11LibName", L"dkck201.dll"), 0);
    for (const wchar_t* address :
         {L"https://phish.example.net/ebank/check.html", L"file:///home/user/check.html",
          L"https://localhost.evil.example/", L"", static_cast<const wchar_t*>(nullptr)}) {
        // The same object is moved from page to page. The third address merely begins with the
        // allowed host's name, so comparing prefixes would let it in; the last two are an empty
        // and a null address.
        sitePage(address);
        Answer refused = page_->call(L"check", {wide(kPin)});
        EXPECT_EQ(refused.hr, S_FALSE);
        EXPECT_EQ(refused.code(), 61);
        EXPECT_EQ(page_->lastError(),
                  L"CCheckTokenCert::check -> Can't identify the URL, please contact customer "
                  L"service.");
        Answer value =
            page_->call(L"getRegistryValueStr", {currentUser(), L"Software\\Keystead", L"Value"});
        EXPECT_EQ(value.hr, S_FALSE);
        EXPECT_EQ(page_->lastError(),
                  L"CCheckTokenCert::getRegistryValueStr -> Can't identify the URL, please "
                  L"contact customer service.");
    }
    // An unsited object has no page at all.
    ComPtr<IDispatch> unsited = create();
    ControlPage bare(unsited.get());
    EXPECT_EQ(bare.call(L"check", {wide(kPin)}).code(), 61);

    // The same object works again once its page is allowed, so the earlier refusals are not
    // remembered.
    sitePage(L"https://localhost/ebank/check.html");
    // This takes away the C_Initialize failure, which would otherwise stop the check now that the
    // module is really loaded; the slot look is set again after it.
    tokens_.clear();
    tokens_.setSlot(0, rainbowSlot());
    EXPECT_EQ(page_->call(L"check", {wide(kPin)}).code(), 0);
}

TEST_F(ProbewickPage, RegistryValuesOfAnAllowedPage) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Keystead\\Probe", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "C:\\Program Files\\Bank\\DKCK201.dll";
    // The value is an array, so sizeof counts the closing NUL that a REG_SZ value is stored with.
    // The text read back below must come without it.
    ASSERT_EQ(RegSetValueExA(key, "Module", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);

    Answer read = page_->call(L"getRegistryValueStr",
                              {currentUser(), L"Software\\Keystead\\Probe", L"Module"});
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(utf8(read.text()), value);

    struct Case {
        const wchar_t* dir;
        const wchar_t* name;
        const wchar_t* text;
    };
    for (
        const Case& c : {
            Case{
                L"", L"Module",
                L"CCheckTokenCert::getRegistryValueStr -> error during invalid parameter(regDir)!"},
            Case{
                nullptr, L"Module",
                L"CCheckTokenCert::getRegistryValueStr -> error during invalid parameter(regDir)!"},
            Case{L"Software\\Keystead\\Probe", L"",
                 L"CCheckTokenCert::getRegistryValueStr -> error during invalid "
                 L"parameter(regKeyName)!"},
        }) {
        Answer refused = page_->call(L"getRegistryValueStr", {currentUser(), c.dir, c.name});
        EXPECT_EQ(refused.hr, S_FALSE);
        EXPECT_EQ(page_->lastError(), c.text);
    }
    Answer missing = page_->call(L"getRegistryValueStr",
                                 {currentUser(), L"Software\\Keystead\\None", L"Module"});
    // A key that does not exist is no refusal: the call returns S_OK, and only the error text
    // tells the page that nothing was read.
    EXPECT_EQ(missing.hr, S_OK);
    // Searching backwards from position 0 tests for a prefix, so the system's part of the message
    // stays open. This text has an arrow character and no class name, unlike the others.
    EXPECT_EQ(page_->lastError().rfind(L"getRegistryValueStr \u2192 RegOpenKeyEx ", 0), 0u)
        << utf8(page_->lastError());
}

TEST_F(ProbewickPage, FullPathIsTheLibrarysDirectory) {
    EXPECT_EQ(utf8(page_->text(L"FullPath")), directory_ + "/");
}

// Runs a shell command and collects one field from each line that fits the format. The format must
// store exactly one string of at most 511 characters, the room in value; order and duplicates are
// lost in the set. If the command cannot be started, the set is empty.
std::set<std::string> linesOf(const std::string& command, const char* format) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> found;
    char line[1024];
    while (pipe && std::fgets(line, sizeof line, pipe.get())) {
        char value[512] = {};
        // Fields skipped with an asterisk are not counted, so 1 means that the name was found. For
        // nm, a line such as "00001139 T DllGetClassObject" skips the address and the letter and
        // keeps the name.
        if (std::sscanf(line, format, value) == 1) {
            found.insert(value);
        }
    }
    return found;
}

TEST_F(ProbewickPage, TheLibraryExportsTheFourEntryPointsAndRegistersItsClass) {
    // The sets are compared whole, so one further exported symbol fails the test just as a missing
    // one does.
    EXPECT_EQ(linesOf("nm -D --defined-only --extern-only " + libraryPath_ + " 2>/dev/null",
                      "%*llx %*c %511s"),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
    const std::string clsid = "CLSID\\" KEYSTEAD_PROBEWICK_CLSID;
    const std::set<std::string> entries = keystead::testing::classesRoot();
    for (const std::string& expected : keystead::testing::registrationKeys({
             .classId = KEYSTEAD_PROBEWICK_CLSID,
           .description = "ProbewickCtrl Class",
           .progId = "Probewick.ProbewickCtrl.1",
           .versionIndependentProgId = "Probewick.ProbewickCtrl",
           .typeLibId = KEYSTEAD_PROBEWICK_LIBID,
           .libraryPath = libraryPath_,
         })) {
        EXPECT_EQ(entries.count(expected), 1u) << expected;
    }
    for (const char* absent :
         {"\\Control", "\\MiscStatus", "\\Insertable", "\\ToolboxBitmap32", "\\Version"}) {
        EXPECT_EQ(entries.count(clsid + absent), 0u) << absent;
    }

    // The test takes its own reference to the library, so the two function pointers stay valid
    // after the page and the object are gone.
    HMODULE module = LoadLibraryA(libraryPath_.c_str());
    ASSERT_NE(module, nullptr);
    auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    auto unregister =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllUnregisterServer"));
    // The page's object is still alive, so the library must refuse to be unloaded. Both holders
    // are released next, and the answer has to change to S_OK.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    page_.reset();
    control_.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(unregister(), S_OK);
    // The entries are read afresh, because the set taken above still shows the state before
    // unregistering.
    EXPECT_EQ(keystead::testing::classesRoot().count(clsid), 0u);
    FreeLibrary(module);
}

}  // namespace
}  // namespace probewick::testing
