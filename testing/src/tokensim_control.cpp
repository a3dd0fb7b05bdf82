#include "testing/tokensim_control.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "testing/environment.h"

namespace keystead::testing {
namespace {

constexpr const char* kVariable = "KEYSTEAD_TOKENSIM_CONTROL";

// A line break would end the setting early and turn the rest into a line of its own. Spaces are
// allowed, because a text is the last field on its line.
void checkText(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("a token simulator text holds a line break: " + text);
    }
}

void checkFunction(const std::string& function) {
    if (function == "*") {  // every function
        return;
    }
    // rfind from position 0 is a prefix test. White space is refused because the name stands in
    // the middle of a "fail" line.
    if (function.rfind("C_", 0) != 0 || function.find_first_of(" \t\r\n") != std::string::npos) {
        throw std::invalid_argument("not a Cryptoki function name: " + function);
    }
}

// CKR_BUFFER_TOO_SMALL becomes "0x150".
std::string hex(CK_RV rv) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", rv);
    return text;
}

// write may take part of the text or be interrupted by a signal, so it goes on from done until all
// is out. The path serves the error message alone.
void writeAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot write " + path);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

TokenSimControl::TokenSimControl()
    : TokenSimControl(TestEnvironment::instance().root() + "/tokensim-control") {}

TokenSimControl::TokenSimControl(std::string path) : path_(std::move(path)) {
    // The file is written before the variable names it, so a failed write throws with the
    // environment untouched.
    write();
    ::setenv(kVariable, path_.c_str(), 1);
}

TokenSimControl::~TokenSimControl() {
    const char* current = std::getenv(kVariable);
    // Another control may have set the variable since; it is cleared only while it still names
    // this object's file.
    if (current && path_ == current) {
        ::unsetenv(kVariable);
    }
    ::unlink(path_.c_str());
}

// The build directory from the environment wins over the compiled-in one, and an empty variable
// counts as unset.
std::string TokenSimControl::directory() {
    const char* build = std::getenv("KEYSTEAD_BUILD_DIR");
    if (build && *build) {
        return std::string(build) + "/lib/tokensim";
    }
#ifdef KEYSTEAD_TOKENSIM_DIR
    return KEYSTEAD_TOKENSIM_DIR;
#else
    return TestEnvironment::buildDir() + "/lib/tokensim";
#endif
}

std::string TokenSimControl::modulePath(const std::string& name) {
    return directory() + "/" + name;
}

