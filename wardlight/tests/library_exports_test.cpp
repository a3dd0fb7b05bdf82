// libwardlight.so exports exactly the five functions under their C++ names,
// as the binutils symbol lister sees them, and they can be called through
// the dynamic loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "testing/environment.h"

namespace {

std::string libraryPath() {
    return keystead::testing::TestEnvironment::buildDir() + "/lib/libwardlight.so";
}

TEST(WardlightLibrary, ExportsExactlyTheFiveFunctions) {
    // The options limit the list to dynamic symbols the library itself defines, leaving out its
    // imports. Error output is dropped, but a failing nm still fails the test because the set
    // stays empty.
    std::string command = "nm -D --defined-only --extern-only " + libraryPath() + " 2>/dev/null";
    // pclose as the deleter closes the pipe on every way out of the test.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        char type = 0;
        char name[400] = {};
        unsigned long long address = 0;
        // The width 399 leaves room for the terminator in name. Lines without all three fields are
        // skipped.
        if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) {
            symbols.insert(name);
        }
    }
    // The mangled names include the parameter types, such as Pc for char* and Rb for bool&, so a
    // changed signature fails too.
    std::set<std::string> expected = {"_Z13ShowWardlightPc", "_Z10ShowZERNGRv",
                                      "_Z13P11TokenInOutPc", "_Z14DetectP11TokenPcPiRb",
                                      "_Z18P11TokenInOut_ZERNPc"};
    EXPECT_EQ(symbols, expected);
}

TEST(WardlightLibrary, TheExportsAnswerThroughTheDynamicLoader) {
    void* library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using TokenFunction = int (*)(char*);
    auto inOut = reinterpret_cast<TokenFunction>(dlsym(library, "_Z13P11TokenInOutPc"));
    ASSERT_NE(inOut, nullptr);
    // A null name is answered at once, so no token or dialog has to be set up.
    EXPECT_EQ(inOut(nullptr), 999);
    EXPECT_EQ(dlsym(library, "ShowWardlight"), nullptr);  // no bare names
    dlclose(library);
}

}  // namespace
