// The library as a registry and a loader see it: its registration table, its
// members by DISPID and its four exports.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "seedwell_page.h"

namespace seedwell::testing {
namespace {

// The body never registers the library, so the keys must already be in place when it starts; it
// compares them first and unregisters afterwards.
TEST_F(SeedwellPage, RegistersItsClassItsProgIdsAndItsAppIdAndRemovesThem) {
    const std::string id = KEYSTEAD_SEEDWELL_CLSID;
    const std::string app = KEYSTEAD_SEEDWELL_APPID;
    const std::string k = "CLSID\\" + id;
    const std::string& path = libraryPath_;
    // The sets are compared as a whole, so an extra key fails the test just as a missing one does.
    const std::set<std::string> expected = keystead::testing::registrationKeys({
        .classId = id,
        .description = "SeedwellCtrl Class",
        .progId = "Seedwell.SeedwellCtrl.1",
        .versionIndependentProgId = "Seedwell.SeedwellCtrl",
        .typeLibId = KEYSTEAD_SEEDWELL_LIBID,
        .libraryPath = path,
        .control = {{.toolboxBitmap = 103, .miscStatus = 132497, .insertable = false}},
        .appId = {{.id = app, .name = "Seedwell", .moduleKey = "Seedwell.DLL"}},
    });
    EXPECT_EQ(keystead::testing::classesRoot(), expected);
    // An assertion, because the absence checks below say something only if the unregistration ran
    // and returned 0.
    ASSERT_EQ(keystead::testing::runProgram(keystead::testing::regsvrPath() + " /u /s " + path), 0);
    const auto after = keystead::testing::classesRoot();
    EXPECT_FALSE(after.count(k));
    EXPECT_FALSE(after.count("Seedwell.SeedwellCtrl.1"));
    EXPECT_FALSE(after.count("AppID\\" + app));
    EXPECT_FALSE(after.count("AppID\\Seedwell.DLL"));
}

TEST_F(SeedwellPage, OffersItsMembersByDispidAndExportsFourFunctions) {
    const std::vector<std::pair<const wchar_t*, DISPID>> members = {
        {L"PKCS11LibName", 1}, {L"createPkcs10", 2},  {L"installCert", 3}, {L"FullPath", 4},
        {L"LastErrorStr", 5},  {L"LastErrorCode", 6}, {L"setLanguage", 7}};
    // Pages and scripts may have these numbers bound already, so a renumbered member fails here
    // even when its name still resolves.
    for (const auto& [name, dispid] : members) {
        EXPECT_EQ(page_->id(name), dispid);
    }
    // By DISPID, as a client without names calls.
    const Answer code = page_->invoke(6, DISPATCH_PROPERTYGET, {});
    EXPECT_EQ(code.hr, S_OK);
    EXPECT_EQ(code.code(), 0);
    int status = 0;
    // nm prints address, type and name; awk keeps the names of type T, global code symbols, and
    // sort fixes the order, so one more exported function would break the comparison.
    const std::string exports = keystead::testing::runAndRead(
        "nm -D --defined-only " + libraryPath_ + " | awk '$2 == \"T\" {print $3}' | sort", &status);
    EXPECT_EQ(exports,
              "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n");
}

}  // namespace
}  // namespace seedwell::testing