std::vector<std::string> TokenSimControl::outsideProgramEnvironment() {
    std::vector<std::string> environment;
#ifdef __SANITIZE_ADDRESS__
    // The copies are instrumented; a program that is not must load the
    // runtime first.
    Dl_info info{};
    // dladdr maps the address of a runtime symbol back to the library file that holds it, which is
    // the path LD_PRELOAD needs.
    void* runtime = ::dlsym(RTLD_DEFAULT, "__asan_init");
    if (runtime && ::dladdr(runtime, &info) != 0 && info.dli_fname) {
        environment.push_back(std::string("LD_PRELOAD=") + info.dli_fname);
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
#endif
    return environment;
}

// All texts are checked before any is stored. Presence and the removal count of the slot stay as
// they were. A new text in SlotLook needs an entry here and in write().
void TokenSimControl::setSlot(CK_SLOT_ID slot, const SlotLook& look) {
    for (const auto* text : {&look.description, &look.manufacturer, &look.model, &look.serial,
                             &look.slotManufacturer}) {
        if (*text) {
            checkText(**text);
        }
    }
    slots_[slot].look = look;
    write();
}

void TokenSimControl::pull(CK_SLOT_ID slot) {
    SlotState& state = slots_[slot];
    // Only a step from present to absent counts as a removal, so pulling twice in a row adds one.
    if (state.present) {
        state.present = false;
        ++state.removals;
    }
    write();
}

void TokenSimControl::insert(CK_SLOT_ID slot) {
    slots_[slot].present = true;
    write();
}

void TokenSimControl::failAlways(const std::string& function, CK_RV rv) {
    checkFunction(function);
    failures_.push_back({function, rv, std::nullopt});
    write();
}

// Entries pile up in the order they were added, and a second one for the same function does not
// replace the first.
void TokenSimControl::failAfter(const std::string& function, unsigned long calls, CK_RV rv) {
    checkFunction(function);
    failures_.push_back({function, rv, calls});
    write();
}

void TokenSimControl::stopFailing(const std::string& function) {
    // The name is matched literally: "*" drops the entries made with "*" and leaves those for
    // named functions.
    std::erase_if(failures_, [&](const Failure& failure) { return failure.function == function; });
    write();
}

void TokenSimControl::hold(const std::string& function) {
    if (function == "*") {
        throw std::invalid_argument("a hold names one function");
    }
    checkFunction(function);
    holds_.push_back(function);
    write();
}

void TokenSimControl::release(const std::string& function) {
    std::erase(holds_, function);
    write();
}

// Shares one setting with lengthQueryAnswer, so switching on replaces that answer and switching
// off drops it.
void TokenSimControl::bufferTooSmallOnLengthQuery(bool on) {
    if (on) {
        lengthQuery_.emplace(CKR_BUFFER_TOO_SMALL, std::nullopt);
    } else {
        lengthQuery_.reset();
    }
    write();
}

void TokenSimControl::lengthQueryAnswer(CK_RV rv, std::optional<unsigned long> first) {
    lengthQuery_.emplace(rv, first);
    write();
}

void TokenSimControl::clear() {
    slots_.clear();
    failures_.clear();
    holds_.clear();
    lengthQuery_.reset();
    write();
}

void TokenSimControl::startTracing() {
    tracePath_ = path_ + ".trace";
    // The old trace goes first, so that tracedCalls returns nothing from an earlier run.
    std::remove(tracePath_.c_str());
    write();
}

// Gives one entry per line, and an empty list when tracing is off or the trace file does not
// exist.
std::vector<std::string> TokenSimControl::tracedCalls() const {
    std::vector<std::string> calls;
    if (tracePath_.empty()) {
        return calls;
    }
    std::ifstream in(tracePath_);
    std::string line;
    while (std::getline(in, line)) {
        calls.push_back(line);
    }
    return calls;
}

void TokenSimControl::stopTracing() {
    if (!tracePath_.empty()) {
        std::remove(tracePath_.c_str());
        tracePath_.clear();
        write();
    }
}

void TokenSimControl::write() const {
    std::string text = "# token simulator control file\n";
    for (const auto& [slot, state] : slots_) {
        const std::string prefix = "slot " + std::to_string(slot) + " ";
        const std::pair<const char*, const std::optional<std::string>*> texts[] = {
            {"description", &state.look.description},
            {"slot-manufacturer", &state.look.slotManufacturer},
            {"manufacturer", &state.look.manufacturer},
            {"model", &state.look.model},
            {"serial", &state.look.serial}};
        for (const auto& [setting, value] : texts) {
            if (*value) {
                text += prefix + setting + " " + **value + "\n";
            }
        }
        text += prefix + "present " + (state.present ? "1" : "0") + "\n";
        text += prefix + "removals " + std::to_string(state.removals) + "\n";
    }
    for (const auto& failure : failures_) {
        text += "fail " + failure.function + " " + hex(failure.rv);
        if (failure.after) {
            text += " after " + std::to_string(*failure.after);
        }
        text += "\n";
    }
    for (const auto& function : holds_) {
        text += "hold " + function + "\n";
    }
    if (!tracePath_.empty()) {
        text += "trace " + tracePath_ + "\n";
    }
    if (lengthQuery_) {
        text += "lengthquery " + hex(lengthQuery_->first);
        if (lengthQuery_->second) {
            text += " first " + std::to_string(*lengthQuery_->second);
        }
        text += "\n";
    }

    // Written aside and renamed over the old file, so that a reader sees
    // either the old or the new text, never a part.
    static std::atomic<unsigned> serial{0};
    const std::string temporary =
        path_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + temporary);
    }
    try {
        writeAll(fd, text, temporary);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot replace " + path_);
    }
}

}  // namespace keystead::testing
