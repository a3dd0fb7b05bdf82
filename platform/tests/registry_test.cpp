// The file-backed registry: keys, values and their size protocol, names
// without case, the hive file, system messages, and two processes writing
// at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/registry.h"

namespace {

// KEYSTEAD_HOME must be set before this runs, since a std::string cannot be built from a null
// pointer. The hive argument is the root key's own name, so "HKEY_CURRENT_USER" gives
// $KEYSTEAD_HOME/registry/HKEY_CURRENT_USER.reg.
std::string hivePath(const char* hive) {
    return std::string(std::getenv("KEYSTEAD_HOME")) + "/registry/" + hive + ".reg";
}

// A file that cannot be opened gives an empty string rather than a failure, so a missing hive
// shows up in the caller's own comparison or search.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An open key for a test, closed at the end.
class TestKey {
public:
    // EXPECT is used because a constructor cannot contain gtest's ASSERT macros, which return from
    // the function. If the create fails, the test goes on with key_ as the call left it, and later
    // calls report their own errors.
    TestKey(HKEY root, const char* path) {
        EXPECT_EQ(
            RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
            ERROR_SUCCESS);
    }
    ~TestKey() { RegCloseKey(key_); }
    HKEY get() const { return key_; }

    // The stored size counts the terminating NUL, so an empty text is one byte of data. A null
    // name sets the key's default value. A failed ASSERT leaves only this method, not the test
    // that called it.
    void setText(const char* name, const std::string& text, DWORD type = REG_SZ) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }

private:
    HKEY key_ = nullptr;
};

// Asks for the size first, then for the data. A failure gives an empty string, the same as a value
// that is empty, so a caller that must tell them apart passes status.
std::string queryText(HKEY key, const char* name, LSTATUS* status = nullptr) {
    DWORD size = 0;
    DWORD type = 0;
    LSTATUS result = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    // One zero byte more than the value needs keeps the result terminated, even when the stored
    // data has no NUL of its own, and keeps data() valid when size is 0.
    std::vector<BYTE> data(size + 1, 0);
    if (result == ERROR_SUCCESS) {
        result = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
    }
    if (status) {
        *status = result;
    }
    return reinterpret_cast<const char*>(data.data());
}

// The protocol has three cases: a null buffer reports type and size, a short buffer fails but
// still reports the size needed, and a buffer of exactly that size succeeds.
TEST(Registry, StringValueFollowsTheSizeProtocol) {
    TestKey key(HKEY_CURRENT_USER, "Software\\Keystead\\Test");
    key.setText("Greeting", "中文測試");

    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExA(key.get(), "Greeting", nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // The four characters take three bytes each in UTF-8, so the size is 12 + 1 = 13.
    EXPECT_EQ(size, std::strlen("中文測試") + 1);

    char small[4] = {};
    DWORD smallSize = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key.get(), "Greeting", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(small), &smallSize),
              ERROR_MORE_DATA);
    // The size argument goes in as the buffer's capacity, 4, and comes back as the 13 bytes
    // required, so a caller can allocate and try again after ERROR_MORE_DATA.
    EXPECT_EQ(smallSize, size);

    std::vector<char> exact(size);
    DWORD exactSize = size;
    ASSERT_EQ(RegQueryValueExA(key.get(), "Greeting", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(exact.data()), &exactSize),
              ERROR_SUCCESS);
    EXPECT_STREQ(exact.data(), "中文測試");

    // The wide form counts bytes of wchar_t, terminator included.
    DWORD wideSize = 0;
    ASSERT_EQ(RegQueryValueExW(key.get(), L"greeting", nullptr, nullptr, nullptr, &wideSize),
              ERROR_SUCCESS);
    // Four characters and the terminator make five wchar_t, which is 20 bytes where wchar_t has
    // four. The value was written through the narrow call, so the size is that of the converted
    // text and not of the stored bytes.
    EXPECT_EQ(wideSize, 5 * sizeof(wchar_t));
    std::vector<wchar_t> wide(5);
    // wideSize still holds the byte count from the query before and now serves as the capacity.
    // The three spellings of the name in this test must all reach the same value.
    ASSERT_EQ(RegQueryValueExW(key.get(), L"GREETING", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(wide.data()), &wideSize),
              ERROR_SUCCESS);
    EXPECT_STREQ(wide.data(), L"中文測試");
}

