/*
 * Loads the display backend from a shared library at run time and installs it as the UI backend.
 * The path comes from an environment variable or else from the directory of the library holding
 * this code. The opened backend is kept for the process, and a mutex serialises callers.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace {

constexpr const char* kBackendFile = "libkeystead-gtk.so";

// The display backend beside the library that holds this function.
std::string besideThisLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&installDisplayBackend), &info) == 0 || !info.dli_fname) {
        return kBackendFile;
    }
    std::string path = info.dli_fname;
    // For /opt/app/libui.so this gives /opt/app/ plus the backend's file name. Without a slash the
    // bare name is used, which dlopen looks up on its search path.
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(kBackendFile)
                                      : path.substr(0, slash + 1) + kBackendFile;
}

}  // namespace

bool installDisplayBackend(std::string* reason) {
    static std::mutex mutex;
    static UiBackend* opened = nullptr;
    std::lock_guard lock(mutex);
    // Only success is remembered: a failed attempt is retried by the next call.
    if (!opened) {
        const char* named = std::getenv("KEYSTEAD_DISPLAY_BACKEND");
        std::string path = named && *named ? std::string(named) : besideThisLibrary();
        // RTLD_NOW makes unresolved symbols fail here, where a reason can be reported, not in the
        // middle of a dialog.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* error = dlerror();
            *reason = "the display backend " + path +
                      " cannot be loaded: " + (error ? error : "unknown error");
            return false;
        }
        auto open = reinterpret_cast<OpenDisplayBackend>(dlsym(library, kOpenDisplayBackendSymbol));
        if (!open) {
            *reason =
                "the display backend " + path + " has no entry point " + kOpenDisplayBackendSymbol;
            dlclose(library);
            return false;
        }
        char text[512] = {};
        opened = open(text, sizeof text);
        if (!opened) {
            *reason = text[0] ? text : "the display backend could not start";
            // Kept loaded: a toolkit that started part-way cannot be unloaded safely.
            return false;
        }
    }
    setUiBackend(opened);
    return true;
}

}  // namespace keystead::platform::ui
