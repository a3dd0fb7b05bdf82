// Temporary files: the directory they go in, and a new file of one's own in
// a shared directory, created with O_EXCL and O_NOFOLLOW, mode 0600, under a
// name no other process has, so that neither another instance nor a symbolic
// link planted in the directory can take it.
#pragma once

#include <string>

namespace keystead::platform {

// The directory for temporary files, found as the usual search does: the
// first of TEMP, TMP, TMPDIR and then /tmp that names a directory this user
// may create files in and that no other user can take them from (see
// isUsableTemporaryDirectory); "" when none of them is.
std::string temporaryDirectory();

// True when `path` names a directory (a symbolic link is followed) that
// this user may write and search, and that is either private by the data
// directory's rule (isPrivatePath: this user's own, writable by no group or
// other), or a shared one such as /tmp: sticky (others cannot remove or
// rename what this user puts there) and owned by this user or root.
bool isUsableTemporaryDirectory(const std::string& path);

// Replaces /tmp as the last place temporaryDirectory() looks and returns the
// one in force before: tests use it to see what happens where no directory
// is usable.
std::string setLastTemporaryDirectory(std::string directory);

// Creates <directory>/<prefix><six random characters><suffix> and returns
// its path, or "" (errno set) when it cannot be created. The file is empty
// and closed; it stays until the caller removes it.
std::string createUniqueFile(const std::string& directory, const std::string& prefix,
                             const std::string& suffix);

// Opens an existing file for writing from its start (O_TRUNC) without
// following a symbolic link; -1 on failure.
int openForRewrite(const std::string& path);

}  // namespace keystead::platform
