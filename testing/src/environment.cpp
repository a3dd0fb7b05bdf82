/*
 * Gives the test process a temporary directory of its own and points environment variables into
 * it. The first call of instance() does this, so it must come before code that reads those
 * variables. The tree is removed when the process exits, unless KEYSTEAD_KEEP_TEST_DIR is set.
 */
#include "testing/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace keystead::testing {

TestEnvironment& TestEnvironment::instance() {
    static TestEnvironment environment;
    return environment;
}

TestEnvironment::TestEnvironment() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/keystead-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` then holds the real path.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create the test directory " + pattern);
    }
    root_ = pattern;
    ::setenv("KEYSTEAD_HOME", makeDirectory("home").c_str(), 1);
    ::setenv("TEMP", makeDirectory("temp").c_str(), 1);
    // No token until a fixture makes one: an empty SoftHSM2 configuration.
    ::setenv("SOFTHSM2_CONF", (root_ + "/softhsm2-none.conf").c_str(), 1);
    ::unsetenv("KEYSTEAD_CERT_STORE");
    ::unsetenv("KEYSTEAD_DEBUG");
}

TestEnvironment::~TestEnvironment() {
    if (std::getenv("KEYSTEAD_KEEP_TEST_DIR") == nullptr) {
        // With an error code remove_all reports failure instead of throwing, which in a destructor
        // would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

std::string TestEnvironment::makeDirectory(const std::string& name) const {
    std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

std::string TestEnvironment::buildDir() {
    const char* dir = std::getenv("KEYSTEAD_BUILD_DIR");
    if (dir && *dir) {
        return dir;
    }
    // Test binaries live in <build>/bin.
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace keystead::testing
