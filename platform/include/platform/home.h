// The data directory of Keystead (registry, certificate store): KEYSTEAD_HOME,
// else the build's default (the KEYSTEAD_DEFAULT_HOME setting), else
// ~/.local/share/keystead.
#pragma once

#include "platform/export.h"

#include <sys/stat.h>

#include <string>

namespace keystead::platform {

KEYSTEAD_PLATFORM_API std::string dataDirectory();

// True unless `path` exists and another user could change it: it is owned by
// another user, or its group or others may write to it. The registry and the
// certificate store use nothing for which this is false.
bool isPrivatePath(const std::string& path);
// The same, leaving the path's own status (lstat) in `status`, or a zeroed
// one when the path does not exist.
bool isPrivatePath(const std::string& path, struct stat& status);

}  // namespace keystead::platform
