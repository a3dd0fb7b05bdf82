/*
 * Tests CLog against real files in a directory made for each test, under a virtual clock that
 * starts at 3 March 2021, 09:05:03 UTC. The fixed clock lets the tests compare whole file names
 * and lines as literal text. Most tests name the file, set a level, write, and then read the file
 * back or check that it was not created. The later ones cover names that are refused, the longest
 * name that fits, and places where the file cannot be opened.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clog/log.h"
#include "testing/environment.h"
#include "testing/virtual_clock.h"

namespace {

namespace fs = std::filesystem;
using keystead::testing::TestEnvironment;
using keystead::testing::VirtualClock;

// Wall milliseconds of a UTC instant; the tests run with TZ=UTC, so local
// time is this instant.
std::int64_t utcMs(int year, int month, int day, int hour, int minute, int second) {
    // tm counts years from 1900 and months from 0, so 2021 and 3 become 121 and 2. timegm reads
    // the fields as UTC whatever the time zone, and its seconds are scaled to milliseconds.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of the helper.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// getline drops the newline, so expected lines are given without it. A missing file gives no
// lines.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The time zone is set before each test because the log asks for local time, while the clock is
// set from a UTC instant.
class ClogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test holds a slash, as in "WritesOnlyTypesWithinTheLevel/0",
        // which would otherwise name a directory inside another.
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = TestEnvironment::instance().makeDirectory("log-" + name);
    }

    // The file of 3 March 2021 in dir_, named "pick".
    std::string pickFile() const { return dir_ + "/20210303-pick.log"; }

    // The start has a one-digit month, day, hour, minute and second, so the expected texts also
    // show the padding with zeros.
    VirtualClock clock_{utcMs(2021, 3, 3, 9, 5, 3)};
    std::string dir_;
};

TEST_F(ClogTest, NamesTheFileAfterTheDayAndWritesTheLineFormat) {
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    EXPECT_EQ(std::string(log.fileName()), pickFile());
    log.setLevel(4);
    EXPECT_EQ(log.write(CLog::kInfo, "abc", 0), 0);
    EXPECT_EQ(readFile(pickFile()), "[Info  ]    2021/03/03 09:05:03 >> abc >> rtn = 0\n");

    struct stat info {};
    ASSERT_EQ(::stat(pickFile().c_str(), &info), 0);
    // The mask leaves the permission bits only, without the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The name is settled by setLogFile, while each write reads the clock again. After 15 hours the
// line is dated 4 March but still goes to the file of 3 March.
TEST_F(ClogTest, KeepsTheDayOfSetLogFileAfterMidnight) {
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(4);
    clock_.advance(15LL * 3600 * 1000);  // 2021-03-04 00:05:03
    EXPECT_EQ(log.writef(CLog::kError, 57, "select[%s] failed", "CN=Alice"), 0);
    EXPECT_EQ(readFile(pickFile()),
              "[Error ]    2021/03/04 00:05:03 >> select[CN=Alice] failed >> rtn = 57\n");
    EXPECT_FALSE(fs::exists(dir_ + "/20210304-pick.log"));
}

TEST_F(ClogTest, TrailingSlashGivesTwoSeparators) {
    CLog log;
    // setLogFile puts its own slash after the directory without looking at how it ends. The
    // doubled slash names the same file.
    ASSERT_EQ(log.setLogFile((dir_ + "/").c_str(), "pick"), 0);
    EXPECT_EQ(std::string(log.fileName()), dir_ + "//20210303-pick.log");
}

// One pair of level and type with the tag expected in the line.
struct LevelCase {
    int level;
    int type;
    const char* tag;  // nullptr: the line is skipped
};

class ClogLevelTest : public ClogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ClogLevelTest, WritesOnlyTypesWithinTheLevel) {
    const LevelCase& c = GetParam();
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(c.level);
    EXPECT_EQ(log.write(c.type, "line", 3), 0);
    // A skipped line gives 0 just as a written one does, so only the file shows which of the two
    // happened.
    EXPECT_EQ(log.writef(c.type, 4, "%s %d", "formatted", 5), 0);
    if (!c.tag) {
        EXPECT_FALSE(fs::exists(pickFile())) << "a skipped line creates no file";
        return;
    }
    std::string tag = c.tag;
    EXPECT_EQ(linesOf(pickFile()), (std::vector<std::string>{
                                       tag + "    2021/03/03 09:05:03 >> line >> rtn = 3",
                                       tag + "    2021/03/03 09:05:03 >> formatted 5 >> rtn = 4"}));
}

// The only test is whether the type is above the level. Type 7 is therefore skipped at level 4 but
// written at level 7, and types 0 and -2 pass at level 4; these unknown types get the invalid tag.
INSTANTIATE_TEST_SUITE_P(Levels, ClogLevelTest,
                         ::testing::Values(LevelCase{0, 1, nullptr}, LevelCase{0, 4, nullptr},
                                           LevelCase{4, 1, "[Error ]"},
                                           LevelCase{4, 2, "[Warning]"},
                                           LevelCase{4, 3, "[Debug ]"}, LevelCase{4, 4, "[Info  ]"},
                                           LevelCase{4, 7, nullptr}, LevelCase{4, 0, "[Invalid]"},
                                           LevelCase{4, -2, "[Invalid]"},
                                           LevelCase{7, 7, "[Invalid]"}, LevelCase{1, 4, nullptr},
                                           LevelCase{1, 1, "[Error ]"}));

TEST_F(ClogTest, WritefBelowTheLevelDoesNotFormat) {
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(1);
    // Formatting would read through the pointer.
    EXPECT_EQ(log.writef(CLog::kInfo, 0, "%s", reinterpret_cast<const char*>(16)), 0);
    EXPECT_FALSE(fs::exists(pickFile()));
}

TEST_F(ClogTest, WritefCutsAnOverLongTextOnACharacterBoundary) {
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(4);
    const std::string prefix = "[Info  ]    2021/03/03 09:05:03 >> ";
    const std::string suffix = " >> rtn = 0";

    std::string ascii(100000, 'x');
    ASSERT_EQ(log.writef(CLog::kInfo, 0, "%s", ascii.c_str()), 0);
    // 80958 ASCII bytes and a two-byte character that would end at 80960.
    std::string wide = std::string(80958, 'y') + "\xC3\xA9" + "zz";
    ASSERT_EQ(log.writef(CLog::kInfo, 0, "%s", wide.c_str()), 0);

    std::vector<std::string> lines = linesOf(pickFile());
    ASSERT_EQ(lines.size(), 2u);
    // The first text fills the whole buffer but for its terminator, which leaves 80959 bytes.
    EXPECT_EQ(lines[0], prefix + std::string(80959, 'x') + suffix);
    // Here the cut falls between 0xC3 and 0xA9. The lone lead byte at index 80958 is dropped too,
    // so 80958 bytes remain and nothing of the "zz" is seen.
    EXPECT_EQ(lines[1], prefix + std::string(80958, 'y') + suffix);
}

// Each write opens the file for appending, so neither object keeps a position of its own that
// could overwrite the other's line.
TEST_F(ClogTest, TwoObjectsOnOneFileAppendWholeLines) {
    CLog first;
    CLog second;
    ASSERT_EQ(first.setLogFile(dir_.c_str(), "pick"), 0);
    ASSERT_EQ(second.setLogFile(dir_.c_str(), "pick"), 0);
    first.setLevel(4);
    second.setLevel(4);
    EXPECT_EQ(first.write(1, "one", 1), 0);
    EXPECT_EQ(second.write(4, "two", 0), 0);
    EXPECT_EQ(first.write(4, "three", 0), 0);
    EXPECT_EQ(linesOf(pickFile()),
              (std::vector<std::string>{"[Error ]    2021/03/03 09:05:03 >> one >> rtn = 1",
                                        "[Info  ]    2021/03/03 09:05:03 >> two >> rtn = 0",
                                        "[Info  ]    2021/03/03 09:05:03 >> three >> rtn = 0"}));
}

// Runs the body in another current directory and comes back.
class CurrentDirectory {
public:
    // The current directory belongs to the whole process, so the old one is saved here before the
    // change and put back by the destructor, also when a failed ASSERT leaves the test early.
    explicit CurrentDirectory(const std::string& path) : previous_(fs::current_path()) {
        fs::current_path(path);
    }
    ~CurrentDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST_F(ClogTest, MissingDirectoryGivesMinusOneAndTheNameInTheCurrentDirectory) {
    CurrentDirectory cwd(dir_);
    CLog log;
    EXPECT_EQ(log.setLogFile((dir_ + "/missing").c_str(), "pick"), -1);
    // Compared with current_path and not with dir_, because the log takes this directory from
    // getcwd, which may spell it differently when a symbolic link is on the way.
    EXPECT_EQ(std::string(log.fileName()), fs::current_path().string() + "/20210303-pick.log");
    // A control keeps logging on when it was on: the lines land there.
    log.setLevel(4);
    // The -1 above did not clear the name, so writing works.
    EXPECT_EQ(log.write(4, "moved", 0), 0);
    EXPECT_EQ(readFile(pickFile()), "[Info  ]    2021/03/03 09:05:03 >> moved >> rtn = 0\n");
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(ClogTest, RegularFileAsDirectoryCountsAsMissing) {
    CurrentDirectory cwd(dir_);
    std::ofstream(dir_ + "/plain") << "x";
    CLog log;
    EXPECT_EQ(log.setLogFile((dir_ + "/plain").c_str(), "pick"), -1);
    EXPECT_EQ(std::string(log.fileName()), fs::current_path().string() + "/20210303-pick.log");
}

// A directory and a name that setLogFile must turn down, with a label for the failure message.
struct RefusedCase {
    const char* what;
    std::string path;  // relative to the test directory when it starts with "+"
    std::string name;
};

TEST_F(ClogTest, RefusedNamesLeaveNoFileName) {
    // Keeps the filler length 127 - dir_.size() below from wrapping around, and the filler itself
    // within what a file name may hold.
    if (dir_.size() > 100) {
        GTEST_SKIP() << "the test directory is too long to build a 128-byte one under it";
    }
    // The third path has dir_.size() + 1 + (127 - dir_.size()) = 128 bytes, one more than allowed.
    // It need not exist, since the length is tested before the directory is looked up.
    const std::vector<RefusedCase> cases = {
        {"a name with a slash", dir_, "../escape"},
        {"a name that is a path", dir_, "sub/pick"},
        {"a directory of 128 bytes", dir_ + "/" + std::string(127 - dir_.size(), 'd'), "pick"},
        {"a whole name over 255 bytes", dir_, std::string(255, 'n')},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLog log;
        // A good name comes first, so the empty name afterwards shows that the refusal cleared it.
        ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
        EXPECT_EQ(log.setLogFile(c.path.c_str(), c.name.c_str()), -1);
        EXPECT_STREQ(log.fileName(), "");
        log.setLevel(4);
        EXPECT_EQ(log.write(1, "lost", 0), -1);
    }
    CLog log;
    EXPECT_EQ(log.setLogFile(nullptr, "pick"), -1);
    EXPECT_EQ(log.setLogFile(dir_.c_str(), nullptr), -1);
    // No refused name and no failed write may have left a file behind.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), fs::directory_iterator()).size(),
              0u);
}

TEST_F(ClogTest, LongestDirectoryAndNameAreTaken) {
    if (dir_.size() > 100) {
        GTEST_SKIP() << "the test directory is too long to build a 127-byte one under it";
    }
    // dir_.size() + 1 + (126 - dir_.size()) gives the 127 bytes that are just allowed.
    std::string deep = dir_ + "/" + std::string(126 - dir_.size(), 'd');
    ASSERT_EQ(deep.size(), 127u);
    fs::create_directory(deep);
    CLog log;
    // 127 + "/" + "20210303-" + name + ".log" = 255.
    std::string name(255 - 127 - 1 - 9 - 4, 'n');
    ASSERT_EQ(log.setLogFile(deep.c_str(), name.c_str()), 0);
    EXPECT_EQ(std::string(log.fileName()).size(), 255u);
    log.setLevel(4);
    EXPECT_EQ(log.write(4, "x", 0), 0);
    EXPECT_TRUE(fs::exists(log.fileName()));
}

TEST_F(ClogTest, WriteFailsWhereTheFileCannotBeWritten) {
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(4);

    // A symbolic link under the log's name is never followed.
    std::string target = dir_ + "/target";
    // The target has a text of its own, so a line written through the link would show.
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, pickFile());
    EXPECT_EQ(log.write(1, "through a link", 0), -1);
    EXPECT_EQ(readFile(target), "kept\n");
    fs::remove(pickFile());

    // A directory under the log's name.
    fs::create_directory(pickFile());
    // The name exists but is no regular file, and a directory cannot be opened for writing.
    EXPECT_EQ(log.write(1, "into a directory", 0), -1);
    fs::remove(pickFile());

    // A FIFO under the log's name neither blocks nor takes the line.
    ASSERT_EQ(::mkfifo(pickFile().c_str(), 0600), 0);
    // Nobody reads the FIFO, so a nonblocking open for writing fails at once where a blocking one
    // would wait.
    EXPECT_EQ(log.write(1, "into a fifo", 0), -1);
    fs::remove(pickFile());

    // The directory removed after setLogFile.
    CLog gone;
    std::string removed = TestEnvironment::instance().makeDirectory("log-removed");
    ASSERT_EQ(gone.setLogFile(removed.c_str(), "pick"), 0);
    gone.setLevel(4);
    // The stored name now points into a directory that is gone, and opening with O_CREAT makes a
    // file but no directory.
    fs::remove(removed);
    EXPECT_EQ(gone.write(1, "lost", 0), -1);
    EXPECT_EQ(gone.writef(1, 0, "%s", "lost"), -1);
}

TEST_F(ClogTest, WriteFailsInAReadOnlyDirectory) {
    // Root may write despite the mode bits, so the failure expected below would not come.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind root";
    }
    CLog log;
    ASSERT_EQ(log.setLogFile(dir_.c_str(), "pick"), 0);
    log.setLevel(4);
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(log.write(1, "lost", 0), -1);
    // Restored before the check, so the directory can be used and removed normally again.
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(pickFile()));
}

}  // namespace
