/*
 * Makes an empty file under a fresh unique name and returns just its path, and opens an existing
 * path again for writing from scratch.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace keystead::platform {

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
    // Without O_CREAT a missing file gives -1 rather than a new one.
    return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace keystead::platform
