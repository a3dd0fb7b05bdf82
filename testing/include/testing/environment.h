// The private environment of one test process: a temporary directory that
// KEYSTEAD_HOME, TEMP and SOFTHSM2_CONF point into, so that no test touches a
// person's own registry, store or tokens. The test main sets it up before
// any test runs and removes the directory when the process ends.
#pragma once

#include <string>

namespace keystead::testing {

class TestEnvironment {
public:
    // The one environment of this process.
    static TestEnvironment& instance();

    const std::string& root() const { return root_; }
    // A fresh sub-directory of root() (created, mode 0700).
    std::string makeDirectory(const std::string& name) const;
    // The build tree (where bin/ and lib/ are), from KEYSTEAD_BUILD_DIR.
    static std::string buildDir();

    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;
    ~TestEnvironment();

private:
    TestEnvironment();
    std::string root_;
};

}  // namespace keystead::testing
