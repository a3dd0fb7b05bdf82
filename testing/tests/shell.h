// Running the outside tools (openssl, pkcs11-tool) from the fixture tests.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "testing/environment.h"

namespace keystead::testing::shell {

struct Result {
    int status = -1;     // the exit status, or -1 when the command did not exit
    std::string output;  // standard output and standard error together
};

// Runs `command` through /bin/sh.
inline Result run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    Result result;
    std::array<char, 4096> buffer;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), got);
    }
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A word for the shell, quoted.
inline std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A path under the test directory.
inline std::string path(const std::string& name) {
    return TestEnvironment::instance().root() + "/" + name;
}

}  // namespace keystead::testing::shell
