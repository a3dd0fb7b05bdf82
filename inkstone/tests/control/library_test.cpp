// libinkstone.so as a binary: exactly the four exports, Wardlight among its
// load-time dependencies (and bound: the library does not load without it),
// and unloading allowed once the page lets go of every object.
#include <dlfcn.h>

#include <cstdio>

#include "inkstone_page.h"
#include "platform/module.h"

namespace inkstone::testing {
namespace {

std::string builtLibrary() {
    return TestEnvironment::buildDir() + "/lib/inkstone/libinkstone.so";
}

std::set<std::string> linesOf(const std::string& command, const char* format) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> found;
    if (!pipe) {
        return found;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        char value[512] = {};
        if (std::sscanf(line, format, value) == 1) {
            found.insert(value);
        }
    }
    return found;
}

TEST(InkstoneLibrary, ExportsExactlyTheFourEntryPoints) {
    EXPECT_EQ(linesOf("nm -D --defined-only --extern-only " + builtLibrary() + " 2>/dev/null",
                      "%*llx %*c %511s"),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
}

TEST(InkstoneLibrary, NeedsWardlightAtLoadTime) {
    const std::set<std::string> needed = linesOf("readelf -d " + builtLibrary() + " 2>/dev/null",
                                                 " 0x%*x (NEEDED) Shared library: [%511[^]]]");
    EXPECT_EQ(needed.count("libwardlight.so"), 1u);
    // Wardlight's exports are undefined in the library, to be bound by the loader.
    const std::set<std::string> undefined =
        linesOf("nm -D --undefined-only " + builtLibrary() + " 2>/dev/null", " U %511s");
    for (const char* name : {"_Z13ShowWardlightPc", "_Z10ShowZERNGRv", "_Z13P11TokenInOutPc",
                             "_Z14DetectP11TokenPcPiRb"}) {
        EXPECT_EQ(undefined.count(name), 1u) << name;
    }
}

TEST_F(InkstonePage, TheLibraryMayUnloadOnlyWhenNoObjectIsLeft) {
    HMODULE module = LoadLibraryA(libraryPath_.c_str());
    ASSERT_NE(module, nullptr);
    auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    page_.reset();
    control_.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
    FreeLibrary(module);
}

}  // namespace
}  // namespace inkstone::testing
