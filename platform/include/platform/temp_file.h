// A new file of one's own in a shared directory: created with O_EXCL and
// O_NOFOLLOW, mode 0600, under a name no other process has, so that neither
// another instance nor a symbolic link planted in the directory can take it.
#pragma once

#include <string>

namespace keystead::platform {

// Creates <directory>/<prefix><six random characters><suffix> and returns
// its path, or "" (errno set) when it cannot be created. The file is empty
// and closed; it stays until the caller removes it.
std::string createUniqueFile(const std::string& directory, const std::string& prefix,
                             const std::string& suffix);

// Opens an existing file for writing from its start (O_TRUNC) without
// following a symbolic link; -1 on failure.
int openForRewrite(const std::string& path);

}  // namespace keystead::platform
