// Temporary files: the directory they go in, and a new file of one's own in
// a shared directory, created with O_EXCL and O_NOFOLLOW, mode 0600, under a
// name no other process has, so that neither another instance nor a symbolic
// link planted in the directory can take it.
#pragma once

#include "platform/export.h"

#include <string>

namespace keystead::platform {

// The directory for temporary files, found as the usual search does: the
// first of TEMP, TMP, TMPDIR and then /tmp that names a directory this user
// may create files in and that no other user can take them from (see
// isUsableTemporaryDirectory); "" when none of them is.
KEYSTEAD_PLATFORM_API std::string temporaryDirectory();

// True when `path` names a directory (a symbolic link is followed) that
// this user may write and search, and that is either private by the data
// directory's rule (isPrivatePath: this user's own, writable by no group or
// other), or a shared one such as /tmp: sticky (others cannot remove or
// rename what this user puts there) and owned by this user or root.
KEYSTEAD_PLATFORM_API bool isUsableTemporaryDirectory(const std::string& path);

// Replaces /tmp as the last place temporaryDirectory() looks and returns the
// one in force before: tests use it to see what happens where no directory
// is usable.
KEYSTEAD_PLATFORM_API std::string setLastTemporaryDirectory(std::string directory);

// <directory>/<prefix><six random characters><suffix>, created empty and
// kept open for reading and writing: it is used through the descriptor that created
// it alone, so a name replaced in the directory in the meantime changes
// nothing, and it is removed when its owner goes.
class TemporaryFile {
public:
    TemporaryFile() = default;
    // An empty object (no path, descriptor -1, errno set) when the file
    // cannot be created.
    KEYSTEAD_PLATFORM_API static TemporaryFile create(const std::string& directory,
                                                      const std::string& prefix,
                                                      const std::string& suffix);
    KEYSTEAD_PLATFORM_API TemporaryFile(TemporaryFile&& other) noexcept;
    KEYSTEAD_PLATFORM_API TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    KEYSTEAD_PLATFORM_API ~TemporaryFile();

    explicit operator bool() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // Open for reading and writing until closeDescriptor.
    int fd() const { return fd_; }
    // Done with the contents: the descriptor is closed, the file stays
    // until the owner goes.
    KEYSTEAD_PLATFORM_API void closeDescriptor();

private:
    void remove();

    std::string path_;
    int fd_ = -1;
};

}  // namespace keystead::platform
