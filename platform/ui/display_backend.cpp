#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/module.h"
#include "platform/ui_backend.h"

namespace keystead::platform::ui {
namespace {

constexpr const char* kBackendFile = "libkeystead-gtk.so";

}  // namespace

bool installDisplayBackend(std::string* reason) {
    static std::mutex mutex;
    static UiBackend* opened = nullptr;
    std::lock_guard lock(mutex);
    if (!opened) {
        const char* named = std::getenv("KEYSTEAD_DISPLAY_BACKEND");
        std::string path =
            named && *named ? std::string(named) : besidePlatformLibrary(kBackendFile);
        if (path.empty()) {
            *reason = std::string("the display backend ") + kBackendFile +
                      " cannot be found: the platform library's directory is unknown";
            return false;
        }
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
