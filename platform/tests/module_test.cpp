/*
 * Runs Windows-style module calls against a small test library in the build directory: loading by
 * path and by bare name, looking up entry points, reading back the file name, and freeing. A
 * handle comes from LoadLibraryA, is passed to the other calls, and is given back with FreeLibrary
 * once nothing uses it or its functions any more. Failures are read through GetLastError right
 * after the failing call: 126 when no module could be loaded, 127 when a loaded module lacks the
 * name. Searches that depend on LD_LIBRARY_PATH run in a separate probe process, and a last test
 * checks that the error value belongs to one thread.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/environment.h"

namespace {

using keystead::testing::TestEnvironment;

std::string moduleDir() {
    return TestEnvironment::buildDir() + "/lib/platform-test";
}

// One row of the load table. The path is a function, so it is worked out when the test body runs
// and not when the table is built; NotALibrary uses this to write its file first.
struct LoadCase {
    const char* name;
    std::string (*path)();
    bool loads;
    // Compared only when the load fails, so the 0 in the rows that load is never checked.
    DWORD error;
};

class LoadLibraryCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadLibraryCases, MatchesNamesLikeWindows) {
    const LoadCase& c = GetParam();
    // Clears the value so that a 126 seen below comes from this load and not from an earlier one.
    SetLastError(0);
    HMODULE module = LoadLibraryA(c.path().c_str());
    EXPECT_EQ(module != nullptr, c.loads);
    if (module) {
        EXPECT_TRUE(FreeLibrary(module));
    } else {
        EXPECT_EQ(GetLastError(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoadLibraryCases,
    ::testing::Values(LoadCase{"Exact", [] { return moduleDir() + "/TestModule.Dll"; }, true, 0},
                      LoadCase{"FileCase", [] { return moduleDir() + "/testmodule.DLL"; }, true, 0},
                      LoadCase{"DirectoryCase",
                               [] {
                                   // Cuts at the last slash, so ".../lib/platform-test" becomes
                                   // ".../lib" before the upper-case directory is added. Both the
                                   // directory and the file then differ in case from the disk.
                                   std::string dir = moduleDir();
                                   auto slash = dir.rfind('/');
                                   return dir.substr(0, slash) + "/PLATFORM-TEST/TESTMODULE.dll";
                               },
                               true, 0},
                      LoadCase{"Missing", [] { return moduleDir() + "/absent.dll"; }, false, 126},
                      LoadCase{"Empty", [] { return std::string(); }, false, 126},
                      LoadCase{"NotALibrary",
                               [] {
                                   // The file exists but is no library, and still gives the same
                                   // 126 as an absent one. It is closed before the path is
                                   // returned, so its text is on disk when the load starts.
                                   std::string path =
                                       TestEnvironment::instance().root() + "/plain.dll";
                                   FILE* f = std::fopen(path.c_str(), "w");
                                   std::fputs("not a library", f);
                                   std::fclose(f);
                                   return path;
                               },
                               false, 126}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadLibrary, BareNameIsFoundCaseInsensitivelyOnTheModulePath) {
    ::setenv("KEYSTEAD_MODULE_PATH", moduleDir().c_str(), 1);
    // The name has no directory part, so the module path set above has to supply it.
    HMODULE module = LoadLibraryA("TESTMODULE.DLL");
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    ::unsetenv("KEYSTEAD_MODULE_PATH");
}

// Runs the probe program in `directory` with LD_LIBRARY_PATH set to
// `libraryPath` from its start; true when LoadLibraryA(name) loaded.
bool loadsInProcessStartedWith(const std::string& directory, const std::string& libraryPath,
                               const std::string& name) {
    // Single quotes keep spaces and empty words whole for the shell: an empty library path becomes
    // '' and is set as empty, not left out. A word must not itself contain a single quote.
    auto quote = [](const std::string& word) { return "'" + word + "'"; };
    const std::string probe = TestEnvironment::buildDir() + "/bin/platform-load-module-probe";
    // The system loader reads LD_LIBRARY_PATH when a process starts, so changing it in this
    // process would test nothing. The cd comes first to make the directory the probe's current
    // one.
    const std::string command = "cd " + quote(directory) +
                                " && env LD_LIBRARY_PATH=" + quote(libraryPath) + " " +
                                quote(probe) + " " + quote(name);
    // A failed cd or a missing probe also counts as false, so the cases expecting true are what
    // show that the probe really runs.
    return std::system(command.c_str()) == 0;
}

TEST(LoadLibrary, BareNameIsNeverLoadedFromTheCurrentDirectory) {
    const std::string directory = TestEnvironment::instance().makeDirectory("current");
    std::filesystem::copy_file(moduleDir() + "/TestModule.Dll", directory + "/cwdmodule.dll");
    // Each of these would make the system loader look in the current directory.
    for (const char* libraryPath :
         {":/nonexistent", "/nonexistent:", "/nonexistent::/other", ".", "./", "lib", ""}) {
        EXPECT_FALSE(loadsInProcessStartedWith(directory, libraryPath, "cwdmodule.dll"))
            << "LD_LIBRARY_PATH=\"" << libraryPath << "\"";
    }
    // The same module on an absolute entry is found, and a bare name of the
    // system's own libraries still loads from the loader's directories.
    EXPECT_TRUE(loadsInProcessStartedWith(directory, "/nonexistent:" + directory, "CWDMODULE.DLL"));
    // The empty first entry stands for the current directory, yet it must not stop a system
    // library from loading.
    EXPECT_TRUE(loadsInProcessStartedWith(directory, ":/nonexistent", "libm.so.6"));
}

TEST(LoadLibrary, SystemLibraryNamesGiveThePlatformItself) {
    HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    // Equal addresses show that the handle leads to the platform code linked into this test, not
    // to a second copy.
    auto tick = reinterpret_cast<DWORD (*)()>(GetProcAddress(kernel, "GetTickCount"));
    EXPECT_EQ(tick, &GetTickCount);
    EXPECT_TRUE(FreeLibrary(kernel));
}

TEST(LoadLibrary, NullNameFails) {
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
}

TEST(GetProcAddress, FindsEntryPointsAndReports127ForMissingOnes) {
    HMODULE module = LoadLibraryA((moduleDir() + "/TestModule.Dll").c_str());
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "TestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    // The function lives in the module, so the call has to come before FreeLibrary.
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "C_GetFunctionList"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    FreeLibrary(module);
}

TEST(GetProcAddress, NullModuleFails) {
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(GetModuleFileName, GivesTheLoadedPathAndCutsToTheBuffer) {
    const std::string path = moduleDir() + "/TestModule.Dll";
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr);
    char buffer[4096] = {};
    DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
    // Both sides are made canonical so that links or another spelling of the same file do not
    // matter.
    EXPECT_EQ(std::filesystem::canonical(buffer), std::filesystem::canonical(path));
    EXPECT_EQ(n, std::strlen(buffer));
    char small[8] = {};
    // The path is longer than 7 characters, so the 8-byte buffer gets 7 and a terminator. The
    // result is then the buffer size, 8, not the text length.
    EXPECT_EQ(GetModuleFileNameA(module, small, sizeof small), sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t wide[4096] = {};
    // The size here counts wchar_t, not bytes. Equal lengths in both forms hold for a path in
    // plain ASCII.
    EXPECT_EQ(GetModuleFileNameW(module, wide, 4096), n);
    EXPECT_EQ(keystead::platform::toUtf8(wide), buffer);
    FreeLibrary(module);
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(5);
    // A new thread starts at 0 although its creator holds 5. The join makes sure the 7 has been
    // stored before the first thread looks at its own value again.
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
