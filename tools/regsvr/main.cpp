// keystead-regsvr [/u] [/s] <library>: registers a control library (runs
// its DllRegisterServer) or, with /u, unregisters it (DllUnregisterServer).
// /s prints nothing; options are one letter after "/" or "-", or --help and
// --version. Exit codes: 0 done, 1 bad arguments, 2 COM could not start,
// 3 the library did not load, 4 no such entry point, 5 the entry point
// failed.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

enum ExitCode {
    kDone = 0,
    kBadArguments = 1,
    kNoCom = 2,
    kNotLoaded = 3,
    kNoEntry = 4,
    kFailed = 5
};

constexpr const char* kUsageText =
    "Usage: keystead-regsvr [/u] [/s] <library>\n"
    "       keystead-regsvr --help | --version\n"
    "  /u  unregister the library\n"
    "  /s  silent: print no message\n"
    "Options are one letter after \"/\" or \"-\"; \"--\" ends them.\n"
    "Exit status: 0 done, 1 bad arguments, 2 COM could not start, 3 the library\n"
    "did not load, 4 the entry point is missing, 5 the entry point failed.\n";

struct Options {
    bool help = false;
    bool version = false;
    bool unregister = false;
    bool silent = false;
    std::string library;
};

bool isOption(const char* argument, const char* name) {
    return (argument[0] == '/' || argument[0] == '-') && ::strcasecmp(argument + 1, name) == 0;
}

// Options are "/" or "-" and one letter, or --help and --version; paths
// start with "/" here, so a longer argument that starts with "/" is the
// library, and one that starts with "-" is an unknown option ("--" ends the
// options).
bool parseArguments(int argc, char** argv, Options& options) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const bool shortOption =
            !optionsEnded && (argv[i][0] == '/' || argv[i][0] == '-') && std::strlen(argv[i]) == 2;
        if (!optionsEnded && std::strcmp(argv[i], "--") == 0) {
            optionsEnded = true;
        } else if (!optionsEnded && std::strcmp(argv[i], "--help") == 0) {
            options.help = true;
            return true;
        } else if (!optionsEnded && std::strcmp(argv[i], "--version") == 0) {
            options.version = true;
            return true;
        } else if (!optionsEnded && argv[i][0] == '-' && !shortOption) {
            return false;
        } else if (shortOption && isOption(argv[i], "u")) {
            options.unregister = true;
        } else if (shortOption && isOption(argv[i], "s")) {
            options.silent = true;
        } else if (shortOption) {
            return false;
        } else if (options.library.empty()) {
            options.library = argv[i];
        } else {
            return false;
        }
    }
    return !options.library.empty();
}

// The system's text for the last error, without its line break.
std::string lastErrorText() {
    char text[512] = {};
    DWORD error = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, error, 0, text, sizeof text, nullptr) == 0) {
        std::snprintf(text, sizeof text, "Error %u.", static_cast<unsigned>(error));
    }
    return text;
}

class Apartment {
public:
    Apartment() : result_(CoInitialize(nullptr)) {}
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    ~Apartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

class Library {
public:
    explicit Library(const std::string& path) : module_(LoadLibraryA(path.c_str())) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (module_) {
            FreeLibrary(module_);
        }
    }
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, options)) {
        std::fputs(kUsageText, stderr);
        return kBadArguments;
    }
    if (options.help) {
        std::fputs(kUsageText, stdout);
        return kDone;
    }
    if (options.version) {
        std::printf("keystead-regsvr %s\n", KEYSTEAD_VERSION);
        return kDone;
    }
    auto say = [&](FILE* stream, const std::string& text) {
        if (!options.silent) {
            std::fprintf(stream, "%s\n", text.c_str());
        }
    };
    // A path that exists is used as an absolute one, so that a name in the
    // current directory is found there and not on the library search path.
    std::string path = options.library;
    char absolute[PATH_MAX];
    if (::realpath(path.c_str(), absolute)) {
        path = absolute;
    }
    const char* entryName = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";

    Apartment apartment;
    if (FAILED(apartment.result())) {
        say(stderr, "COM could not be initialised.");
        return kNoCom;
    }
    Library library(path);
    if (!library.get()) {
        say(stderr, "The module \"" + options.library + "\" failed to load.\n" + lastErrorText());
        return kNotLoaded;
    }
    auto entry = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(library.get(), entryName));
    if (!entry) {
        say(stderr, "The module \"" + options.library + "\" was loaded but the entry-point " +
                        entryName + " was not found.");
        return kNoEntry;
    }
    HRESULT hr = entry();
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
        say(stderr, "The module \"" + options.library + "\" was loaded but the call to " +
                        entryName + " failed with error code " + code + ".");
        return kFailed;
    }
    say(stdout, std::string(entryName) + " in " + options.library + " succeeded.");
    return kDone;
}
