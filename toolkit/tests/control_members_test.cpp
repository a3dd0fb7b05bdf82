/*
 * Checks the functions behind a control's members: the directory of a library, a string read from
 * the registry, and the UI language of a thread. Two of the path cases load a probe library,
 * because the answer depends on which library holds the running code. The registry cases share
 * values written once for the suite, and read() prepares the out value and the error text so that
 * a case can tell whether the call changed them. The language cases work on state that belongs to
 * the calling thread and outlasts a test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/com_support.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "testing/environment.h"
#include "toolkit/control_members.h"

namespace {

namespace fs = std::filesystem;
using keystead::com::Bstr;
using keystead::testing::TestEnvironment;

// The path must exist, since fs::canonical throws otherwise. It resolves symbolic links and leaves
// no slash at the end, so the slash the results carry is added here.
std::string canonicalDirectory(const std::string& path) {
    return fs::canonical(path).string() + "/";
}

TEST(MembersFullPath, IsTheDirectoryOfTheLibraryThatHoldsTheCode) {
    // The probe lies in a directory of its own, so an answer taken from the test program or from
    // the platform library in lib would differ.
    const std::string probe =
        TestEnvironment::buildDir() + "/lib/probe/libtoolkit_full_path_probe.so";
    HMODULE library = LoadLibraryA(probe.c_str());
    ASSERT_NE(library, nullptr) << probe;
    using Probe = HRESULT (*)(BSTR*);
    // The cast is not checked by the compiler: the type must match the function that the probe
    // exports.
    auto probeFullPath = reinterpret_cast<Probe>(GetProcAddress(library, "probeFullPath"));
    ASSERT_NE(probeFullPath, nullptr);

    Bstr path;
    ASSERT_EQ(probeFullPath(path.put()), S_OK);
    EXPECT_EQ(path.utf8(), canonicalDirectory(TestEnvironment::buildDir() + "/lib/probe"));
    FreeLibrary(library);
}

TEST(MembersFullPath, TakesADirectoryOfMoreBytesThanItsFiveHundredTwelveCharacters) {
    // Three levels of 60 Chinese characters each: over 512 bytes of UTF-8,
    // far fewer than 512 characters.
    std::string directory = TestEnvironment::instance().makeDirectory("full-path");
    std::string level;
    for (int i = 0; i < 60; ++i) {
        // The character takes three bytes in UTF-8, so a level is 180 bytes, which fits the usual
        // limit of 255 bytes for one name. Three levels add 540 bytes, and only together do they
        // pass 512.
        level += "控";
    }
    for (int i = 0; i < 3; ++i) {
        directory += "/" + level;
    }
    fs::create_directories(directory);
    // Without this guard a shorter path would let the test pass without reaching the limit it is
    // about.
    ASSERT_GT(directory.size(), 512u);
    const std::string copy = directory + "/libtoolkit_full_path_probe.so";
    // The copy is a separate file, so it loads as a library with a path of its own, even if the
    // first probe has been loaded before.
    fs::copy_file(TestEnvironment::buildDir() + "/lib/probe/libtoolkit_full_path_probe.so", copy);
    HMODULE library = LoadLibraryA(copy.c_str());
    ASSERT_NE(library, nullptr) << copy;
    using Probe = HRESULT (*)(BSTR*);
    auto probeFullPath = reinterpret_cast<Probe>(GetProcAddress(library, "probeFullPath"));
    ASSERT_NE(probeFullPath, nullptr);

    Bstr path;
    ASSERT_EQ(probeFullPath(path.put()), S_OK);
    EXPECT_EQ(path.utf8(), canonicalDirectory(directory));
    FreeLibrary(library);
}

TEST(MembersFullPath, OfAGivenLibraryEndsInASlash) {
    // The platform library, found by one of its functions.
    HMODULE platform =
        keystead::platform::moduleContaining(reinterpret_cast<const void*>(&LoadLibraryA));
    ASSERT_NE(platform, nullptr);
    Bstr path;
    // The second argument chooses the library. The platform library lies in lib itself, one level
    // above the probe.
    ASSERT_EQ(FullPath(path.put(), platform), S_OK);
    EXPECT_EQ(path.utf8(), canonicalDirectory(TestEnvironment::buildDir() + "/lib"));
}

TEST(MembersFullPath, RefusesANullOut) {
    EXPECT_EQ(FullPath(nullptr), E_POINTER);
}

// Values in the test process's private registry.
class MembersRegistryValue : public ::testing::Test {
protected:
    // The member takes the root as a plain number and not as an HKEY. These are the values of
    // HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
    static constexpr ULONG kCurrentUser = 0x80000001;
    static constexpr ULONG kLocalMachine = 0x80000002;

    // Runs once before the first test of the suite, so the tests share these values and must only
    // read them.
    static void SetUpTestSuite() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Keystead Test\\Members", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setString(key, "Greeting", "hello world");
        setString(key, "Empty", "");
        setString(key, "Chinese", "中文設定值");
        // A null name writes the default value of the key.
        setString(key, nullptr, "the default value");
        setString(key, "Long", std::string(100000, 'L'));
        const char multi[] = "first\0second\0";
        // The array holds 14 bytes: "first" and "second" with a NUL each, and the NUL the compiler
        // adds, which ends the list. sizeof passes all of them.
        ASSERT_EQ(RegSetValueExA(key, "Multi", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(multi), sizeof multi),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keystead Test", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setString(key, "Machine", "machine value");
        RegCloseKey(key);
    }

    static void setString(HKEY key, const char* name, const std::string& value) {
        // The size stored for a REG_SZ value includes the terminating NUL, hence the + 1.
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
    }

    // Reads through the member; the value stays "unchanged" when none came.
    HRESULT read(ULONG root, const Bstr& dir, const Bstr& name) {
        value_ = Bstr::fromUtf8("unchanged");
        // Clears what an earlier read left, so an empty text after the call means that this call
        // reported nothing.
        std::memset(lastError_, 0, sizeof lastError_);
        // The call gets a copy of the pointer while value_ stays the owner, so it must not free
        // the string it finds there.
        BSTR out = value_.get();
        HRESULT hr = getRegistryValueStr(root, dir.get(), name.get(), &out, lastError_);
        // Only a different pointer is a new string to take over. Adopting the unchanged one would
        // give the same string two owners.
        if (out != value_.get()) {
            value_ = Bstr::adopt(out);
        }
        return hr;
    }

    const Bstr kMembers = Bstr::fromUtf8("Software\\Keystead Test\\Members");
    Bstr value_;
    char lastError_[kLastErrorStrSize] = {};
};

TEST_F(MembersRegistryValue, ReadsStringValues) {
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"Greeting", "hello world"},
        {"greeting", "hello world"},  // names compare without regard to case
        {"Empty", ""},
        {"Chinese", "中文設定值"},
        {"Long", std::string(100000, 'L')},
        {"Multi", "first"},  // up to the first NUL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(kCurrentUser, kMembers, Bstr::fromUtf8(c.name)), S_OK);
        // A value that is present but empty must come back as an empty string and not as a NULL
        // one.
        EXPECT_FALSE(value_.isNull());
        EXPECT_EQ(value_.utf8(), c.expected);
        EXPECT_STREQ(lastError_, "");
    }
}

TEST_F(MembersRegistryValue, NullNameReadsTheDefaultValueAndOtherRootsWork) {
    // A null name selects the default value, the one the setup wrote without a name.
    ASSERT_EQ(read(kCurrentUser, kMembers, Bstr()), S_OK);
    EXPECT_EQ(value_.utf8(), "the default value");
    ASSERT_EQ(
        read(kLocalMachine, Bstr::fromUtf8("SOFTWARE\\Keystead Test"), Bstr::fromUtf8("Machine")),
        S_OK);
    EXPECT_EQ(value_.utf8(), "machine value");
}

TEST_F(MembersRegistryValue, FailuresGiveSOkTheTextAndNoValue) {
    struct Case {
        const char* what;
        ULONG root;
        Bstr dir;
        Bstr name;
        std::string text;
    };
    // The function named in the text tells whether the key could not be opened or the value could
    // not be read. The number is 2 for something missing and 6 for a root that is no valid handle.
    const Case cases[] = {
        {"a key that does not exist", kCurrentUser, Bstr::fromUtf8("Software\\No Such Key"),
         Bstr::fromUtf8("Greeting"),
         "getRegistryValueStr → RegOpenKeyEx 呼叫錯誤：2-The system cannot find the file "
         "specified.\r\n"},
        {"the key under another root", kLocalMachine,
         Bstr::fromUtf8("Software\\Keystead Test\\Members"), Bstr::fromUtf8("Greeting"),
         "getRegistryValueStr → RegOpenKeyEx 呼叫錯誤：2-The system cannot find the file "
         "specified.\r\n"},
        {"a value that does not exist", kCurrentUser,
         Bstr::fromUtf8("Software\\Keystead Test\\Members"), Bstr::fromUtf8("Missing"),
         "getRegistryValueStr → 1.RegQueryValueEx 呼叫錯誤：2-The system cannot find the file "
         "specified.\r\n"},
        {"a root that is not predefined", 0x12345678, Bstr::fromUtf8("Software"),
         Bstr::fromUtf8("Greeting"),
         "getRegistryValueStr → RegOpenKeyEx 呼叫錯誤：6-The handle is invalid.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The return code does not tell a failed read from a good one: a caller has to look at the
        // error text or at whether the value changed.
        EXPECT_EQ(read(c.root, c.dir, c.name), S_OK);
        EXPECT_EQ(value_.utf8(), "unchanged");
        EXPECT_EQ(std::string(lastError_), c.text);
    }
}

TEST_F(MembersRegistryValue, OverLongNamesFailWithinTheText) {
    Bstr longDir = Bstr::fromUtf8(std::string(100000, 'k'));
    EXPECT_EQ(read(kCurrentUser, longDir, Bstr::fromUtf8("Greeting")), S_OK);
    EXPECT_EQ(value_.utf8(), "unchanged");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins this way and leaves the error number open.
    EXPECT_EQ(std::string(lastError_).rfind("getRegistryValueStr → RegOpenKeyEx 呼叫錯誤：", 0), 0u)
        << lastError_;
    // Less than the size, not equal to it, because the NUL needs a place in the buffer too.
    EXPECT_LT(std::strlen(lastError_), kLastErrorStrSize);

    Bstr longName = Bstr::fromUtf8(std::string(100000, 'v'));
    EXPECT_EQ(read(kCurrentUser, kMembers, longName), S_OK);
    EXPECT_EQ(value_.utf8(), "unchanged");
    EXPECT_EQ(
        std::string(lastError_).rfind("getRegistryValueStr → 1.RegQueryValueEx 呼叫錯誤：", 0), 0u)
        << lastError_;
}

TEST_F(MembersRegistryValue, NullOutIsRefused) {
    // A null out pointer is reported through the return code, unlike a failed read, which gives
    // S_OK.
    EXPECT_EQ(getRegistryValueStr(kCurrentUser, kMembers.get(), nullptr, nullptr, lastError_),
              E_POINTER);
}

struct LanguageCase {
    const wchar_t* language;  // nullptr: a NULL BSTR
    LANGID expected;
};

class MembersSetLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(MembersSetLanguage, SetsTheThreadUILanguage) {
    // A language none of the cases gives, to see that empty texts change nothing.
    SetThreadUILanguage(0x0411);
    Bstr language = GetParam().language ? Bstr(GetParam().language) : Bstr();
    LONG result = -5;
    // The text "before" must survive: a successful call does not clear the error buffer.
    char lastError[kLastErrorStrSize] = "before";
    EXPECT_EQ(setLanguage(language.get(), &result, lastError), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetThreadUILanguage(), GetParam().expected);
    EXPECT_STREQ(lastError, "before");
}

// The case of the letters does not matter, but the whole text must match: "en" and "en_US " with a
// blank fall to 1028 just like "fr_FR". Empty and null texts leave the language alone.
INSTANTIATE_TEST_SUITE_P(
    Languages, MembersSetLanguage,
    ::testing::Values(LanguageCase{L"en_US", 1033}, LanguageCase{L"EN_us", 1033},
                      LanguageCase{L"zh_cn", 2052}, LanguageCase{L"ZH_CN", 2052},
                      LanguageCase{L"zh_TW", 1028}, LanguageCase{L"fr_FR", 1028},
                      LanguageCase{L"en", 1028}, LanguageCase{L"en_US ", 1028},
                      LanguageCase{L"", 0x0411}, LanguageCase{nullptr, 0x0411}));

TEST(MembersSetLanguageCall, RefusesANullResult) {
    char lastError[kLastErrorStrSize] = {};
    Bstr language(L"en_US");
    EXPECT_EQ(setLanguage(language.get(), nullptr, lastError), E_POINTER);
}

TEST(MembersSetLanguageCall, StaysOnTheCallingThread) {
    SetThreadUILanguage(1028);
    std::thread other([] {
        char lastError[kLastErrorStrSize] = {};
        Bstr language(L"en_US");
        LONG result = -1;
        setLanguage(language.get(), &result, lastError);
        EXPECT_EQ(GetThreadUILanguage(), 1033);
    });
    // Joined before the check, so the other thread's change has surely happened when this thread
    // looks at its own language.
    other.join();
    EXPECT_EQ(GetThreadUILanguage(), 1028);
}

TEST(MembersCheckOSVersion, ReportsSixOrLater) {
    EXPECT_EQ(checkOSVersion(), 2);
    EXPECT_EQ(applyUILanguage(L"en_US"), 0);
    EXPECT_EQ(GetThreadUILanguage(), 1033);
    // A null text selects 1028 here, whereas setLanguage leaves the language unchanged for it. The
    // 1033 set just before makes the change visible.
    EXPECT_EQ(applyUILanguage(nullptr), 0);
    EXPECT_EQ(GetThreadUILanguage(), 1028);
}

}  // namespace
