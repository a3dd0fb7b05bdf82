#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/home.h"

namespace keystead::platform {

namespace {

std::mutex lastDirectoryLock;
std::string lastDirectory = "/tmp";

}  // namespace

bool isUsableTemporaryDirectory(const std::string& path) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (path.empty() || !::realpath(path.c_str(), resolved) || ::stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode) || ::access(resolved, W_OK | X_OK) != 0) {
        return false;
    }
    if (isPrivatePath(resolved)) {
        return true;
    }
    return (info.st_mode & S_ISVTX) != 0 && (info.st_uid == ::geteuid() || info.st_uid == 0);
}

std::string temporaryDirectory() {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && isUsableTemporaryDirectory(value)) {
            return value;
        }
    }
    std::string last;
    {
        std::lock_guard<std::mutex> hold(lastDirectoryLock);
        last = lastDirectory;
    }
    return isUsableTemporaryDirectory(last) ? last : std::string();
}

std::string setLastTemporaryDirectory(std::string directory) {
    std::lock_guard<std::mutex> hold(lastDirectoryLock);
    return std::exchange(lastDirectory, std::move(directory));
}

std::string createUniqueFile(const std::string& directory, const std::string& prefix,
                             const std::string& suffix) {
    std::string pattern = directory + "/" + prefix + "XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemps opens with O_CREAT | O_EXCL and mode 0600.
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    return std::string(name.data());
}

int openForRewrite(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace keystead::platform
