#include "platform/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace keystead::platform {

std::string dataDirectory() {
    const char* home = std::getenv("KEYSTEAD_HOME");
    if (home && *home) {
        return home;
    }
#ifdef KEYSTEAD_DEFAULT_HOME
    if (*KEYSTEAD_DEFAULT_HOME) {
        return KEYSTEAD_DEFAULT_HOME;
    }
#endif
    const char* user = std::getenv("HOME");
    return std::string(user && *user ? user : "") + "/.local/share/keystead";
}

bool isPrivatePath(const std::string& path) {
    struct stat st {};
    return isPrivatePath(path, st);
}

bool isPrivatePath(const std::string& path, struct stat& status) {
    if (::lstat(path.c_str(), &status) != 0) {
        const bool missing = errno == ENOENT;
        status = {};
        return missing;
    }
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace keystead::platform
