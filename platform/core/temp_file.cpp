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

namespace {

// The new file's descriptor, its name in path; -1 (errno set) on failure.
int makeUniqueFile(const std::string& directory, const std::string& prefix,
                   const std::string& suffix, std::string& path) {
    std::string pattern = directory + "/" + prefix + "XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemps opens with O_RDWR | O_CREAT | O_EXCL and mode 0600.
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        path = name.data();
    }
    return fd;
}

}  // namespace

TemporaryFile TemporaryFile::create(const std::string& directory, const std::string& prefix,
                                    const std::string& suffix) {
    TemporaryFile file;
    std::string path;
    file.fd_ = makeUniqueFile(directory, prefix, suffix, path);
    if (file.fd_ >= 0) {
        file.path_ = std::move(path);
    }
    return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    remove();
}

void TemporaryFile::closeDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void TemporaryFile::remove() {
    if (!path_.empty()) {
        // The name, whatever it points to now; unlink never follows a link.
        ::unlink(path_.c_str());
    }
    closeDescriptor();
    path_.clear();
}

}  // namespace keystead::platform
