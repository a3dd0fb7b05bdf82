/*
 * Passes debug text to a replaceable sink, or to the target named by KEYSTEAD_DEBUG when no sink
 * is set. Both OutputDebugString functions end in emit(), the wide one after conversion to UTF-8,
 * and one mutex covers both the choice of sink and the write.
 */
#include "platform/debug.h"
#include "platform/c_boundary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.h"

namespace keystead::platform {
namespace {

// The sink that KEYSTEAD_DEBUG chose at first use: nothing, stderr or a file.
class EnvironmentSink {
public:
    EnvironmentSink() {
        const char* target = std::getenv("KEYSTEAD_DEBUG");
        if (!target || !*target) {
            return;
        }
        if (std::strcmp(target, "stderr") == 0) {
            fd_ = STDERR_FILENO;
            return;
        }
        // O_NOFOLLOW refuses a symbolic link as the last path component. If the open fails, fd_ is
        // -1 and write() drops the text.
        fd_ = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~EnvironmentSink() {
        if (fd_ > STDERR_FILENO) {
            ::close(fd_);
        }
    }
    void write(std::string_view text) const {
        if (fd_ < 0) {
            return;
        }
        while (!text.empty()) {
            // A short write continues with the rest; an error drops it.
            ssize_t n = ::write(fd_, text.data(), text.size());
            if (n <= 0) {
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

struct SinkState {
    std::mutex mutex;
    DebugSink override;
};

SinkState& state() {
    static SinkState s;
    return s;
}

void emit(std::string_view text) {
    static const EnvironmentSink environmentSink;
    SinkState& s = state();
    // The sink runs with this lock held, so it must not call setDebugSink() or emit debug text
    // itself: the mutex is not recursive.
    std::lock_guard lock(s.mutex);
    if (s.override) {
        s.override(text);
    } else {
        environmentSink.write(text);
    }
}

}  // namespace

DebugSink setDebugSink(DebugSink sink) {
    SinkState& s = state();
    std::lock_guard lock(s.mutex);
    DebugSink previous = std::move(s.override);
    s.override = std::move(sink);
    return previous;
}

// The sink captures this and the destructor puts previous_ back, so nested captures must end in
// reverse order.
DebugCapture::DebugCapture()
    : previous_(setDebugSink([this](std::string_view text) { text_.append(text); })) {}

DebugCapture::~DebugCapture() {
    setDebugSink(std::move(previous_));
}

}  // namespace keystead::platform

extern "C" void OutputDebugStringA(LPCSTR text) {
    keystead::platform::cBoundaryVoid([&] {
        if (text) {
            keystead::platform::emit(text);
        }
    });
}

extern "C" void OutputDebugStringW(LPCWSTR text) {
    keystead::platform::cBoundaryVoid([&] {
        if (text) {
            keystead::platform::emit(keystead::platform::toUtf8(text));
        }
    });
}
