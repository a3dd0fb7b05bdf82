/*
 * Turns the kernel's queued inotify events for one directory into callbacks, either with a changed
 * name or with word that anything may have changed. The constructor sets up the watch only on
 * listed file system types, and any failure there leaves fd_ empty, which is what active()
 * reports. collect() then drains the queue without blocking and empties fd_ itself once the watch
 * has ended. After that it does nothing, so callers must check active() before taking silence for
 * no change.
 */
#include "directory_watch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace keystead::platform::crypto {
namespace {

// File systems whose changes all pass through this kernel, so that inotify
// reports every one of them.
bool isLocalFileSystem(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// IN_ONLYDIR makes adding the watch fail on anything but a directory. IN_EXCL_UNLINK stops events
// for files already unlinked from it but still open.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_EXCL_UNLINK | IN_ONLYDIR;

}  // namespace

DirectoryWatch::DirectoryWatch(int directoryFd)
    : fd_(isLocalFileSystem(directoryFd) ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1) {
    if (!fd_) {
        return;
    }
    // The directory the store opened, whatever its path names now.
    const std::string path = "/proc/self/fd/" + std::to_string(directoryFd);
    // An instance without a watch would stay silent and look like an unchanged directory, so it is
    // given up.
    if (::inotify_add_watch(fd_.get(), path.c_str(), kChanges) < 0) {
        FileDescriptor(fd_.release());
    }
}

void DirectoryWatch::collect(const std::function<void(std::string_view)>& changed,
                             const std::function<void()>& everything) {
    // Room for many events per read; read fails with EINVAL if not even the next one fits.
    alignas(inotify_event) char buffer[16384];
    while (fd_) {
        const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            return;  // nothing more (EAGAIN)
        }
        for (ssize_t offset = 0; offset < length;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof event;
            offset += static_cast<ssize_t>(sizeof event + event.len);
            // An overflow loses events but not the watch, so the loop goes on with the rest of the
            // queue.
            if (event.mask & IN_Q_OVERFLOW) {
                everything();
            } else if (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF)) {
                everything();
                FileDescriptor(fd_.release());
                return;
            } else if (event.len > 0) {
                // event.len counts the padding NULs after the name, hence strnlen. The view points
                // into buffer and holds only during the call. Events about the directory itself
                // carry no name and are passed over.
                changed(std::string_view(name, ::strnlen(name, event.len)));
            }
        }
    }
}

}  // namespace keystead::platform::crypto
