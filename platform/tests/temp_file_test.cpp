// The temporary directory: which of TEMP, TMP, TMPDIR and /tmp is used, and
// which directories are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/temp_file.h"
#include "testing/environment.h"

namespace {

using keystead::platform::isUsableTemporaryDirectory;
using keystead::platform::setLastTemporaryDirectory;
using keystead::platform::temporaryDirectory;
using keystead::testing::TestEnvironment;

// Sets the mode with chmod because, unlike the mode given at creation, chmod is not cut by the
// umask: 0777 really ends up writable by group and others, and 01777 keeps its sticky bit.
std::string directory(const std::string& name, mode_t mode) {
    std::string path = TestEnvironment::instance().makeDirectory(name);
    ::chmod(path.c_str(), mode);
    return path;
}

// A directory of another user's; "" where this process may not give one away.
std::string othersDirectory(const std::string& name, mode_t mode) {
    std::string path = directory(name, mode);
    // Changing the owner needs privilege, so an ordinary user gets "" here and the caller leaves
    // the case out. The number 4242 needs no account behind it.
    return ::chown(path.c_str(), 4242, 4242) == 0 ? path : std::string();
}

// In a writable directory without the sticky bit, other users can rename or delete entries they do
// not own, which is why 0777 and 0770 are refused while 01777 passes.
TEST(TemporaryDirectory, RefusesWhatAnotherUserCouldTakeFilesFrom) {
    const std::string root = TestEnvironment::instance().root();
    std::ofstream(root + "/plain-file") << "x";
    ::symlink(directory("linked", 0700).c_str(), (root + "/link").c_str());
    struct Case {
        std::string path;
        bool usable;
    };
    std::vector<Case> cases = {
        {directory("private", 0700), true},
        {directory("sticky", 01777), true},  // as /tmp is
        {root + "/link", true},              // judged by the directory it names
        {directory("open", 0777), false},
        {directory("group", 0770), false},
        {root + "/plain-file", false},
        {root + "/missing", false},
        {"", false},
    };
    // Another user's, private or sticky: only where this process may give
    // a directory away (root).
    for (const auto& [name, mode] :
         {std::pair{"others", 0700}, std::pair{"others-sticky", 01777}}) {
        // Ownership alone decides these two: the same modes, 0700 and 01777, are accepted above
        // when the directory is this user's own.
        if (std::string path = othersDirectory(name, mode); !path.empty()) {
            cases.push_back({path, false});
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(isUsableTemporaryDirectory(c.path), c.usable) << "'" << c.path << "'";
    }
}

TEST(TemporaryDirectory, IsTheFirstUsableOfTempTmpTmpdirThenTmp) {
    // These strings must outlive the table below, which keeps bare c_str() pointers into them.
    const std::string first = directory("first", 0700);
    const std::string second = directory("second", 0700);
    const std::string open = directory("open", 0777);
    const std::string missing = TestEnvironment::instance().root() + "/missing";
    const std::string last = directory("last", 0700);
    struct Case {
        const char* temp;  // NULL: unset
        const char* tmp;
        const char* tmpdir;
        std::string last;
        std::string expected;
    };
    // An empty variable is passed over like an unset one. In the fifth row TEMP is refused for its
    // mode and TMP does not exist, so TMPDIR gives "first". With nothing usable, not even the last
    // resort, the answer is "".
    const Case cases[] = {
        {first.c_str(), second.c_str(), second.c_str(), last, first},
        {nullptr, first.c_str(), second.c_str(), last, first},
        {nullptr, nullptr, second.c_str(), last, second},
        {"", "", second.c_str(), last, second},
        {open.c_str(), missing.c_str(), first.c_str(), last, first},
        {nullptr, nullptr, nullptr, last, last},
        {open.c_str(), missing.c_str(), open.c_str(), last, last},
        {open.c_str(), missing.c_str(), open.c_str(), missing, ""},
    };
    const std::string saved = setLastTemporaryDirectory("/tmp");
    EXPECT_EQ(saved, "/tmp");
    for (const Case& c : cases) {
        const char* names[] = {"TEMP", "TMP", "TMPDIR"};
        const char* values[] = {c.temp, c.tmp, c.tmpdir};
        for (int i = 0; i < 3; ++i) {
            values[i] ? ::setenv(names[i], values[i], 1) : ::unsetenv(names[i]);
        }
        // Puts a directory of the test's own in place of /tmp, so the fallback rows do not depend
        // on the machine.
        setLastTemporaryDirectory(c.last);
        // The message prints "-" for an unset variable, since a null char pointer must not be
        // streamed.
        EXPECT_EQ(temporaryDirectory(), c.expected)
            << (c.temp ? c.temp : "-") << " " << (c.tmp ? c.tmp : "-") << " "
            << (c.tmpdir ? c.tmpdir : "-") << " " << c.last;
    }
    setLastTemporaryDirectory(saved);
}

}  // namespace
