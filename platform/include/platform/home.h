// The data directory of Keystead (registry, certificate store): KEYSTEAD_HOME,
// else the build's default (the KEYSTEAD_DEFAULT_HOME setting), else
// ~/.local/share/keystead.
#pragma once

#include <string>

namespace keystead::platform {

std::string dataDirectory();

}  // namespace keystead::platform
