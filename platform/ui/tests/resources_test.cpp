// LoadStringW through a module's attached library, the thread language as
// one value per thread, and the reported version.
#include <gtest/gtest.h>

#include <thread>

#include "platform/resources.h"

using keystead::platform::ResourceLibrary;

TEST(UiResources, LoadStringWCopiesBoundedAndFollowsTheThreadLanguage) {
    ResourceLibrary lib("strings");
    lib.addString(1028, 110, L"請於 %03d 秒內");
    lib.addString(1033, 110, L"Please in %03d seconds.");
    auto module = reinterpret_cast<HMODULE>(&lib);
    lib.attach(module);

    // Room for seven characters and the terminator, so the 23-character English text is cut to
    // "Please " and 7 is returned.
    wchar_t buffer[8];
    SetThreadUILanguage(1033);
    EXPECT_EQ(LoadStringW(module, 110, buffer, 8), 7);
    EXPECT_STREQ(buffer, L"Please ");
    // Setting the thread locale moves the UI language too, so the next lookup finds the 1028 text.
    SetThreadLocale(1028);
    EXPECT_EQ(GetThreadUILanguage(), 1028);
    wchar_t big[64];
    EXPECT_EQ(LoadStringW(module, 110, big, 64), 10);
    EXPECT_STREQ(big, L"請於 %03d 秒內");
    // An unknown id gives 0 and empties the buffer, so the text of the previous call does not
    // linger.
    EXPECT_EQ(LoadStringW(module, 111, big, 64), 0);
    EXPECT_STREQ(big, L"");
    EXPECT_EQ(LoadStringW(nullptr, 110, big, 64), 0);
}

TEST(UiResources, TheLanguageIsPerThread) {
    SetThreadUILanguage(1033);
    LANGID other = 0;
    // A new thread starts at 1028 and does not inherit the 1033 its creator set.
    std::thread([&] { other = GetThreadUILanguage(); }).join();
    EXPECT_EQ(other, 1028);
    EXPECT_EQ(GetThreadUILanguage(), 1033);
}

TEST(UiResources, VersionIsSixOrLater) {
    OSVERSIONINFOW info{};
    EXPECT_FALSE(GetVersionExW(&info));  // size not set
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_GE(info.dwMajorVersion, 6u);
}
