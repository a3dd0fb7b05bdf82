#include "toolkit/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace keystead::toolkit {

platform::FileDescriptor openPageFile(const std::string& path, PageFileUse use, mode_t mode) {
    // O_NONBLOCK: opening a FIFO never waits for its other end; it is
    // refused below like any other file that is not regular.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (use) {
        case PageFileUse::Read:
            flags |= O_RDONLY;
            break;
        case PageFileUse::Write:
            flags |= O_WRONLY | O_CREAT | O_NOFOLLOW;
            break;
        case PageFileUse::Append:
            flags |= O_WRONLY | O_CREAT | O_NOFOLLOW | O_APPEND;
            break;
    }
    platform::FileDescriptor file(::open(path.c_str(), flags, mode));
    if (!file) {
        return file;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return platform::FileDescriptor(-1);
    }
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return platform::FileDescriptor(-1);
    }
    // A regular file: reads and writes go on as usual, blocking.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

bool readToEnd(int fd, std::string& bytes) {
    bytes.clear();
    struct stat info {};
    try {
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            bytes.reserve(static_cast<std::size_t>(info.st_size));
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                return true;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace keystead::toolkit