TEST(Registry, EmptyStringAndMissingValueDiffer) {
    TestKey key(HKEY_CURRENT_USER, "Software\\Keystead\\Test");
    key.setText("Empty", "");
    LSTATUS status;
    // The returned text alone proves nothing here, because queryText also gives "" on failure; the
    // status check that follows makes the difference.
    EXPECT_EQ(queryText(key.get(), "Empty", &status), "");
    EXPECT_EQ(status, ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key.get(), "Empty", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(RegQueryValueExA(key.get(), "Missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // A null name asks for the default value, which does not come into being with the key: until
    // it is set, it is missing like any other value.
    EXPECT_EQ(RegQueryValueExA(key.get(), nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);  // no default value yet
}

// The values are written in an inner scope so that the key is closed before the file is read. The
// test pins the text form of each type first, then reads the values back through a new handle,
// with key and value names in another case.
TEST(Registry, EveryTypeSurvivesTheHiveFile) {
    {
        TestKey key(HKEY_LOCAL_MACHINE, "Software\\Types");
        DWORD number = 0x12345678;
        ASSERT_EQ(RegSetValueExA(key.get(), "Number", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&number), sizeof number),
                  ERROR_SUCCESS);
        const BYTE blob[] = {0x00, 0xFF, 0x10};
        ASSERT_EQ(RegSetValueExA(key.get(), "Blob", 0, REG_BINARY, blob, sizeof blob),
                  ERROR_SUCCESS);
        // The data holds the three characters that need escaping in the file: a quote, a backslash
        // and a line break. The backslashes seen here belong to the C++ literal, and the search
        // below has a second level of them for the file's own escapes.
        key.setText("Path", "$HOME/\"quoted\"\\back\nline", REG_EXPAND_SZ);
        key.setText(nullptr, "default");
    }
    std::string file = readFile(hivePath("HKEY_LOCAL_MACHINE"));
    EXPECT_NE(file.find("[Software\\Types]"), std::string::npos) << file;
    // A dword is written as its number, most significant digit first, while a blob is written byte
    // by byte in memory order.
    EXPECT_NE(file.find("\"Number\"=dword:12345678"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Blob\"=hex:00,ff,10"), std::string::npos) << file;
    EXPECT_NE(file.find("\"Path\"=expand:\"$HOME/\\\"quoted\\\"\\\\back\\nline\""),
              std::string::npos)
        << file;
    // The default value has no name to quote, so the file marks it with @.
    EXPECT_NE(file.find("@=\"default\""), std::string::npos) << file;

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\types", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD number = 0;
    DWORD size = sizeof number;
    ASSERT_EQ(
        RegQueryValueExA(key, "number", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 0x12345678u);
    BYTE blob[8] = {};
    size = sizeof blob;
    ASSERT_EQ(RegQueryValueExA(key, "Blob", nullptr, &type, blob, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(blob[1], 0xFF);
    LSTATUS status;
    // The query returns the text of an expandable string as it was stored: $HOME is not replaced.
    EXPECT_EQ(queryText(key, "Path", &status), "$HOME/\"quoted\"\\back\nline");
    // An empty name means the default value, just like the null name used to set it.
    EXPECT_EQ(queryText(key, "", &status), "default");
    RegCloseKey(key);

    struct stat st {};
    ASSERT_EQ(::stat(hivePath("HKEY_LOCAL_MACHINE").c_str(), &st), 0);
    // Only the owner may read or write the hive. The mask drops the file type bits, which stat
    // puts into the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, WideStringsMultiStringsAndQuadWordsRoundTrip) {
    TestKey key(HKEY_CURRENT_USER, "Software\\Wide");
    // The array has three characters and the terminator, so sizeof passes four wchar_t, in bytes,
    // as the wide call expects.
    const wchar_t wide[] = L"寬字元";
    ASSERT_EQ(RegSetValueExW(key.get(), L"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide),
                             sizeof wide),
              ERROR_SUCCESS);
    EXPECT_EQ(queryText(key.get(), "wide"), "寬字元");  // stored as UTF-8

    const char multi[] = "first\0second\0";  // with the final terminator: three NULs
    ASSERT_EQ(RegSetValueExA(key.get(), "Multi", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    char data[32] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(
        RegQueryValueExA(key.get(), "Multi", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The size is 5 + 1 + 6 + 1 + 1 = 14: two strings with their terminators and the NUL that ends
    // the list. The explicit length is needed because a std::string made from the literal alone
    // would stop after "first".
    EXPECT_EQ(std::string(data, size), std::string("first\0second\0\0", 14));

    const std::uint64_t quad = 0x0102030405060708ull;
    ASSERT_EQ(RegSetValueExA(key.get(), "Quad", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&quad),
                             sizeof quad),
              ERROR_SUCCESS);
    std::uint64_t back = 0;
    size = sizeof back;
    ASSERT_EQ(
        RegQueryValueExA(key.get(), "Quad", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(back, quad);
    std::string file = readFile(hivePath("HKEY_CURRENT_USER"));
    EXPECT_NE(file.find("\"Multi\"=multi:\"first\",\"second\""), std::string::npos) << file;
    // The sixteen digits show the number from its most significant byte down, whatever the byte
    // order in memory.
    EXPECT_NE(file.find("\"Quad\"=qword:0102030405060708"), std::string::npos) << file;
}

TEST(Registry, PredefinedKeysAcceptTheir32BitForm) {
    TestKey key(HKEY_CURRENT_USER, "Software\\Root");
    key.setText("Value", "here");
    // Going through an unsigned 32-bit value leaves the upper half of a 64-bit handle zero,
    // whereas a sign-extended form would have it all ones. The registry must take this form for
    // HKEY_CURRENT_USER, which the value written above proves.
    auto root = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExA(root, "Software\\Root", 0, KEY_READ, &opened), ERROR_SUCCESS);
    EXPECT_EQ(queryText(opened, "Value"), "here");
    RegCloseKey(opened);
    auto users = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));
    // A root that the registry does not provide is refused as a bad handle, and not reported as a
    // missing key.
    EXPECT_EQ(RegOpenKeyExA(users, "x", 0, KEY_READ, &opened), ERROR_INVALID_HANDLE);
}

TEST(Registry, OpeningAMissingKeyFailsWithFileNotFound) {
    // The start value is deliberately not null: the check below can then tell that the failed open
    // itself cleared the result.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nothing\\Here", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // The address of a local variable was never handed out as a key, so closing it must give an
    // error.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&key)), ERROR_INVALID_HANDLE);
}

TEST(Registry, DeleteTreeRemovesTheSubtreeAndOpenHandlesNoticeIt) {
    TestKey parent(HKEY_CLASSES_ROOT, "Parent");
    TestKey child(HKEY_CLASSES_ROOT, "Parent\\Child\\Grandchild");
    child.setText("Value", "x");
    TestKey sibling(HKEY_CLASSES_ROOT, "Sibling");
    sibling.setText("Keep", "me");

    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_ACCESS_DENIED);  // has sub-keys
    // The path differs in case from the one created. Child and Grandchild go together, while
    // Parent stays and now has no sub-keys, which is what lets the plain delete further down
    // succeed.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "parent\\CHILD"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Parent\\Child"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    // The handle to Grandchild outlives its key. Using it gives ERROR_KEY_DELETED, which tells
    // this case from a value that is missing in a living key.
    EXPECT_EQ(RegQueryValueExA(child.get(), "Value", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Parent"), ERROR_SUCCESS);
    EXPECT_EQ(queryText(sibling.get(), "Keep"), "me");

    // Value names ignore case in deletion too. The second delete, with the original spelling,
    // confirms that the value is gone.
    ASSERT_EQ(RegDeleteValueA(sibling.get(), "KEEP"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(sibling.get(), "Keep"), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, EnumeratesSubKeysInOrder) {
    TestKey a(HKEY_CLASSES_ROOT, "List\\First");
    TestKey b(HKEY_CLASSES_ROOT, "List\\Second");
    TestKey list(HKEY_CLASSES_ROOT, "List");
    char name[16];
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        // The length is capacity on the way in and the name's length without terminator on the way
        // out, so it must be set again in each round; otherwise the 5 left by "First" would be too
        // small for "Second".
        DWORD length = sizeof name;
        LSTATUS status =
            RegEnumKeyExA(list.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        // Any status other than success or the end of the list leaves the test here, which also
        // keeps the loop from running on without end.
        ASSERT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(length, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
    // "First" needs six bytes with its terminator, so a capacity of three must fail and not give a
    // shortened name.
    DWORD tiny = 3;
    EXPECT_EQ(RegEnumKeyExA(list.get(), 0, name, &tiny, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
}

TEST(Registry, ACorruptHiveIsReportedAndNeverOverwritten) {
    { TestKey key(HKEY_CURRENT_USER, "Software"); }
    const std::string path = hivePath("HKEY_CURRENT_USER");
    {
        std::ofstream out(path, std::ios::trunc);
        // The section line is well formed and only the number is not, as zz is no hexadecimal. One
        // bad value is enough to refuse the whole hive.
        out << "[Software]\n\"Broken\"=dword:zz\n";
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_BADDB);
    // The create asks for a key that has nothing to do with the broken value. Writing means
    // rewriting the hive, and from a partly read one that would lose what could not be read, so it
    // must fail and leave the file byte for byte.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Other", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_BADDB);
    EXPECT_EQ(readFile(path), "[Software]\n\"Broken\"=dword:zz\n");
}

// The parameter is the last part of a key name. It is a std::string and not a C string because one
// of the names contains a NUL.
class HiveWithAControlCharacter : public ::testing::TestWithParam<std::string> {};

// A key name the hive's section form cannot hold would be read and then
// dropped, with its values, by the next rewrite: such a hive is not read.
TEST_P(HiveWithAControlCharacter, IsRefusedAsUnreadableAndNeverOverwritten) {
    const std::string path = hivePath("HKEY_CURRENT_USER");
    // An unreadable hive left at this path would make the create below fail with ERROR_BADDB, so
    // each case starts by removing the file and letting the registry make a new one.
    std::remove(path.c_str());
    { TestKey key(HKEY_CURRENT_USER, "Software"); }
    // The first section is valid and comes before the bad one. Opening it must fail as well, which
    // shows that the hive is refused as a whole and not read up to the bad name.
    const std::string text =
        "[Software\\Good]\n@=\"kept\"\n[Software\\" + GetParam() + "]\n\"Value\"=\"lost\"\n";
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << text;
    }
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Good", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Other", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_BADDB);
    EXPECT_EQ(readFile(path), text);
}

// The explicit length 8 keeps the part after the NUL: 3 + 1 + 4 characters. A hexadecimal escape
// takes in all hexadecimal digits that follow, so a letter from a to f straight after one would
// change the character.
INSTANTIATE_TEST_SUITE_P(Names, HiveWithAControlCharacter,
                         ::testing::Values(std::string("Bad\0Name", 8), "Bad\x01Name",
                                           "Bad\x0fName", "Bad\x1f", "\tTab", "Bad\rName"));

TEST(Registry, NamesTheHiveCannotHoldAreRefusedAndOthersSurviveARewrite) {
    HKEY key = nullptr;
    // The control character is tried inside a name, at its end and in a first-level key. The call
    // refuses such names itself, before a hive that could not be read again is written.
    for (const char* name : {"Software\\Bad\x01Name", "Software\\Bad\x0f", "Line\nBreak"}) {
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, name, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_INVALID_PARAMETER);
    }
    {
        // A closing bracket, a semicolon and 0x7f are allowed in a key name although sections are
        // written in brackets. Value names may even hold the control characters that key names may
        // not.
        TestKey odd(HKEY_CURRENT_USER, "Software\\Odd]Name;\x7f");
        odd.setText("value\x01with\ncontrols", "text");
    }
    { TestKey other(HKEY_CURRENT_USER, "Software\\Other"); }  // a rewrite of the hive
    // TestKey would create the key again if the rewrite had dropped it, so the proof that it
    // survived is the value read next.
    TestKey odd(HKEY_CURRENT_USER, "Software\\Odd]Name;\x7f");
    EXPECT_EQ(queryText(odd.get(), "value\x01with\ncontrols"), "text");
}

// What a registry call gives within a few seconds. A call that blocks on a
// FIFO is released by opening the FIFO for writing, so the test ends.
LSTATUS createWithin(const std::string& fifo, bool* blocked) {
    std::atomic<LSTATUS> status{~0L};
    std::atomic<bool> done{false};
    // The call runs in its own thread because one that blocks in open cannot be given a time limit
    // from within. It stores status before done, so whoever sees done as true also sees the final
    // status.
    std::thread call([&] {
        HKEY key = nullptr;
        status = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Keystead", 0, nullptr, 0, KEY_WRITE,
                                 nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        done = true;
    });
    // Waits at most 300 times 10 ms, about three seconds, and stops early once the call is back.
    // The result is noted in blocked before the release below, which would otherwise hide that the
    // call hung.
    for (int i = 0; i < 300 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *blocked = !done;
    while (!done) {
        // With O_NONBLOCK this open fails at once while no reader has the FIFO open, so this
        // thread cannot hang as well. The loop repeats it because the call may open the FIFO more
        // than once.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The thread uses this function's local variables by reference, so it must have ended before
    // they go away.
    call.join();
    return status;
}

TEST(Registry, AHiveOrLockThatIsNoRegularFileIsRefusedWithoutBlocking) {
    { TestKey key(HKEY_CURRENT_USER, "Software"); }
    const std::string hive = hivePath("HKEY_CURRENT_USER");
    const std::string lock = hive.substr(0, hive.rfind('/')) + "/.lock";
    for (const std::string& path : {hive, lock}) {
        const std::string saved = path + ".saved";
        // The real file is moved aside and put back at the end of each round, so the round for the
        // lock finds a readable hive and its error can only come from the lock.
        ASSERT_EQ(std::rename(path.c_str(), saved.c_str()), 0) << path;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        bool blocked = false;
        const LSTATUS status = createWithin(path, &blocked);
        EXPECT_FALSE(blocked) << path;
        // The two files give different errors: a hive that is no regular file counts as
        // unreadable, while a lock that is none means that the change cannot be written.
        EXPECT_EQ(status, path == hive ? ERROR_BADDB : ERROR_CANTWRITE) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is: " << path;
        ASSERT_EQ(std::remove(path.c_str()), 0);
        ASSERT_EQ(std::rename(saved.c_str(), path.c_str()), 0);
    }
    // A directory under the hive's name is no hive either.
    ASSERT_EQ(std::rename(hive.c_str(), (hive + ".saved").c_str()), 0);
    ASSERT_EQ(::mkdir(hive.c_str(), 0700), 0);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_BADDB);
}

// A registry that another user could write is neither read nor written.
TEST(Registry, ADirectoryOrHiveOthersCanWriteIsNotUsed) {
    { TestKey key(HKEY_CURRENT_USER, "Software"); }
    const std::string hive = hivePath("HKEY_CURRENT_USER");
    const std::string registry = hive.substr(0, hive.rfind('/'));
    const std::string home = std::getenv("KEYSTEAD_HOME");
    const std::string before = readFile(hive);
    struct Case {
        std::string path;
        mode_t mode;
        mode_t safe;
    };
    // Each mode keeps the owner's own access, so the refusal comes from a check of the mode and
    // not from a failed open. Write access for the group alone, as in 0770 and 0620, is enough to
    // be refused, and so is a home directory two levels above the hive.
    for (const Case& c :
         {Case{home, 0777, 0700}, Case{home, 0770, 0700}, Case{registry, 0722, 0700},
          Case{hive, 0666, 0600}, Case{hive, 0620, 0600}}) {
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key),
                  ERROR_ACCESS_DENIED)
            << c.path;
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Other", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_ACCESS_DENIED)
            << c.path;
        // The mode is put back after each case, so the next one tests a single wrong path.
        ASSERT_EQ(::chmod(c.path.c_str(), c.safe), 0);
    }
    EXPECT_EQ(readFile(hive), before);
    HKEY key = nullptr;
    // With the modes restored the same open works, so an earlier refusal is not remembered.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(FormatMessage, SystemTextsOfTheRegistryErrors) {
    char* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that the call fills in, hence the cast. The caller owns the text and gives it back with
    // LocalFree.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "The system cannot find the file specified.\r\n");
    EXPECT_EQ(length, std::strlen(text));
    LocalFree(text);

    wchar_t wide[128];
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, wide, 128,
                             nullptr),
              0u);
    EXPECT_STREQ(wide, L"Access is denied.\r\n");

    char small[8];
    // Eight bytes cannot hold the message. The result is 0 and not the length of a shortened text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, small,
                             sizeof small, nullptr),
              0u);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, small, sizeof small,
                             nullptr),
              0u);
    // The buffer is too small in this call as well, so the return value 0 would not show the
    // reason. The last error does: no text was found for the number.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

// Several processes add values to one key and keys to one parent at the
// same time; every change must be in the hive afterwards.
// Readers keep a hive they have read while its file stays the same; every
// change, by this process, another one or an editor, is seen by the next read,
// also one that leaves the file's size as it was.
TEST(Registry, EveryChangeOfTheHiveIsSeenByTheNextRead) {
    TestKey key(HKEY_CURRENT_USER, "Software\\Seen");
    key.setText("Name", "aaaa");
    const std::string path = hivePath("HKEY_CURRENT_USER");
    // Overwrites the file the way an editor might, without the registry's calls. Opening for
    // reading and writing does not truncate, so the file stays the same one, and texts of equal
    // length keep its size: only its times and content tell of the change.
    auto rewriteInPlace = [&](const char* from, const char* to) {
        std::string text = readFile(path);
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen(from), to);
        std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    // The child leaves through _exit, so it runs none of the parent's cleanup and does not go on
    // with the tests. The || skips the write if the open failed and makes the exit code 0 only
    // when both calls returned 0.
    auto setInAnotherProcess = [&](const char* text) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HKEY other = nullptr;
            ::_exit(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Seen", 0, KEY_WRITE, &other) ||
                    RegSetValueExA(other, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                   static_cast<DWORD>(std::strlen(text) + 1)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };

    // Changes right after a read, within one tick of the file's clock.
    EXPECT_EQ(queryText(key.get(), "Name"), "aaaa");
    rewriteInPlace("aaaa", "bbbb");
    EXPECT_EQ(queryText(key.get(), "Name"), "bbbb");
    setInAnotherProcess("cccc");
    EXPECT_EQ(queryText(key.get(), "Name"), "cccc");

    // The same once the hive has been read and kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // After the pause the file's last change lies well in the past, so this read may be kept and
    // the next one answered from it. The change that follows must be noticed all the same.
    EXPECT_EQ(queryText(key.get(), "Name"), "cccc");
    EXPECT_EQ(queryText(key.get(), "Name"), "cccc");
    setInAnotherProcess("dddd");
    EXPECT_EQ(queryText(key.get(), "Name"), "dddd");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(queryText(key.get(), "Name"), "dddd");
    rewriteInPlace("dddd", "eeee");
    EXPECT_EQ(queryText(key.get(), "Name"), "eeee");
    key.setText("Name", "ffff");
    EXPECT_EQ(queryText(key.get(), "Name"), "ffff");
}

// Four processes write 25 values and 25 sub-keys each into one hive. Every change rewrites the
// whole file, so two writers that started from the same content would drop each other's additions;
// all 200 must be there at the end.
TEST(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kWrites = 25;
    { TestKey key(HKEY_CURRENT_USER, "Software\\Shared"); }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The exit code is the child's only way to report. At most 50 calls can fail, so the
            // count fits into the eight bits of the code and cannot be mistaken for the 100 of a
            // failed open.
            int failures = 0;
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, KEY_WRITE, &key) !=
                ERROR_SUCCESS) {
                ::_exit(100);
            }
            for (int i = 0; i < kWrites; ++i) {
                // Name and number both come from p and i: writer 2 in round 7 stores 2007 under
                // "p2v7". No two writers share a name, and a number under the wrong name would be
                // noticed. The sub-key may have the same name as the value, as the two are kept
                // apart.
                std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
                DWORD value = static_cast<DWORD>(p * 1000 + i);
                failures += RegSetValueExA(key, name.c_str(), 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&value),
                                           sizeof value) != ERROR_SUCCESS;
                HKEY sub = nullptr;
                failures += RegCreateKeyExA(key, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                            &sub, nullptr) != ERROR_SUCCESS;
                RegCloseKey(sub);
            }
            RegCloseKey(key);
            ::_exit(failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kWrites; ++i) {
            std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
            DWORD value = 0;
            DWORD size = sizeof value;
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(value, static_cast<DWORD>(p * 1000 + i));
            HKEY sub = nullptr;
            ASSERT_EQ(RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS) << name;
            RegCloseKey(sub);
        }
    }
    RegCloseKey(key);
}

// The names in the registry directory that begin with prefix, sorted.
std::vector<std::string> filesStartingWith(const std::string& directory,
                                           const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // With start position 0, rfind looks only at the beginning of the name, so a prefix found
        // further inside does not count.
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    // Directory iteration has no fixed order; sorting lets callers compare the result with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// A writer killed between writing its copy of the hive and renaming it
// (here by SIGXFSZ under a file-size limit) leaves the copy behind; the
// next writer, holding the lock, removes it and the copies of other hives,
// while readers and files of other names leave them alone.
TEST(Registry, CopiesThatKilledWritersLeftAreRemovedByTheNextWriter) {
    TestKey key(HKEY_CURRENT_USER, "Software");
    key.setText("Before", "kept");
    const std::string hive = hivePath("HKEY_CURRENT_USER");
    const std::string directory = hive.substr(0, hive.rfind('/'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGXFSZ would normally leave a core file; the limit of 0 prevents that. Both limits are
        // set after the fork and so do not touch the test process.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // 4096 characters are far more than the 16 bytes allowed for a file, so the write cannot
        // finish. The _exit after the call is reached only if the signal did not come, and the
        // check on the child's status then fails.
        const std::string text(4096, 'x');
        RegSetValueExA(key.get(), "Killed", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    ASSERT_EQ(filesStartingWith(directory, "HKEY_CURRENT_USER.reg.").size(), 1u)
        << "the killed writer's copy";
    // Only the first name looks like a left copy: a hive's name, .reg. and six characters. The
    // others miss by a suffix of three, a suffix of seven, and a name that belongs to no hive.
    for (const char* name : {"HKEY_LOCAL_MACHINE.reg.Ab12Cd", "HKEY_CURRENT_USER.reg.bak",
                             "HKEY_CURRENT_USER.reg.Ab12Cd7", "notes.Ab12Cd"}) {
        std::ofstream(directory + "/" + name) << "x";
    }
    // In the order that filesStartingWith gives: capital letters sort before small ones.
    const std::vector<std::string> others{"HKEY_CURRENT_USER.reg.Ab12Cd7",
                                          "HKEY_CURRENT_USER.reg.bak"};

    EXPECT_EQ(queryText(key.get(), "Before"), "kept");
    // The three are the killed writer's copy and the two names in others.
    EXPECT_EQ(filesStartingWith(directory, "HKEY_CURRENT_USER.reg.").size(), 3u)
        << "a reader holds no lock and removes nothing";

    key.setText("After", "written");
    EXPECT_EQ(filesStartingWith(directory, "HKEY_CURRENT_USER.reg."), others);
    EXPECT_EQ(filesStartingWith(directory, "HKEY_LOCAL_MACHINE.reg."), std::vector<std::string>{});
    EXPECT_EQ(filesStartingWith(directory, "notes."), std::vector<std::string>{"notes.Ab12Cd"});
    EXPECT_EQ(queryText(key.get(), "Before"), "kept");
    EXPECT_EQ(queryText(key.get(), "After"), "written");
    // The killed writer never got as far as the rename, so its value must not appear, while the
    // values written before and after it do.
    LSTATUS killed = ERROR_SUCCESS;
    queryText(key.get(), "Killed", &killed);
    EXPECT_EQ(killed, ERROR_FILE_NOT_FOUND);
}

}  // namespace
