#include "platform/home.h"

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

}  // namespace keystead::platform
