/*
 * Reads a file to its end through one descriptor and reports failures in the result instead of
 * throwing. Text read before a failure stays in the result, so callers must check the error fields
 * first.
 */
#include "file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

namespace keystead::pagehost {

FileText readFileText(const std::string& path) {
    FileText result;
    keystead::platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        result.openError = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        result.openError = errno;
        return result;
    }
    // Opening a directory for reading succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) {
        result.openError = EISDIR;
        return result;
    }
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.readFailed = true;
            return result;
        }
        if (n == 0) {
            return result;
        }
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace keystead::pagehost
