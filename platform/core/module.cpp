#include "platform/module.h"
#include "platform/c_boundary.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace keystead::platform {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The entry of `directory` whose name equals `name` without regard to case;
// an exact match wins over a case-insensitive one.
std::optional<std::string> matchEntry(const std::string& directory, std::string_view name) {
    if (name == "." || name == "..") {
        return std::string(name);
    }
    if (exists(directory + "/" + std::string(name))) {
        return std::string(name);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.empty() ? "/" : directory.c_str()),
                                            ::closedir);
    if (!dir) {
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (name.size() == std::strlen(entry->d_name) &&
            ::strncasecmp(entry->d_name, name.data(), name.size()) == 0) {
            return std::string(entry->d_name);
        }
    }
    return std::nullopt;
}

// Resolves every component of a path that contains "/" case-insensitively.
std::string resolvePath(const std::string& path) {
    std::string resolved;
    std::size_t pos = 0;
    if (path[0] == '/') {
        pos = 1;
    } else {
        resolved = ".";
    }
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        std::string_view component(path.data() + pos, next - pos);
        pos = next + 1;
        if (component.empty()) {
            continue;
        }
        auto entry = matchEntry(resolved, component);
        if (!entry) {
            return {};
        }
        resolved += "/" + *entry;
    }
    if (path[0] == '/') {
        return resolved;
    }
    return resolved.substr(2);  // drop the "./" that stood for the start
}

// The entries of a ":"-separated list that are absolute directories. An
// empty entry (":/x", "/x:") or a relative one would mean a place under the
// current directory, which is never searched.
void appendAbsoluteEntries(std::string_view list, std::vector<std::string>& dirs) {
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir[0] == '/') {
            dirs.emplace_back(dir);
        }
        if (colon == std::string_view::npos) {
            break;
        }
        list.remove_prefix(colon + 1);
    }
}

// The directories the system loader itself searches for this program
// (its run path and the system's library directories), absolute ones only.
std::vector<std::string> loaderDirectories() {
    std::vector<std::string> dirs;
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (!self) {
        return dirs;
    }
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                appendAbsoluteEntries(info->dls_serpath[i].dls_name, dirs);
            }
        }
    }
    ::dlclose(self);
    return dirs;
}

// Where a bare module name is looked for: KEYSTEAD_MODULE_PATH,
// LD_LIBRARY_PATH, then the loader's own directories. A bare name is never
// handed to the system loader, which would take an empty LD_LIBRARY_PATH
// entry for the current directory.
std::vector<std::string> searchDirectories() {
    std::vector<std::string> dirs;
    for (const char* variable : {"KEYSTEAD_MODULE_PATH", "LD_LIBRARY_PATH"}) {
        if (const char* value = std::getenv(variable)) {
            appendAbsoluteEntries(value, dirs);
        }
    }
    for (std::string& dir : loaderDirectories()) {
        dirs.push_back(std::move(dir));
    }
    return dirs;
}

// The system libraries whose functions this layer itself provides: loading
// one of them by name gives the platform library, so GetProcAddress finds
// the same functions the components link against.
bool isPlatformModuleName(const std::string& name) {
    static const char* const kNames[] = {"kernel32.dll", "kernel32",  "user32.dll",
                                         "advapi32.dll", "ole32.dll", "oleaut32.dll",
                                         "crypt32.dll"};
    for (const char* known : kNames) {
        if (::strcasecmp(name.c_str(), known) == 0) {
            return true;
        }
    }
    return false;
}

// The file the platform library was loaded from; empty if unknown.
std::string platformLibraryFile() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&isPlatformModuleName), &info) == 0 || !info.dli_fname) {
        return {};
    }
    return info.dli_fname;
}

void* openPlatformLibrary() {
    const std::string file = platformLibraryFile();
    return file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::string besidePlatformLibrary(std::string_view fileName) {
    // The loader's own record of the directory the library came from, made
    // absolute when it was loaded: a relative search path entry, or the
    // current directory changed since, cannot mislead it.
    const std::string file = platformLibraryFile();
    void* self = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!self) {
        return {};
    }
    char origin[PATH_MAX + 1] = {};
    const bool known = ::dlinfo(self, RTLD_DI_ORIGIN, origin) == 0 && origin[0] == '/';
    ::dlclose(self);
    return known ? std::string(origin) + "/" + std::string(fileName) : std::string();
}

std::string resolveModulePath(const std::string& fileName) {
    if (fileName.empty()) {
        return {};
    }
    if (fileName.find('/') != std::string::npos) {
        return resolvePath(fileName);
    }
    for (const std::string& dir : searchDirectories()) {
        if (auto entry = matchEntry(dir, fileName)) {
            if (exists(dir + "/" + *entry)) {
                return dir + "/" + *entry;
            }
        }
    }
    return {};
}

HMODULE moduleContaining(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || !info.dli_fname) {
        return nullptr;
    }
    void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) {
        ::dlclose(handle);  // RTLD_NOLOAD took a reference; the module stays loaded
    }
    return static_cast<HMODULE>(handle);
}

}  // namespace keystead::platform

using keystead::platform::resolveModulePath;

extern "C" HMODULE LoadLibraryA(LPCSTR fileName) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> HMODULE {
        if (!fileName || !*fileName) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::string name(fileName);
        void* handle = nullptr;
        std::string path = resolveModulePath(name);
        if (path.empty() && keystead::platform::isPlatformModuleName(name)) {
            handle = keystead::platform::openPlatformLibrary();
        } else if (!path.empty()) {
            // Always a path with a "/": the loader opens it and searches nothing.
            handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return static_cast<HMODULE>(handle);
    });
}

extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    return keystead::platform::cBoundaryLastError(nullptr, [&]() -> FARPROC {
        if (!module || !procName) {
            SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
            return nullptr;
        }
        ::dlerror();
        void* symbol = ::dlsym(module, procName);
        if (!symbol) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(symbol);
    });
}

extern "C" BOOL FreeLibrary(HMODULE module) {
    return keystead::platform::cBoundaryLastError(FALSE, [&]() -> BOOL {
        if (!module) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return ::dlclose(module) == 0 ? TRUE : FALSE;
    });
}

namespace {

std::string moduleFileName(HMODULE module) {
    std::string path;
    if (!module) {
        char buffer[4096];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n > 0) {
            path.assign(buffer, static_cast<std::size_t>(n));
        }
    } else {
        struct link_map* map = nullptr;
        if (::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
            path = map->l_name;
        }
    }
    return path;
}

// Copies a module's file name into a caller's buffer with the platform's
// rules: cut to the buffer with ERROR_INSUFFICIENT_BUFFER when too small.
template <typename Char>
DWORD deliverFileName(const std::basic_string<Char>& path, Char* fileName, DWORD size) {
    if (path.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::copy_n(path.data(), size - 1, fileName);
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy_n(path.c_str(), path.size() + 1, fileName);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

}  // namespace

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    return keystead::platform::cBoundaryLastError(
        0, [&]() -> DWORD { return deliverFileName(moduleFileName(module), fileName, size); });
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    return keystead::platform::cBoundaryLastError(0, [&]() -> DWORD {
        return deliverFileName(keystead::platform::toWide(moduleFileName(module)), fileName, size);
    });
}
